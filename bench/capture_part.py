"""Part "capture": N children write at once, into a pipe and into a file,
through ze-local and ze-local built from the main line's commit.
"""

import os
import shutil
import subprocess
import time

from processes import log, spawn, wait4
from service_folder import make_service_folder


def bench_capture(paths, out, reps):
    """N children that each write the same number of bytes at once, into a
    pipe (checked by sink as it reads) and into a file (checked by sink
    afterwards), for ze-local and for ze-local built from the main line's
    commit (today's behaviour)."""
    root = os.path.join(out, "capture")
    tools = {"ze-local": paths.ze_local, "ze-local-main": paths.ze_local_main}
    runs = []
    for n, size in ((100, 10 << 20), (500, 2 << 20)):
        work, _ = make_service_folder(root, n, paths.spew, "spew")
        env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"],
                   ZE_BENCH_SPEW_BYTES=str(size))
        total = n * size
        for rep in range(reps):
            for destination in ("pipe", "file"):
                for tool, program in tools.items():
                    peak_file = os.path.join(root, "peak")
                    printed = os.path.join(root, "printed")
                    start = time.perf_counter()
                    if destination == "pipe":
                        read_end, write_end = os.pipe()
                        sink = subprocess.Popen([paths.sink, str(total), str(size)], stdin=read_end,
                                                stdout=subprocess.PIPE, close_fds=True)
                        process = spawn([paths.peakrss, peak_file, program, "localrun"], work, env, stdout=write_end)
                        os.close(read_end)
                        os.close(write_end)
                        wait4(process)
                        verdict = sink.communicate()[0].decode().strip()
                        wall = time.perf_counter() - start
                    else:
                        with open(printed, "wb") as target:
                            process = spawn([paths.peakrss, peak_file, program, "localrun"], work, env, stdout=target)
                            wait4(process)
                        wall = time.perf_counter() - start
                        with open(printed, "rb") as source:
                            sink = subprocess.run([paths.sink, str(total), str(size)], stdin=source,
                                                  stdout=subprocess.PIPE)
                        verdict = sink.stdout.decode().strip()
                        os.unlink(printed)
                    with open(peak_file) as f:
                        peak = int(f.read())
                    figures = {"tool": tool, "n": n, "bytes": size, "destination": destination, "rep": rep,
                               "wall_s": wall, "maxrss_kib": peak, "delivered": verdict,
                               "ok": sink.returncode == 0 and process.returncode == 0}
                    log(f"capture {n} x {size >> 20} MiB into a {destination}, {tool} rep {rep}: "
                        f"{wall:.3f} s, {peak} KiB, {verdict}")
                    runs.append(figures)
        shutil.rmtree(work)
    return {"runs": runs, "tmpdir": os.environ.get("TMPDIR", "/tmp")}
