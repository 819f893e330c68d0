#!/usr/bin/env python3
"""Runs the ze-local benchmarks and writes OUT/results.json.

Started by bench/run.sh, which builds everything this needs and passes the
paths. This is the command line and the table of parts; each part lives in
a module of its own (NAME_part.py, capture_cat.py, status.py, logs_grep.py,
update.py), the driver's process handling in processes.py.
"""

import argparse
import json
import os
import time

from capture_cat import bench_capture_cat
from capture_part import bench_capture
from config_part import bench_config
from follow_part import bench_follow
from help_part import bench_help
from listing_part import bench_listing
from localbuild_part import bench_localbuild
from localrun_part import bench_localrun
import logs_grep
from machine import machine
from output_part import bench_output
from parallel_part import bench_parallel
from processes import become_subreaper, log, raise_fd_limit
import status as status_part  # bench/status.py, the `ze-local status` part
import update


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="comma-separated parts to run (default: all)")
    parser.add_argument("--sizes", default="10,100,500,1000,2000", help="numbers of idle children for localrun")
    for name in ("ze-local", "supervise", "supervise-epoll", "idle", "spew", "sink", "standin", "test-forge", "config-rewrite",
                 "gojson", "concurrently", "foreman", "make-certs", "peakrss", "ze-local-main", "delay-proxy",
                 "prefix", "lines", "linecheck", "tick", "lag"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    paths = argparse.Namespace(**{k: os.path.abspath(v) for k, v in vars(args).items()
                                  if k not in ("out", "quick", "only", "sizes")})
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    become_subreaper()
    raise_fd_limit()
    quick = args.quick
    only = set(args.only.split(",")) if args.only else None

    results_path = os.path.join(out, "results.json")
    results = {}
    if os.path.exists(results_path):
        with open(results_path) as f:
            results = json.load(f)  # a partial run refreshes only its parts
    results["machine"] = machine()
    results["quick"] = quick
    parts = {
        "localrun": lambda: bench_localrun(paths, out, [int(n) for n in args.sizes.split(",")],
                                           int(os.environ.get("BENCH_REPS", 2 if quick else 5)), 2 if quick else 10),
        "output": lambda: bench_output(paths, out, 1 << 30, 2 if quick else 5),
        "capture": lambda: bench_capture(paths, out, 2 if quick else 3),
        "capturecat": lambda: bench_capture_cat(paths, out, 2 if quick else 5, log),
        "localbuild": lambda: bench_localbuild(paths, out, 200, 3 if quick else 10, 1 if quick else 2),
        "listing": lambda: bench_listing(paths, out, 100, 100, 3 if quick else 10, 1 if quick else 2),
        "parallel": lambda: bench_parallel(paths, out, 50, 8, 50, 3 if quick else 10, 1),
        "update": lambda: update.bench_update(paths, out, 50, 8, 50, 3 if quick else 10, 1),
        "config": lambda: bench_config(paths, out, 50 * 10**6, 2 if quick else 5, 0 if quick else 1),
        "help": lambda: bench_help(paths, out, 50 if quick else 300, 10 if quick else 30),
        "status": lambda: status_part.run(paths.ze_local, out, 50 if quick else 200, 5 if quick else 20),
        "logs": lambda: logs_grep.run(paths, out, quick),
        "follow": lambda: bench_follow(paths, out, 1 if quick else int(os.environ.get("BENCH_FOLLOW_LATENCY_REPS", 3)),
                                       1 if quick else int(os.environ.get("BENCH_FOLLOW_REPS", 3)), 1),
    }
    unknown = (only or set()) - set(parts)
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    for name, run in parts.items():
        if only is None or name in only:
            # Each part says when it ran and under what load: a partial run
            # leaves the others' figures, and their times, as they were.
            measured = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "load": "%.1f %.1f %.1f" % os.getloadavg(),
                        "quick": quick}
            results[name] = dict(run(), measured=measured)
    with open(results_path, "w") as f:
        json.dump(results, f, indent=2)
    log(f"wrote {results_path}")


if __name__ == "__main__":
    main()
