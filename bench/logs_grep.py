"""`ze-local logs --grep` over 1 GiB of log files against `grep -hE` over the same files.

Part "logs" of bench.py (BENCH_ONLY=logs). The workspace holds 8 services, each with a full
`SHORT.log.1` and `SHORT.log` of 64 MiB in the format `localrun --logs` writes, so 1 GiB in all;
the files are made once and kept in bench/out/logs. Both tools read them from the page cache
(one warm-up run each) and write into a pipe that hyperfine reads and discards (`--output=pipe`:
GNU grep stops at the first match when its output is /dev/null). Each pattern's matching line
count is checked to be the same for both before timing; grep's exit status 1 for no match is no
failure here.
"""

import json
import os
import subprocess
import sys

SERVICES = 8
FILE_BYTES = 64 << 20
# Patterns: a literal, an alternation, and one without a literal that the prefilter cannot use.
PATTERNS = ["timeout", "timeout|refused", "/[0-9]+/[0-9]{6}"]
TARGET = 1.5


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def make_file(path, service, old):
    """About FILE_BYTES of records: request lines, with a timeout in one line of 1000 and a refused
    connection in one of 2000, their stamps counting up one millisecond a line."""
    if os.path.exists(path) and os.path.getsize(path) >= FILE_BYTES - (1 << 20):
        return
    words = ["users", "orders", "mail", "auth", "peers", "files", "search", "billing"]
    lines = []
    size = 0
    n = 0
    base = (0 if old else 1) * 10**9 + service * 10**7
    while size < FILE_BYTES:
        ms = base + n
        stamp = "2026-12-%02dT%02d:%02d:%02d.%03dZ" % (1 + (ms // 86400000) % 28, (ms // 3600000) % 24,
                                                       (ms // 60000) % 60, (ms // 1000) % 60, ms % 1000)
        if n % 1000 == 999:
            text = f"ERROR upstream timeout after 30s talking to ze-{words[n % 8]} (request {n})"
            stream = "err"
        elif n % 2000 == 1333:
            text = f"WARN connection refused by 127.0.0.1:{46000 + n % 50}, retrying"
            stream = "err"
        else:
            text = f"GET /api/v1/{words[n % 8]}/{n * 7919 % 100000} 200 {n % 97} ms bytes={n * 31 % 65536}"
            stream = "out"
        line = f"{stamp} {stream} {text}\n"
        lines.append(line)
        size += len(line)
        n += 1
    with open(path, "w") as f:
        f.write("".join(lines))


def make_workspace(root):
    work = os.path.join(root, "ws")
    os.makedirs(os.path.join(work, "bin"), exist_ok=True)
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    for s in range(SERVICES):
        make_file(os.path.join(work, "logs", f"svc{s}.log.1"), s, True)
        make_file(os.path.join(work, "logs", f"svc{s}.log"), s, False)
    files = [os.path.join("logs", f"svc{s}.log{suffix}") for s in range(SERVICES) for suffix in (".1", "")]
    total = sum(os.path.getsize(os.path.join(work, f)) for f in files)
    return work, files, total


def count_lines(argv, cwd):
    out = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, check=False).stdout
    return out.count(b"\n")


def run(paths, out, quick):
    root = os.path.join(out, "logs")
    work, files, total = make_workspace(root)
    names = [f"svc{s}" for s in range(SERVICES)]
    runs = 3 if quick else 10
    results = []
    for pattern in PATTERNS:
        ze = [paths.ze_local, "logs", *names, "--grep", pattern]
        grep = ["grep", "-hE", pattern, *files]
        ze_count = count_lines(ze, work)
        grep_count = count_lines(grep, work)
        log(f"logs --grep {pattern!r}: {ze_count} lines, grep -hE: {grep_count}")
        export = os.path.join(root, "hyperfine-%d.json" % PATTERNS.index(pattern))
        quote = lambda argv: " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)
        subprocess.run(["hyperfine", "--style", "basic", "--runs", str(runs), "--warmup", "1", "--output=pipe", "--ignore-failure",
                        "-N", "--export-json", export, "--command-name", "ze-local", "--command-name", "grep -hE",
                        quote(ze), quote(grep)], cwd=work, check=True, stdout=sys.stderr)
        with open(export) as f:
            timed = {r["command"]: r for r in json.load(f)["results"]}
        results.append({"pattern": pattern, "lines_ze": ze_count, "lines_grep": grep_count,
                        "ze_median_s": timed["ze-local"]["median"], "ze_stddev_s": timed["ze-local"]["stddev"],
                        "grep_median_s": timed["grep -hE"]["median"], "grep_stddev_s": timed["grep -hE"]["stddev"],
                        "runs": len(timed["ze-local"]["times"])})
    return {"bytes": total, "files": len(files), "results": results}


def section(logs, lines):
    results = logs["results"]
    lines.append(f"### `ze-local logs --grep` over {logs['bytes'] / 2**30:.2f} GiB of log files "
                 f"({logs['files']} files of 8 services; hyperfine, {results[0]['runs']} runs, page cache warm)\n")
    lines.append("| pattern | matching lines (ze-local / grep) | ze-local (s) | grep -hE (s) | ratio | target | ze-local |")
    lines.append("|---|---|---|---|---|---|---|")
    for r in results:
        ratio = r["ze_median_s"] / r["grep_median_s"]
        same = "" if r["lines_ze"] == r["lines_grep"] else " (DIFFER)"
        ok = ratio <= TARGET and not same
        lines.append(f"| `{r['pattern'].replace('|', chr(92) + '|')}` | {r['lines_ze']} / {r['lines_grep']}{same} | "
                     f"{r['ze_median_s']:.3f} ± {r['ze_stddev_s']:.3f} | {r['grep_median_s']:.3f} ± "
                     f"{r['grep_stddev_s']:.3f} | {ratio:.2f}× | ≤ {TARGET}× grep -hE | "
                     f"{'**met**' if ok else '**not met**'} |")
    lines.append("")
