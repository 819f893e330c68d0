"""Part "config": the config rewrite of a 50 MB service config against Go's
encoding/json and jq, time and peak RSS.
"""

import json
import os
import random
import subprocess

from hyperfine import hyperfine
from processes import wait4


def make_config(path, target_bytes, seed=46000):
    """A service config of about target_bytes: nested objects, arrays,
    strings (with escapes and non-ASCII text) and numbers, with a top-level
    "port"."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "käse", "日本語", "tab\there", "quote\"d", "back\\slash",
             "<html>&amp;", "line\nbreak", "emoji 🚀", "x" * 40]

    def scalar():
        kind = rng.randrange(6)
        if kind == 0:
            return rng.randrange(-10**6, 10**6)
        if kind == 1:
            return round(rng.uniform(-1e6, 1e6), rng.randrange(1, 9))
        if kind == 2:
            return rng.choice([True, False, None])
        if kind == 3:
            return rng.uniform(-1, 1) * 10 ** rng.randrange(-30, 30)
        return " ".join(rng.choice(words) for _ in range(rng.randrange(1, 6)))

    def value(depth):
        if depth > 5 or rng.random() < 0.45:
            return scalar()
        if rng.random() < 0.5:
            return [value(depth + 1) for _ in range(rng.randrange(1, 8))]
        return {f"{rng.choice(words)}_{rng.randrange(10**6)}": value(depth + 1) for _ in range(rng.randrange(1, 8))}

    with open(path, "w", encoding="utf-8") as f:
        f.write('{"name": "ze-big", "port": 8080, "services": [')
        written = 0
        first = True
        while written < target_bytes:
            chunk = json.dumps({f"service_{written}": value(0), "meta": [value(1) for _ in range(4)]},
                               ensure_ascii=rng.random() < 0.5)
            f.write(("" if first else ",\n") + chunk)
            first = False
            written += len(chunk.encode())
        f.write('], "zz_last": {"nested": [1, 2.5, "three", null, true]}}\n')


def max_rss_of(paths, argv, cwd, stdout_path):
    peak_file = os.path.join(cwd, "peak")
    with open(stdout_path, "wb") as out:
        process = subprocess.Popen([paths.peakrss, peak_file, *argv], cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                   close_fds=True)
        wait4(process)
    with open(peak_file) as f:
        return int(f.read()), process.returncode


def bench_config(paths, out, size, runs, warmup):
    root = os.path.join(out, "config")
    os.makedirs(root, exist_ok=True)
    big = os.path.join(root, "big.json")
    if not os.path.exists(big) or abs(os.path.getsize(big) - size) > size // 10:
        make_config(big, size)
    commands = {
        "ze-local": f"{paths.config_rewrite} big.json out-ze.json 46000",
        "Go encoding/json": f"{paths.gojson} big.json 46000 > out-go.json",
        "jq -S": "jq -S '.port = 46000' big.json > out-jq.json",
    }
    results = hyperfine(list(commands.values()), runs, warmup, root, dict(os.environ),
                        os.path.join(root, "hyperfine.json"), names=list(commands.keys()))
    memory = {
        "ze-local": max_rss_of(paths, [paths.config_rewrite, "big.json", "out-ze.json", "46000"], root, os.devnull),
        "Go encoding/json": max_rss_of(paths, [paths.gojson, "big.json", "46000"], root, os.path.join(root, "out-go.json")),
        "jq -S": max_rss_of(paths, ["jq", "-S", ".port = 46000", "big.json"], root, os.path.join(root, "out-jq.json")),
    }
    for result, name in zip(results, commands):
        result["name"] = name
        result["maxrss_kib"], result["status"] = memory[name]
    with open(os.path.join(root, "out-ze.json"), "rb") as a, open(os.path.join(root, "out-go.json"), "rb") as b:
        same_as_go = a.read() == b.read()
    return {"input_bytes": os.path.getsize(big), "same_output_as_go": same_as_go, "results": results}
