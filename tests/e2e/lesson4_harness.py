"""Starts the real lesson4 beside a data folder of its own and talks to it.

The program serves the folder "data" beside its executable, so each run puts a
copy (or a hard link) of the binary into a fresh temporary folder next to the
fixtures. Every wait here is bounded.
"""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

WAIT = 15.0  # seconds for any single step; sanitizer builds are slow

SKIP = 77  # ctest's SKIP_RETURN_CODE for a mode this build cannot run yet


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pattern_bytes(size, seed=1):
    """Deterministic bytes that are not periodic over a piece size."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


def write_big_file(path, size, seed=7):
    """Writes size bytes in blocks and answers their sha256."""
    digest = hashlib.sha256()
    block = pattern_bytes(1 << 20, seed)
    with open(path, "wb") as f:
        left = size
        i = 0
        while left > 0:
            chunk = block[: min(left, len(block))]
            # vary each block so that a piece sent twice or skipped shows
            chunk = i.to_bytes(8, "little") + chunk[8:] if len(chunk) >= 8 else chunk
            f.write(chunk)
            digest.update(chunk)
            left -= len(chunk)
            i += 1
    return digest.hexdigest()


class Lesson4:
    """One running lesson4 --headless on a free port, with its own data folder."""

    def __init__(self, binary, extra_args=(), fixtures=None, env=None):
        self.root = tempfile.mkdtemp(prefix="zor_lesson4_")
        self.bin_dir = os.path.join(self.root, "bin")
        self.data = os.path.join(self.bin_dir, "data")
        os.makedirs(self.data)
        self.binary = os.path.join(self.bin_dir, "lesson4")
        try:
            os.link(binary, self.binary)
        except OSError:
            shutil.copy2(binary, self.binary)
        if fixtures:
            fixtures(self)
        self.port = None
        self.proc = None
        self.extra_args = list(extra_args)
        self.env = dict(os.environ)
        self.env["LC_ALL"] = "C"
        self.env.pop("DISPLAY", None)
        if env:
            self.env.update(env)
        self.stderr_path = os.path.join(self.root, "stderr.txt")

    def put(self, name, content):
        path = os.path.join(self.data, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def start(self, port=None, headless=True, wait_listening=True):
        self.port = port or free_port()
        args = [self.binary, "--port", str(self.port)]
        if headless:
            args.append("--headless")
        args += self.extra_args
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr)
        if wait_listening:
            self.wait_listening()
        return self

    def wait_listening(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("lesson4 ended at start-up with %s: %s"
                                     % (self.proc.returncode, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("lesson4 is not listening on %d" % self.port)

    def wait_status_line(self):
        """The line lesson4 prints on stderr once it listens (bounded wait)."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for line in self.stderr().splitlines():
                if "listening on" in line:
                    return line
            time.sleep(0.05)
        raise AssertionError("no \"listening on\" line: %r" % self.stderr())

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        """Ends the program with sig and answers its exit code (bounded wait)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
            raise AssertionError("lesson4 did not end within %ss of signal %d" % (WAIT, sig))
        finally:
            self._stderr.close()
        return code

    def stop_clean(self):
        """Stops the program, which must end with 0 and no sanitizer report, and cleans up."""
        try:
            code = self.stop()
            err = self.stderr()
            if code != 0 or "Sanitizer" in err:
                raise AssertionError("lesson4 ended with %s: %s" % (code, err))
        finally:
            self.cleanup()

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
        if self.proc is not None and not self._stderr.closed:
            self._stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def connect(self, timeout=WAIT):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s


class Response:
    def __init__(self, status_line, headers, body, raw_head):
        self.status_line = status_line
        self.headers = headers  # list of (name, value), as sent
        self.body = body
        self.raw_head = raw_head

    @property
    def status(self):
        parts = self.status_line.split(" ", 2)
        return int(parts[1])

    def header(self, name):
        values = [v for (n, v) in self.headers if n.upper() == name.upper()]
        return values[0] if values else None

    def header_count(self, name):
        return sum(1 for (n, _) in self.headers if n.upper() == name.upper())


class Reader:
    """Reads HTTP responses from a socket, keeping what arrives beyond one."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.expect_no_body = False  # the next response answers a HEAD request

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def response(self):
        """The next response, or None when the connection closes before one begins."""
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                if self.buf:
                    raise AssertionError("connection closed inside a head: %r" % self.buf[:200])
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        resp = Response(lines[0], headers, b"", head)
        length = resp.header("Content-Length")
        if length is None:
            raise AssertionError("response without Content-Length: %r" % head)
        length = int(length)
        if self.expect_no_body:
            self.expect_no_body = False
            length = 0
        while len(self.buf) < length:
            if not self._fill():
                resp.body = self.buf
                self.buf = b""
                resp.truncated = True
                return resp
        resp.body, self.buf = self.buf[:length], self.buf[length:]
        resp.truncated = False
        return resp

    def closed(self):
        """True when the peer closes with nothing more sent (EOF or reset)."""
        try:
            while self._fill():
                pass
        except ConnectionResetError:
            pass
        return True

    def nothing_within(self, seconds):
        """True when no byte arrives within seconds (the connection stays quiet)."""
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(1 << 16)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(WAIT)
        self.buf += chunk
        return False


def get(server, path, version="HTTP/1.1", extra=b""):
    """One request on a fresh connection; answers the Response or None if closed unanswered."""
    with server.connect() as s:
        s.sendall(b"GET " + path + b" " + version.encode() + b"\r\nHost: 127.0.0.1\r\n" + extra
                  + b"\r\n")
        reader = Reader(s)
        try:
            return reader.response()
        except ConnectionResetError:
            return None


def html_escaped(path):
    return (path.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
            .replace(b'"', b"&quot;").replace(b"'", b"&#39;"))


def assert_not_found(test, resp, path):
    """resp is lesson4's 404 answer naming path (HTML-escaped)."""
    test.assertIsNotNone(resp, path)
    test.assertEqual(resp.status_line, "HTTP/1.1 404 Not Found", path)
    test.assertEqual(resp.header("Content-Type"), "text/html; charset=utf-8", path)
    test.assertIn(html_escaped(path.split(b"?")[0]), resp.body, path)




# The server's modes under test and their lesson4 options. "multithreaded-4"
# spreads the sockets over four message threads (one is the specified
# arrangement, and the default on a small machine).
MODES = {
    "default": [],
    "multithreaded": ["--multithreaded"],
    "multithreaded-4": ["--multithreaded", "--message-threads", "4"],
    "blocking": ["--blocking"],
}


def parse_mode_args():
    """The options of a test run per mode: answers (binary, mode, mode's lesson4 options,
    the remaining arguments for unittest); ends the run as skipped when --skip gives a reason."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--mode", default="default",
                        choices=list(MODES))
    parser.add_argument("--skip", default="")
    args, rest = parser.parse_known_args()
    if args.skip:
        print("SKIPPED (%s mode): %s" % (args.mode, args.skip))
        sys.exit(SKIP)
    return os.path.abspath(args.binary), args.mode, list(MODES[args.mode]), rest


def run_mode_tests(module):
    """Sets module's BINARY and MODE_ARGS from the command line and runs its tests."""
    module.BINARY, _, module.MODE_ARGS, rest = parse_mode_args()
    unittest.main(module=module, argv=[sys.argv[0]] + rest, verbosity=2)

