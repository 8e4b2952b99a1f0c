#!/usr/bin/env python3
"""Sends a fixed number of keep-alive requests, for instruction and system
call counts that can be divided per request.

    keepalive_client.py --port P --path /TIME --requests 20000 [--conns 1]

Each connection sends one request at a time and reads the whole response
(Content-Length) before the next. Prints "DONE requests=N bytes=B seconds=S".
Bounded: --timeout seconds for the whole run; only 127.0.0.1.
"""
import argparse
import socket
import sys
import time


def read_response(sock, buf):
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in buf[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            total = end + 4 + length
            while len(buf) < total:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    raise OSError("closed inside a response")
                buf += chunk
            return total, buf[total:]
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise OSError("closed before a response")
        buf += chunk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/TIME")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=600)
    args = ap.parse_args()
    req = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    socks = [socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout) for _ in range(args.conns)]
    bufs = [b""] * args.conns
    done = 0
    total = 0
    start = time.monotonic()
    while done < args.requests:
        if time.monotonic() - start > args.timeout:
            print(f"keepalive_client: timed out after {done} requests", file=sys.stderr)
            return 1
        for i, s in enumerate(socks):
            if done >= args.requests:
                break
            s.sendall(req)
            n, bufs[i] = read_response(s, bufs[i])
            total += n
            done += 1
    for s in socks:
        s.close()
    print(f"DONE requests={done} bytes={total} seconds={time.monotonic() - start:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
