#!/usr/bin/env python3
"""Turns the raw figures of bench/http/run into results.md and requests.png.

    report.py --raw raw.tsv --idle idle.tsv [--skipped skipped.tsv] --out DIR

Each lesson4 mode is compared with the nginx set-up that has the same number
of worker threads: the default (single-threaded) mode with one worker, the
multithreaded and blocking modes with one worker per core; over HTTPS (the
-tls servers) the same, with the same certificate.

A cell measured several times (bench/http/run --repeats) shows the median of
its runs and their spread, (max - min) / median of requests/s; ratios are
ratios of medians. A cell where wrk was busy more than 80 % of its threads'
time in any run is flagged: the client may have been the limit there.
"""
import argparse
import collections
import os
import statistics
import subprocess

PEER = {"l4-default": "nginx-1", "l4-mt": "nginx-auto", "l4-blocking": "nginx-auto",
        "l4-default-tls": "nginx-1-tls", "l4-mt-tls": "nginx-auto-tls",
        "l4-blocking-tls": "nginx-auto-tls"}
PATH_TEXT = {
    "time": ("/TIME", "a file of the same size"),
    "hello": ("/HELLO (589 B)", "a 589-byte file"),
    "square": ("/SQUARE?cnt=1000", "a file of the same size"),
    "27b": ("27 B file", "the same file"),
    "589b": ("589 B file", "the same file"),
    "30k": ("30 KB file", "the same file"),
    "40k": ("40 KB file", "the same file"),
    "1m": ("1 MB file", "the same file"),
    "100m": ("100 MB file", "the same file"),
    "hs-full": ("new connection, full TLS handshake (/TIME)", "a file of the same size"),
    "hs-resumed": ("new connection, resumed TLS session (/TIME)", "a file of the same size"),
}
SERVER_TEXT = {
    "l4-default": "lesson4 (default, one thread)",
    "l4-mt": "lesson4 --multithreaded",
    "l4-blocking": "lesson4 --blocking",
    "nginx-1": "nginx, 1 worker",
    "nginx-auto": "nginx, worker_processes auto",
}
SERVER_TEXT.update({f"{s}-tls": f"{t}, HTTPS" for s, t in list(SERVER_TEXT.items())})
ORDER = ["l4-default", "l4-mt", "l4-blocking", "nginx-1", "nginx-auto"]
ORDER += [f"{s}-tls" for s in ORDER]
BUSY = 0.8  # client CPU over (threads x seconds) above which a cell is flagged

# (text, lesson4 server, path, field, peer, target): checked at 100 and 1000
# connections where the run has them
GOALS = [
    ("default /TIME req/s vs nginx-1 (same-size file)", "l4-default", "time", "req_s", "nginx-1", 1.2),
    ("default /TIME req/CPU-s vs nginx-1", "l4-default", "time", "req_per_cpu", "nginx-1", 1.2),
    ("default /HELLO req/s vs nginx-1 (589-byte file)", "l4-default", "hello", "req_s", "nginx-1", 1.0),
    ("default 27 B file req/s vs nginx-1", "l4-default", "27b", "req_s", "nginx-1", 1.0),
    ("default 27 B file req/CPU-s vs nginx-1", "l4-default", "27b", "req_per_cpu", "nginx-1", 1.0),
    ("default 589 B file req/s vs nginx-1", "l4-default", "589b", "req_s", "nginx-1", 1.0),
    ("default 589 B file req/CPU-s vs nginx-1", "l4-default", "589b", "req_per_cpu", "nginx-1", 1.0),
    ("default 30 KB file req/s vs nginx-1", "l4-default", "30k", "req_s", "nginx-1", 1.0),
    ("default 30 KB file req/CPU-s vs nginx-1", "l4-default", "30k", "req_per_cpu", "nginx-1", 1.0),
    ("default 1 MB file MB/s vs nginx-1", "l4-default", "1m", "mb_s", "nginx-1", 0.33),
    ("--multithreaded /TIME req/s vs nginx auto", "l4-mt", "time", "req_s", "nginx-auto", 1.0),
    ("--multithreaded /TIME req/CPU-s vs nginx auto", "l4-mt", "time", "req_per_cpu", "nginx-auto", 1.0),
    ("--multithreaded /HELLO req/s vs nginx auto", "l4-mt", "hello", "req_s", "nginx-auto", 1.0),
    ("--multithreaded /HELLO req/CPU-s vs nginx auto", "l4-mt", "hello", "req_per_cpu", "nginx-auto", 1.0),
    ("--multithreaded 27 B file req/CPU-s vs nginx auto", "l4-mt", "27b", "req_per_cpu", "nginx-auto", 1.0),
    ("--multithreaded 30 KB file req/CPU-s vs nginx auto", "l4-mt", "30k", "req_per_cpu", "nginx-auto", 1.0),
    ("--blocking /TIME req/s vs nginx auto", "l4-blocking", "time", "req_s", "nginx-auto", 0.5),
    ("--blocking /TIME req/CPU-s vs nginx auto", "l4-blocking", "time", "req_per_cpu", "nginx-auto", 0.5),
    ("--blocking 27 B file req/s vs nginx auto", "l4-blocking", "27b", "req_s", "nginx-auto", 0.5),
    ("--blocking 27 B file req/CPU-s vs nginx auto", "l4-blocking", "27b", "req_per_cpu", "nginx-auto", 0.5),
]

# The same over HTTPS, the same certificate on both sides; checked at the
# connection counts of the -tls cells. New connections are a full handshake
# each (bench/http/tls_conns.cpp); the resumed figures stand beside them.
TLS_GOALS = [
    ("default keep-alive HTTPS /TIME req/s vs nginx-1 (same-size file)", "l4-default-tls", "time",
     "req_s", "nginx-1-tls", 1.2),
    ("default keep-alive HTTPS /TIME req/CPU-s vs nginx-1", "l4-default-tls", "time",
     "req_per_cpu", "nginx-1-tls", 1.2),
    ("default new HTTPS connections/s, full handshake, vs nginx-1", "l4-default-tls", "hs-full",
     "req_s", "nginx-1-tls", 1.0),
    ("default 1 MB file over HTTPS MB/s vs nginx-1", "l4-default-tls", "1m", "mb_s", "nginx-1-tls", 0.6),
]
# Shown beside the goals, without a target.
TLS_FIGURES = [
    ("default keep-alive HTTPS 27 B file req/s vs nginx-1", "l4-default-tls", "27b", "req_s", "nginx-1-tls"),
    ("default new HTTPS connections/s, resumed session, vs nginx-1", "l4-default-tls", "hs-resumed",
     "req_s", "nginx-1-tls"),
    ("--multithreaded keep-alive HTTPS /TIME req/s vs nginx auto", "l4-mt-tls", "time", "req_s",
     "nginx-auto-tls"),
    ("--multithreaded new HTTPS connections/s, full handshake, vs nginx auto", "l4-mt-tls", "hs-full",
     "req_s", "nginx-auto-tls"),
    ("--multithreaded 1 MB file over HTTPS MB/s vs nginx auto", "l4-mt-tls", "1m", "mb_s", "nginx-auto-tls"),
]


def read_tsv(path):
    rows, header, comment = [], None, ""
    if not path or not os.path.exists(path):
        return rows, comment
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                comment = line[1:].strip()
                continue
            cells = line.split("\t")
            if header is None and cells and cells[0] == "server":
                header = cells
                continue
            if header is None:
                rows.append(cells)
            else:
                rows.append(dict(zip(header, cells)))
    return rows, comment


def fnum(x):
    try:
        return float(x)
    except (TypeError, ValueError):
        return None


def fmt(x, digits=0):
    if x is None:
        return "n/a"
    if digits == 0:
        return f"{x:,.0f}"
    return f"{x:,.{digits}f}"


def lat(us):
    us = fnum(us)
    if us is None:
        return "n/a"
    if us >= 1e6:
        return f"{us / 1e6:.2f} s"
    if us >= 1e3:
        return f"{us / 1e3:.2f} ms"
    return f"{us:.0f} µs"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def rfmt(r):
    return "n/a" if r is None else f"{r:.2f}×"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def aggregate(runs):
    """One cell from its repeated runs: medians, the spread and the flags."""
    for r in runs:
        cpu = fnum(r["server_cpu_s"])
        requests = fnum(r["requests"])
        secs = fnum(r["seconds"])
        r["req_per_cpu"] = requests / cpu if cpu and cpu > 0 else None
        r["client_cores"] = fnum(r.get("client_cpu_s")) / secs if secs else None
        r["server_cores"] = cpu / secs if cpu is not None and secs else None
        busy = fnum(r.get("client_busy"))
        threads = fnum(r.get("threads"))
        if busy is None and r["client_cores"] is not None and threads:
            busy = r["client_cores"] / threads
        r["busy"] = busy
    cell = dict(runs[0])
    for field in ("req_s", "mb_s", "p50_us", "p99_us", "server_cpu_s", "seconds", "requests"):
        cell[field] = median(fnum(r[field]) for r in runs)
    for field in ("req_per_cpu", "client_cores", "server_cores"):
        cell[field] = median(r[field] for r in runs)
    cell["errors"] = sum(int(fnum(r["errors"]) or 0) for r in runs)
    done = [(fnum(r.get("resumed")), fnum(r["requests"])) for r in runs]
    done = [(a, n) for a, n in done if a is not None and n]
    cell["resumed_share"] = sum(a for a, _ in done) / sum(n for _, n in done) if done else None
    cell["runs"] = len(runs)
    rates = [fnum(r["req_s"]) for r in runs if fnum(r["req_s"]) is not None]
    cell["spread"] = ((max(rates) - min(rates)) / cell["req_s"]
                      if len(rates) > 1 and cell["req_s"] else None)
    busy = [r["busy"] for r in runs if r["busy"] is not None]
    cell["client_bound"] = bool(busy) and max(busy) > BUSY
    return cell


def goal_table(md, goals, conns, get, bound):
    """Goal rows (text, server, path, field, peer, target) at 100 and 1000
    connections where the run has them; a row whose target is None is a
    figure shown beside the goals."""
    goal_conns = [c for c in (100, 1000) if c in conns] or conns[-1:]
    md.append("Ratios of medians at " + " and ".join(str(c) for c in goal_conns) +
              " connections, from this run; a goal is met when every one of them meets it.")
    md.append("")
    md.append("| goal | " + " | ".join(f"{c} conn" for c in goal_conns) + " | target | met |")
    md.append("|---|" + "---|" * len(goal_conns) + "---|---|")
    for text, server, path, field, peer, target in goals:
        values = [ratio(get(server, path, c, field), get(peer, path, c, field)) for c in goal_conns]
        if all(v is None for v in values):
            continue
        marks = [" ‡" if bound(server, path, c) or bound(peer, path, c) else "" for c in goal_conns]
        if target is None:
            aim, met = "", ""
        else:
            aim = f"≥ {target:.2f}×"
            met = "n/a" if None in values else ("yes" if min(values) >= target else "**no**")
        md.append(f"| {text} | " + " | ".join(rfmt(v) + m for v, m in zip(values, marks)) +
                  f" | {aim} | {met} |")
    md.append("")


def spread_text(cell):
    return "" if cell.get("spread") is None else f"±{50 * cell['spread']:.0f} %"


def ratio_table(md, modes, paths, conns, get, bound):
    md.append("## Ratios to nginx with the same number of worker threads")
    md.append("")
    md.append("lesson4 figure divided by its peer's (default: nginx-1; --multithreaded and "
              "--blocking: nginx auto), medians over the repeated runs. Above 1 means lesson4 "
              "did better; ‡ marks a cell where wrk was busy more than 80 % of its threads' "
              "time against either server.")
    md.append("")
    md.append("| size | connections | " + " | ".join(
        f"{s} req/s | {s} MB/s | {s} req/CPU-s" for s in modes) + " |")
    md.append("|---|---|" + "---|---|---|" * len(modes))
    for p in paths:
        for cc in conns:
            if all(get(s, p, cc, "req_s") is None for s in modes):
                continue
            cells = []
            for s in modes:
                peer = PEER[s]
                mark = " ‡" if bound(s, p, cc) or bound(peer, p, cc) else ""
                cells += [rfmt(ratio(get(s, p, cc, "req_s"), get(peer, p, cc, "req_s"))) + mark,
                          rfmt(ratio(get(s, p, cc, "mb_s"), get(peer, p, cc, "mb_s"))),
                          rfmt(ratio(get(s, p, cc, "req_per_cpu"), get(peer, p, cc, "req_per_cpu")))]
            md.append(f"| {PATH_TEXT[p][0]} | {cc} | " + " | ".join(cells) + " |")
    md.append("")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--idle", required=True)
    ap.add_argument("--skipped")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    rows, when = read_tsv(args.raw)
    idle, _ = read_tsv(args.idle)
    skipped, _ = read_tsv(args.skipped)
    grouped = collections.defaultdict(list)
    for r in rows:
        grouped[(r["server"], r["path"], int(r["conns"]))].append(r)
    data = {key: aggregate(runs) for key, runs in grouped.items()}
    repeats = max((c["runs"] for c in data.values()), default=0)
    servers = [s for s in ORDER if any(k[0] == s for k in data)]
    paths = [p for p in PATH_TEXT if any(k[1] == p for k in data)]
    conns = sorted({k[2] for k in data})

    md = ["# HTTP benchmark: lesson4 and nginx side by side", ""]
    md.append(f"Run: {when}. Generated by `bench/http/run`; raw figures in `raw.tsv` and `idle.tsv`.")
    md.append("")
    md.append("All servers ran at the same time on 127.0.0.1 and were measured in turn, each "
              "(size, connections) cell over every server before the next, with wrk keeping the "
              "connections alive. Server CPU is utime+stime from /proc (all threads and, for "
              "nginx, master and workers) over the run; `req/CPU-s` is requests per CPU-second of "
              "the server. `client cores` is wrk's CPU time divided by the run's length: near the "
              "wrk thread count means the client was the limit. nginx serves files of the same "
              "sizes as lesson4's pages. lesson4 modes are compared with the nginx set-up of the "
              "same number of worker threads: default with 1 worker, --multithreaded and "
              "--blocking with `worker_processes auto`.")
    md.append("")
    if repeats > 1:
        md.append(f"Every cell was measured {repeats} times, the rounds interleaved over the "
                  "servers; the figures are medians and `spread` is (max - min) / median of "
                  "requests/s, shown as ±half of it. A ‡ marks a cell whose client was busy more "
                  "than 80 % of its threads' time in a run: there wrk, not the server, may have "
                  "been the limit.")
        md.append("")
    for s in skipped:
        if isinstance(s, list) and len(s) >= 2:
            md.append(f"- **{SERVER_TEXT.get(s[0], s[0])}**: {s[1]}")
    if skipped:
        md.append("")

    # goals first: they are what a reader looks for
    def get(s, p, c, field):
        r = data.get((s, p, c))
        if r is None:
            return None
        return r[field] if field in r else None

    def bound(s, p, c):
        r = data.get((s, p, c))
        return r is not None and r["client_bound"]

    plain_conns = sorted({k[2] for k in data if not k[0].endswith("-tls")})
    md.append("## Goals")
    md.append("")
    goal_table(md, GOALS, plain_conns, get, bound)
    tls_conns = sorted({k[2] for k in data if k[0].endswith("-tls")})
    if tls_conns:
        md.append("### HTTPS")
        md.append("")
        goal_table(md, TLS_GOALS + [row + (None,) for row in TLS_FIGURES], tls_conns, get, bound)
        resumed = []
        for s in ("l4-default-tls", "nginx-1-tls", "l4-mt-tls", "nginx-auto-tls"):
            for c in tls_conns:
                full, again = get(s, "hs-full", c, "req_s"), get(s, "hs-resumed", c, "req_s")
                share = get(s, "hs-resumed", c, "resumed_share")
                if full and again:
                    resumed.append(f"{s} {c} conn: {fmt(full)} full, {fmt(again)} resumed"
                                   + (f" ({100 * share:.0f} % resumed)" if share is not None else ""))
        if resumed:
            md.append("New connections per second, full handshakes and resumed sessions: " +
                      "; ".join(resumed) + ".")
            md.append("")
        over_plain = []
        for s in ("l4-default", "nginx-1", "l4-mt", "nginx-auto"):
            for path in ("time", "27b", "1m"):
                for c in tls_conns:
                    r = ratio(get(f"{s}-tls", path, c, "req_s"), get(s, path, c, "req_s"))
                    if r is not None:
                        over_plain.append(f"{s} {PATH_TEXT[path][0]} {c} conn {rfmt(r)}")
        if over_plain:
            md.append("Keep-alive HTTPS against the same server's plain HTTP (req/s): " +
                      ", ".join(over_plain) + ".")
            md.append("")
    p99 = []
    for path in paths:
        for c in (cc for cc in conns if cc >= 1000):
            a, b = get("l4-mt", path, c, "p99_us"), get("nginx-auto", path, c, "p99_us")
            if a is not None and b:
                p99.append(f"{PATH_TEXT[path][0]} {rfmt(a / b)}")
    if p99:
        md.append("--multithreaded p99 latency at 1000 connections against nginx auto's "
                  "(goal ≤ 2×): " + ", ".join(p99) + ".")
        md.append("")
    mt = [(cc, get("l4-mt", "time", cc, "req_s"), get("l4-mt", "time", cc, "server_cores"))
          for cc in conns]
    if any(v for _, v, _ in mt):
        md.append("--multithreaded scaling on /TIME (requests/s, server cores busy): " + ", ".join(
            f"{cc} conn: {fmt(v)} ({fmt(cores, 2)} cores)" for cc, v, cores in mt if v is not None) + ".")
        md.append("")

    # idle memory
    if idle:
        md.append("## Memory per idle keep-alive connection")
        md.append("")
        md.append("Each connection made one /TIME-sized request, read the reply and stayed open; "
                  "RSS of the server (all processes) before and after, divided by the connections "
                  "still open. Over HTTPS (the -tls servers) each made a full TLS handshake first "
                  "(bench/http/idle_tls.py); the figure holds the connection's TLS state, OpenSSL's "
                  "record buffers released while idle.")
        md.append("")
        md.append("| server | connections open | RSS before | RSS after | per connection | ≤ 2 KB |")
        md.append("|---|---|---|---|---|---|")
        for r in idle:
            if not isinstance(r, dict):
                continue
            per = fnum(r["bytes_per_conn"])
            target = "" if not r["server"].startswith("l4") or r["server"].endswith("-tls") else (
                "n/a" if per is None else ("yes" if per <= 2048 else "**no**"))
            md.append(f"| {SERVER_TEXT.get(r['server'], r['server'])} | {r['alive']} of {r['connections']} | "
                      f"{fmt(fnum(r['rss_before_kb']))} KB | {fmt(fnum(r['rss_after_kb']))} KB | "
                      f"{fmt(per) + ' B' if per is not None else r['bytes_per_conn']} | {target} |")
        md.append("")

    # ratios
    modes = [s for s in servers if s in PEER]
    if modes:
        ratio_table(md, modes, paths, conns, get, bound)

    # full table
    md.append("## Figures")
    md.append("")
    for p in paths:
        md.append(f"### {PATH_TEXT[p][0]} (nginx: {PATH_TEXT[p][1]})")
        md.append("")
        md.append("| server | conns | req/s | spread | MB/s | p50 | p99 | server CPU s | server cores | "
                  "req/CPU-s | client cores (threads) | errors |")
        md.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for s in servers:
            for cc in conns:
                r = data.get((s, p, cc))
                if r is None:
                    continue
                busy = " ‡" if r["client_bound"] else ""
                md.append(
                    f"| {s} | {cc} | {fmt(r['req_s'])} | {spread_text(r)} | {fmt(r['mb_s'], 1)} | "
                    f"{lat(r['p50_us'])} | {lat(r['p99_us'])} | {fmt(r['server_cpu_s'], 2)} | "
                    f"{fmt(r['server_cores'], 2)} | {fmt(r['req_per_cpu'])} | "
                    f"{fmt(r['client_cores'], 2)} ({r['threads']}){busy} | {r['errors']} |")
        md.append("")
    md.append("![requests/s against connections](requests.png)")
    md.append("")
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write("\n".join(md))

    # chart: one panel per size, requests/s against connections per server
    dat = os.path.join(args.out, "requests.dat")
    # only the series with points: gnuplot does not count an empty block
    series = {p: [s for s in servers if any(get(s, p, cc, "req_s") is not None for cc in conns)]
              for p in paths}
    with open(dat, "w") as f:
        for p in paths:
            for s in series[p]:
                f.write(f"# {p} {s}\n")
                for cc in conns:
                    v = get(s, p, cc, "req_s")
                    if v is not None:
                        f.write(f"{cc} {v}\n")
                f.write("\n\n")
    cols = 3
    rowsn = (len(paths) + cols - 1) // cols
    gp = [
        f"set terminal pngcairo size {420 * cols},{340 * max(rowsn, 1)} font 'Sans,9'",
        f"set output '{os.path.join(args.out, 'requests.png')}'",
        f"set multiplot layout {max(rowsn, 1)},{cols} title 'requests/s against keep-alive connections ({when})'",
        "set logscale x", "set xrange [0.7:1400]", "set xtics (1, 10, 100, 1000)",
        "set grid", "set key top left font ',8'", "set format y '%.1s%c'",
        "set xlabel 'connections'", "set ylabel 'requests/s'", "set yrange [0:*]",
    ]
    index = 0
    for p in paths:
        gp.append(f"set title '{PATH_TEXT[p][0]}'")
        plots = []
        for s in series[p]:
            plots.append(f"'{dat}' index {index} using 1:2 with linespoints lw 2 title '{s}'")
            index += 1
        gp.append("plot " + ", ".join(plots))
    gp.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(gp), text=True, check=True)
    os.remove(dat)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
