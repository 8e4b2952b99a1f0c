"""End-to-end tests of lesson4: the real program, headless, on a free port,
with its own data folder, driven by raw sockets, http.client and curl.

usage: lesson4_e2e_test.py --binary PATH [--mode default|multithreaded|multithreaded-4|blocking]
                           [--skip REASON] [unittest args]
"""
import errno
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lesson4_harness import (SKIP, WAIT, Lesson4, Reader, assert_not_found, free_port, get,
                             parse_mode_args, pattern_bytes, write_big_file)

BINARY = None
MODE = "default"
MODE_ARGS = []


SERVER = None
BIG_SIZE = 50 * 1024 * 1024 + 12345
BIG_SHA = None

TIME_BODY = re.compile(rb"Current time is: [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")
F40000 = pattern_bytes(40000, seed=40)
F16000 = pattern_bytes(16000, seed=16)
PAGE = b"<html><body><h1>sub page</h1></body></html>"


def square_body(rows, warning):
    body = "<html><body>Here comes a table of square values ... <br>"
    if warning:
        body += 'Wrong "cnt" parameter.Using default value of 10.<br>'
    for i in range(1, rows + 1):
        body += "Square of %d = %d<br>" % (i, i * i)
    return (body + "......... done.</body></html>").encode()


def hello_page():
    rows = "".join("<tr><td>单元格数据1,%d</td><td>单元格数据2,%d</td></tr>" % (n, n)
                   for n in range(1, 10))
    page = ("<html><body>大家好，这是使用Mirel Template输出的页面 <br><table border=1>"
            "<th>列1</th><th>列2</th>" + rows + "</table></html>")
    return page.encode("gbk")


def fixtures(server):
    global BIG_SHA
    server.put("index.html", b"<html>index</html>")
    server.put("f40000.bin", F40000)
    server.put("f16000.bin", F16000)
    server.put("empty.txt", b"")
    server.put("sub/page.html", PAGE)
    server.put("TIME", b"the file named TIME")
    server.put("HELLO", b"the file named HELLO")
    server.put("Mixed.txt", b"mixed case")
    os.makedirs(os.path.join(server.data, "folder"))
    BIG_SHA = write_big_file(os.path.join(server.data, "big.bin"), BIG_SIZE)
    # A sibling folder whose name begins with "data", and a file beside the program.
    os.makedirs(os.path.join(server.bin_dir, "dataX"))
    with open(os.path.join(server.bin_dir, "dataX", "f"), "wb") as f:
        f.write(b"outside")
    with open(os.path.join(server.bin_dir, "secret.txt"), "wb") as f:
        f.write(b"outside")


def setUpModule():
    global SERVER
    SERVER = Lesson4(BINARY, MODE_ARGS, fixtures).start()


def tearDownModule():
    SERVER.stop_clean()


def exchange(raw, responses=1):
    """Sends raw bytes on one connection and reads that many responses."""
    with SERVER.connect() as s:
        s.sendall(raw)
        reader = Reader(s)
        return [reader.response() for _ in range(responses)]


class TimePageTest(unittest.TestCase):
    def test_time_in_any_case_and_with_a_query(self):
        for path in [b"/TIME", b"/time", b"/Time", b"/TIME?x=1", b"/TIME?"]:
            resp = get(SERVER, path)
            self.assertIsNotNone(resp, path)
            self.assertEqual(resp.status, 200, path)
            self.assertRegex(resp.body, TIME_BODY, path)
            self.assertTrue(resp.body.startswith(b"Current time is: "), path)
            self.assertEqual(int(resp.header("Content-Length")), len(resp.body), path)
            self.assertEqual(resp.header_count("Content-Length"), 1, path)

    def test_only_the_whole_path_is_taken(self):
        # /TIME/ goes on to the file provider: data/TIME is a file, not a folder.
        for path in [b"/TIME/", b"/TIMES", b"/TIME/x"]:
            assert_not_found(self, get(SERVER, path), path)

    def test_a_file_named_time_is_never_served(self):
        resp = get(SERVER, b"/TIME")
        self.assertRegex(resp.body, TIME_BODY)
        self.assertNotIn(b"file named", get(SERVER, b"/HELLO").body)

    def test_post_in_two_parts_is_answered_once(self):
        with SERVER.connect() as s:
            s.sendall(b"POST /TIME HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello")
            reader = Reader(s)
            self.assertTrue(reader.nothing_within(0.5), "answered before the body was complete")
            s.sendall(b"world")
            resp = reader.response()
            self.assertRegex(resp.body, TIME_BODY)
            self.assertTrue(reader.nothing_within(0.3), "a second answer followed")
            # The connection goes on with the next request.
            s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRegex(reader.response().body, TIME_BODY)

    def test_http10_closes_after_the_answer(self):
        with SERVER.connect() as s:
            s.sendall(b"GET /TIME HTTP/1.0\r\n\r\n")
            reader = Reader(s)
            resp = reader.response()
            self.assertTrue(resp.status_line.startswith("HTTP/1.0 200"))
            self.assertRegex(resp.body, TIME_BODY)
            self.assertTrue(reader.closed())

    def test_pipelined_requests_are_answered_in_order(self):
        raw = (b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET /SQUARE?cnt=2 HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET /HELLO HTTP/1.1\r\nHost: x\r\n\r\n")
        first, second, third = exchange(raw, 3)
        self.assertRegex(first.body, TIME_BODY)
        self.assertEqual(second.body, square_body(2, False))
        self.assertEqual(third.body, hello_page())

    def test_http_client(self):
        conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=WAIT)
        try:
            for _ in range(3):  # keep-alive: the same connection each time
                conn.request("GET", "/TIME")
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.reason), (200, "OK"))
                self.assertRegex(resp.read(), TIME_BODY)
        finally:
            conn.close()


class SquarePageTest(unittest.TestCase):
    CASES = [
        (b"/SQUARE", 10, True),
        (b"/square?cnt=1", 1, False),
        (b"/SQUARE?cnt=1000", 1000, False),
        (b"/SQUARE?cnt=1001", 10, True),
        (b"/SQUARE?cnt=0", 10, True),
        (b"/SQUARE?cnt=-5", 10, True),
        (b"/SQUARE?cnt=abc", 10, True),
        (b"/SQUARE?CNT=4", 4, False),
        (b"/SQUARE?cnt=2&cnt=3", 3, False),
        (b"/SQUARE?cnt=%35", 10, True),
        (b"/SQUARE?cnt=", 10, True),
        (b"/SQUARE?cnt=99999999999999999999", 10, True),
        (b"/Square?x=1&cnt=7&y", 7, False),
    ]

    def test_each_case(self):
        for path, rows, warning in self.CASES:
            resp = get(SERVER, path)
            self.assertIsNotNone(resp, path)
            self.assertEqual(resp.status_line, "HTTP/1.1 200 OK", path)
            self.assertEqual(resp.body, square_body(rows, warning), path)
            self.assertEqual(int(resp.header("Content-Length")), len(resp.body), path)

    def test_the_last_row_of_a_thousand(self):
        self.assertTrue(get(SERVER, b"/SQUARE?cnt=1000").body.endswith(
            b"Square of 1000 = 1000000<br>......... done.</body></html>"))

    def test_a_longer_path_is_not_taken(self):
        assert_not_found(self, get(SERVER, b"/SQUARE/"), b"/SQUARE/")
        assert_not_found(self, get(SERVER, b"/SQUARES?cnt=2"), b"/SQUARES")

    def test_curl(self):
        out = subprocess.run(["curl", "-s", "-S", "--max-time", str(WAIT),
                              "http://127.0.0.1:%d/SQUARE?cnt=5" % SERVER.port],
                             capture_output=True, timeout=WAIT + 5)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, square_body(5, False))


class HelloPageTest(unittest.TestCase):
    def test_the_gbk_page(self):
        expected = hello_page()
        self.assertEqual(len(expected), 589)
        for path in [b"/HELLO", b"/hello", b"/HELLO?x=1"]:
            resp = get(SERVER, path)
            self.assertIsNotNone(resp, path)
            self.assertEqual(resp.status, 200, path)
            self.assertEqual(resp.header("Content-Length"), "589", path)
            self.assertEqual(resp.body, expected, path)

    def test_a_longer_path_is_not_taken(self):
        # data/HELLO is a file: /HELLO/ cannot name anything.
        assert_not_found(self, get(SERVER, b"/HELLO/"), b"/HELLO/")

    def test_post_in_parts_writes_the_page_once(self):
        with SERVER.connect() as s:
            s.sendall(b"POST /HELLO HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc")
            reader = Reader(s)
            self.assertTrue(reader.nothing_within(0.3))
            s.sendall(b"def")
            self.assertTrue(reader.nothing_within(0.3))
            s.sendall(b"ghi")
            self.assertEqual(reader.response().body, hello_page())
            self.assertTrue(reader.nothing_within(0.3))


class FileProviderTest(unittest.TestCase):
    def test_two_and_a_half_pieces_behind_one_head(self):
        with SERVER.connect() as s:
            s.sendall(b"GET /f40000.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(s)
            resp = reader.response()
            self.assertEqual(resp.status_line, "HTTP/1.1 200 OK")
            self.assertEqual(resp.header_count("Content-Length"), 1)
            self.assertEqual(resp.header("Content-Length"), "40000")
            self.assertEqual(resp.body, F40000)
            self.assertTrue(reader.nothing_within(0.2), "bytes beyond the announced size")
            s.sendall(b"GET /f16000.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(reader.response().body, F16000)

    def test_empty_file(self):
        with SERVER.connect() as s:
            s.sendall(b"GET /empty.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(s)
            resp = reader.response()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.header("Content-Length"), "0")
            self.assertEqual(resp.body, b"")
            s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRegex(reader.response().body, TIME_BODY)

    def test_sub_folder_with_either_separator(self):
        for path in [b"/sub/page.html", b"/sub\\page.html", b"/./sub/../sub/page.html",
                     b"//sub//page.html"]:
            resp = get(SERVER, path)
            self.assertIsNotNone(resp, path)
            self.assertEqual(resp.body, PAGE, path)

    def test_refused_with_404_on_a_connection_kept_open(self):
        # A folder, a missing file and a path outside the folder look alike:
        # the answer never tells whether something exists out there.
        with SERVER.connect() as s:
            reader = Reader(s)
            for path in [b"/", b"/folder", b"/folder/", b"/missing.txt", b"/../lesson4",
                         b"/../secret.txt", b"/../dataX/f", b"/..\\secret.txt",
                         b"/sub/../../secret.txt", b"/%2e%2e/secret.txt", b"/mixed.txt",
                         b"/a%20b.txt", b"/../data", b"/f40000.bin/", b"/..",
                         b"/../../../../../../etc/passwd", b"/<b>&\"'.html"]:
                s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                assert_not_found(self, reader.response(), path)
            s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRegex(reader.response().body, TIME_BODY)

    def test_content_types(self):
        for path, ctype in [(b"/TIME", "text/plain"), (b"/SQUARE?cnt=2", "text/html"),
                            (b"/HELLO", "text/html; charset=GBK"),
                            (b"/index.html", "text/html; charset=utf-8"),
                            (b"/Mixed.txt", "text/plain; charset=utf-8"),
                            (b"/f40000.bin", "application/octet-stream"),
                            (b"/TIME/", "text/html; charset=utf-8")]:
            resp = get(SERVER, path)
            self.assertEqual(resp.header("Content-Type"), ctype, path)
            self.assertEqual(resp.header_count("Content-Type"), 1, path)

    def test_any_method_gets_the_file_and_head_only_its_head(self):
        resp = exchange(b"POST /sub/page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")[0]
        self.assertEqual(resp.body, PAGE)
        with SERVER.connect() as s:
            s.sendall(b"HEAD /f40000.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /sub/page.html HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(s)
            reader.expect_no_body = True
            head = reader.response()
            self.assertEqual(head.status_line, "HTTP/1.1 200 OK")
            self.assertEqual(head.header("Content-Length"), "40000")
            self.assertEqual(head.body, b"")
            self.assertEqual(reader.response().body, PAGE)

    def test_names_keep_their_letter_case(self):
        self.assertEqual(get(SERVER, b"/Mixed.txt").body, b"mixed case")
        assert_not_found(self, get(SERVER, b"/MIXED.TXT"), b"/MIXED.TXT")

    def test_curl_download_and_refusal(self):
        target = os.path.join(SERVER.root, "curl40000")
        out = subprocess.run(["curl", "-s", "-S", "--max-time", str(WAIT), "-o", target,
                              "http://127.0.0.1:%d/f40000.bin" % SERVER.port],
                             capture_output=True, timeout=WAIT + 5)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), F40000)
        out = subprocess.run(["curl", "-s", "--path-as-is", "--max-time", str(WAIT),
                              "-w", "%{http_code}", "http://127.0.0.1:%d/../secret.txt" % SERVER.port],
                             capture_output=True, timeout=WAIT + 5)
        self.assertEqual(out.returncode, 0, out)
        self.assertTrue(out.stdout.endswith(b"404"), out.stdout)
        self.assertIn(b"/../secret.txt", out.stdout)
        self.assertNotIn(b"outside", out.stdout)


class LargeFileTest(unittest.TestCase):
    def test_large_file_intact_while_others_are_served(self):
        with SERVER.connect(timeout=60) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(s)
            while b"\r\n\r\n" not in reader.buf:
                self.assertTrue(reader._fill())
            head, rest = reader.buf.split(b"\r\n\r\n", 1)
            self.assertIn(b"CONTENT-LENGTH: %d" % BIG_SIZE, head.upper())
            digest = hashlib.sha256(rest)
            got = len(rest)
            while got < 1 << 20:
                chunk = s.recv(1 << 16)
                self.assertTrue(chunk)
                digest.update(chunk)
                got += len(chunk)
            # The download stalls here with most of the file still to send;
            # every other client must be served meanwhile.
            started = time.monotonic()
            for i in range(10):
                self.assertRegex(get(SERVER, b"/TIME").body, TIME_BODY)
                self.assertEqual(get(SERVER, b"/SQUARE?cnt=%d" % (i + 1)).body,
                                 square_body(i + 1, False))
            self.assertEqual(get(SERVER, b"/f40000.bin").body, F40000)
            self.assertLess(time.monotonic() - started, WAIT)
            while got < BIG_SIZE:
                chunk = s.recv(1 << 20)
                self.assertTrue(chunk, "closed after %d of %d bytes" % (got, BIG_SIZE))
                digest.update(chunk)
                got += len(chunk)
            self.assertEqual(got, BIG_SIZE)
            self.assertEqual(digest.hexdigest(), BIG_SHA)

    def test_two_large_downloads_at_once(self):
        results = {}

        def download(key):
            with SERVER.connect(timeout=60) as s:
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                resp = Reader(s).response()
                results[key] = (len(resp.body), hashlib.sha256(resp.body).hexdigest())

        threads = [threading.Thread(target=download, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertEqual(results, {k: (BIG_SIZE, BIG_SHA) for k in range(2)})

    def test_a_file_changed_mid_download_closes_the_connection(self):
        size = 30 * 1024 * 1024
        path = os.path.join(SERVER.data, "changing.bin")
        write_big_file(path, size, seed=3)
        try:
            with SERVER.connect(timeout=60) as s:
                s.sendall(b"GET /changing.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                got = 0
                while got < 1 << 20:
                    chunk = s.recv(1 << 16)
                    self.assertTrue(chunk)
                    got += len(chunk)
                with open(path, "r+b") as f:
                    f.truncate(1000)
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    got += len(chunk)
                self.assertLess(got, size)
        finally:
            os.unlink(path)
        self.assertRegex(get(SERVER, b"/TIME").body, TIME_BODY)


class FileSendingTest(unittest.TestCase):
    SIZES = [0, 1, 15999, 16000, 16001, 40000, 1 << 20]

    def fd_targets(self):
        fds = "/proc/%d/fd" % SERVER.proc.pid
        targets = []
        for name in os.listdir(fds):
            try:
                targets.append(os.readlink(os.path.join(fds, name)))
            except OSError:
                pass  # closed meanwhile
        return targets

    def open_fds(self):
        """The server's descriptors, less those of files in its data folder:
        each thread keeps the files it served open for the next request
        (bounded: see assert_files_kept_per_thread)."""
        inside = os.path.realpath(SERVER.data) + os.sep
        return sum(1 for t in self.fd_targets() if not t.startswith(inside))

    def assert_files_kept_per_thread(self, name):
        path = os.path.join(os.path.realpath(SERVER.data), name)
        threads = len(os.listdir("/proc/%d/task" % SERVER.proc.pid))
        self.assertLessEqual(sum(1 for t in self.fd_targets() if t == path), threads)

    def settled_fds(self):
        """The server's descriptors once connections of earlier cases have gone."""
        count, deadline = self.open_fds(), time.monotonic() + WAIT
        stable = 0
        while stable < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.open_fds()
            stable = stable + 1 if now == count else 0
            count = now
        return count

    def test_every_size_is_the_file_one_after_another_and_pipelined(self):
        files = {}
        for size in self.SIZES:
            files[size] = pattern_bytes(size, seed=size % 97 + 1)
            SERVER.put("size%d.bin" % size, files[size])
        with SERVER.connect(timeout=30) as s:
            reader = Reader(s)
            for size in self.SIZES:
                s.sendall(b"GET /size%d.bin HTTP/1.1\r\nHost: x\r\n\r\n" % size)
                resp = reader.response()
                self.assertEqual(resp.header("Content-Length"), str(size))
                self.assertTrue(resp.body == files[size], "size %d" % size)
            s.sendall(b"".join(b"GET /size%d.bin HTTP/1.1\r\nHost: x\r\n\r\n" % size
                               for size in reversed(self.SIZES)))
            for size in reversed(self.SIZES):
                self.assertTrue(reader.response().body == files[size], "pipelined %d" % size)
            self.assertTrue(reader.nothing_within(0.2), "bytes beyond the announced sizes")

    def test_a_reader_that_pauses_gets_the_whole_file(self):
        content = pattern_bytes(1 << 20, seed=11)
        SERVER.put("paused.bin", content)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", SERVER.port))
        with s:
            s.sendall(b"GET /paused.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(s)
            self.assertTrue(reader._fill())
            # The server finds the network full and must wait for this reader
            # while it serves everybody else.
            time.sleep(0.3)
            self.assertRegex(get(SERVER, b"/TIME").body, TIME_BODY)
            resp = reader.response()
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.body == content)

    def test_a_file_replaced_mid_download_closes_the_connection(self):
        size = 30 * 1024 * 1024
        path = os.path.join(SERVER.data, "replaced.bin")
        write_big_file(path, size, seed=5)
        with open(path, "rb") as f:
            original = f.read()
        try:
            with SERVER.connect(timeout=60) as s:
                s.sendall(b"GET /replaced.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                reader = Reader(s)
                while b"\r\n\r\n" not in reader.buf:
                    self.assertTrue(reader._fill())
                body = reader.buf.split(b"\r\n\r\n", 1)[1]
                while len(body) < 1 << 20:
                    chunk = s.recv(1 << 16)
                    self.assertTrue(chunk)
                    body += chunk
                other = path + ".new"
                with open(other, "wb") as f:
                    f.write(b"a smaller file")
                os.replace(other, path)
                while True:
                    try:
                        chunk = s.recv(1 << 20)
                    except ConnectionResetError:
                        break
                    if not chunk:
                        break
                    body += chunk
            self.assertLess(len(body), size)
            # The replaced file stays whole for what was already on its way.
            self.assertTrue(body == original[:len(body)])
        finally:
            os.unlink(path)
        self.assertRegex(get(SERVER, b"/TIME").body, TIME_BODY)

    def test_a_file_changed_between_requests_is_served_as_it_is_now(self):
        # The threads keep the files they served open; every request must
        # still see the path as an open of it would, on one connection and
        # on fresh ones alike.
        path = os.path.join(SERVER.data, "kept.txt")
        moved = os.path.join(SERVER.data, "kept-moved.txt")

        def replace(content):
            with open(path + ".new", "wb") as f:
                f.write(content)
            os.rename(path + ".new", path)

        def write_in_place(content, mode="r+b"):
            with open(path, mode) as f:
                f.write(content)
                f.truncate()

        steps = [
            ("first", lambda: replace(b"one"), b"one"),
            ("replaced by a rename, the same size", lambda: replace(b"two"), b"two"),
            ("grown in place", lambda: write_in_place(b"two and more"), b"two and more"),
            ("shrunk in place", lambda: write_in_place(b"2"), b"2"),
            ("moved away", lambda: os.rename(path, moved), None),
            ("moved back", lambda: os.rename(moved, path), b"2"),
            ("deleted", lambda: os.unlink(path), None),
            ("made again", lambda: replace(b"three"), b"three"),
        ]
        try:
            with SERVER.connect() as s:
                reader = Reader(s)
                for name, change, content in steps:
                    change()
                    for _ in range(3):  # a thread that kept it, and any other
                        s.sendall(b"GET /kept.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                        resp = reader.response()
                        if content is None:
                            assert_not_found(self, resp, b"/kept.txt")
                        else:
                            self.assertEqual(resp.body, content, name)
                        fresh = get(SERVER, b"/kept.txt")
                        if content is None:
                            assert_not_found(self, fresh, b"/kept.txt")
                        else:
                            self.assertEqual(fresh.body, content, name)
        finally:
            for f in (path, moved, path + ".new"):
                if os.path.exists(f):
                    os.unlink(f)

    def test_clients_vanishing_mid_download_leave_no_descriptor(self):
        self.assertEqual(get(SERVER, b"/f40000.bin").body, F40000)
        baseline = self.settled_fds()
        for k in range(20):
            s = SERVER.connect()
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            got = 0
            while got < 100000:
                got += len(s.recv(1 << 16))
            if k % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        self.assertRegex(get(SERVER, b"/TIME").body, TIME_BODY)
        deadline = time.monotonic() + WAIT
        while self.open_fds() > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(self.open_fds(), baseline)
        self.assert_files_kept_per_thread("big.bin")


class RobustnessTest(unittest.TestCase):
    def assert_still_serving(self):
        self.assertTrue(SERVER.alive(), SERVER.stderr())
        self.assertRegex(get(SERVER, b"/TIME").body, TIME_BODY)

    def test_garbage_bytes(self):
        for raw in [pattern_bytes(5000, seed=9), b"\x00\xff\r\n\r\n", b"GARBAGE\r\n\r\n",
                    b"GET /TIME\r\n\r\n", b"GET /TIME HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                    b"GET /TIME HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                    b"\r\n" * 1000, b"GET " + b"A" * 100000 + b" HTTP/1.1\r\n\r\n",
                    b"GET /TIME HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"]:
            with SERVER.connect() as s:
                try:
                    s.sendall(raw)
                    s.shutdown(socket.SHUT_WR)
                    Reader(s).closed()
                except (ConnectionResetError, BrokenPipeError):
                    pass
                except OSError as e:
                    # A reset that came before our shutdown leaves the socket
                    # unconnected: the same verdict as a reset read.
                    if e.errno != errno.ENOTCONN:
                        raise
            self.assert_still_serving()

    def test_invalid_request_is_answered_400_then_closed(self):
        for raw in [b"GARBAGE\r\n\r\n", b"GET /TIME\r\n\r\n"]:
            with SERVER.connect() as s:
                s.sendall(raw)
                reader = Reader(s)
                resp = reader.response()
                self.assertIsNotNone(resp, raw)
                self.assertEqual(resp.status, 400, raw)
                self.assertIn("Bad Request", resp.status_line, raw)
                self.assertEqual(resp.header("Connection"), "close", raw)
                self.assertIn(b"400 Bad Request", resp.body, raw)
                self.assertTrue(reader.closed(), raw)
        self.assert_still_serving()

    def test_half_requests_from_many_clients(self):
        socks = []
        try:
            for i in range(100):
                s = SERVER.connect()
                s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n" if i % 2 else b"GET /SQ")
                socks.append(s)
            self.assert_still_serving()
            # Finishing some of them gets them answered.
            for s in socks[1:20:2]:
                s.sendall(b"\r\n")
            for s in socks[1:20:2]:
                self.assertRegex(Reader(s).response().body, TIME_BODY)
        finally:
            for s in socks:
                s.close()
        self.assert_still_serving()

    def test_clients_vanishing_mid_download(self):
        for abort in (True, False):
            s = SERVER.connect()
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            got = 0
            while got < 200000:
                got += len(s.recv(1 << 16))
            if abort:  # reset instead of an orderly close
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            self.assert_still_serving()

    def test_client_closing_before_its_answer(self):
        for _ in range(20):
            s = SERVER.connect()
            s.sendall(b"GET /SQUARE?cnt=1000 HTTP/1.1\r\nHost: x\r\n\r\n")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        self.assert_still_serving()

    def test_many_clients_at_once(self):
        errors = []

        def client(k):
            try:
                for i in range(5):
                    if get(SERVER, b"/SQUARE?cnt=%d" % (k + i + 1)).body != square_body(k + i + 1,
                                                                                        False):
                        errors.append(k)
            except Exception as e:  # noqa: BLE001 - any failure of a client is the test's
                errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(errors, [])
        self.assert_still_serving()


class LifecycleTest(unittest.TestCase):
    def start_other(self, **kwargs):
        server = Lesson4(BINARY, MODE_ARGS, lambda s: s.put("x.txt", b"x"))
        self.addCleanup(server.cleanup)
        return server.start(**kwargs)

    def test_signals_end_the_program_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            server = self.start_other()
            idle = server.connect()
            half = server.connect()
            half.sendall(b"GET /TI")
            downloading = server.connect()
            downloading.sendall(b"GET /x.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            Reader(downloading).response()
            started = time.monotonic()
            code = server.stop(sig)
            self.assertEqual(code, 0, server.stderr())
            self.assertLess(time.monotonic() - started, 12)
            self.assertNotIn("Sanitizer", server.stderr())
            for s in (idle, half, downloading):
                self.assertTrue(Reader(s).closed())
                s.close()

    def test_port_in_use_keeps_running_without_a_server(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        server = self.start_other(port=port, wait_listening=False)
        deadline = time.monotonic() + WAIT
        while not server.stderr().strip() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("in use", server.stderr())
        time.sleep(0.3)
        self.assertTrue(server.alive(), "the program ended after the failed start")
        self.assertEqual(server.stop(), 0, server.stderr())


class CommandLineTest(unittest.TestCase):
    def run_lesson4(self, *args):
        return subprocess.run([BINARY, *args], capture_output=True, timeout=WAIT,
                              env=dict(os.environ, LC_ALL="C"), stdin=subprocess.DEVNULL)

    def test_bad_options_exit_with_2_and_one_line(self):
        for args in (["--nope"], ["--port"], ["--port", "0"], ["--port", "70000"],
                     ["--port", "x1"], ["extra"]):
            out = self.run_lesson4("--headless", *args)
            self.assertEqual(out.returncode, 2, args)
            self.assertEqual(out.stderr.count(b"\n"), 1, (args, out.stderr))

    def test_help(self):
        out = self.run_lesson4("--help")
        self.assertEqual(out.returncode, 0)
        for option in (b"--port", b"--address", b"--data", b"--max-header-size",
                       b"--max-request-size", b"--idle-timeout", b"--headless",
                       b"--multithreaded", b"--message-threads", b"--message-poll", b"--blocking",
                       b"--help"):
            self.assertIn(option, out.stdout)
        # The default counts the CPUs the program may use: one under taskset.
        if shutil.which("taskset"):
            cpu = str(min(os.sched_getaffinity(0)))
            pinned = subprocess.run(["taskset", "-c", cpu, BINARY, "--help"], capture_output=True,
                                    timeout=WAIT)
            self.assertIn(b"rounded up; 1 here", pinned.stdout)

    def test_data_must_be_a_readable_folder(self):
        folder = tempfile.mkdtemp(prefix="zor_data_opt_")
        self.addCleanup(shutil.rmtree, folder, True)
        a_file = os.path.join(folder, "f.txt")
        with open(a_file, "wb") as f:
            f.write(b"x")
        for args in (["--data", os.path.join(folder, "missing")], ["--data", a_file],
                     ["--data="], ["--data"]):
            out = self.run_lesson4("--headless", *args)
            self.assertEqual(out.returncode, 2, args)
            self.assertEqual(out.stderr.count(b"\n"), 1, (args, out.stderr))

    def test_every_option_in_both_forms(self):
        folder = tempfile.mkdtemp(prefix="zor_data_opt_")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "page.txt"), "wb") as f:
            f.write(b"served from --data")
        for equals in (False, True):
            port = free_port()
            values = [("--port", str(port)), ("--address", "127.0.0.1"), ("--data", folder),
                      ("--max-header-size", "8192"), ("--max-request-size", "4096"),
                      ("--idle-timeout", "30")]
            args = []
            for name, value in values:
                args += [name + "=" + value] if equals else [name, value]
            server = Lesson4(BINARY, args)
            self.addCleanup(server.cleanup)
            server.start(port=port)
            self.assertEqual(server.wait_status_line(),
                             "lesson4: listening on http://127.0.0.1:%d/" % port)
            self.assertEqual(get(server, b"/page.txt").body, b"served from --data")
            resp = get(server, b"/" + b"x" * 5000)
            # 414 once the reader names the status of this refusal.
            self.assertIn(resp.status, (400, 414), "--max-request-size is not applied")
            self.assertEqual(server.stop(), 0, server.stderr())


def main():
    global BINARY, MODE, MODE_ARGS
    BINARY, MODE, MODE_ARGS, rest = parse_mode_args()
    if shutil.which("curl") is None:
        print("SKIPPED: curl is not installed (scripts/deps installs it)")
        sys.exit(SKIP)
    CommandLineTest.__unittest_skip__ = bool(MODE_ARGS)
    CommandLineTest.__unittest_skip_why__ = "mode independent: run in the default mode"
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
