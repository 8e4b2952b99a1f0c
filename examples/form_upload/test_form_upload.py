#!/usr/bin/env python3
"""form_upload end to end: the form, a multipart POST answered with its fields
and each file's name, size and SHA-256 (known vectors and large random files,
from http.client and curl), large uploads spilling to a temporary file that is
gone after the request, refusals, and an orderly end on SIGTERM mid-upload."""

import hashlib
import html
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import example_harness  # noqa: E402

BOUNDARY = "----zorTestBoundary7"
ROW = re.compile(r"<tr><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td></tr>", re.S)

VECTORS = [  # FIPS 180-4 examples and the empty message
    (b"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    (b"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    (b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"),
    (b"a" * 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
]


def multipart(fields, files):
    out = b""
    for name, value in fields:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
                % (BOUNDARY, name)).encode() + value.encode() + b"\r\n"
    for name, file_name, data in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n"
                % (BOUNDARY, name, file_name)).encode() + data + b"\r\n"
    return out + ("--%s--\r\n" % BOUNDARY).encode()


def rows(page):
    return [tuple(html.unescape(cell) for cell in row) for row in ROW.findall(page)]


class FormUploadTest(example_harness.ProgramTest):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zor_form_upload_")
        env = dict(os.environ, TMPDIR=self.tmp)
        self.program = example_harness.Program(self.BINARY, env=env).start()

    def tearDown(self):
        super().tearDown()
        self.assertEqual(os.listdir(self.tmp), [], "temporary files left behind")
        shutil.rmtree(self.tmp)

    def post(self, conn, body, path="/upload"):
        conn.request("POST", path, body=body, headers={
            "Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        response = conn.getresponse()
        return response.status, response.read().decode("utf-8")

    def send_half_an_upload(self, body):
        """A connection that has sent the head and half of body, once the
        program holds that half in a temporary file."""
        head = ("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                "boundary=%s\r\nContent-Length: %d\r\n\r\n" % (BOUNDARY, len(body))).encode()
        sock = self.program.connect()
        sock.sendall(head + body[:len(body) // 2])
        deadline = time.monotonic() + example_harness.WAIT
        while not os.listdir(self.tmp) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(os.listdir(self.tmp)), 1, "half the body waits in a temporary file")
        return sock

    def wait_no_temp_files(self):
        deadline = time.monotonic() + example_harness.WAIT
        while os.listdir(self.tmp) and time.monotonic() < deadline:
            time.sleep(0.02)
        return os.listdir(self.tmp)

    def test_the_form_posts_multipart_to_upload(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        conn.request("GET", "/")
        response = conn.getresponse()
        page = response.read().decode()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "text/html; charset=utf-8")
        self.assertIn('action="/upload" enctype="multipart/form-data"', page)
        self.assertIn('type="file"', page)
        conn.close()

    def test_fields_and_files_with_known_digests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=30)
        for index, (data, digest) in enumerate(VECTORS):
            with self.subTest(size=len(data)):
                body = multipart([("title", "Vector <%d> & \"more\"" % index), ("note", "x\r\ny")],
                                 [("file1", "v%d<script>.bin" % index, data)])
                status, page = self.post(conn, body)
                self.assertEqual(status, 200, page)
                self.assertNotIn("<script>", page, "names are escaped in the page")
                self.assertEqual(rows(page), [
                    ("title", "Vector <%d> & \"more\"" % index, "", ""),
                    ("note", "x\r\ny", "", ""),
                    ("file1", "v%d<script>.bin" % index, str(len(data)), digest),
                ])
                self.assertEqual(self.wait_no_temp_files(), [])
        conn.close()

    def test_a_large_upload_spills_to_a_temporary_file_gone_after_the_request(self):
        big = os.urandom(3 * 1024 * 1024 + 11)
        second = os.urandom(70000)
        body = multipart([("title", "big")], [("file1", "big.bin", big), ("file2", "b.bin", second)])
        sock = self.send_half_an_upload(body)
        sock.sendall(body[len(body) // 2:])
        head, page = example_harness.recv_response(sock)
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(rows(page.decode()), [
            ("title", "big", "", ""),
            ("file1", "big.bin", str(len(big)), hashlib.sha256(big).hexdigest()),
            ("file2", "b.bin", str(len(second)), hashlib.sha256(second).hexdigest()),
        ])
        self.assertEqual(self.wait_no_temp_files(), [], "the connection stays open, the file goes")
        sock.close()

    def test_curl_uploads_a_file(self):
        if shutil.which("curl") is None:
            self.skipTest("no curl")
        path = os.path.join(self.tmp, "..", os.path.basename(self.tmp) + "_curl.bin")
        data = os.urandom(5 * 1024 * 1024)
        with open(path, "wb") as f:
            f.write(data)
        try:
            out = subprocess.run(
                ["curl", "-sS", "--max-time", "30", "-F", "title=from curl",
                 "-F", "file1=@%s;filename=curl.bin" % path,
                 "http://127.0.0.1:%d/upload" % self.program.port],
                capture_output=True, timeout=40)
        finally:
            os.unlink(path)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(rows(out.stdout.decode()), [
            ("title", "from curl", "", ""),
            ("file1", "curl.bin", str(len(data)), hashlib.sha256(data).hexdigest()),
        ])
        self.assertEqual(self.wait_no_temp_files(), [])

    def test_refusals(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        status, _ = self.post(conn, multipart([], []), path="/elsewhere")
        self.assertEqual(status, 404)
        broken = ("--%s\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"
                  % BOUNDARY).encode()
        status, _ = self.post(conn, broken + b"x" * 40000)
        self.assertEqual(status, 400)
        conn.close()
        self.assertEqual(self.wait_no_temp_files(), [])

    def test_sigterm_in_the_middle_of_an_upload_exits_0_and_leaves_no_file(self):
        body = multipart([], [("file1", "f.bin", os.urandom(1024 * 1024))])
        sock = self.send_half_an_upload(body)
        started = time.monotonic()
        self.assertEqual(self.program.stop(), 0, self.program.stderr())
        self.assertLess(time.monotonic() - started, 5, "the stop must be prompt")
        self.assertEqual(os.listdir(self.tmp), [])
        sock.close()
        self.program.start()


if __name__ == "__main__":
    example_harness.main(sys.modules[__name__])
