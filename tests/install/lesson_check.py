#!/usr/bin/env python3
"""Runs an installed or built lesson4 where it is (so that it serves the data
folder beside it) and checks that it serves a page and a file and ends with 0
on SIGTERM.

  lesson_check.py --binary PATH [--expect-no-window] [--headless]

--expect-no-window: a build without the window, started with a DISPLAY set,
must say so and serve headless.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import lesson4_harness as harness  # noqa: E402


class InPlace:
    """Just enough of harness.Lesson4 for harness.get: the port and connect."""

    def __init__(self, binary, headless):
        self.port = harness.free_port()
        self.err = tempfile.TemporaryFile()
        args = [binary, "--port", str(self.port)] + (["--headless"] if headless else [])
        env = dict(os.environ, LC_ALL="C", DISPLAY=os.environ.get("DISPLAY", ":0"))
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def wait_listening(self):
        deadline = time.monotonic() + harness.WAIT
        while time.monotonic() < deadline:
            if "listening on" in self.stderr():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("lesson4 did not listen: %r" % self.stderr())

    connect = harness.Lesson4.connect

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=harness.WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=harness.WAIT)
            raise AssertionError("lesson4 did not end on SIGTERM")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--expect-no-window", action="store_true")
    parser.add_argument("--headless", action="store_true")
    args = parser.parse_args()
    server = InPlace(args.binary, args.headless)
    try:
        server.wait_listening()
        checks = [(b"/TIME", b"Current time is: "), (b"/index.html", b"<html")]
        for path, text in checks:
            resp = harness.get(server, path)
            if resp is None or resp.status != 200 or text not in resp.body:
                raise AssertionError("%s: %r" % (path.decode(), resp and resp.raw_head))
        if args.expect_no_window and "no window in this build" not in server.stderr():
            raise AssertionError("no word of the missing window: %r" % server.stderr())
        code = server.stop()
        if code != 0:
            raise AssertionError("exit code %s: %s" % (code, server.stderr()))
    except AssertionError as e:
        if server.proc.poll() is None:
            server.proc.kill()
        print("lesson_check: %s" % e)
        return 1
    print("lesson_check: %s serves /TIME and its data folder" % args.binary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
