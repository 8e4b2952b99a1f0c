"""End-to-end tests of lesson4's HTTPS (--tls-cert, --tls-key, --tls-port) with
real clients: curl --cacert, Python's ssl with http.client (keep-alive) and a
pipelined raw stream, openssl s_client per protocol version, headless Chromium;
the faults a peer can send on the TLS port, SIGHUP reloading the certificate,
and a bad pair at start.

usage: lesson4_tls_test.py --binary PATH [--mode default|multithreaded|blocking]
                           [--skip REASON] [unittest args]
"""
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson4_harness import WAIT, Lesson4, Reader, free_port, run_mode_tests, write_big_file

BINARY = None
MODE_ARGS = []
SERVER = None
CERTS = None  # folder with cert.pem / key.pem made for this run
BIG_SHA256 = None

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERT = os.path.join(ROOT, "scripts", "make-test-cert")
TIME_BODY = re.compile(rb"Current time is: [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")
INDEX = b"<html><body style=\"background:#00ff00\">index over https</body></html>"
BIG_SIZE = 5 * 1024 * 1024


def run(args, timeout=WAIT * 2, **kw):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, **kw)


def make_cert(folder, host="localhost"):
    out = run([MAKE_CERT, folder, host])
    if out.returncode != 0:
        raise AssertionError("make-test-cert failed: %s" % out.stderr)
    return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")


def fixtures(server):
    global BIG_SHA256
    server.put("index.html", INDEX)
    BIG_SHA256 = write_big_file(os.path.join(server.data, "big.bin"), BIG_SIZE)


class TlsLesson4(Lesson4):
    """lesson4 with HTTPS on a second free port, the certificate in certs."""

    def __init__(self, certs, extra_args=(), fixtures_fn=fixtures):
        self.tls_port = free_port()
        self.certs = certs
        args = list(extra_args) + ["--tls-port", str(self.tls_port),
                                   "--tls-cert", os.path.join(certs, "cert.pem"),
                                   "--tls-key", os.path.join(certs, "key.pem")]
        super().__init__(BINARY, MODE_ARGS + args, fixtures_fn)

    def start(self, **kw):
        super().start(**kw)
        # The two servers may start in either order; the line names both once both listen.
        self.wait_line(" and https://")
        return self

    def wait_line(self, text, after=0):
        """The first stderr line containing text among the lines after the first `after`."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("lesson4 ended: %s" % self.stderr())
            for line in self.stderr().splitlines()[after:]:
                if text in line:
                    return line
            time.sleep(0.05)
        raise AssertionError("no line with %r: %r" % (text, self.stderr()))

    def context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "cert.pem"))
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def tls_connect(self, ctx=None):
        raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=WAIT)
        return (ctx or self.context()).wrap_socket(raw, server_hostname="localhost")

    def url(self, path):
        return "https://localhost:%d%s" % (self.tls_port, path)


def setUpModule():
    global SERVER, CERTS
    CERTS = tempfile.mkdtemp(prefix="zor_tls_certs_")
    make_cert(CERTS)
    SERVER = TlsLesson4(CERTS).start()


def tearDownModule():
    SERVER.stop_clean()
    shutil.rmtree(CERTS, ignore_errors=True)


def memory_tls_client(server):
    """A TLS client over memory BIOs and its first flight."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = server.context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return (tls, incoming, outgoing), outgoing.read()


def memory_tls_handshake(server):
    """A raw socket with a finished handshake driven over memory BIOs, so that the
    test decides which record bytes go out: (socket, TLS object, outgoing BIO)."""
    (tls, incoming, outgoing), hello = memory_tls_client(server)
    s = socket.create_connection(("127.0.0.1", server.tls_port), timeout=WAIT)
    s.sendall(hello)
    while True:
        data = s.recv(1 << 16)
        if not data:
            raise AssertionError("closed during the handshake")
        incoming.write(data)
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            s.sendall(outgoing.read())
    s.sendall(outgoing.read())
    return s, tls, outgoing


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def reset(s):
    """Closes s with a reset instead of an orderly close."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def curl(server, path, *extra):
    return run(["curl", "-sS", "--max-time", str(int(WAIT)), "--cacert",
                os.path.join(server.certs, "cert.pem"), *extra, server.url(path)])


class HttpsPagesTest(unittest.TestCase):
    def test_start_line_names_both_urls(self):
        line = SERVER.wait_line(" and https://")
        self.assertIn("http://0.0.0.0:%d/" % SERVER.port, line)
        self.assertIn("https://0.0.0.0:%d/" % SERVER.tls_port, line)

    def test_curl_gets_the_pages_and_a_5mb_file_intact(self):
        out = curl(SERVER, "/TIME")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, TIME_BODY)
        out = curl(SERVER, "/SQUARE?cnt=12")
        self.assertIn(b"Square of 12 = 144", out.stdout)
        out = curl(SERVER, "/HELLO")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"<table", out.stdout)
        out = curl(SERVER, "/big.bin")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(len(out.stdout), BIG_SIZE)
        self.assertEqual(hashlib.sha256(out.stdout).hexdigest(), BIG_SHA256)

    def test_http_and_https_serve_the_same(self):
        plain = run(["curl", "-sS", "--max-time", str(int(WAIT)),
                     "http://127.0.0.1:%d/index.html" % SERVER.port])
        self.assertEqual(plain.stdout, INDEX)
        self.assertEqual(curl(SERVER, "/index.html").stdout, INDEX)

    def test_keep_alive_with_http_client(self):
        conn = http.client.HTTPSConnection("localhost", SERVER.tls_port, timeout=WAIT,
                                           context=SERVER.context())
        try:
            first_sock = None
            for i in range(20):
                path = "/SQUARE?cnt=%d" % (i + 1) if i % 2 else "/TIME"
                conn.request("GET", path)
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, 200)
                if i % 2:
                    self.assertIn(b"Square of %d = %d" % (i + 1, (i + 1) ** 2), body)
                else:
                    self.assertRegex(body, TIME_BODY)
                if first_sock is None:
                    first_sock = conn.sock
                self.assertIs(conn.sock, first_sock, "the connection was kept")
            self.assertEqual(conn.sock.selected_alpn_protocol(), "http/1.1")
        finally:
            conn.close()

    def test_close_asked_for_ends_with_close_notify_and_the_session_resumes(self):
        ctx = SERVER.context()
        session = None
        for attempt in range(2):
            raw = socket.create_connection(("127.0.0.1", SERVER.tls_port), timeout=WAIT)
            with ctx.wrap_socket(raw, server_hostname="localhost", session=session,
                                 suppress_ragged_eofs=False) as s:
                s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = b""
                while True:  # an end without close_notify raises SSLEOFError here
                    part = s.recv(65536)
                    if not part:
                        break
                    reply += part
                self.assertRegex(reply, rb"^HTTP/1\.[01] 200 ")
                self.assertEqual(s.session_reused, attempt == 1)
                session = s.session

    def test_pipelined_requests_in_one_write(self):
        with SERVER.tls_connect() as s:
            s.sendall(b"".join(b"GET /SQUARE?cnt=%d HTTP/1.1\r\nHost: x\r\n\r\n" % n
                               for n in range(1, 31)) + b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(s)
            for n in range(1, 31):
                resp = reader.response()
                self.assertEqual(resp.status, 200)
                self.assertIn(b"Square of %d = %d<br>......... done." % (n, n * n), resp.body)
            resp = reader.response()
            self.assertEqual(hashlib.sha256(resp.body).hexdigest(), BIG_SHA256)


class ProtocolVersionsTest(unittest.TestCase):
    def s_client(self, *args):
        return run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % SERVER.tls_port,
                    "-servername", "localhost", "-alpn", "http/1.1", *args])

    def test_tls13_and_tls12_accepted_with_alpn(self):
        for version, name in (("-tls1_3", "TLSv1.3"), ("-tls1_2", "TLSv1.2")):
            out = self.s_client(version)
            text = out.stdout.decode("latin-1")
            self.assertRegex(text, r"New, %s, Cipher is (TLS_|ECDHE-)" % name, version)
            self.assertIn("ALPN protocol: http/1.1", text, version)

    def test_tls11_and_tls10_refused(self):
        for version in ("-tls1_1", "-tls1"):
            # Level 0 on the client, so that the refusal is the server's.
            out = self.s_client(version, "-cipher", "DEFAULT@SECLEVEL=0")
            text = out.stdout.decode("latin-1")
            self.assertNotEqual(out.returncode, 0, text)
            self.assertIn("Cipher is (NONE)", text, version)

    def test_weak_tls12_suites_refused(self):
        out = self.s_client("-tls1_2", "-cipher", "AES128-SHA:AES256-GCM-SHA384:DES-CBC3-SHA")
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("Cipher is (NONE)", out.stdout.decode("latin-1"))


class FaultsTest(unittest.TestCase):
    """Each fault ends its own connection only; the server serves on."""

    def still_serving(self):
        self.assertRegex(curl(SERVER, "/TIME").stdout, TIME_BODY)

    def closed_unanswered(self, s):
        s.settimeout(WAIT)
        data = b""
        try:
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        return data

    def test_plain_http_garbage_and_oversized_record(self):
        oversized = b"\x16\x03\x01\x48\x01" + b"\x00" * 0x4801
        for name, payload in (("plain HTTP", b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n"),
                              ("garbage", bytes(range(256)) * 4), ("oversized", oversized)):
            with socket.create_connection(("127.0.0.1", SERVER.tls_port), timeout=WAIT) as s:
                try:
                    s.sendall(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertNotIn(b"HTTP/1.1", self.closed_unanswered(s), name)
            self.still_serving()

    def test_reset_mid_record(self):
        # In the middle of the client's hello.
        hello = memory_tls_client(SERVER)[1]
        for cut in (5, len(hello) // 2):
            s = socket.create_connection(("127.0.0.1", SERVER.tls_port), timeout=WAIT)
            s.sendall(hello[:cut])
            reset(s)
        # After the handshake, in the middle of an application record.
        s, tls, outgoing = memory_tls_handshake(SERVER)
        tls.write(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n" * 50)
        record = outgoing.read()
        s.sendall(record[: len(record) // 2])
        reset(s)
        self.still_serving()

    def test_stalled_handshake_ends_with_the_head_time_out(self):
        server = TlsLesson4(CERTS, ["--idle-timeout", "1"]).start()
        try:
            with socket.create_connection(("127.0.0.1", server.tls_port), timeout=WAIT) as s:
                s.sendall(b"\x16\x03\x01\x00\xff\x01")  # a hello that never completes
                started = time.monotonic()
                self.closed_unanswered(s)
                self.assertLess(time.monotonic() - started, 6)
            self.assertRegex(curl(server, "/TIME").stdout, TIME_BODY)
        finally:
            server.stop_clean()


class ReloadTest(unittest.TestCase):
    def test_sighup_serves_the_new_pair_and_keeps_open_connections(self):
        certs = tempfile.mkdtemp(prefix="zor_tls_reload_")
        self.addCleanup(shutil.rmtree, certs, True)
        make_cert(certs)
        server = TlsLesson4(certs).start()
        try:
            before = server.tls_connect()
            before.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(before)
            self.assertRegex(reader.response().body, TIME_BODY)
            # A key that is no key: the old pair stays.
            with open(os.path.join(certs, "key.pem"), "wb") as f:
                f.write(b"not a key\n")
            lines = len(server.stderr().splitlines())
            server.proc.send_signal(signal.SIGHUP)
            line = server.wait_line("stays in use", lines)
            self.assertIn("key.pem", line)
            self.assertRegex(curl(server, "/TIME").stdout, TIME_BODY)
            # A new pair under the same names.
            fresh = tempfile.mkdtemp(dir=certs)
            make_cert(fresh)
            old_pem = read_file(os.path.join(certs, "cert.pem"))
            for name in ("cert.pem", "key.pem"):
                shutil.copyfile(os.path.join(fresh, name), os.path.join(certs, name))
            lines = len(server.stderr().splitlines())
            server.proc.send_signal(signal.SIGHUP)
            server.wait_line("read again", lines)
            served = ssl.get_server_certificate(("127.0.0.1", server.tls_port))
            new_pem = read_file(os.path.join(certs, "cert.pem"))
            self.assertEqual(ssl.PEM_cert_to_DER_cert(served),
                             ssl.PEM_cert_to_DER_cert(new_pem.decode()))
            self.assertNotEqual(new_pem, old_pem)
            self.assertRegex(curl(server, "/TIME").stdout, TIME_BODY)
            # The connection made before still works.
            before.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRegex(reader.response().body, TIME_BODY)
            before.close()
        finally:
            server.stop_clean()


class BadPairTest(unittest.TestCase):
    def test_bad_pair_is_one_line_and_exit_code_2(self):
        folder = tempfile.mkdtemp(prefix="zor_tls_bad_")
        self.addCleanup(shutil.rmtree, folder, True)
        other = os.path.join(folder, "other")
        make_cert(other, "other.test")
        cert = os.path.join(CERTS, "cert.pem")
        cases = (("missing key", cert, os.path.join(folder, "none.pem"), "none.pem"),
                 ("mismatched", cert, os.path.join(other, "key.pem"), "does not match"))
        for name, cert_file, key_file, expect in cases:
            out = run([BINARY, "--headless", "--port", str(free_port()), "--tls-port",
                       str(free_port()), "--tls-cert", cert_file, "--tls-key", key_file])
            err = out.stderr.decode("utf-8", "replace")
            self.assertEqual(out.returncode, 2, name + ": " + err)
            self.assertEqual(len(err.strip().splitlines()), 1, err)
            self.assertIn(expect, err, name)


class ChromiumTest(unittest.TestCase):
    def test_index_page_over_https(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        self.assertIsNotNone(chromium, "chromium is not on PATH (scripts/deps test installs it)")
        profile = tempfile.mkdtemp(prefix="zor_chromium_")
        self.addCleanup(shutil.rmtree, profile, True)
        shot = os.path.join(profile, "shot.png")
        base = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--ignore-certificate-errors", "--user-data-dir=" + profile,
                "--virtual-time-budget=5000"]
        if os.geteuid() == 0:
            base.insert(1, "--no-sandbox")
        out = run(base + ["--dump-dom", SERVER.url("/index.html")], timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr[-2000:])
        self.assertIn(b"index over https", out.stdout)
        out = run(base + ["--window-size=200,100", "--screenshot=" + shot,
                          SERVER.url("/index.html")], timeout=90)
        self.assertTrue(os.path.exists(shot), out.stderr[-2000:])
        pixel = run(["convert", shot, "-format", "%[pixel:p{150,80}]", "info:"])
        self.assertIn(pixel.stdout.decode().strip(), ("srgb(0,255,0)", "lime", "rgb(0,255,0)"),
                      pixel.stdout)


if __name__ == "__main__":
    run_mode_tests(sys.modules[__name__])
