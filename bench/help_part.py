"""Part "help": the start-up of `ze-local --help` against /bin/true."""

import os

from hyperfine import hyperfine


def bench_help(paths, out, runs, warmup):
    root = os.path.join(out, "help")
    os.makedirs(root, exist_ok=True)
    results = hyperfine([f"{paths.ze_local} --help", "/bin/true"], runs, warmup, root, dict(os.environ),
                        os.path.join(root, "hyperfine.json"), shell=False, names=["ze-local --help", "/bin/true"])
    return {"results": results}
