"""End-to-end test of lesson4 at its descriptor limit: the real program,
headless, with RLIMIT_NOFILE lowered just above what it holds at start, filled
with idle keep-alive connections until a new one is no longer answered.

At the limit the server must keep serving the connections it has, must not
spin (its CPU time stays low), and must take the connection waiting in its
backlog as soon as one of its connections closes; a new client is served
after that.

usage: lesson4_fdlimit_test.py --binary PATH [--mode default|multithreaded|multithreaded-4|blocking]
                               [--skip REASON] [unittest args]
"""
import os
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson4_harness import WAIT, Lesson4, Reader, run_mode_tests

BINARY = None
MODE_ARGS = []

# Descriptors left free above what the program holds once it listens.
HEADROOM = 24
# A connection not answered within this is taken to wait in the backlog.
UNANSWERED = 2.0
# CPU time the program may use while it idles at the limit.
IDLE_SPAN = 2.0
IDLE_CPU_MAX = 0.5

REQUEST = b"GET /TIME HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold blanks; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Client:
    """One keep-alive connection that asks for /TIME."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.reader = Reader(self.sock)

    def ask(self):
        self.sock.sendall(REQUEST)

    def answered(self, timeout=WAIT):
        """True when the answer to the last request came within timeout."""
        self.sock.settimeout(timeout)
        try:
            resp = self.reader.response()
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(WAIT)
        if resp is None or resp.status != 200:
            raise AssertionError("unexpected answer: %r" % (resp and resp.status_line))
        return True

    def close(self):
        self.sock.close()


class DescriptorLimitTest(unittest.TestCase):
    def setUp(self):
        self.server = Lesson4(BINARY, MODE_ARGS)
        self.addCleanup(self.server.cleanup)
        self.server.start()
        pid = self.server.proc.pid
        self.limit = open_fds(pid) + HEADROOM
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (self.limit, hard))
        self.clients = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for c in self.clients:
            c.close()

    def connect(self):
        c = Client(self.server.port)
        self.clients.append(c)
        return c

    def fill(self):
        """Opens connections until one is not answered; answers that one."""
        for _ in range(self.limit + 16):
            c = self.connect()
            c.ask()
            if not c.answered(UNANSWERED):
                return c
        self.fail("the server never stopped accepting below %d descriptors" % self.limit)

    def test_serves_what_it_has_idles_and_accepts_again_after_a_close(self):
        pid = self.server.proc.pid
        waiting = self.fill()
        served = self.clients[:-1]
        self.assertGreaterEqual(len(served), HEADROOM // 2,
                                "the limit came after only %d connections" % len(served))

        # The connections it has are still served.
        served[0].ask()
        self.assertTrue(served[0].answered(), "an open connection was not served at the limit")

        # Waiting at the limit costs next to nothing.
        before = cpu_seconds(pid)
        time.sleep(IDLE_SPAN)
        used = cpu_seconds(pid) - before
        self.assertLess(used, IDLE_CPU_MAX,
                        "%.2f s of CPU in %.1f s at the descriptor limit" % (used, IDLE_SPAN))
        self.assertTrue(self.server.alive(), self.server.stderr())

        # One connection closes: the one waiting in the backlog is taken.
        served[1].close()
        self.clients.remove(served[1])
        self.assertTrue(waiting.answered(), "the waiting connection was not taken after a close")

        # Room for one more: a new client is served.
        served[2].close()
        self.clients.remove(served[2])
        fresh = self.connect()
        fresh.ask()
        self.assertTrue(fresh.answered(), "a new client was not served after a close")
        served[0].ask()
        self.assertTrue(served[0].answered())
        self.assertTrue(self.server.alive(), self.server.stderr())


if __name__ == "__main__":
    run_mode_tests(sys.modules[__name__])
