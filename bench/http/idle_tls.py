#!/usr/bin/env python3
"""Holds many idle keep-alive HTTPS connections on a server and reports its memory.

Each connection makes one request over TLS and reads the whole response, then
stays open without a word. The server's resident set (the sum over the given
pids) is read before the first connection and once all are open; the difference
divided by the number of connections is the cost of one idle HTTPS connection.

    idle_tls.py --port P --path /TIME --count 3000 --pids 123[,456...]

Prints "IDLE_TLS opened=N rss_before_kb=A rss_after_kb=B per_conn_bytes=C".
Only 127.0.0.1; every wait is bounded.
"""
import argparse
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_conns import raise_fd_limit, rss_kb  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/TIME")
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--pids", required=True)
    args = ap.parse_args()
    pids = args.pids.split(",")
    raise_fd_limit(args.count + 100)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    before = rss_kb(pids)
    conns = []
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % args.path).encode()
    for _ in range(args.count):
        raw = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        s = ctx.wrap_socket(raw)
        s.sendall(request)
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, _, body = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            body += s.recv(65536)
        conns.append(s)
    time.sleep(1.0)
    after = rss_kb(pids)
    print("IDLE_TLS opened=%d rss_before_kb=%d rss_after_kb=%d per_conn_bytes=%d"
          % (len(conns), before, after, (after - before) * 1024 // max(1, len(conns))))
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
