#!/usr/bin/env python3
"""stream_report end to end, with and without --multithreaded: the lines and
their Content-Length for counts across digit boundaries, refused counts, HEAD,
a large report made only as fast as its reader takes it, its log line, a port
in use, and an orderly end on SIGTERM in the middle of a report."""

import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import example_harness  # noqa: E402

BIG = 5000000  # 38.9 MB of lines


def lines(count):
    return b"".join(b"%d\n" % i for i in range(1, count + 1))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class StreamReportTest(example_harness.ProgramTest):
    MODE_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.big = lines(BIG)

    def setUp(self):
        self.log_dir = tempfile.mkdtemp(prefix="zor_stream_report_")
        self.program = example_harness.Program(
            self.BINARY, "--log", self.log_dir, *self.MODE_ARGS).start()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.log_dir)

    def get(self, conn, path, method="GET"):
        conn.request(method, path)
        response = conn.getresponse()
        return response, response.read()

    def test_the_lines_and_their_length_over_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        for count in [1, 9, 10, 99, 100, 1001, 4321, 123456]:
            with self.subTest(count=count):
                response, body = self.get(conn, "/numbers?count=%d" % count)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.getheader("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(int(response.getheader("Content-Length")), len(body))
                self.assertEqual(body, lines(count))
        conn.close()
        with open(os.path.join(self.log_dir, "stream_report.REPORT.log"), "rb") as f:
            self.assertIn(b"numbers 1 to 123456\r\n", f.read())

    def test_refused_counts_and_other_paths(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        for path in ["/numbers", "/numbers?count=", "/numbers?count=0", "/numbers?count=-1",
                     "/numbers?count=5x", "/numbers?count=1000000001"]:
            with self.subTest(path=path):
                response, body = self.get(conn, path)
                self.assertEqual(response.status, 400)
                self.assertIn(b"count must be", body)
        for method, path in [("GET", "/"), ("GET", "/numbers/x?count=1"), ("POST", "/numbers")]:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.get(conn, path, method)[0].status, 404)
        self.assertEqual(self.get(conn, "/numbers?count=3")[1], b"1\n2\n3\n")
        conn.close()

    def test_head_announces_the_length_without_the_lines(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        response, body = self.get(conn, "/numbers?count=%d" % BIG, "HEAD")
        self.assertEqual(response.status, 200)
        self.assertEqual(int(response.getheader("Content-Length")), len(self.big))
        self.assertEqual(body, b"")
        self.assertEqual(self.get(conn, "/numbers?count=2")[1], b"1\n2\n")
        conn.close()

    def test_a_large_report_is_made_as_it_is_read(self):
        expected = self.big
        before = rss_kb(self.program.proc.pid)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(example_harness.WAIT)
        sock.connect(("127.0.0.1", self.program.port))
        sock.sendall(b"GET /numbers?count=%d HTTP/1.1\r\nHost: t\r\n\r\n" % BIG)
        data = sock.recv(1024)
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:100])
        # The reader stops: the program can only be as far ahead as the
        # sockets' buffers let it, never the whole report.
        grown = 0
        for _ in range(20):
            time.sleep(0.05)
            grown = max(grown, rss_kb(self.program.proc.pid) - before)
        self.assertLess(grown, 16 * 1024, "RSS grew by %d kB while the reader waited" % grown)
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"CONTENT-LENGTH: %d\r\n" % len(expected), head + b"\r\n")
        chunks = [body]
        received = len(body)
        while received < len(expected):
            chunk = sock.recv(1 << 20)
            self.assertTrue(chunk, "closed after %d bytes" % received)
            chunks.append(chunk)
            received += len(chunk)
        self.assertEqual(b"".join(chunks), expected)
        sock.close()

    def test_a_port_in_use_ends_a_second_instance_with_1(self):
        second = subprocess.run(
            [self.BINARY, "--port", str(self.program.port)] + list(self.MODE_ARGS),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=example_harness.WAIT)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(b"already in use", second.stderr)
        self.assertEqual(self.get(http.client.HTTPConnection(
            "127.0.0.1", self.program.port, timeout=10), "/numbers?count=1")[1], b"1\n")

    def test_sigterm_cuts_a_report_half_read_and_exits_0(self):
        sock = self.program.connect()
        sock.sendall(b"GET /numbers?count=%d HTTP/1.1\r\nHost: t\r\n\r\n" % BIG)
        received = len(sock.recv(65536))
        self.assertGreater(received, 0)
        began = time.monotonic()
        code = self.program.stop()
        self.assertLess(time.monotonic() - began, 5, "the stop must be prompt")
        self.assertEqual(code, 0, self.program.stderr())
        try:
            while chunk := sock.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
        self.assertLess(received, len(self.big), "the report is cut, not finished")
        sock.close()
        self.program.start()  # for tearDown's own stop


class MultithreadedStreamReportTest(StreamReportTest):
    MODE_ARGS = ("--multithreaded",)


if __name__ == "__main__":
    example_harness.main(sys.modules[__name__])
