#!/usr/bin/env python3
"""Puts the figures of a run into bench/RESULTS.md.

    merge_figures.py RESULTS.md NEW.md PARTS

NEW.md is report.py's output: each part between its own markers
(`<!-- part NAME: begin -->` .. `<!-- part NAME: end -->`), in report.PARTS
order. Only the parts named in PARTS (comma-separated, or "all") and the
machine line are taken from it; every other part keeps the text it has in
RESULTS.md, notes written into it included. Everything outside the figures
markers (the hand-written notes) is kept as it is.
"""

import re
import sys

from report import PARTS, part_begin, part_end

BEGIN = "<!-- figures: begin (written by bench/run.sh) -->"
END = "<!-- figures: end -->"
PART = re.compile(r"<!-- part (\w+): begin -->\n(.*?)<!-- part \1: end -->\n", re.S)


def parts_of(text):
    return {m.group(1): m.group(2) for m in PART.finditer(text)}


def main():
    path, new_path, wanted = sys.argv[1:4]
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    if BEGIN not in text:
        text = f"# Benchmark results\n\n{BEGIN}\n{END}\n"
    head, rest = text.split(BEGIN, 1)
    block, tail = rest.split(END, 1)
    with open(new_path) as f:
        new = parts_of(f.read() + "\n")
    old = parts_of(block)
    ran = set(PARTS) if wanted == "all" else set(wanted.split(","))
    ran.add("machine")
    figures = []
    for name in ["machine", *PARTS]:
        body = new.get(name) if name in ran else old.get(name)
        if body is None:
            body = old.get(name)
        if body is not None:
            body = body.rstrip("\n") + "\n"
            figures.append(f"{part_begin(name)}\n{body}{part_end(name)}\n")
    with open(path, "w") as f:
        f.write(head + BEGIN + "\n" + "\n".join(figures) + END + tail)


if __name__ == "__main__":
    main()
