"""Part "follow": localrun --follow against concurrently, foreman and a C
baseline: the latency of one line, and the throughput of many.
"""

import os
import shutil
import signal
import statistics
import subprocess
import time

from processes import log, reap_orphans
from service_folder import make_service_folder


FOLLOW_TOOLS = ["ze-local", "baseline", "concurrently", "foreman"]
# A bound on one throughput run; the peers take about 10 s per 100 MB here.
FOLLOW_DEADLINE = 600.0


def follow_argv(paths, tool, work, names):
    """How each tool shows its services' output live, and where it runs."""
    if tool == "ze-local":
        return [paths.ze_local, "localrun", "--follow"], work
    if tool == "baseline":
        return [paths.prefix, "-d", "bin"], work
    if tool == "baseline-1mib":  # the pipe size ze-local grows a busy stream's pipe to
        return [paths.prefix, "-g", "-d", "bin"], work
    if tool == "concurrently":  # names as prefixes, its default prefixing
        return [paths.concurrently, "-n", ",".join(names), *names], os.path.join(work, "bin")
    if tool == "foreman":
        return [paths.foreman, "start", "-j", os.path.join(work, "Procfile")], os.path.join(work, "bin")
    raise ValueError(tool)


def follow_env(work, **extra):
    # NO_COLOR: plain prefixes from every tool, whatever it guesses of a pipe.
    return dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"], NO_COLOR="1",
                **{k: str(v) for k, v in extra.items()})


def stop_group(process):
    """Kills what is left of a run: the tool's process group."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def follow_latency(paths, root, reps, lines, period_ms):
    """One `tick` service writes `lines` stamped lines, one every period_ms;
    `lag` reads the tool's standard output through a pipe and gives, per
    line, the time from the service's write to its arrival."""
    work, names = make_service_folder(root, 1, paths.tick, "tick")
    env = follow_env(work, ZE_BENCH_LINES=lines, ZE_BENCH_TICK_MS=period_ms)
    runs = []
    for rep in range(reps):
        for tool in FOLLOW_TOOLS:
            argv, cwd = follow_argv(paths, tool, work, names)
            lags = os.path.join(root, "lags")
            read_end, write_end = os.pipe()
            with open(lags, "w") as lag_out:
                lag = subprocess.Popen([paths.lag], stdin=read_end, stdout=lag_out, close_fds=True)
            process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                       stderr=subprocess.DEVNULL, close_fds=True, start_new_session=True)
            os.close(read_end)
            os.close(write_end)
            try:
                process.wait(timeout=lines * period_ms / 1000 + 60)
                lag.wait(timeout=30)
            except subprocess.TimeoutExpired:
                log(f"follow latency {tool}: no end in time")
            finally:
                stop_group(process)
                if lag.poll() is None:
                    lag.kill()
                    lag.wait()
                reap_orphans()
            with open(lags) as f:
                samples = [(int(seq), float(us)) for seq, us in (line.split() for line in f)]
            ms = sorted(us / 1000 for _, us in samples)
            first = next((us / 1000 for seq, us in samples if seq == 0), None)
            figures = {"tool": tool, "rep": rep, "lines": lines, "received": len(samples), "first_ms": first,
                       "lag_ms": [us / 1000 for _, us in samples]}
            log(f"follow latency {tool} rep {rep}: {len(samples)} of {lines} lines, median "
                f"{statistics.median(ms) if ms else float('nan'):.2f} ms, max {max(ms) if ms else float('nan'):.2f} ms")
            runs.append(figures)
    return {"lines": lines, "period_ms": period_ms, "runs": runs}


def parse_counts(text):
    return {k: int(v.split("/")[0]) for k, v in (word.split("=", 1) for word in text.split() if "=" in word)}


def follow_throughput_run(paths, root, tool, work, names, lines_each, destination, env):
    """One run: the tool under peakrss, its standard output into a pipe that
    linecheck reads as it comes, or into a file that linecheck reads after."""
    argv, cwd = follow_argv(paths, tool, work, names)
    peak_file = os.path.join(root, "peak")
    errors = os.path.join(root, "stderr")
    if os.path.exists(peak_file):
        os.unlink(peak_file)
    check = [paths.linecheck, str(len(names)), str(lines_each)]
    printed = os.path.join(root, "printed")
    timed_out = False
    with open(errors, "wb") as err:
        start = time.perf_counter()
        if destination == "pipe":
            read_end, write_end = os.pipe()
            checker = subprocess.Popen(check, stdin=read_end, stdout=subprocess.PIPE, close_fds=True)
            target = write_end
        else:
            target = os.open(printed, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        process = subprocess.Popen([paths.peakrss, peak_file, *argv], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=target, stderr=err, close_fds=True, start_new_session=True)
        os.close(target)
        try:
            if destination == "pipe":
                os.close(read_end)
                verdict = checker.communicate(timeout=FOLLOW_DEADLINE)[0].decode()
                process.wait(timeout=30)
                wall = time.perf_counter() - start
            else:
                process.wait(timeout=FOLLOW_DEADLINE)
                wall = time.perf_counter() - start
                with open(printed, "rb") as source:
                    checker = subprocess.run(check, stdin=source, stdout=subprocess.PIPE)
                verdict = checker.stdout.decode()
        except subprocess.TimeoutExpired:
            timed_out = True
            wall = time.perf_counter() - start
            verdict = ""
        finally:
            stop_group(process)
            if destination == "pipe" and checker.poll() is None:
                checker.kill()
                checker.wait()
            if os.path.exists(printed):
                os.unlink(printed)
            reap_orphans()
    with open(errors, "rb") as f:
        said = f.read().decode(errors="replace").splitlines()
    peak = None
    if os.path.exists(peak_file):
        with open(peak_file) as f:
            peak = int(f.read())
    counts = parse_counts(verdict)
    return {"wall_s": wall, "maxrss_kib": peak, "counts": counts, "delivered": verdict.strip(),
            "exit_status": process.returncode, "timed_out": timed_out,
            "dropped_said": [line for line in said if "Dropped" in line][-3:],
            "last_said": said[-2:] if process.returncode != 0 else [],
            "ok": checker.returncode == 0 and process.returncode == 0 and not timed_out}


def follow_throughput(paths, root, reps, peer_reps):
    """1 GiB of 80-byte lines from one service, and 100 services writing
    10 MB each at once, into a pipe and into a file."""
    runs = []
    for n, lines_each in ((1, (1 << 30) // 80), (100, 10 ** 7 // 80)):
        work, names = make_service_folder(root, n, paths.lines, "lines")
        env = follow_env(work, ZE_BENCH_LINES=lines_each)
        for rep in range(max(reps, peer_reps)):
            for destination in ("pipe", "file"):
                for tool in ("ze-local", "baseline", "baseline-1mib", "concurrently", "foreman"):
                    if tool in ("concurrently", "foreman") and rep >= peer_reps:
                        continue
                    figures = follow_throughput_run(paths, root, tool, work, names, lines_each, destination, env)
                    figures.update(tool=tool, n=n, lines_each=lines_each, destination=destination, rep=rep)
                    log(f"follow {n} x {lines_each} lines into a {destination}, {tool} rep {rep}: "
                        f"{figures['wall_s']:.2f} s, {figures['maxrss_kib']} KiB, {figures['delivered']}"
                        f"{' TIMED OUT' if figures['timed_out'] else ''}")
                    runs.append(figures)
        shutil.rmtree(work)
    return runs


def bench_follow(paths, out, latency_reps, reps, peer_reps):
    root = os.path.join(out, "follow")
    os.makedirs(root, exist_ok=True)
    latency = follow_latency(paths, root, latency_reps, 100, 100)
    return {"latency": latency, "throughput": follow_throughput(paths, root, reps, peer_reps)}
