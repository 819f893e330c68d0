#!/usr/bin/env python3
"""`ze-local status` against a localrun of 50 idle services, beside
`ze-local --version` in the same run (hyperfine, no shell).

A part of bench.py ("status"); also runs alone:

    python3 bench/status.py --ze-local build-bench/ze-local --out bench/out

The services are shell scripts that exec sleep; half of them name a port in
bin/SHORT.json, so the answer includes the readiness checks. The target is
the issue's: at most 20 ms for 50 services, shown beside the ratio to
--version so that the load of the machine can be read off.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SERVICES = 50
TARGET_MS = 20.0


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def make_workspace(root, services):
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    os.makedirs(os.path.join(root, "home"))
    for i in range(services):
        path = os.path.join(bin_dir, f"ze-s{i:02}")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(path, 0o755)
        if i % 2 == 0:
            with open(os.path.join(bin_dir, f"s{i:02}.json"), "w") as f:
                json.dump({"port": 47000 + i}, f)


def wait_for_socket(root, tool, deadline=30.0):
    socket_path = os.path.join(root, ".ze-local", "control.sock")
    end = time.time() + deadline
    while time.time() < end:
        if tool.poll() is not None:
            raise RuntimeError("localrun ended before it listened")
        if os.path.exists(socket_path):
            return
        time.sleep(0.02)
    raise RuntimeError("localrun did not listen in time")


def hyperfine(commands, names, runs, warmup, cwd, env, export):
    argv = ["hyperfine", "--style", "basic", "-N", "--runs", str(runs), "--warmup", str(warmup),
            "--export-json", export]
    for name in names:
        argv += ["--command-name", name]
    subprocess.run(argv + commands, cwd=cwd, env=env, check=True, stdout=sys.stderr)
    with open(export) as f:
        results = json.load(f)["results"]
    return [{"command": r["command"], "median_s": r["median"], "mean_s": r["mean"], "stddev_s": r["stddev"],
             "min_s": r["min"], "runs": len(r["times"])} for r in results]


def run(ze_local, out, runs, warmup):
    """The part's figures: hyperfine's results for status and --version."""
    root = tempfile.mkdtemp(prefix="ze-bench-status-")
    env = dict(os.environ, HOME=os.path.join(root, "home"))
    env["PATH"] = os.path.join(root, "bin") + ":" + env.get("PATH", "/usr/bin:/bin")
    make_workspace(root, SERVICES)
    tool = subprocess.Popen([ze_local, "localrun"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for_socket(root, tool)
        # Every service started: the answer names all of them.
        while True:
            answer = subprocess.run([ze_local, "status", "--json"], cwd=root, env=env, capture_output=True, text=True)
            if answer.returncode == 0 and len(json.loads(answer.stdout)["services"]) == SERVICES:
                break
            time.sleep(0.05)
        part = os.path.join(out, "status")
        os.makedirs(part, exist_ok=True)
        results = hyperfine([f"{ze_local} status", f"{ze_local} --version"],
                            ["ze-local status (50 services)", "ze-local --version"], runs, warmup, root, env,
                            os.path.join(part, "hyperfine.json"))
    finally:
        os.killpg(tool.pid, signal.SIGTERM)
        try:
            tool.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(tool.pid, signal.SIGKILL)
            tool.wait()
        shutil.rmtree(root, ignore_errors=True)
    return {"services": SERVICES, "results": results}


def section(part, lines):
    """The part's table in RESULTS.md (report.py calls it)."""
    results = part["results"]
    lines.append(f"### `ze-local status`, {part['services']} services (hyperfine, {results[0]['runs']} runs, "
                 "no shell)\n")
    lines.append("| command | median (ms) | ratio to --version | target | ze-local |")
    lines.append("|---|---|---|---|---|")
    version = next(r for r in results if r["command"].endswith("--version"))["median_s"]
    for r in results:
        median = r["median_s"] * 1000
        is_status = not r["command"].endswith("--version")
        target = f"≤ {TARGET_MS:.0f} ms" if is_status else ""
        verdict = ("**met**" if median <= TARGET_MS else "**missed**") if is_status else ""
        lines.append(f"| {r['command']} | {median:.2f} ± {r['stddev_s'] * 1000:.2f} | "
                     f"{r['median_s'] / version:.2f}× | {target} | {verdict} |")
    lines.append("")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ze-local", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=20)
    args = parser.parse_args()
    figures = run(os.path.abspath(args.ze_local), os.path.abspath(args.out), args.runs, args.warmup)
    lines = []
    section(figures, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
