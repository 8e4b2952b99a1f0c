#!/usr/bin/env python3
"""Load and robustness checks of a running lesson4, one mode per call.

    load_test.py --binary build/release/bin/lesson4 --mode default|multithreaded|blocking
                 [--scale 1.0] [--only NAME,...] [--asan]

Starts the program headless on a free 127.0.0.1 port beside a data folder of
its own, with a private TMPDIR, and runs in turn:

  hold     10 000 keep-alive connections opened and held; every one of them is
           then served a second request while all stay open
  churn    100 000 connections opened and closed (whole requests, HTTP/1.0,
           connect-and-close, half a request line); open fds come back to
           their baseline and RSS to within a small margin of it
  vanish   1 000 clients vanish in the middle of a 1 MB download (half with a
           reset), and uploads vanish in the middle of their bodies; the
           server then serves whole downloads again
  slow     slow readers that never read a 100 MB download while other
           clients are served with a bounded latency; the server holds no
           more than a few pieces per slow reader
  memory   one client sends, as fast as it can, an endless request line, an
           endless head, a 2 GB chunked body and a 2 GB fixed-length body to
           /TIME: RSS stays within 32 MB of where it started (and comes back
           to it), the line and the head are refused (414, 431), the bodies
           answered, and other clients are answered meanwhile; then 200
           connections each trickle a 2 MiB head: RSS stays under 300 MB

After every scenario: the program is alive, its fd count is back at the
baseline, and no temporary "ZOR" file is left in its TMPDIR. At the end it is
stopped with SIGTERM and must exit 0 without a sanitizer report. Every wait is
bounded; every count is fixed. Prints "N passed, N failed".
"""
import argparse
import asyncio
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

STEP = 30.0  # seconds for any single wait


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Server:
    def __init__(self, binary, mode, asan):
        self.root = tempfile.mkdtemp(prefix="zor_load_")
        self.bin_dir = os.path.join(self.root, "bin")
        self.data = os.path.join(self.bin_dir, "data")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.data)
        os.makedirs(self.tmp)
        self.binary = os.path.join(self.bin_dir, "lesson4")
        shutil.copy2(binary, self.binary)
        block = bytes(range(256)) * 4096
        with open(os.path.join(self.data, "f1m.bin"), "wb") as f:
            f.write(block)
        with open(os.path.join(self.data, "f100m.bin"), "wb") as f:
            for _ in range(100):
                f.write(block)
        self.mode = mode
        self.asan = asan
        self.port = free_port()
        self.stderr_path = os.path.join(self.root, "stderr.txt")
        self.proc = None

    def start(self):
        args = [self.binary, "--headless", "--port", str(self.port)]
        if self.mode == "multithreaded":
            args.append("--multithreaded")
        elif self.mode == "blocking":
            args.append("--blocking")
        # Two malloc arenas: with the worker pool's threads each touching an
        # arena of its own, RSS would grow for a while after every new thread
        # whatever the program keeps, and the churn check is about what the
        # program keeps.
        env = dict(os.environ, LC_ALL="C", TMPDIR=self.tmp, MALLOC_ARENA_MAX="2")
        env.pop("DISPLAY", None)
        if self.asan:
            env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=23"
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.stderr, stderr=self.stderr,
                                     preexec_fn=raise_fd_limit)
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"lesson4 ended at start with {self.proc.returncode}: {self.tail()}")
            try:
                if get(self.port, "/TIME")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("lesson4 did not answer /TIME")

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def temp_files(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith("ZOR"))

    def tail(self, n=2000):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read()[-n:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        """Ends the program with SIGTERM; answers a failure text or ""."""
        if self.proc is None:
            return ""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STEP)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=STEP)
                return "did not end within 30 s of SIGTERM"
        self.stderr.close()
        text = self.tail(20000)
        if "Sanitizer" in text or "runtime error:" in text:
            return "sanitizer report:\n" + text[-6000:]
        if self.proc.returncode != 0:
            return f"exit code {self.proc.returncode}: {text[-2000:]}"
        return ""

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def get(port, path, timeout=STEP):
    """One request on a fresh connection; answers (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed before the head")
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        length = content_length(head)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed inside the body")
            body += chunk
        return int(head.split(b" ", 2)[1]), body


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    body = await reader.readexactly(content_length(head))
    return status, body


async def request(reader, writer, path):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return await read_response(reader)


def reset_on_close(writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def drop(writer):
    """Closes at once, whatever is still unsent: the client vanishes."""
    writer.transport.abort()


async def bounded(coros, limit):
    sem = asyncio.Semaphore(limit)

    async def one(c):
        async with sem:
            return await c

    return await asyncio.gather(*(one(c) for c in coros), return_exceptions=True)


def failures(results):
    return [r for r in results if isinstance(r, BaseException)]


class Failed(Exception):
    pass


def check(cond, text):
    if not cond:
        raise Failed(text)


def wait_for(pred, seconds=STEP, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


# --- scenarios ---------------------------------------------------------------

async def scenario_hold(srv, scale):
    count = max(100, int(10000 * scale))
    conns = []

    async def open_one():
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", srv.port), STEP)
        conns.append((r, w))
        status, body = await asyncio.wait_for(request(r, w, "/TIME"), STEP)
        check(status == 200 and body.startswith(b"Current time is: "), f"first reply {status} {body[:40]!r}")

    res = await bounded([open_one() for _ in range(count)], 150)
    bad = failures(res)
    check(not bad, f"{len(bad)} of {count} connections failed to open and be served: {bad[0]!r}" if bad else "")
    check(srv.fds() >= count, f"server holds {srv.fds()} fds with {count} connections open")

    # every held connection is served again while all stay open
    async def again(r, w):
        status, body = await asyncio.wait_for(request(r, w, "/HELLO"), 2 * STEP)
        check(status == 200 and len(body) == 589, f"second reply {status}, {len(body)} bytes")

    started = time.monotonic()
    res = await asyncio.gather(*(again(r, w) for r, w in conns), return_exceptions=True)
    bad = failures(res)
    check(not bad, f"{len(bad)} of {count} held connections not served again: {bad[0]!r}" if bad else "")
    took = time.monotonic() - started
    for _, w in conns:
        drop(w)
    return f"{count} held, served again in {took:.1f}s"


def churn_worker(port, start, count, conc, seed, result):
    async def run():
        rng = random.Random(seed)
        errors = 0

        async def one(i):
            nonlocal errors
            kind = i % 4
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), STEP)
            except (OSError, asyncio.TimeoutError):
                errors += 1
                return
            try:
                if kind == 0:
                    status, _ = await asyncio.wait_for(request(r, w, "/TIME"), STEP)
                    if status != 200:
                        errors += 1
                elif kind == 1:
                    w.write(b"GET /HELLO HTTP/1.0\r\n\r\n")
                    status, body = await asyncio.wait_for(read_response(r), STEP)
                    if status != 200 or len(body) != 589:
                        errors += 1
                    await asyncio.wait_for(r.read(), STEP)  # the server closes
                elif kind == 3:
                    w.write(b"GET /TI"[: rng.randint(1, 7)])
                    await w.drain()
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                errors += 1
            finally:
                drop(w)

        sem = asyncio.Semaphore(conc)

        async def guarded(i):
            async with sem:
                await one(i)

        await asyncio.gather(*(guarded(start + i) for i in range(count)))
        return errors

    result.put(asyncio.run(run()))


def scenario_churn(srv, scale):
    total = max(2000, int(100000 * scale))
    procs = 4

    def churn(n):
        q = multiprocessing.Queue()
        per = n // procs
        ps = [multiprocessing.Process(target=churn_worker, args=(srv.port, k * per, per, 64, k, q))
              for k in range(procs)]
        for p in ps:
            p.start()
        errs = []
        for _ in ps:
            errs.append(q.get(timeout=600))
        for p in ps:
            p.join(timeout=STEP)
        return sum(errs)

    # warm up, so that the baseline holds the allocator's steady state
    churn(4000)
    check(wait_for(lambda: srv.fds() <= srv.base_fds), f"fds {srv.fds()} after warm-up, baseline {srv.base_fds}")
    base_rss = srv.rss_kb()
    started = time.monotonic()
    errors = churn(total)
    took = time.monotonic() - started
    check(errors == 0, f"{errors} of {total} connections went wrong")
    check(wait_for(lambda: srv.fds() <= srv.base_fds),
          f"{srv.fds() - srv.base_fds} fds more than the baseline after the churn")
    rss = srv.rss_kb()
    margin = max(4096, base_rss // 10)
    if not srv.asan:  # ASan's quarantine keeps freed memory on purpose
        check(rss - base_rss <= margin,
              f"RSS grew from {base_rss} KB to {rss} KB over {total} connections")
    return f"{total} connections in {took:.1f}s ({total / took:.0f}/s), RSS {base_rss} -> {rss} KB"


async def scenario_vanish(srv, scale):
    count = max(50, int(1000 * scale))
    rng = random.Random(5)

    async def vanish(i):
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", srv.port), STEP)
        w.write(b"GET /f1m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        want = rng.randint(1, 900_000)
        got = 0
        while got < want:
            chunk = await asyncio.wait_for(r.read(65536), STEP)
            check(chunk, "closed before the client vanished")
            got += len(chunk)
        if i % 2:
            reset_on_close(w)
        drop(w)

    async def upload(i):
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", srv.port), STEP)
        if i % 2:
            w.write(b"POST /TIME HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
            w.write(b"a=" + b"x" * rng.randint(1000, 200_000))
        else:
            w.write(b"POST /TIME HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            for _ in range(rng.randint(1, 20)):
                w.write(b"3e8\r\n" + b"y" * 1000 + b"\r\n")
            w.write(b"3e8\r\n" + b"z" * 10)
        await w.drain()
        if i % 3 == 0:
            reset_on_close(w)
        drop(w)

    res = await bounded([vanish(i) for i in range(count)], 250)
    bad = failures(res)
    check(not bad, f"{len(bad)} downloads went wrong before vanishing: {bad[0]!r}" if bad else "")
    res = await bounded([upload(i) for i in range(max(20, count // 5))], 100)
    bad = failures(res)
    check(not bad, f"{len(bad)} uploads could not be sent: {bad[0]!r}" if bad else "")
    check(wait_for(lambda: srv.fds() <= srv.base_fds),
          f"{srv.fds() - srv.base_fds} fds more than the baseline after the clients vanished")

    async def whole():
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", srv.port), STEP)
        status, body = await asyncio.wait_for(request(r, w, "/f1m.bin"), STEP)
        drop(w)
        check(status == 200 and body == bytes(range(256)) * 4096, "a whole download came back damaged")

    res = await bounded([whole() for _ in range(50)], 25)
    bad = failures(res)
    check(not bad, f"{len(bad)} whole downloads failed after the vanishing: {bad[0]!r}" if bad else "")
    return f"{count} downloads and {max(20, count // 5)} uploads vanished"


async def scenario_slow(srv, scale):
    slow_n = max(5, int(40 * scale))
    fast_n = max(20, int(200 * scale))
    rounds = 20
    base_rss = srv.rss_kb()
    slow = []
    for _ in range(slow_n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"GET /f100m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        slow.append(s)
    await asyncio.sleep(1.0)  # the slow readers' windows fill up
    worst = 0.0

    async def fast():
        nonlocal worst
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", srv.port), STEP)
        for _ in range(rounds):
            t = time.monotonic()
            status, body = await asyncio.wait_for(request(r, w, "/TIME"), 5.0)
            worst = max(worst, time.monotonic() - t)
            check(status == 200, f"status {status} while slow readers wait")
        drop(w)

    res = await asyncio.gather(*(fast() for _ in range(fast_n)), return_exceptions=True)
    bad = failures(res)
    held_kb = srv.rss_kb() - base_rss
    for s in slow:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    check(not bad, f"{len(bad)} of {fast_n} clients not served while slow readers wait: {bad[0]!r}" if bad else "")
    check(worst < 2.0, f"a request took {worst:.2f}s while slow readers waited")
    # a server that read ahead of the socket would hold megabytes per reader
    limit_kb = 8192 + slow_n * 256
    if not srv.asan:
        check(held_kb <= limit_kb, f"RSS grew by {held_kb} KB with {slow_n} slow readers")
    check(wait_for(lambda: srv.fds() <= srv.base_fds),
          f"{srv.fds() - srv.base_fds} fds more than the baseline after the slow readers left")
    return f"{slow_n} slow readers, {fast_n}x{rounds} requests, worst {worst * 1000:.0f} ms, RSS +{held_kb} KB"


class RssWatch:
    """Samples the server's RSS every 20 ms in a thread; .peak_kb."""

    def __init__(self, srv):
        import threading
        self.srv = srv
        self.peak_kb = srv.rss_kb()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak_kb = max(self.peak_kb, self.srv.rss_kb())
            except OSError:
                return
            time.sleep(0.02)

    def done(self):
        self.stop.set()
        self.thread.join(timeout=STEP)
        return self.peak_kb


class Bystander:
    """Asks /TIME on a fresh connection every 100 ms in a thread; counts the
    answers and the worst time one took."""

    def __init__(self, port):
        import threading
        self.port = port
        self.answered = 0
        self.failed = 0
        self.worst = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            try:
                ok = get(self.port, "/TIME", timeout=5.0)[0] == 200
            except OSError:
                ok = False
            self.worst = max(self.worst, time.monotonic() - t)
            if ok:
                self.answered += 1
            else:
                self.failed += 1
            self.stop.wait(0.1)

    def done(self):
        self.stop.set()
        self.thread.join(timeout=STEP)


def send_endless(port, start, total):
    """Sends start, then filler bytes up to total as fast as the server takes
    them; answers (bytes sent, what came back) once the server closes or
    answers."""
    filler = b"a" * (1 << 20)
    sent = 0
    with socket.create_connection(("127.0.0.1", port), timeout=STEP) as s:
        try:
            s.sendall(start)
            while sent < total:
                s.sendall(filler)
                sent += len(filler)
        except OSError:
            pass
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
    return sent, got


def send_body(port, total, chunked):
    """A POST /TIME with a body of total bytes; answers the response."""
    piece = b"b" * (1 << 20)
    with socket.create_connection(("127.0.0.1", port), timeout=STEP) as s:
        if chunked:
            s.sendall(b"POST /TIME HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            frame = b"%x\r\n" % len(piece) + piece + b"\r\n"
            for _ in range(total // len(piece)):
                s.sendall(frame)
            s.sendall(b"0\r\n\r\n")
        else:
            s.sendall(b"POST /TIME HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % total)
            for _ in range(total // len(piece)):
                s.sendall(piece)
        s.sendall(b"GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n")  # pipelined behind the body
        reader = s.makefile("rb")
        answers = []
        for _ in range(2):
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                c = reader.read(1)
                if not c:
                    return answers
                head += c
            body = reader.read(content_length(head))
            answers.append((int(head.split(b" ", 2)[1]), body))
        return answers


def scenario_memory(srv, scale):
    total = max(64 << 20, int((2 << 30) * scale)) >> 20 << 20  # whole MiB pieces
    margin_kb = 32 * 1024
    details = []
    cases = [
        ("request line", lambda: send_endless(srv.port, b"GET /", total), 414),
        ("head", lambda: send_endless(srv.port, b"GET /TIME HTTP/1.1\r\nX: ", total), 431),
        ("chunked body", lambda: send_body(srv.port, total, True), 200),
        ("fixed body", lambda: send_body(srv.port, total, False), 200),
    ]
    for name, run, status in cases:
        base = srv.rss_kb()
        watch = RssWatch(srv)
        others = Bystander(srv.port)
        started = time.monotonic()
        result = run()
        took = time.monotonic() - started
        others.done()
        peak = watch.done()
        if status == 200:
            check(len(result) == 2 and all(st == 200 and b.startswith(b"Current time is: ")
                                           for st, b in result),
                  f"{name}: answers {[(st, b[:30]) for st, b in result]}")
        else:
            sent, got = result
            check(got.startswith(b"HTTP/1.1 %d " % status) or got.startswith(b"HTTP/1.0 %d " % status)
                  or got == b"", f"{name}: answer {got[:60]!r}")
            check(sent < total, f"{name}: {sent} bytes taken without a refusal")
        check(others.failed == 0 and others.answered > 0,
              f"{name}: {others.failed} of {others.answered + others.failed} other clients not answered")
        if not srv.asan:
            check(peak - base <= margin_kb, f"{name}: RSS rose from {base} KB to {peak} KB")
            check(wait_for(lambda: srv.rss_kb() - base <= 8192, 5.0),
                  f"{name}: RSS stayed at {srv.rss_kb()} KB after, {base} KB before")
        details.append(f"{name} +{(peak - base) // 1024} MB in {took:.1f}s")

    # The first refusal starts what lingering closes need (a loop of their
    # own, with its descriptors): the fds count from here.
    base_fds = max(srv.base_fds, srv.fds())

    # heads of the smallest distinct fields, parsed and held while their
    # bodies wait: at most twice their bytes each
    def tiny_fields_head():
        lines, size, i = [], 0, 0
        while size < (2 << 20) - 4096:
            name, k = b"", i
            while True:
                name += bytes([97 + k % 26])
                k //= 26
                if k == 0:
                    break
            lines.append(name + b":\r\n")
            size += len(name) + 3
            i += 1
        return (b"POST /TIME HTTP/1.1\r\nContent-Length: 10\r\n" + b"".join(lines) + b"\r\n"), i

    head, fields = tiny_fields_head()
    base = srv.rss_kb()
    held = []
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=STEP)
        s.sendall(head)
        held.append(s)
    time.sleep(1.0)
    grown = srv.rss_kb() - base
    for s in held:
        s.sendall(b"0123456789")
        status = int(s.recv(4096).split(b" ", 2)[1])
        check(status == 200, f"a head of {fields} fields answered {status}")
        s.close()
    if not srv.asan:
        check(grown <= 20 * 2 * len(head) // 1024 + 8192,
              f"20 heads of {len(head)} bytes ({fields} fields) held {grown} KB")
    details.append(f"20 heads of {fields} fields +{grown // 1024} MB")

    # 200 connections trickling a 2 MiB head each, all growing together
    conns = []
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=STEP)
        s.sendall(b"GET /TIME HTTP/1.1\r\nX: ")
        conns.append(s)
    watch = RssWatch(srv)
    others = Bystander(srv.port)
    piece = b"c" * (64 << 10)
    closed = 0
    for _ in range((2 << 20) // len(piece) - 1):
        for i, s in enumerate(conns):
            if s is None:
                continue
            try:
                s.sendall(piece)
            except OSError:
                s.close()
                conns[i] = None
                closed += 1
    time.sleep(0.5)
    others.done()
    peak = watch.done()
    for s in conns:
        if s is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
    check(others.failed == 0 and others.answered > 0,
          f"trickle: {others.failed} of {others.answered + others.failed} other clients not answered")
    if not srv.asan:
        check(peak <= 300 * 1024, f"trickle: RSS reached {peak} KB with 200 partial heads")
    check(wait_for(lambda: srv.fds() <= base_fds),
          f"{srv.fds() - base_fds} fds more than the baseline after the trickling heads")
    details.append(f"200 trickling heads peak {peak // 1024} MB ({closed} seen closed)")
    return ", ".join(details)


SCENARIOS = {
    "hold": lambda srv, scale: asyncio.run(scenario_hold(srv, scale)),
    "churn": scenario_churn,
    "vanish": lambda srv, scale: asyncio.run(scenario_vanish(srv, scale)),
    "slow": lambda srv, scale: asyncio.run(scenario_slow(srv, scale)),
    "memory": scenario_memory,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--mode", default="default", choices=["default", "multithreaded", "blocking"])
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the full counts")
    ap.add_argument("--only", default="", help="comma-separated scenarios")
    ap.add_argument("--asan", action="store_true", help="the binary is a sanitizer build")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    raise_fd_limit()
    names = [n for n in (args.only.split(",") if args.only else SCENARIOS) if n]
    label = f"{args.mode}{' asan' if args.asan else ''}"
    passed = failed = 0
    srv = Server(args.binary, args.mode, args.asan)
    try:
        try:
            srv.start()
        except RuntimeError as e:
            print(f"FAIL {label} start: {e}")
            print(f"0 passed, {len(names) + 1} failed")
            return 1
        time.sleep(0.3)
        srv.base_fds = srv.fds()
        for name in names:
            started = time.monotonic()
            try:
                detail = SCENARIOS[name](srv, args.scale)
                check(srv.alive(), f"the program ended: {srv.tail()}")
                check(get(srv.port, "/TIME")[0] == 200, "no answer to /TIME afterwards")
                left = srv.temp_files()
                check(not left, f"temporary files left: {left}")
                print(f"PASS {label} {name}: {detail} ({time.monotonic() - started:.1f}s)", flush=True)
                passed += 1
            except Exception as e:  # a failing scenario must not stop the others
                alive = srv.alive()
                print(f"FAIL {label} {name}: {e!r}" + ("" if alive else f"\n  program ended: {srv.tail()}"),
                      flush=True)
                failed += 1
                if not alive:
                    break
        problem = srv.stop()
        left = srv.temp_files()
        if problem or left:
            print(f"FAIL {label} stop: {problem or ''}{' temporary files left: ' + str(left) if left else ''}")
            failed += 1
        else:
            print(f"PASS {label} stop: SIGTERM, exit 0, no sanitizer report, no temporary file")
            passed += 1
    finally:
        if srv.proc is not None and srv.proc.poll() is None:
            srv.proc.kill()
            srv.proc.wait(timeout=STEP)
        if args.keep:
            print(f"kept {srv.root}")
        else:
            srv.remove()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
