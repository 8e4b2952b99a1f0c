#!/usr/bin/env python3
"""file_server end to end, with and without --multithreaded: the files of its
root with their types, a large file in one piece, nothing outside the root,
and an orderly end on SIGTERM in the middle of a download."""

import hashlib
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import example_harness  # noqa: E402

BIG = 5 * 1024 * 1024


class FileServerTest(example_harness.ProgramTest):
    MODE_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="zor_file_server_")
        cls.root = os.path.join(cls.top, "root")
        os.makedirs(os.path.join(cls.root, "sub"))
        with open(os.path.join(cls.top, "secret.txt"), "w") as f:
            f.write("outside")
        with open(os.path.join(cls.top, "rootX"), "w") as f:
            f.write("sibling")
        files = {
            "index.html": b"<h1>hi</h1>",
            "sub/style.css": b"p{}",
            "a b.txt": b"spaced",
            "empty.bin": b"",
            "big.bin": bytes((i * 7919 >> 3) & 0xFF for i in range(BIG)),
        }
        for name, data in files.items():
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
        cls.files = files

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def setUp(self):
        self.program = example_harness.Program(
            self.BINARY, "--root", self.root, *self.MODE_ARGS).start()

    def request(self, conn, path):
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()

    def test_serves_the_files_of_its_root(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        cases = [
            ("/index.html", "text/html; charset=utf-8", "index.html"),
            ("/sub/style.css", "text/css; charset=utf-8", "sub/style.css"),
            ("/a%20b.txt", "text/plain; charset=utf-8", "a b.txt"),
            ("/sub/../index.html", "text/html; charset=utf-8", "index.html"),
            ("/empty.bin", "application/octet-stream", "empty.bin"),
            ("/big.bin", "application/octet-stream", "big.bin"),
        ]
        for path, ctype, name in cases:
            with self.subTest(path=path):
                status, got_type, body = self.request(conn, path)
                self.assertEqual(status, 200)
                self.assertEqual(got_type, ctype)
                self.assertEqual(hashlib.sha256(body).hexdigest(),
                                 hashlib.sha256(self.files[name]).hexdigest())
        conn.close()

    def test_nothing_outside_the_root_and_no_folder(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        for path in ["/missing", "/sub", "/sub/", "/", "/../secret.txt", "/%2e%2e/secret.txt",
                     "/..%2fsecret.txt", "/../rootX", "/..\\secret.txt", "/index.html%00.txt"]:
            with self.subTest(path=path):
                status, _, body = self.request(conn, path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"outside", body)
        conn.close()

    def test_curl_downloads_the_large_file(self):
        if shutil.which("curl") is None:
            self.skipTest("no curl")
        out = subprocess.run(
            ["curl", "-sS", "--max-time", "20", "http://127.0.0.1:%d/big.bin" % self.program.port],
            capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, self.files["big.bin"])

    def test_sigterm_in_the_middle_of_a_download_exits_0(self):
        sock = self.program.connect()
        sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
        first = sock.recv(65536)  # the download has begun; the rest waits in the sockets
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first[:100])
        started = time.monotonic()
        self.assertEqual(self.program.stop(), 0, self.program.stderr())
        self.assertLess(time.monotonic() - started, 5, "the stop must be prompt")
        sock.close()
        self.program.start()

    def test_a_port_in_use_ends_a_second_instance_with_1(self):
        second = subprocess.run(
            [self.BINARY, "--root", self.root, "--port", str(self.program.port)]
            + list(self.MODE_ARGS),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=example_harness.WAIT)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(b"already in use", second.stderr)
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        self.assertEqual(self.request(conn, "/index.html")[0], 200)


class MultithreadedFileServerTest(FileServerTest):
    MODE_ARGS = ("--multithreaded",)


if __name__ == "__main__":
    example_harness.main(sys.modules[__name__])
