#!/usr/bin/env python3
"""hello_name end to end: greetings, URL decoding, 404s, keep-alive, and an
orderly end on SIGTERM with a connection still open."""

import http.client
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import example_harness  # noqa: E402


class HelloNameTest(example_harness.ProgramTest):
    def get(self, conn, path, method="GET"):
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()

    def test_greets_by_the_decoded_name_over_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        cases = [
            ("/hello/World", "Hello, World!"),
            ("/hello/J%C3%BCrgen", "Hello, J\u00fcrgen!"),
            ("/hello/a%20b", "Hello, a b!"),
            ("/hello/%3Cb%3E&amp;", "Hello, <b>&amp;!"),  # plain text: echoed as it is
            ("/hello/x?y=1", "Hello, x!"),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                status, ctype, body = self.get(conn, path)
                self.assertEqual(status, 200)
                self.assertEqual(ctype, "text/plain; charset=utf-8")
                self.assertEqual(body.decode("utf-8"), text)
        conn.close()

    def test_everything_else_is_not_found(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.program.port, timeout=10)
        for method, path in [("GET", "/"), ("GET", "/hello"), ("GET", "/hello/"),
                             ("GET", "/HELLO/x"), ("GET", "/hi/x"), ("POST", "/hello/x")]:
            with self.subTest(method=method, path=path):
                status, _, body = self.get(conn, path, method)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"Not Found\n")
        # The connection survives its 404s.
        self.assertEqual(self.get(conn, "/hello/again")[0], 200)
        conn.close()

    def test_sigterm_closes_an_open_connection_and_exits_0(self):
        sock = self.program.connect()
        sock.sendall(b"GET /hello/idle HTTP/1.1\r\nHost: t\r\n\r\n")
        head, body = example_harness.recv_response(sock)
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(body, b"Hello, idle!")
        started = time.monotonic()
        self.assertEqual(self.program.stop(), 0, self.program.stderr())
        self.assertLess(time.monotonic() - started, 5, "the stop must be prompt")
        self.assertEqual(sock.recv(1), b"", "the idle connection is closed")
        sock.close()
        self.program.start()  # for tearDown's own stop


if __name__ == "__main__":
    example_harness.main(sys.modules[__name__])
