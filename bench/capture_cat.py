"""The cost of captured output against `cat > /dev/null`: N services that
each write their share of 1 GiB at once, captured by localrun (its default
mode) and printed at their ends into /dev/null, against the same N writers
sharing one pipe that one `cat > /dev/null` reads (one reader, as localrun
is; with the default pipe, and with a 1 MiB pipe, the size localrun grows a
busy stream's pipe to), and against ze-local built from the main line's
commit. Run by bench.py as the part "capturecat"; its section of
bench/RESULTS.md is written by capture_cat_section.

Every run is checked: the tool exits 0, every service's end is logged as a
success and nothing is logged as dropped (the bytes themselves are checked
by the capture and output parts, which read them back).
"""

import fcntl
import os
import shutil
import statistics
import subprocess
import time

TOTAL = 1 << 30
SERVICE_COUNTS = (1, 8)
TOOLS = ("cat", "cat-1mib", "ze-local", "ze-local-main")
LABELS = {"cat": "cat > /dev/null", "cat-1mib": "cat > /dev/null, 1 MiB pipe", "ze-local": "ze-local localrun",
          "ze-local-main": "ze-local-main localrun"}
F_SETPIPE_SZ = 1031


def _service_folder(root, n, spew):
    work = os.path.join(root, f"cat-{n}")
    if os.path.isdir(work):
        shutil.rmtree(work)
    os.makedirs(os.path.join(work, "bin"))
    names = [f"ze-spew-{i:03d}" for i in range(1, n + 1)]
    for name in names:
        os.link(spew, os.path.join(work, "bin", name))
    return work, names


def _run_cat(paths, root, tool, work, names, env):
    """The writers into one pipe, read by cat; the figures are cat's."""
    peak_file = os.path.join(root, "peak")
    read_end, write_end = os.pipe()
    if tool == "cat-1mib":
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 1 << 20)
    start = time.perf_counter()
    cat = subprocess.Popen([paths.peakrss, peak_file, "cat"], cwd=work, stdin=read_end, stdout=subprocess.DEVNULL,
                           close_fds=True)
    writers = [subprocess.Popen([name], cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                close_fds=True) for name in names]
    os.close(read_end)
    os.close(write_end)
    _, status, _ = os.wait4(cat.pid, 0)
    wall = time.perf_counter() - start
    ok = os.waitstatus_to_exitcode(status) == 0 and all(w.wait() == 0 for w in writers)
    with open(peak_file) as f:
        peak = int(f.read())
    return {"tool": tool, "n": len(names), "wall_s": wall, "maxrss_kib": peak, "ok": ok}


def _run(paths, root, tool, work, names, env):
    if tool.startswith("cat"):
        return _run_cat(paths, root, tool, work, names, env)
    n = len(names)
    program = paths.ze_local if tool == "ze-local" else paths.ze_local_main
    peak_file = os.path.join(root, "peak")
    log_path = os.path.join(root, "log")
    with open(log_path, "wb") as log:
        start = time.perf_counter()
        process = subprocess.Popen([paths.peakrss, peak_file, program, "localrun"], cwd=work, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, close_fds=True)
        _, status, _ = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    with open(peak_file) as f:
        peak = int(f.read())
    with open(log_path, errors="replace") as f:
        text = f.read()
    ok = (os.waitstatus_to_exitcode(status) == 0 and text.count("Process finished successfully: ") == n
          and "Dropped" not in text)
    return {"tool": tool, "n": n, "wall_s": wall, "maxrss_kib": peak, "ok": ok}


def bench_capture_cat(paths, out, reps, log):
    root = os.path.join(out, "capturecat")
    os.makedirs(root, exist_ok=True)
    runs = []
    for n in SERVICE_COUNTS:
        work, names = _service_folder(root, n, paths.spew)
        env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"],
                   ZE_BENCH_SPEW_BYTES=str(TOTAL // n))
        for rep in range(reps):
            for tool in TOOLS:  # in turn, so that a change of load falls on all
                figures = dict(_run(paths, root, tool, work, names, env), rep=rep)
                log(f"capturecat {n} x {TOTAL // n >> 20} MiB, {tool} rep {rep}: {figures['wall_s']:.3f} s, "
                    f"{figures['maxrss_kib']} KiB, {'ok' if figures['ok'] else 'FAILED'}")
                runs.append(figures)
        shutil.rmtree(work)
    return {"runs": runs, "bytes": TOTAL, "tmpdir": os.environ.get("TMPDIR", "/tmp")}


def capture_cat_section(results, lines):
    runs = results["runs"]
    groups = {}
    for run in runs:
        groups.setdefault(run["n"], {}).setdefault(run["tool"], []).append(run)
    reps = max(len(rs) for tools in groups.values() for rs in tools.values())
    lines.append(f"### Captured output against `cat > /dev/null` (median of {reps} runs; captured output spills "
                 f"to {results['tmpdir']})\n")
    lines.append(f"N services (`spew`) write {results['bytes'] >> 20} MiB between them at once; localrun captures "
                 "them (its default mode) and prints each at its end, into /dev/null. The baselines are the same N "
                 "writers sharing one pipe that one `cat > /dev/null` reads, with the default 64 KiB pipe and with "
                 "a 1 MiB pipe (the size localrun grows a busy stream's pipe to); ze-local-main is ze-local built "
                 "from the main line's commit. Wall time from the start to the reader's end; peak RSS through "
                 "`peakrss` (cat's own). Each round runs the four in turn. The ratios in brackets are to the faster "
                 "cat; the target is told against each cat: the plain `cat > /dev/null`, and the one given the "
                 "1 MiB pipe that localrun gives itself, which does not hold the bytes as localrun must.\n")
    lines.append("| services × bytes | tool | wall time (s) | best (s) | peak RSS (MiB) | every run clean | target | "
                 "ze-local |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for n, tools in sorted(groups.items()):
        medians = {t: statistics.median([r["wall_s"] for r in tools[t]]) for t in ("cat", "cat-1mib") if tools.get(t)}
        cat = min(medians.values()) if medians else None
        for tool in TOOLS:
            rs = tools.get(tool, [])
            if not rs:
                continue
            wall = statistics.median([r["wall_s"] for r in rs])
            best = min(r["wall_s"] for r in rs)
            peak = max(r["maxrss_kib"] for r in rs) / 1024
            ok = all(r["ok"] for r in rs)
            ratio = f" ({wall / cat:.2f}×)" if cat else ""
            target = met = ""
            if tool == "ze-local":
                target = "clean, ≤ 1.2× cat / 1 MiB-pipe cat" + (", ≤ 16 MiB" if n == 8 else "")
                fits = ok and (peak <= 16 if n == 8 else True)
                met = " / ".join("**met**" if fits and t in medians and wall <= 1.2 * medians[t] else "**missed**"
                                 for t in ("cat", "cat-1mib"))
            lines.append(f"| {n} × {results['bytes'] // n >> 20} MiB | {LABELS[tool]} | {wall:.2f}{ratio} | {best:.2f} | "
                         f"{peak:.1f} | {'yes' if ok else 'NO'} ({len(rs)} runs) | {target} | {met} |")
    lines.append("")
