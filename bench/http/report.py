#!/usr/bin/env python3
"""Turns the raw figures of bench/http/run into results.md and requests.png.

    report.py --raw raw.tsv --idle idle.tsv [--skipped skipped.tsv] --out DIR
              [--before-raw raw.tsv --before-idle idle.tsv ... --before-name TEXT]

Each lesson4 mode is compared with the nginx set-up that has the same number
of worker threads: the default (single-threaded) mode with one worker, the
multithreaded and blocking modes with one worker per core; over HTTPS (the
-tls servers) the same, with the same certificate. The default mode's large
files are also set against pieces-1, a server that sends the same 16 000-byte
pieces with a reopen per piece (bench/http/pieces_server.cpp).

A goal is judged at the connection counts it names; a ratio shown in
parentheses is there for information. Goals "not worse than before" compare
with the figures of earlier records (--before-*, each given once per record):
with several records of the same code the lowest of their ratios is the
mark, so that the old code's own run-to-run swing does not read as a loss; a
ratio below it by less than the two cells' spread in this run reads "within
spread".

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
SERVER_TEXT["pieces-1"] = "reference: one thread, 16 000-byte pieces, a reopen per piece"
ORDER = ["l4-default", "l4-mt", "l4-blocking", "nginx-1", "nginx-auto"]
ORDER += ["pieces-1"] + [f"{s}-tls" for s in ORDER]
FIELD_TEXT = {"req_s": "req/s", "req_per_cpu": "req/CPU-s", "mb_s": "MB/s"}
BUSY = 0.8  # client CPU over (threads x seconds) above which a cell is flagged
FEW = 100  # completed requests per run below which a latency is not judged


def goal(text, server, path, field, peer, target, judge=(100, 1000), show=(), paired=0,
         lower=None, before=False):
    """A goal row: lesson4 `server` against `peer` on `path`, the ratio of
    `field` at least `target` at the connection counts `judge` (`show`: shown
    beside, not judged). paired: the ratio is the median of the per-round
    ratios (rounds are side by side), from at least that many rounds. lower:
    a lesser target also reported (met only at it). before: the target is the
    same ratio in the earlier record."""
    return dict(text=text, server=server, path=path, field=field, peer=peer, target=target,
                judge=judge, show=show, paired=paired, lower=lower, before=before)


# Issue goals: default mode against nginx with one worker, the all-core modes
# against nginx with a worker per core.
def both(what, server, path, peer, target, **kw):
    """The req/s and the req/CPU-s goal of one cell."""
    versus = {"nginx-1": "nginx-1", "nginx-auto": "nginx auto"}[peer]
    return [goal(f"{what} {unit} vs {versus}", server, path, field, peer, target, **kw)
            for unit, field in (("req/s", "req_s"), ("req/CPU-s", "req_per_cpu"))]


GOALS = [
    *both("default /TIME", "l4-default", "time", "nginx-1", 1.2),
    goal("default /HELLO req/s vs nginx-1 (589-byte file)", "l4-default", "hello", "req_s", "nginx-1", 1.0),
    goal("default /TIME req/s vs nginx-1, not worse than before", "l4-default", "time", "req_s",
         "nginx-1", None, before=True),
    goal("default /HELLO req/s vs nginx-1, not worse than before", "l4-default", "hello", "req_s",
         "nginx-1", None, before=True),
    *both("default 27 B file", "l4-default", "27b", "nginx-1", 1.0),
    *both("default 589 B file", "l4-default", "589b", "nginx-1", 1.0),
    *both("default 30 KB file", "l4-default", "30k", "nginx-1", 1.0),
    goal("default 1 MB file MB/s vs nginx-1 (median of ≥ 5 rounds)", "l4-default", "1m", "mb_s",
         "nginx-1", 0.33, paired=5),
    goal("default 1 MB file MB/s vs the reopen-per-piece server (pieces-1)", "l4-default", "1m",
         "mb_s", "pieces-1", 1.4, paired=3),
    goal("default 100 MB file MB/s vs nginx-1, not below before", "l4-default", "100m", "mb_s",
         "nginx-1", None, before=True),
    *both("--multithreaded /TIME", "l4-mt", "time", "nginx-auto", 1.0),
    *both("--multithreaded /HELLO", "l4-mt", "hello", "nginx-auto", 1.0),
    # 0.9x without the static-file work, 1.0x with it; per CPU-second 1.0x
    goal("--multithreaded 27 B file req/s vs nginx auto", "l4-mt", "27b", "req_s", "nginx-auto", 1.0,
         lower=0.9),
    goal("--multithreaded 27 B file req/CPU-s vs nginx auto", "l4-mt", "27b", "req_per_cpu",
         "nginx-auto", 1.0),
    goal("--multithreaded 589 B file req/CPU-s vs nginx auto", "l4-mt", "589b", "req_per_cpu",
         "nginx-auto", 1.0),
    goal("--multithreaded 30 KB file req/s vs nginx auto", "l4-mt", "30k", "req_s", "nginx-auto", 1.0,
         lower=0.9),
    goal("--multithreaded 30 KB file req/CPU-s vs nginx auto", "l4-mt", "30k", "req_per_cpu",
         "nginx-auto", 1.0),
    *both("--blocking /TIME", "l4-blocking", "time", "nginx-auto", 0.5, judge=(100,), show=(1000,)),
    *both("--blocking 27 B file", "l4-blocking", "27b", "nginx-auto", 0.5, judge=(100,), show=(1000,)),
]
# p99 at 1000 connections against nginx auto, every path: at most this
P99_MODES = [("l4-mt", "--multithreaded"), ("l4-blocking", "--blocking")]
P99_TARGET = 2.0

# The same over HTTPS, the same certificate on both sides; checked at the
# connection counts of the -tls cells. New connections are a full handshake
# each (bench/http/tls_conns.cpp); the resumed figures stand beside them.
TLS_GOALS = [goal(*row, judge=()) for row in [
    ("default keep-alive HTTPS /TIME req/s vs nginx-1 (same-size file)", "l4-default-tls", "time",
     "req_s", "nginx-1-tls", 1.2),
    ("default keep-alive HTTPS /TIME req/CPU-s vs nginx-1", "l4-default-tls", "time",
     "req_per_cpu", "nginx-1-tls", 1.2),
    ("default new HTTPS connections/s, full handshake, vs nginx-1", "l4-default-tls", "hs-full",
     "req_s", "nginx-1-tls", 1.0),
    ("default 1 MB file over HTTPS MB/s vs nginx-1", "l4-default-tls", "1m", "mb_s", "nginx-1-tls", 0.6),
]]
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
    """Rows (dicts under a header line, else lists) and the comment lines."""
    rows, header, comment = [], None, []
    if not path or not os.path.exists(path):
        return rows, comment
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                comment.append(line[1:].strip())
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
    cell["spreads"] = {}
    for field in ("req_s", "mb_s", "req_per_cpu", "p99_us"):
        values = [fnum(r[field]) for r in runs if fnum(r[field]) is not None]
        mid = median(values)
        cell["spreads"][field] = (max(values) - min(values)) / mid if len(values) > 1 and mid else None
    cell["spread"] = cell["spreads"]["req_s"]
    cell["by_round"] = {r.get("repeat"): r for r in runs}
    busy = [r["busy"] for r in runs if r["busy"] is not None]
    cell["client_bound"] = bool(busy) and max(busy) > BUSY
    return cell


def paired_ratio(data, server, peer, path, c, field):
    """The median of the per-round ratios of two cells measured side by side,
    their range and the number of rounds."""
    a, b = data.get((server, path, c)), data.get((peer, path, c))
    if a is None or b is None:
        return None, None, 0
    ratios = []
    for k, ra in a["by_round"].items():
        rb = b["by_round"].get(k)
        if rb is not None:
            r = ratio(fnum(ra[field]), fnum(rb[field]))
            if r is not None:
                ratios.append(r)
    if not ratios:
        return None, None, 0
    return statistics.median(ratios), (min(ratios), max(ratios)), len(ratios)


def judge(value, target, tol=0.0):
    if value is None or target is None:
        return "n/a"
    if value >= target:
        return "yes"
    return "within" if value >= target * (1 - tol) else "no"


def verdict(states, lower_ok=False):
    if not states or "n/a" in states:
        return "n/a"
    if "no" in states:
        return "**no** (≥ the lesser target: yes)" if lower_ok else "**no**"
    return "within spread" if "within" in states else "yes"


def goal_table(md, goals, conns, data, bound, before=None, p99=()):
    """Goal rows (see goal()) at 100 and 1000 connections where the run has
    them; a row whose target is None and that is not judged against the
    earlier record is a figure shown beside the goals. p99: (server, text)
    pairs whose p99 latency at 1000 connections is judged against nginx
    auto's on every path."""
    cols = [c for c in (100, 1000) if c in conns] or conns[-1:]
    md.append("Ratios of medians at " + " and ".join(str(c) for c in cols) +
              " connections, from this run; a goal is met when every judged figure meets it; "
              "a figure in parentheses is shown, not judged.")
    md.append("")
    md.append("| goal | " + " | ".join(f"{c} conn" for c in cols) + " | target | met |")
    md.append("|---|" + "---|" * len(cols) + "---|---|")

    def get(src, s, p, c, field):
        r = (src or {}).get((s, p, c))
        return None if r is None else r.get(field)

    for g in goals:
        server, path, field, peer = g["server"], g["path"], g["field"], g["peer"]
        judged = [c for c in cols if not g["judge"] or c in g["judge"]]
        shown = judged + [c for c in cols if c in g["show"]]
        texts, states, lower_states, measured = [], [], [], False
        for c in cols:
            if c not in shown:
                texts.append("")
                continue
            extra = ""
            if g["paired"]:
                value, span, n = paired_ratio(data, server, peer, path, c, field)
                if value is not None:
                    extra = f" ({span[0]:.2f}–{span[1]:.2f}, {n} rounds)"
                if n < g["paired"] and value is not None:
                    extra += f" — fewer than {g['paired']} rounds"
                    value_for_goal = None
                else:
                    value_for_goal = value
            else:
                value = value_for_goal = ratio(get(data, server, path, c, field),
                                               get(data, peer, path, c, field))
            target, tol = g["target"], 0.0
            if g["before"]:
                target, text = before_ratio(before, server, peer, path, c, field)
                extra += f" (before {text})"
                tol = sum((get(data, s, path, c, "spreads") or {}).get(field) or 0
                          for s in (server, peer)) / 2
            mark = " ‡" if bound(server, path, c) or bound(peer, path, c) else ""
            text = rfmt(value) + mark + extra
            measured |= value is not None
            if c in judged:
                states.append(judge(value_for_goal, target, tol))
                if g["lower"] is not None:
                    lower_states.append(judge(value_for_goal, g["lower"]))
                texts.append(text)
            else:
                texts.append(f"({text})")
        if not measured:
            continue
        if g["before"]:
            aim = "≥ before" if before else "no earlier record"
            met = verdict(states) if before else "n/a"
        elif g["target"] is None:
            aim, met = "", ""
        else:
            aim = f"≥ {g['target']:.2f}×" + (f" (lesser: {g['lower']:.2f}×)" if g["lower"] else "")
            met = verdict(states, lower_ok=bool(lower_states) and verdict(lower_states) == "yes")
        if g["judge"] and len(judged) < len(cols):
            aim += " at " + ", ".join(str(c) for c in judged) + " conn"
        md.append(f"| {g['text']} | " + " | ".join(texts) + f" | {aim} | {met} |")

    paths = [p for p in PATH_TEXT if any(k[1] == p for k in data)]
    for server, text in p99:
        peer = PEER[server]
        texts, states, left_out = [], [], []
        for c in cols:
            worst = None
            for path in paths:
                a, b = data.get((server, path, c)), data.get((peer, path, c))
                if a is None or b is None:
                    continue
                if (a["requests"] or 0) < FEW or (b["requests"] or 0) < FEW:
                    if c == 1000:
                        left_out.append(PATH_TEXT[path][0])
                    continue
                r = ratio(a["p99_us"], b["p99_us"])
                if r is not None and (worst is None or r > worst[0]):
                    worst = (r, PATH_TEXT[path][0])
            if worst is None:
                texts.append("n/a" if c == 1000 else "")
                if c == 1000:
                    states.append("n/a")
                continue
            t = f"{rfmt(worst[0])}, {worst[1]}"
            if c == 1000:
                texts.append(t)
                states.append("yes" if worst[0] <= P99_TARGET else "no")
            else:
                texts.append(f"({t})")
        if all(t in ("", "n/a") for t in texts):
            continue
        note = (f"; not judged, fewer than {FEW} requests a run: " + ", ".join(left_out)
                if left_out else "")
        md.append(f"| {text} p99 latency vs nginx auto, the worst cell{note} | " +
                  " | ".join(texts) + f" | ≤ {P99_TARGET:.2f}× at 1000 conn | {verdict(states)} |")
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


def before_ratio(before, server, peer, path, c, field):
    """The lowest ratio of the earlier records and its text (their range)."""
    values = []
    for record in before or ():
        a, b = record.get((server, path, c)), record.get((peer, path, c))
        r = ratio((a or {}).get(field), (b or {}).get(field))
        if r is not None:
            values.append(r)
    if not values:
        return None, "n/a"
    lo, hi = min(values), max(values)
    return lo, rfmt(lo) if f"{lo:.2f}" == f"{hi:.2f}" else f"{lo:.2f}–{hi:.2f}×"


def idle_before(row, before_idle):
    """The earlier figure of an idle row (the highest of the records) and
    whether the new one is not worse."""
    values = [fnum((record.get(row["server"]) or {}).get("bytes_per_conn")) for record in before_idle]
    values = [v for v in values if v is not None]
    then = max(values) if values else None
    per = fnum(row["bytes_per_conn"])
    if then is None:
        return None, ""
    if per is None:
        return then, "n/a"
    return then, "yes" if per <= then else ("within 2 %" if per <= 1.02 * then else "**no**")


def cells(rows):
    grouped = collections.defaultdict(list)
    for r in rows:
        grouped[(r["server"], r["path"], int(r["conns"]))].append(r)
    return {key: aggregate(runs) for key, runs in grouped.items()}


def p99_table(md, data, paths, conns):
    """p99 latency of the all-core modes against nginx auto's, every path."""
    cols = [c for c in conns if c >= 100]
    modes = [s for s, _ in P99_MODES if any(k[0] == s for k in data)]
    if not modes or not cols:
        return
    md.append(f"p99 latency against nginx auto's (goal: ≤ {P99_TARGET:.0f}× at 1000 connections on "
              f"every cell; a cell with fewer than {FEW} requests a run has no p99 worth judging):")
    md.append("")
    md.append("| size | " + " | ".join(f"{s} {c} conn" for s in modes for c in cols) + " |")
    md.append("|---|" + "---|" * (len(modes) * len(cols)))
    for path in paths:
        texts = []
        for s in modes:
            for c in cols:
                a, b = data.get((s, path, c)), data.get((PEER[s], path, c))
                if a is None or b is None:
                    texts.append("n/a")
                elif (a["requests"] or 0) < FEW or (b["requests"] or 0) < FEW:
                    texts.append("n/a (few requests)")
                else:
                    r = ratio(a["p99_us"], b["p99_us"])
                    texts.append(f"{rfmt(r)} ({lat(a['p99_us'])} / {lat(b['p99_us'])})")
        if any(t != "n/a" for t in texts):
            md.append(f"| {PATH_TEXT[path][0]} | " + " | ".join(texts) + " |")
    md.append("")


def before_table(md, data, before, paths, conns, before_when):
    """Every default-mode ratio to nginx-1 against the same ratio before."""
    worse, within, total = [], 0, 0
    lines = []
    for path in paths:
        # a 100 MB run completes few requests or none: its figure is MB/s
        fields = ("mb_s",) if path == "100m" else ("req_s", "req_per_cpu")
        for c in conns:
            texts = []
            for field in fields:
                now = ratio((data.get(("l4-default", path, c)) or {}).get(field),
                            (data.get(("nginx-1", path, c)) or {}).get(field))
                then, then_text = before_ratio(before, "l4-default", "nginx-1", path, c, field)
                if now is None or then is None:
                    texts.append("n/a")
                    continue
                tol = sum(((data.get((s, path, c)) or {}).get("spreads") or {}).get(field) or 0
                          for s in ("l4-default", "nginx-1")) / 2
                state = judge(now, then, tol)
                total += 1
                if state == "no":
                    worse.append(f"{PATH_TEXT[path][0]} {c} conn {FIELD_TEXT[field]}")
                within += state == "within"
                mark = {"yes": "", "within": " (within spread)", "no": " **worse**"}[state]
                texts.append(f"{then_text} → {rfmt(now)}{mark}")
            if any(t != "n/a" for t in texts):
                unit = "MB/s" if fields == ("mb_s",) else "req/s; req/CPU-s"
                lines.append(f"| {PATH_TEXT[path][0]} | {c} | {unit} | " + "; ".join(texts) + " |")
    if not lines:
        return
    md.append(f"Default mode against nginx-1, before → now, every cell (before: {before_when}): "
              f"{total - len(worse) - within} not worse, {within} below by less than the spread, "
              f"{len(worse)} worse" + (" (" + ", ".join(worse) + ")" if worse else "") + ".")
    md.append("")
    md.append("| size | connections | figure | ratio to nginx-1, before (lowest–highest) → now |")
    md.append("|---|---|---|---|")
    md += lines
    md.append("")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--idle", required=True)
    ap.add_argument("--skipped")
    ap.add_argument("--out", required=True)
    ap.add_argument("--before-raw", action="append", default=[])
    ap.add_argument("--before-idle", action="append", default=[])
    ap.add_argument("--before-name", default="an earlier record")
    args = ap.parse_args()

    rows, comments = read_tsv(args.raw)
    when = comments[0] if comments else ""
    idle, _ = read_tsv(args.idle)
    skipped, _ = read_tsv(args.skipped)
    data = cells(rows)
    before, runs_then = [], []
    for path in args.before_raw:
        before_rows, before_comments = read_tsv(path)
        if before_rows:
            before.append(cells(before_rows))
            runs_then += [before_comments[0].split(",")[0]] if before_comments else []
    before_idle = [{r["server"]: r for r in read_tsv(path)[0] if isinstance(r, dict)}
                   for path in args.before_idle]
    before_when = args.before_name + (f" (runs of {', '.join(runs_then)})" if runs_then else "")
    repeats = max((c["runs"] for c in data.values()), default=0)
    servers = [s for s in ORDER if any(k[0] == s for k in data)]
    paths = [p for p in PATH_TEXT if any(k[1] == p for k in data)]
    conns = sorted({k[2] for k in data})

    md = ["# HTTP benchmark: lesson4 and nginx side by side", ""]
    md.append(f"Run: {when}. Generated by `bench/http/run`; raw figures in `raw.tsv` and `idle.tsv`.")
    if len(comments) > 1:
        md.append("")
        md.append(" ".join(c[0].upper() + c[1:] + "." for c in comments[1:]))
    if before:
        md.append("")
        md.append(f"\"Before\" figures come from the records of {before_when}; of several, the "
                  "lowest ratio (and the highest idle memory) is the mark.")
    md.append("")
    md.append("All servers ran at the same time on 127.0.0.1 and were measured in turn, each "
              "(size, connections) cell over every server before the next, with wrk keeping the "
              "connections alive. Server CPU is utime+stime from /proc (all threads and, for "
              "nginx, master and workers) over the run; `req/CPU-s` is requests per CPU-second of "
              "the server. `client cores` is wrk's CPU time divided by the run's length: near the "
              "wrk thread count means the client was the limit. nginx serves files of the same "
              "sizes as lesson4's pages. lesson4 modes are compared with the nginx set-up of the "
              "same number of worker threads: default with 1 worker, --multithreaded and "
              "--blocking with `worker_processes auto`. pieces-1 (bench/http/pieces_server.cpp) is "
              "a one-thread epoll server that sends each file in 16 000-byte pieces and reopens the "
              "file by its full path for every piece (open, fstat, sendfile, close): what the "
              "per-piece check costs on its own, the reference of the large-file goal.")
    md.append("")
    if repeats > 1:
        fewest = min(c["runs"] for c in data.values())
        times = f"{repeats} times" if fewest == repeats else f"{fewest} to {repeats} times"
        md.append(f"Every cell was measured {times} (the default mode's 1 MB cells, nginx-1's and pieces-1's most), the rounds interleaved "
                  "over the servers; the figures are medians and `spread` is (max - min) / median of "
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
    goal_table(md, GOALS, plain_conns, data, bound, before, P99_MODES)
    tls_conns = sorted({k[2] for k in data if k[0].endswith("-tls")})
    if tls_conns:
        md.append("### HTTPS")
        md.append("")
        goal_table(md, TLS_GOALS + [goal(*row, None, judge=()) for row in TLS_FIGURES], tls_conns,
                   data, bound)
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
    states = []
    for r in idle:
        if isinstance(r, dict) and r["server"] in PEER:
            then, state = idle_before(r, before_idle)
            if state:
                states.append(f"{SERVER_TEXT[r['server']]} {fmt(fnum(r['bytes_per_conn']))} B "
                              f"(before {fmt(then)} B): {state}")
    if states:
        md.append("Memory per idle keep-alive connection, not worse than before (within 2 % counts "
                  "as the same): " + "; ".join(states) + ".")
        md.append("")
    p99_table(md, data, paths, conns)
    if before:
        before_table(md, data, before, paths, conns, before_when)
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
        md.append("| server | connections open | RSS before | RSS after | per connection | ≤ 2 KB | "
                  "earlier record | not worse |")
        md.append("|---|---|---|---|---|---|---|---|")
        for r in idle:
            if not isinstance(r, dict):
                continue
            per = fnum(r["bytes_per_conn"])
            target = "" if not r["server"].startswith("l4") or r["server"].endswith("-tls") else (
                "n/a" if per is None else ("yes" if per <= 2048 else "**no**"))
            then, state = idle_before(r, before_idle) if r["server"].startswith("l4") else (None, "")
            md.append(f"| {SERVER_TEXT.get(r['server'], r['server'])} | {r['alive']} of {r['connections']} | "
                      f"{fmt(fnum(r['rss_before_kb']))} KB | {fmt(fnum(r['rss_after_kb']))} KB | "
                      f"{fmt(per) + ' B' if per is not None else r['bytes_per_conn']} | {target} | "
                      f"{fmt(then) + ' B' if then is not None else ''} | {state} |")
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
            if s == "pieces-1" and not p.startswith("hs-") and not any((s, p, cc) in data for cc in conns):
                md.append(f"| {s} | | n/a (not measured on this path) |" + " |" * 9)
                continue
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
