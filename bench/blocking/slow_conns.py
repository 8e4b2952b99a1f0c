#!/usr/bin/env python3
"""How slow (trickling) connections weigh on the other clients of lesson4.

For each mode it starts lesson4 headless on a free 127.0.0.1 port and measures,
first on the idle server and then while --conns connections each trickle a
request head one byte every --interval seconds (never finishing it):

  fresh    the time of one fresh request: connect, GET /TIME, the whole
           answer (--fresh of them one after another; median and worst)
  accepts  a burst of --burst connections from --clients (4) processes,
           --parallel (100) open at a time in all, each sending one HTTP/1.0
           GET /TIME and reading its answer to the end: connections per
           second from the first connect to the last answer

    slow_conns.py --binary build/release/bin/lesson4 [--modes default,blocking]
                  [--conns 3000] [--interval 1.0] [--fresh 20] [--burst 2000]
                  [--parallel 100] [--clients 4]

Prints one line per mode and phase:
  "MODE blocking phase=trickling conns=3000 fresh_median_ms=.. fresh_max_ms=.. accepts_per_s=.."
The open-file limit is raised to the hard limit (the server inherits it).
Every wait is bounded (--timeout seconds for any single step).
"""
import argparse
import multiprocessing
import os
import selectors
import socket
import statistics
import sys
import time

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(_ROOT, "bench", "http"))
import lesson4_harness  # noqa: E402
from idle_conns import raise_fd_limit  # noqa: E402

HEAD = (b"GET /TIME HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: " + b"t" * 4000)


def fresh_request(port, timeout):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"GET /TIME HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
    if b" 200 " not in got[:16]:
        raise SystemExit("slow_conns: fresh request answered %r" % got[:80])
    return (time.perf_counter() - start) * 1000.0


def accept_burst(port, count, parallel, timeout):
    """Opens count connections, parallel at a time (below the listen backlog, so
    that no SYN is dropped and retried a second later); each sends a request
    and reads to the end."""
    request = b"GET /TIME HTTP/1.0\r\n\r\n"
    sel = selectors.DefaultSelector()
    start = time.perf_counter()
    deadline = time.monotonic() + timeout
    open_ = started = 0
    done = failed = 0
    while open_ > 0 or started < count:
        while started < count and open_ < parallel:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_WRITE, [b""])
            open_ += 1
            started += 1
        if time.monotonic() > deadline:
            raise SystemExit("slow_conns: burst timed out with %d of %d answered" % (done, count))
        for key, mask in sel.select(timeout=1.0):
            s = key.fileobj
            if mask & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ, key.data)
                except OSError:
                    failed += 1
                    sel.unregister(s)
                    s.close()
                    open_ -= 1
                continue
            try:
                part = s.recv(65536)
            except OSError:
                part = None
            if part:
                key.data[0] += part
                continue
            if part is None or b" 200 " not in key.data[0][:16]:
                failed += 1
            else:
                done += 1
            sel.unregister(s)
            s.close()
            open_ -= 1
    elapsed = time.perf_counter() - start
    if failed:
        raise SystemExit("slow_conns: %d of %d burst connections failed" % (failed, count))
    return count / elapsed


def _burst_part(port, count, parallel, timeout, results):
    start = time.time()
    accept_burst(port, count, parallel, timeout)
    results.put((start, time.time()))


def parallel_burst(port, args):
    """The burst from --clients processes at once (one Python client alone
    tops out near the server's own rate): connections per second from the
    first start to the last end."""
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    part = args.burst // args.clients
    procs = [ctx.Process(target=_burst_part,
                         args=(port, part, max(1, args.parallel // args.clients), args.timeout,
                               results))
             for _ in range(args.clients)]
    for p in procs:
        p.start()
    spans = [results.get(timeout=args.timeout * 2) for _ in procs]
    for p in procs:
        p.join(args.timeout)
        if p.exitcode != 0:
            raise SystemExit("slow_conns: a burst client failed")
    return part * args.clients / (max(e for _, e in spans) - min(s for s, _ in spans))


def trickle(port, count, interval, ready, stop):
    """Child: opens count connections and sends each one byte per interval."""
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        conns.append(s)
    pos = [0] * count
    ready.set()
    # Staggered: connection i sends at i/count of each interval.
    start = time.monotonic()
    sent = 0
    while not stop.is_set():
        now = time.monotonic()
        due = int((now - start) / interval * count)
        while sent < due:
            i = sent % count
            if pos[i] < len(HEAD):
                try:
                    conns[i].send(HEAD[pos[i]:pos[i] + 1])
                    pos[i] += 1
                except BlockingIOError:
                    pass
                except OSError as e:
                    print("slow_conns: trickling connection %d failed: %s" % (i, e),
                          file=sys.stderr)
                    os._exit(3)
            sent += 1
        time.sleep(0.005)
    for s in conns:
        s.close()


def measure(port, args, phase, mode, conns):
    times = [fresh_request(port, args.timeout) for _ in range(args.fresh)]
    rate = parallel_burst(port, args)
    print("MODE %s phase=%s conns=%d fresh_median_ms=%.2f fresh_max_ms=%.2f accepts_per_s=%.0f"
          % (mode, phase, conns, statistics.median(times), max(times), rate), flush=True)


def run_mode(mode, args):
    extra = {"default": [], "multithreaded": ["--multithreaded"], "blocking": ["--blocking"]}[mode]
    server = lesson4_harness.Lesson4(args.binary, extra_args=extra)
    server.start()
    try:
        time.sleep(0.5)
        measure(server.port, args, "idle", mode, 0)
        ctx = multiprocessing.get_context("fork")
        ready, stop = ctx.Event(), ctx.Event()
        child = ctx.Process(target=trickle, args=(server.port, args.conns, args.interval,
                                                  ready, stop))
        child.start()
        try:
            if not ready.wait(args.timeout * 4):
                raise SystemExit("slow_conns: the trickling connections did not open")
            # Let every connection trickle a few bytes first.
            time.sleep(args.interval * 3)
            measure(server.port, args, "trickling", mode, args.conns)
            if not server.alive():
                raise SystemExit("slow_conns: lesson4 ended during the run")
        finally:
            stop.set()
            child.join(args.timeout)
            if child.is_alive():
                child.kill()
    finally:
        server.stop()
        server.cleanup()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--binary", required=True)
    p.add_argument("--modes", default="default,blocking")
    p.add_argument("--conns", type=int, default=3000)
    p.add_argument("--interval", type=float, default=1.0)
    p.add_argument("--fresh", type=int, default=20)
    p.add_argument("--burst", type=int, default=2000)
    p.add_argument("--parallel", type=int, default=100)
    p.add_argument("--clients", type=int, default=4)
    p.add_argument("--timeout", type=float, default=60.0)
    args = p.parse_args()
    limit = raise_fd_limit(args.conns * 2 + args.burst * 2 + 200)
    if limit < args.conns + args.burst + 200:
        raise SystemExit("slow_conns: open-file limit %d is too low" % limit)
    for mode in args.modes.split(","):
        run_mode(mode, args)


if __name__ == "__main__":
    main()
