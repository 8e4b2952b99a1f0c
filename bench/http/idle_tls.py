#!/usr/bin/env python3
"""Holds many idle keep-alive HTTPS connections on a server and reports its memory.

Each connection makes a full TLS handshake and one request, reads the whole
response, then stays open without a word. The server's resident set (the sum
over the given pids) is read before the first connection and once all are
open and idle; the difference divided by the number of connections still open
is the cost of one idle HTTPS connection (its TLS state included).

    idle_tls.py --port P --path /TIME --count 10000 --pids 123[,456...] [--timeout 270]

Prints the line of idle_conns.py, for bench/http/run:
"IDLE opened=N alive=A failed=F rss_before_kb=B rss_after_kb=R per_conn_bytes=C".
Only 127.0.0.1; every wait is bounded (--timeout seconds for the whole run).
"""
import argparse
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_conns import raise_fd_limit, response_complete, rss_kb  # noqa: E402


def open_one(ctx, port, request):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s = ctx.wrap_socket(raw)
        s.sendall(request)
        buf = b""
        while response_complete(buf) < 0 or len(buf) < response_complete(buf):
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed before the whole response")
            buf += chunk
        return s
    except Exception:
        raw.close()
        raise


def still_open(s):
    """True when the server has not closed the connection."""
    try:
        s.setblocking(False)
        return s.recv(1) != b""
    except ssl.SSLWantReadError:
        return True
    except (BlockingIOError, ssl.SSLError, OSError):
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/TIME")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--pids", required=True)
    ap.add_argument("--timeout", type=float, default=270)
    args = ap.parse_args()
    deadline = time.monotonic() + args.timeout
    pids = args.pids.split(",")
    raise_fd_limit(args.count + 100)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % args.path).encode()
    before = rss_kb(pids)
    conns, failed = [], 0
    while len(conns) + failed < args.count:
        if time.monotonic() > deadline:
            raise SystemExit(f"idle_tls: timed out with {len(conns)} of {args.count} connections open")
        try:
            conns.append(open_one(ctx, args.port, request))
        except (OSError, ssl.SSLError):
            failed += 1
            if failed > args.count // 10:
                raise SystemExit(f"idle_tls: {failed} connections failed")
    time.sleep(1.0)
    after = rss_kb(pids)
    alive = sum(1 for s in conns if still_open(s))
    print(f"IDLE opened={len(conns)} alive={alive} failed={failed} rss_before_kb={before} "
          f"rss_after_kb={after} per_conn_bytes={(after - before) * 1024 // max(1, alive)}")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
