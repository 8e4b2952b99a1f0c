"""End-to-end tests of lesson4's request framing: framings that a reader in
front of it could take differently are refused (no request hidden in a body
or a trailer runs), the refusal's close lingers so that a client that sent
more reads the answer and a clean end instead of a reset, and behind nginx as
a keep-alive reverse proxy no hidden request reaches lesson4 as a request.

usage: lesson4_framing_test.py --binary PATH [--mode default|multithreaded|multithreaded-4|blocking]
                               [--skip REASON] [unittest args]
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson4_harness import WAIT, Lesson4, free_port, run_mode_tests

BINARY = None
MODE_ARGS = []
SERVER = None

TIME_MARK = b"Current time is: "
HIDDEN = b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n"
POST = b"POST /TIME HTTP/1.1\r\nHost: x\r\n"
TE = POST + b"Transfer-Encoding: chunked\r\n\r\n"

# Each framing is followed by HIDDEN where a lenient reader would take a next
# request to begin; lesson4 must refuse it without answering the hidden one.
BAD_FRAMINGS = [
    ("chunk size past 63 bits", TE + b"10000000000000005\r\nhello\r\n0\r\n\r\n" + HIDDEN),
    ("non-hex chunk size", TE + b"1g\r\n" + HIDDEN),
    ("no CR LF after chunk data", TE + b"5\r\nhello" + HIDDEN + b"0\r\n\r\n"),
    ("trailer line holding a request", TE + b"5\r\nhello\r\n0\r\n" + HIDDEN),
    ("two different Content-Lengths",
     POST + b"Content-Length: 5\r\nContent-Length: " + str(5 + len(HIDDEN)).encode()
     + b"\r\n\r\nhello" + HIDDEN),
    ("blank before the colon",
     POST + b"Content-Length : " + str(len(HIDDEN)).encode() + b"\r\n\r\n" + HIDDEN),
    ("NUL in a field name", POST + b"Content\0Length: 5\r\n\r\nhello" + HIDDEN),
    ("folded line", POST + b"X: a\r\n Content-Length: 5\r\n\r\nhello" + HIDDEN),
    ("line without a colon", POST + b"Content-Length 5\r\n\r\nhello" + HIDDEN),
    ("bare LF in the head", POST + b"X: a\nContent-Length: 5\r\n\r\nhello" + HIDDEN),
    ("Content-Length with Transfer-Encoding",
     POST + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN),
    ("Transfer-Encoding gzip", POST + b"Transfer-Encoding: gzip\r\n\r\n" + HIDDEN),
    ("gzip, chunked", POST + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + HIDDEN),
    ("chunked, gzip", POST + b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + HIDDEN),
]
NOT_IMPLEMENTED = {"Transfer-Encoding gzip", "gzip, chunked"}


def setUpModule():
    global SERVER
    SERVER = Lesson4(BINARY, MODE_ARGS).start()


def tearDownModule():
    SERVER.stop_clean()


def read_to_end(sock):
    """Everything until the peer's end of the stream; answers (bytes, reset)."""
    got = b""
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                return got, False
            got += chunk
    except ConnectionResetError:
        return got, True


def reset_within(sock, seconds):
    """True when the connection is reset within seconds (bounded wait)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            if sock.recv(1 << 16) == b"":
                # The end of the stream stays readable: look at the error only.
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err != 0:
                    return True
                time.sleep(0.05)
        except ConnectionResetError:
            return True
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0


def check_refusal(test, name, got):
    """A refusal is a clean close, or one answer whose status is 4xx (501 for
    an unknown coding) before it; the hidden request is never answered."""
    test.assertNotIn(TIME_MARK, got, "%s: the hidden request ran" % name)
    if got:
        line = got.split(b"\r\n", 1)[0]
        status = int(line.split(b" ")[1])
        want = 501 if name in NOT_IMPLEMENTED else 400
        # Before lesson4 answers invalid requests with their status it
        # answers nothing; an answer must carry the refusal's status.
        test.assertEqual(status, want, "%s: %r" % (name, line))
        test.assertEqual(got.count(b"HTTP/1."), 1, "%s: more than one answer" % name)


class StrictFramingTest(unittest.TestCase):
    def test_bad_framings_are_refused(self):
        for name, raw in BAD_FRAMINGS:
            with self.subTest(name), SERVER.connect() as s:
                s.sendall(raw)
                got, reset = read_to_end(s)
                self.assertFalse(reset, "%s: reset instead of a clean close" % name)
                check_refusal(self, name, got)

    def test_valid_framings_are_answered_and_kept_alive(self):
        valid = [
            TE + b"5;ext=1\r\nhello\r\n0\r\n\r\n",
            TE + b"5\r\nhello\r\n0\r\nX: /TIME HTTP/1.1\r\n\r\n",
            POST + b"Content-Length: 5, 5\r\n\r\nhello",
        ]
        with SERVER.connect() as s:
            # All pipelined at once: each answered once, none from a body.
            s.sendall(b"".join(valid) + b"GET /TIME HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got, reset = read_to_end(s)
        self.assertFalse(reset)
        self.assertEqual(got.count(TIME_MARK), len(valid) + 1, got)
        self.assertEqual(got.count(b" 200 OK\r\n"), len(valid) + 1, got)

    def test_the_close_lingers_for_a_client_that_sends_more(self):
        # The client sends more after the refusal's answer and end have come:
        # a close that did not linger would reset the connection then.
        for name, raw in BAD_FRAMINGS[:3]:
            with self.subTest(name), SERVER.connect() as s:
                s.sendall(raw)
                got, reset = read_to_end(s)
                self.assertFalse(reset, name)
                check_refusal(self, name, got)
                s.sendall(b"x" * 16384)
                self.assertFalse(reset_within(s, 0.5), "%s: reset after more input" % name)

    def test_a_refused_pipeline_is_read_and_answered(self):
        # The refused request comes after a good one and before 48 KiB more,
        # all in one go: the good one is answered, then the refusal, and the
        # client reads both and a clean end.
        with SERVER.connect() as s:
            s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n" + BAD_FRAMINGS[4][1]
                      + b"y" * (48 * 1024))
            got, reset = read_to_end(s)
        self.assertFalse(reset, got)
        self.assertEqual(got.count(TIME_MARK), 1, got)
        head_end = got.index(b"\r\n\r\n") + 4
        length = int(got[:head_end].split(b"CONTENT-LENGTH: ")[1].split(b"\r\n")[0])
        check_refusal(self, "two different Content-Lengths", got[head_end + length:])


NGINX_CONF = """
worker_processes 1;
daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    upstream lesson4 {{
        server 127.0.0.1:{upstream};
        keepalive 1;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://lesson4;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_request_buffering off;
        }}
    }}
}}
"""


def nginx_binary():
    for path in ("/usr/sbin/nginx", shutil.which("nginx")):
        if path and os.access(path, os.X_OK):
            return path
    return None


class BehindNginxTest(unittest.TestCase):
    """nginx in front, keeping its connection to lesson4 alive: a request
    hidden in a body or a trailer would be answered on that connection and
    handed to the next client as the answer to its own request."""

    @classmethod
    def setUpClass(cls):
        binary = nginx_binary()
        if binary is None:
            raise unittest.SkipTest("nginx is not installed (scripts/deps installs nginx-light)")
        cls.prefix = tempfile.mkdtemp(prefix="zor_nginx_")
        cls.port = free_port()
        with open(os.path.join(cls.prefix, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(prefix=cls.prefix, port=cls.port, upstream=SERVER.port))
        cls.log = open(os.path.join(cls.prefix, "stderr.txt"), "wb")
        cls.proc = subprocess.Popen([binary, "-p", cls.prefix, "-c", "nginx.conf", "-e",
                                     os.path.join(cls.prefix, "error.log")],
                                    stdin=subprocess.DEVNULL, stdout=cls.log, stderr=cls.log)
        deadline = time.monotonic() + WAIT
        while True:
            if cls.proc.poll() is not None:
                raise AssertionError("nginx ended at start-up: %s" % cls.nginx_log())
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("nginx is not listening: %s" % cls.nginx_log())
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        try:
            cls.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait(timeout=WAIT)
        cls.log.close()
        shutil.rmtree(cls.prefix, ignore_errors=True)

    @classmethod
    def nginx_log(cls):
        try:
            with open(os.path.join(cls.prefix, "error.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-2000:]
        except OSError:
            return ""

    def through_nginx(self, raw):
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as s:
            s.sendall(raw)
            got, _ = read_to_end(s)
        return got

    def test_no_hidden_request_reaches_lesson4(self):
        closing = b"Connection: close\r\n"
        attacks = [
            ("chunk extension", TE.replace(b"\r\n\r\n", b"\r\n" + closing + b"\r\n")
             + b"5;ext=1\r\nhello\r\n0\r\n\r\n"),
            ("trailer", TE.replace(b"\r\n\r\n", b"\r\n" + closing + b"\r\n")
             + b"5\r\nhello\r\n0\r\nX: /TIME HTTP/1.1\r\n\r\n"),
            ("request in a chunk", TE.replace(b"\r\n\r\n", b"\r\n" + closing + b"\r\n")
             + b"%x\r\n" % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n"),
            ("request in a fixed body", POST + closing + b"Content-Length: %d\r\n\r\n" % len(HIDDEN)
             + HIDDEN),
        ]
        # Found from the attack: each one is answered with at most one time
        # text (the visible POST), and the next client's request on the kept
        # upstream connection gets its own answer, not a hidden one's.
        for name, raw in attacks:
            with self.subTest(name):
                got = self.through_nginx(raw)
                self.assertLessEqual(got.count(TIME_MARK), 1, "%s: %r" % (name, got))
                after = self.through_nginx(b"GET /HELLO HTTP/1.1\r\nHost: x\r\n" + closing
                                           + b"\r\n")
                self.assertIn(b" 200 ", after.split(b"\r\n", 1)[0], "%s: %r" % (name, after))
                self.assertIn(b"<html><body>", after, "%s: %r" % (name, after))
                self.assertNotIn(TIME_MARK, after, "%s: a hidden request was answered" % name)


if __name__ == "__main__":
    run_mode_tests(sys.modules[__name__])
