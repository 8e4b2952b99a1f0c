"""End-to-end tests of lesson4 with the clients people use: curl, wget, Python's
http.client, ab and headless Chromium; and its time-outs, shortened with
--idle-timeout so that nothing waits a minute.

usage: lesson4_clients_test.py --binary PATH [--mode default|multithreaded|multithreaded-4|blocking]
                               [--skip REASON] [unittest args]
"""
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson4_harness import WAIT, Lesson4, Reader, run_mode_tests, pattern_bytes

BINARY = None
MODE_ARGS = []
SERVER = None

TIME_BODY = re.compile(rb"Current time is: [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")
INDEX = b"<html><body>index</body></html>"
# Larger than http.client's read buffer: a body after a HEAD answer would be
# left in the socket for the next answer to trip over.
LARGE = pattern_bytes(100000, seed=8)
UPLOAD = pattern_bytes(2 * 1024 * 1024, seed=3)

# The page Chromium loads: its module script can only run when the script is
# served with a JavaScript type; it waits for the SVG image (decoded only as
# image/svg+xml) and reads a text from the UTF-8 stylesheet, and writes what
# it found into the page.
APP_HTML = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>lesson4 app</title>
<link rel="stylesheet" href="style.css"></head>
<body><img id="logo" src="logo.svg" alt="logo"><p id="probe">probe</p>
<script type="module" src="app.mjs"></script></body></html>
""".encode()
APP_MJS = """const probe = document.getElementById("probe");
const css = getComputedStyle(probe, "::before").content;
const logo = document.getElementById("logo");
const report = (svg) => {
  const p = document.createElement("p");
  p.id = "marker";
  p.textContent = "module-ran svg=" + svg + " css=" + css;
  document.body.appendChild(p);
};
if (logo.complete) report(logo.naturalWidth > 0 ? "ok" : "broken");
else { logo.onload = () => report("ok"); logo.onerror = () => report("broken"); }
""".encode()
STYLE_CSS = '#probe::before { content: "Grüße ✓"; }\n'.encode()
LOGO_SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">'
            b'<rect width="16" height="16" fill="red"/></svg>')


def fixtures(server):
    server.put("index.html", INDEX)
    server.put("large.bin", LARGE)
    server.put("app/index.html", APP_HTML)
    server.put("app/app.mjs", APP_MJS)
    server.put("app/style.css", STYLE_CSS)
    server.put("app/logo.svg", LOGO_SVG)
    server.put("big.bin", pattern_bytes(24 * 1024 * 1024, seed=5))
    os.makedirs(os.path.join(server.data, "folder"))


def setUpModule():
    global SERVER
    SERVER = Lesson4(BINARY, MODE_ARGS, fixtures).start()


def tearDownModule():
    SERVER.stop_clean()


def url(path, server=None):
    return "http://127.0.0.1:%d%s" % ((server or SERVER).port, path)


def run(args, timeout=WAIT + 5):
    return subprocess.run(args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


class CurlTest(unittest.TestCase):
    def test_head_twice_on_one_connection(self):
        # curl reuses the connection for the second URL: a body sent after
        # the first head would be read as the start of the second answer.
        out = run(["curl", "-sS", "-v", "-I", "--max-time", str(WAIT), url("/TIME"),
                   url("/index.html")])
        self.assertEqual(out.returncode, 0, out.stderr)
        heads = out.stdout.split(b"\r\n\r\n")
        self.assertTrue(heads[0].startswith(b"HTTP/1.1 200 OK"), out.stdout)
        self.assertIn(b"CONTENT-TYPE: text/plain", heads[0])
        self.assertTrue(heads[1].startswith(b"HTTP/1.1 200 OK"), out.stdout)
        self.assertIn(b"CONTENT-LENGTH: %d" % len(INDEX), heads[1])
        self.assertIn(b"Re-using existing connection", out.stderr)
        self.assertNotIn(b"Excess", out.stderr)  # bytes after the head of a HEAD answer

    def test_upload_with_expect_does_not_wait(self):
        path = os.path.join(SERVER.root, "upload.bin")
        with open(path, "wb") as f:
            f.write(UPLOAD)
        started = time.monotonic()
        # curl sends Expect: 100-continue for a body this large and waits
        # 1 s for the interim answer before it sends the body anyway.
        out = run(["curl", "-sS", "--max-time", str(WAIT), "-T", path, "-w", "\n%{http_code}",
                   url("/TIME")])
        took = time.monotonic() - started
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, TIME_BODY)
        self.assertTrue(out.stdout.endswith(b"200"), out.stdout)
        self.assertLess(took, 0.9, "curl waited for a 100 Continue that never came")

    def test_path_as_is_outside_the_folder(self):
        out = run(["curl", "-sS", "--path-as-is", "--max-time", str(WAIT), "-w", "\n%{http_code}",
                   url("/../x")])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.endswith(b"\n404"), out.stdout)
        self.assertIn(b"/../x", out.stdout)


class WgetTest(unittest.TestCase):
    def test_missing_ends_at_once_with_8(self):
        started = time.monotonic()
        out = run(["wget", "-O-", url("/missing")])
        self.assertEqual(out.returncode, 8, out.stderr)  # the server answered with an error
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(out.stderr.count(b"HTTP request sent"), 1, out.stderr)  # no retry
        self.assertIn(b"404 Not Found", out.stderr)

    def test_a_file(self):
        out = run(["wget", "-q", "-O-", url("/index.html")])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, INDEX)


class HttpClientTest(unittest.TestCase):
    def test_head_then_get_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=WAIT)
        self.addCleanup(conn.close)
        for path, body in [("/large.bin", LARGE), ("/index.html", INDEX), ("/TIME", None),
                           ("/HELLO", None), ("/missing", None)]:
            conn.request("HEAD", path)
            head = conn.getresponse()
            self.assertEqual(head.read(), b"", path)
            conn.request("GET", path)
            resp = conn.getresponse()
            got = resp.read()
            self.assertEqual(head.status, resp.status, path)
            self.assertEqual(head.getheader("Content-Length"), str(len(got)), path)
            self.assertEqual(head.getheader("Content-Type"), resp.getheader("Content-Type"), path)
            if body is not None:
                self.assertEqual(got, body)

    def test_head_answer_ends_with_its_head(self):
        # Pipelined: what follows the HEAD answer's head must be the next answer.
        with SERVER.connect() as s:
            s.sendall(b"HEAD /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while data.count(b"\r\n\r\n") < 2 or not TIME_BODY.search(data):
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
                if len(data) > 200000:
                    break
            first, rest = data.split(b"\r\n\r\n", 1)
            self.assertIn(b"CONTENT-LENGTH: %d" % len(LARGE), first)
            self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK"), rest[:100])

    def test_charset_of_hello(self):
        conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=WAIT)
        self.addCleanup(conn.close)
        conn.request("GET", "/HELLO")
        resp = conn.getresponse()
        body = resp.read()
        self.assertEqual(resp.headers.get_content_charset(), "gbk")
        self.assertIn("大家好", body.decode(resp.headers.get_content_charset()))

    def test_not_found_keeps_the_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=WAIT)
        self.addCleanup(conn.close)
        for path in ["/missing", "/folder", "/../x", "/TIME"]:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200 if path == "/TIME" else 404, path)
            self.assertFalse(resp.will_close, path)


class AbTest(unittest.TestCase):
    def test_keep_alive_without_a_failed_request(self):
        # ab -k speaks HTTP/1.0 with Connection: Keep-Alive: it waits for a
        # close unless the answer says the connection stays open.
        out = run(["ab", "-q", "-k", "-s", "10", "-n", "2000", "-c", "50", url("/TIME")],
                  timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        text = out.stdout.decode()
        self.assertRegex(text, r"Complete requests:\s+2000\b")
        self.assertRegex(text, r"Failed requests:\s+0\b")
        self.assertRegex(text, r"Keep-Alive requests:\s+2000\b")


class ChromiumTest(unittest.TestCase):
    def test_page_with_a_module_script_an_svg_image_and_a_stylesheet(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        self.assertIsNotNone(chromium, "chromium is not on PATH (scripts/deps test installs it)")
        profile = tempfile.mkdtemp(prefix="zor_chromium_")
        self.addCleanup(shutil.rmtree, profile, True)
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--virtual-time-budget=10000", "--dump-dom",
                url("/app/index.html")]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        out = run(args, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr[-2000:])
        dom = out.stdout.decode("utf-8", "replace")
        self.assertIn('id="marker"', dom, dom)
        self.assertIn("module-ran svg=ok", dom)
        self.assertIn('css="Grüße ✓"', dom)


class TimeoutTest(unittest.TestCase):
    """lesson4 --idle-timeout 1: heads within 1 s, idle keep-alive 1 s."""

    @classmethod
    def setUpClass(cls):
        cls.server = Lesson4(BINARY, MODE_ARGS + ["--idle-timeout", "1"], fixtures).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_clean()

    def closed_after(self, s, limit):
        """Seconds until the server closes s, which it must within limit."""
        started = time.monotonic()
        s.settimeout(limit)
        try:
            while s.recv(1 << 16):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            self.fail("still open after %ss" % limit)
        return time.monotonic() - started

    def test_idle_keep_alive_connection_is_closed(self):
        with self.server.connect() as s:
            reader = Reader(s)
            for _ in range(3):  # requests within the time-out keep it open
                s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertRegex(reader.response().body, TIME_BODY)
                time.sleep(0.5)
            self.assertGreater(self.closed_after(s, 5), 0.2)

    def test_trickling_head_is_closed(self):
        with self.server.connect() as s:
            started = time.monotonic()
            head = b"GET /TIME HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 40
            closed = False
            for byte in head:  # a byte every 0.1 s: 4 s in all, were it let through
                try:
                    s.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                s.settimeout(0.1)
                try:
                    if s.recv(1 << 16) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed = True
                    break
            self.assertTrue(closed, "a head trickling in was never cut")
            self.assertLess(time.monotonic() - started, 2.5)

    def test_stalled_body_is_closed_and_a_moving_one_is_not(self):
        with self.server.connect() as s:
            s.sendall(b"POST /TIME HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n")
            for _ in range(12):  # 2.4 s of body, never 1 s without a byte
                time.sleep(0.2)
                s.sendall(b"b")
            self.assertRegex(Reader(s).response().body, TIME_BODY)
        with self.server.connect() as s:
            s.sendall(b"POST /TIME HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nbbb")
            self.assertLess(self.closed_after(s, 5), 3)

    def test_active_download_is_not_cut(self):
        size = 24 * 1024 * 1024
        with self.server.connect(timeout=30) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            started = time.monotonic()
            got = 0
            while got < size:  # about 8 MB/s: three seconds of download
                chunk = s.recv(64 * 1024)
                self.assertNotEqual(chunk, b"", "cut after %d bytes" % got)
                got += len(chunk)
                time.sleep(0.008)
            self.assertGreater(time.monotonic() - started, 1.5)

    def test_zero_turns_them_off(self):
        server = Lesson4(BINARY, MODE_ARGS + ["--idle-timeout=0"])
        self.addCleanup(server.cleanup)
        server.start()
        with server.connect() as s:
            s.sendall(b"GET /TI")
            self.assertTrue(Reader(s).nothing_within(1.5))
            s.sendall(b"ME HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRegex(Reader(s).response().body, TIME_BODY)
        self.assertEqual(server.stop(), 0, server.stderr())


class StatusLineTest(unittest.TestCase):
    def test_listening_line(self):
        self.assertEqual(SERVER.wait_status_line(),
                         "lesson4: listening on http://0.0.0.0:%d/" % SERVER.port)

    def test_ipv6_loopback_in_brackets(self):
        server = Lesson4(BINARY, MODE_ARGS + ["--address", "::1"])
        self.addCleanup(server.cleanup)
        server.start(wait_listening=False)
        self.assertEqual(server.wait_status_line(),
                         "lesson4: listening on http://[::1]:%d/" % server.port)
        conn = http.client.HTTPConnection("::1", server.port, timeout=WAIT)
        self.addCleanup(conn.close)
        conn.request("GET", "/TIME")
        self.assertRegex(conn.getresponse().read(), TIME_BODY)
        self.assertEqual(server.stop(), 0, server.stderr())


if __name__ == "__main__":
    run_mode_tests(sys.modules[__name__])
