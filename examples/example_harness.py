"""What the examples' end-to-end tests share: a program on a free loopback
port, started and stopped the way a user would (SIGTERM, exit code 0 within
a few seconds). Every wait is bounded."""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

WAIT = 10  # seconds for any one wait


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """The example binary, listening on a free port of 127.0.0.1."""

    def __init__(self, binary, *args, env=None):
        self.binary = binary
        self.args = list(args)
        self.env = env
        self.port = None
        self.proc = None
        self.err = None

    def start(self):
        # A port found free can be taken by someone else before the program
        # binds it: try a few.
        for _ in range(5):
            self.port = free_port()
            if self.err is not None:
                self.err.close()
            self.err = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(
                [self.binary, "--port", str(self.port)] + self.args,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                env=self.env)
            if self._wait_listening():
                return self
            self.kill()
        raise RuntimeError("%s did not listen: %s" % (self.binary, self.stderr()))

    def _wait_listening(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        """SIGTERM; answers the exit code, or None when it did not end in time."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)

    def stderr(self):
        if self.err is None:
            return ""
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)


def recv_response(sock):
    """Reads one response with a Content-Length body; answers (head, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before a head: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed inside a body")
        body += chunk
    return head.decode("latin-1"), body


class ProgramTest(unittest.TestCase):
    """A test case with the program running; it must end cleanly on SIGTERM."""

    BINARY = None
    ARGS = ()

    def setUp(self):
        self.program = Program(self.BINARY, *self.ARGS).start()

    def tearDown(self):
        code = self.program.stop()
        error = self.program.stderr()
        self.program.err.close()
        self.assertEqual(code, 0, "exit code on SIGTERM; stderr: " + error)


def main(test_class_module):
    """Runs the module's tests against --binary PATH; exit code 0 = pass."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    ProgramTest.BINARY = os.path.abspath(args.binary)
    program = unittest.main(module=test_class_module, argv=[sys.argv[0]] + rest, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
