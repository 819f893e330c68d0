"""hyperfine, run on a few commands, its figures kept as results.json holds them."""

import json
import subprocess
import sys


def hyperfine(commands, runs, warmup, cwd, env, export, shell=True, names=None):
    argv = ["hyperfine", "--style", "basic", "--runs", str(runs), "--warmup", str(warmup), "--export-json", export]
    if not shell:
        argv.append("-N")
    for name in names or []:
        argv += ["--command-name", name]
    argv += commands
    subprocess.run(argv, cwd=cwd, env=env, check=True, stdout=sys.stderr)
    with open(export) as f:
        results = json.load(f)["results"]
    return [{"command": r["command"], "median_s": r["median"], "mean_s": r["mean"], "stddev_s": r["stddev"],
             "min_s": r["min"], "runs": len(r["times"])} for r in results]
