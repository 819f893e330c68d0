"""Part "output": one child writes 1 GiB through ze-local localrun and through
the C baseline's ways of holding it (writing through, a temporary file, memory).
"""

import os
import subprocess
import time

from processes import log, spawn, wait4
from service_folder import make_service_folder


def bench_output(paths, out, size, reps):
    root = os.path.join(out, "output")
    work, _ = make_service_folder(root, 1, paths.spew, "spew")
    tools = {
        "ze-local": [paths.ze_local, "localrun"],
        "baseline-stream": [paths.supervise, "-s", "-d", "bin"],
        "baseline-stream-1mib": [paths.supervise, "-s", "-g", "-d", "bin"],
        "baseline-spill": [paths.supervise, "-t", "-d", "bin"],
        "baseline-buffered": [paths.supervise, "-d", "bin"],
    }
    env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"],
               ZE_BENCH_SPEW_BYTES=str(size))
    runs = []
    for rep in range(reps):
        for tool, argv in tools.items():
            if tool == "baseline-buffered" and rep > 0:
                continue  # one run shows what holding it all costs
            read_end, write_end = os.pipe()
            sink = subprocess.Popen([paths.sink, str(size)], stdin=read_end, stdout=subprocess.PIPE, close_fds=True)
            peak_file = os.path.join(root, "peak")
            start = time.perf_counter()
            process = spawn([paths.peakrss, peak_file, *argv], work, env, stdout=write_end)
            os.close(read_end)
            os.close(write_end)
            wait4(process)
            verdict = sink.communicate()[0].decode().strip()
            wall = time.perf_counter() - start
            with open(peak_file) as f:
                peak = int(f.read())
            figures = {"tool": tool, "rep": rep, "wall_s": wall, "maxrss_kib": peak,
                       "delivered": verdict, "ok": sink.returncode == 0 and process.returncode == 0}
            log(f"output {tool} rep {rep}: {wall:.3f} s, {peak} KiB, {verdict}")
            runs.append(figures)
    return {"bytes": size, "runs": runs, "tmpdir": os.environ.get("TMPDIR", "/tmp")}
