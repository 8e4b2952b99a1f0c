#!/usr/bin/env python3
"""Holds many idle keep-alive connections on a server and reports its memory.

Each connection makes one request and reads the whole response, then stays
open without a word. The server's resident set (the sum over the given pids,
from /proc/<pid>/status) is read before the first connection and again once
all are open and idle; the difference divided by the number of connections is
the cost of one idle keep-alive connection.

    idle_conns.py --port P --path /TIME --count 10000 --pids 123[,456...]

Prints one line: "IDLE opened=N rss_before_kb=A rss_after_kb=B per_conn_bytes=C".
Every wait is bounded (--timeout seconds for the whole run); only 127.0.0.1.
"""
import argparse
import errno
import os
import resource
import selectors
import socket
import sys
import time


def rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, need))
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


class Conn:
    __slots__ = ("sock", "state", "buf", "need")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connecting"
        self.buf = b""
        self.need = -1


def response_complete(buf):
    """Answers the total length of the response once its head is in, or -1."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return -1
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return end + 4 + length


def open_idle(port, path, count, batch, deadline):
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    conns = []
    pending = 0
    started = 0
    idle = 0
    failed = 0
    while idle + failed < count:
        if time.monotonic() > deadline:
            raise SystemExit(f"idle_conns: timed out with {idle} of {count} connections idle")
        while started < count and pending < batch:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                s.close()
                failed += 1
                started += 1
                continue
            c = Conn(s)
            conns.append(c)
            sel.register(s, selectors.EVENT_WRITE, c)
            pending += 1
            started += 1
        for key, events in sel.select(timeout=1.0):
            c = key.data
            try:
                if c.state == "connecting":
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, os.strerror(err))
                    c.sock.send(request)
                    c.state = "reading"
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                elif c.state == "reading":
                    data = c.sock.recv(65536)
                    if not data:
                        raise OSError("closed by the server")
                    c.buf += data
                    if c.need < 0:
                        c.need = response_complete(c.buf)
                    if 0 <= c.need <= len(c.buf):
                        c.state = "idle"
                        c.buf = b""
                        sel.unregister(c.sock)
                        pending -= 1
                        idle += 1
            except OSError:
                sel.unregister(c.sock)
                c.sock.close()
                c.state = "failed"
                pending -= 1
                failed += 1
    sel.close()
    return [c for c in conns if c.state == "idle"], failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/TIME")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--pids", required=True, help="comma-separated server pids")
    ap.add_argument("--batch", type=int, default=150, help="connections set up at once")
    ap.add_argument("--settle", type=float, default=1.0)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    pids = [int(p) for p in args.pids.split(",") if p]
    limit = raise_fd_limit(args.count + 64)
    if limit < args.count + 16:
        raise SystemExit(f"idle_conns: open-file limit {limit} is too low for {args.count} connections")
    deadline = time.monotonic() + args.timeout
    before = rss_kb(pids)
    conns, failed = open_idle(args.port, args.path, args.count, args.batch, deadline)
    time.sleep(args.settle)
    # every connection must still be open: a server that dropped idle ones
    # would look cheap
    alive = 0
    for c in conns:
        try:
            c.sock.setblocking(False)
            data = c.sock.recv(1)
            if data == b"":
                continue
        except BlockingIOError:
            pass
        except OSError:
            continue
        alive += 1
    after = rss_kb(pids)
    for c in conns:
        c.sock.close()
    per = (after - before) * 1024 / alive if alive else 0
    print(f"IDLE opened={len(conns)} alive={alive} failed={failed} rss_before_kb={before} "
          f"rss_after_kb={after} per_conn_bytes={per:.0f}")
    return 0 if alive == args.count else 1


if __name__ == "__main__":
    sys.exit(main())
