"""The lesson4 window under a virtual X server (Xvfb): its title, place, size
and colour, a screenshot, the ways of closing it, the message box of a failed
start, and the fall-back to no window.

usage: lesson4_window_test.py --binary PATH [unittest args]
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xclient  # noqa: E402
from lesson4_harness import SKIP, WAIT, Lesson4, get  # noqa: E402

BINARY = None
XVFB = None
DISPLAY = None
TITLE = "ZOR Server Lesson 4"
TIME_BODY = re.compile(rb"Current time is: \d\d:\d\d:\d\d")


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + WAIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_fd], [], [], 0.2)
        if ready:
            chunk = os.read(read_fd, 64)
            if not chunk:
                break
            number += chunk
    os.close(read_fd)
    if not number.strip().isdigit():
        proc.kill()
        proc.wait(timeout=WAIT)
        raise RuntimeError("Xvfb did not report its display")
    return proc, ":" + number.strip().decode()


def lesson4_env(display=None):
    env = {"DISPLAY": display or DISPLAY}
    suppressions = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "x11_tsan.supp")
    tsan = os.environ.get("TSAN_OPTIONS")
    env["TSAN_OPTIONS"] = tsan + ":" + suppressions if tsan else suppressions
    return env


def x_env():
    return dict(os.environ, DISPLAY=DISPLAY)


def x_tool(*args):
    return subprocess.run(list(args), capture_output=True, timeout=WAIT, env=x_env())


def windows_named(pattern):
    out = x_tool("xdotool", "search", "--name", pattern)
    return [int(w) for w in out.stdout.split()]


def wait_window(pattern, present=True):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        found = windows_named(pattern)
        if bool(found) == present:
            return found[0] if found else None
        time.sleep(0.05)
    raise AssertionError("window %r %s" % (pattern, "never appeared" if present else "stayed"))


def geometry(window):
    text = x_tool("xwininfo", "-id", str(window)).stdout.decode()
    value = lambda label: int(re.search(label + r":\s+(-?\d+)", text).group(1))  # noqa: E731
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
            value("Height"))


def read_ppm(path):
    """Width, height and the RGB bytes of a binary PPM (P6, maxval 255)."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:pos + 1 + 3 * width * height]


STATUS_BAND = 60  # rows of the client area that the status text is painted in (a few lines)


def status_band_and_rest(width, height, pixels):
    """The set of colours in the status text's band and in the rest of the client area."""
    band, rest = set(), set()
    for y in range(height):
        row = pixels[3 * width * y:3 * width * (y + 1)]
        colours = set(row[i:i + 3] for i in range(0, len(row), 3))
        (band if y < STATUS_BAND else rest).update(colours)
    return band, rest


def wait_status_painted(test, server, window):
    """Screenshots until the status line shows in black on the grey face."""
    shot = os.path.join(server.root, "status.ppm")
    deadline = time.monotonic() + WAIT
    while True:
        out = x_tool("import", "-window", str(window), "-depth", "8", "ppm:" + shot)
        test.assertEqual(out.returncode, 0, out.stderr)
        width, height, pixels = read_ppm(shot)
        band, rest = status_band_and_rest(width, height, pixels)
        if b"\x00\x00\x00" in band or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    test.assertEqual((width, height), (383, 289))
    # Status text, not a control: black text on the face, nothing else.
    test.assertEqual(band, {b"\xf0\xf0\xf0", b"\x00\x00\x00"})
    test.assertEqual(rest, {b"\xf0\xf0\xf0"})


def wait_exit(server, seconds=10):
    try:
        return server.proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise AssertionError("lesson4 still runs %ss after its window closed" % seconds)


class WindowTest(unittest.TestCase):
    def start(self, port=None, wait_listening=True, args=()):
        server = Lesson4(BINARY, args, env=lesson4_env())
        self.addCleanup(server.cleanup)
        return server.start(port=port, headless=False, wait_listening=wait_listening)

    def test_window_title_place_size_colour_and_screenshot(self):
        server = self.start()
        window = wait_window("^%s$" % TITLE)
        self.assertEqual(geometry(window), (238, 191, 383, 289))
        pid = x_tool("xdotool", "getwindowpid", str(window)).stdout.strip()
        self.assertEqual(int(pid), server.proc.pid)
        # No controls: the button-face grey, with the line of status text.
        wait_status_painted(self, server, window)
        self.assertEqual(server.wait_status_line(),
                         "lesson4: listening on http://0.0.0.0:%d/" % server.port)
        self.assertRegex(get(server, b"/TIME").body, TIME_BODY)
        xclient.send_wm_delete(window, DISPLAY)
        self.assertEqual(wait_exit(server), 0, server.stderr())
        self.assertEqual(windows_named("^%s$" % TITLE), [])

    def test_every_way_of_closing_ends_the_program(self):
        closers = {
            "destroyed": lambda w, s: x_tool("xdotool", "windowclose", str(w)),
            "connection lost": lambda w, s: x_tool("xdotool", "windowkill", str(w)),
            "SIGTERM": lambda w, s: s.proc.send_signal(signal.SIGTERM),
            "SIGINT": lambda w, s: s.proc.send_signal(signal.SIGINT),
        }
        for how, close in closers.items():
            server = self.start()
            window = wait_window("^%s$" % TITLE)
            keep_alive = server.connect()
            self.addCleanup(keep_alive.close)
            started = time.monotonic()
            close(window, server)
            self.assertEqual(wait_exit(server), 0, "%s: %s" % (how, server.stderr()))
            self.assertLess(time.monotonic() - started, 10, how)
            self.assertNotIn("Sanitizer", server.stderr(), how)

    def test_port_in_use_shows_the_message_then_the_window(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        server = self.start(port=blocker.getsockname()[1], wait_listening=False)
        box = wait_window("^lesson4$")
        self.assertIn("in use", server.stderr())
        self.assertEqual(windows_named("^%s$" % TITLE), [], "the window came before the message")
        shot = os.path.join(server.root, "box.ppm")
        self.assertEqual(x_tool("import", "-window", str(box), "-depth", "8", "ppm:" + shot).returncode, 0)
        width, height, _ = read_ppm(shot)
        self.assertGreater(width * height, 0)
        x_tool("xdotool", "key", "--window", str(box), "Return")
        window = wait_window("^%s$" % TITLE)
        wait_window("^lesson4$", present=False)
        time.sleep(0.3)
        self.assertTrue(server.alive(), "the program ended after the message")
        self.assertEqual(geometry(window), (238, 191, 383, 289))
        wait_status_painted(self, server, window)  # the error, so the window is never blank
        xclient.send_wm_delete(window, DISPLAY)
        self.assertEqual(wait_exit(server), 0, server.stderr())

    def test_closing_the_window_behind_a_late_message_ends_the_program(self):
        # Multithreaded, the listener opens its port after the window is up:
        # the message box comes over the open window.
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        server = self.start(port=blocker.getsockname()[1], wait_listening=False,
                            args=["--multithreaded"])
        window = wait_window("^%s$" % TITLE)
        wait_window("^lesson4$")
        self.assertIn("in use", server.stderr())
        xclient.send_wm_delete(window, DISPLAY)
        self.assertEqual(wait_exit(server), 0, server.stderr())

    def test_headless_opens_no_window(self):
        server = Lesson4(BINARY, env=lesson4_env())
        self.addCleanup(server.cleanup)
        server.start(headless=True)
        self.assertRegex(get(server, b"/TIME").body, TIME_BODY)
        self.assertEqual(windows_named("^%s$" % TITLE), [])
        self.assertEqual(server.stop(), 0)

    def test_no_display_runs_without_a_window(self):
        server = Lesson4(BINARY, env=lesson4_env(":59999"))
        self.addCleanup(server.cleanup)
        server.start(headless=False)
        self.assertRegex(get(server, b"/TIME").body, TIME_BODY)
        self.assertIn("display", server.stderr())
        self.assertEqual(server.stop(), 0)


def setUpModule():
    global XVFB, DISPLAY
    XVFB, DISPLAY = start_xvfb()


def tearDownModule():
    XVFB.terminate()
    try:
        XVFB.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        XVFB.kill()
        XVFB.wait(timeout=WAIT)


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    missing = [t for t in ("Xvfb", "xdotool", "xwininfo", "import")
               if shutil.which(t) is None]
    if missing:
        print("SKIPPED: %s not installed (scripts/deps installs xvfb, x11-utils, xdotool, "
              "imagemagick)" % ", ".join(missing))
        sys.exit(SKIP)
    BINARY = os.path.abspath(args.binary)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
