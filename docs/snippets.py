#!/usr/bin/env python3
"""Keeps the code blocks of the guides equal to the examples they quote.

A quoted block in a markdown file is announced by a comment naming a file and
a marked region in it, and is the fenced block right after the comment:

    <!-- snippet: examples/hello_name/hello_name.cpp#runtime -->
    ```cpp
    ...
    ```

In the source the region lies between the lines `// [guide:runtime]` and
`// [/guide:runtime]` (the marker lines themselves are not quoted; the
region is dedented by its common indent). A name without `#region` quotes
the whole file. A C++ or CMake block without such a comment is a copy that
can rot, and counts as a problem too.

    docs/snippets.py --check docs/guide.md ...   # exit 1 when a block differs
    docs/snippets.py --update docs/guide.md ...  # rewrite the blocks from the sources
"""
import argparse
import os
import re
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANNOUNCE = re.compile(r"^<!-- snippet: (\S+?)(?:#(\S+))? -->\s*$")
# The opening fence of a block that must be quoted from a source.
QUOTED_ONLY = re.compile(r"^```\s*(cpp|c\+\+|cc|h|hpp|cmake)\s*$", re.IGNORECASE)


def region(path, name):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        lines = f.read().splitlines()
    if name is None:
        return "\n".join(lines)
    begin = [i for i, l in enumerate(lines) if l.strip() == "// [guide:%s]" % name]
    end = [i for i, l in enumerate(lines) if l.strip() == "// [/guide:%s]" % name]
    if len(begin) != 1 or len(end) != 1 or end[0] <= begin[0]:
        raise ValueError("%s: region %r is not marked exactly once" % (path, name))
    body = [l for l in lines[begin[0] + 1:end[0]] if not re.match(r"^\s*// \[/?guide:", l)]
    return textwrap.dedent("\n".join(body)).strip("\n")


def process(doc, update):
    """Answers the list of problems in doc; rewrites it when update is set."""
    with open(doc, encoding="utf-8") as f:
        lines = f.read().split("\n")
    problems, out, i = [], [], 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        m = ANNOUNCE.match(line)
        i += 1
        if not m:
            if QUOTED_ONLY.match(line):
                problems.append("%s:%d: a code block not quoted from a source" % (doc, i))
            continue
        where = "%s:%d" % (doc, i)
        if i >= len(lines) or not lines[i].startswith("```"):
            problems.append("%s: no fenced block after the snippet comment" % where)
            continue
        fence = lines[i]
        close = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), None)
        if close is None:
            problems.append("%s: the fenced block does not end" % where)
            continue
        try:
            want = region(m.group(1), m.group(2))
        except (OSError, ValueError) as e:
            problems.append("%s: %s" % (where, e))
            out.extend(lines[i:close + 1])
            i = close + 1
            continue
        have = "\n".join(lines[i + 1:close])
        if have != want:
            problems.append("%s: the block differs from %s%s" % (
                where, m.group(1), "#" + m.group(2) if m.group(2) else ""))
        out.append(fence)
        out.extend(want.split("\n") if update else lines[i + 1:close])
        out.append(lines[close])
        i = close + 1
    if update:
        with open(doc, "w", encoding="utf-8") as f:
            f.write("\n".join(out))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--update", action="store_true")
    parser.add_argument("docs", nargs="+")
    args = parser.parse_args()
    problems = []
    for doc in args.docs:
        problems += process(doc, args.update)
    for p in problems:
        print(p)
    if args.update:
        return 0 if not [p for p in problems if "differs" not in p] else 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
