#!/usr/bin/env python3
"""Runs the ze-local benchmarks and writes OUT/results.json.

Started by bench/run.sh, which builds everything this needs and passes the
paths. Every process started here is stopped here: the supervisors under
test, their children (tracked by the PIDs they announce), the forge and
hyperfine's commands. The driver makes itself a child subreaper so that a
child orphaned by a supervisor under test comes back to it and is killed
and reaped instead of lingering.
"""

import argparse
import ctypes
import json
import os
import platform
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

from capture_cat import bench_capture_cat
import status as status_part  # bench/status.py, the `ze-local status` part
import logs_grep
import update

PR_SET_CHILD_SUBREAPER = 36
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Bounds on how long any one step may take before it counts as failed.
START_DEADLINE = 120.0
STOP_DEADLINE = 30.0


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        log("cannot become a child subreaper; orphans go to init")


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def raise_fd_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(value):
    return int(value.split()[0])


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        text = stat.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def task_totals(pid):
    """CPU nanoseconds and context switches summed over all threads."""
    cpu_ns = switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                cpu_ns += int(stat.read().split()[0])
            fields = proc_status(f"{pid}/task/{task}")
            switches += int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
        except FileNotFoundError:
            pass
    return cpu_ns, switches


def spawn(argv, cwd, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    return subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                            close_fds=True)


def wait4(process):
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage


def kill_all(pidfds):
    for fd in pidfds:
        try:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        except ProcessLookupError:
            pass


def median(values):
    return statistics.median(values) if values else None


# ------------------------------------------------------------ supervisors

class Supervisors:
    """How each supervisor under test is started on a folder of services."""

    def __init__(self, paths):
        self.paths = paths

    # The peers need seconds per start and stop at a few hundred children
    # already; beyond this size only ze-local and the baseline are run.
    PEERS_UP_TO = 500

    def names(self, n):
        peers = ["concurrently", "foreman"] if n <= self.PEERS_UP_TO else []
        return ["ze-local", "baseline", *peers]

    def argv(self, tool, work, names):
        if tool == "ze-local":
            return [self.paths.ze_local, "localrun"], work
        if tool == "baseline":
            return [self.paths.supervise, "-d", "bin"], work
        if tool == "concurrently":
            return [self.paths.concurrently, *names], os.path.join(work, "bin")
        if tool == "foreman":
            return [self.paths.foreman, "start", "-j", os.path.join(work, "Procfile")], os.path.join(work, "bin")
        raise ValueError(tool)

    # foreman acts on SIGINT only; on SIGTERM node's default action ends it
    # at once and its children run on (measured separately, see
    # foreman_sigterm).
    def stop_signal(self, tool):
        return signal.SIGINT if tool == "foreman" else signal.SIGTERM


def make_service_folder(root, n, program, prefix):
    """root/bin holding n hard links to `program`, and Procfiles for foreman:
    Procfile runs each through `exec`, so that the signal foreman sends to
    its `sh -c` reaches the service; Procfile.plain names the bare command."""
    work = os.path.join(root, f"{prefix}-{n}")
    bin_dir = os.path.join(work, "bin")
    if os.path.isdir(work):
        shutil.rmtree(work)
    os.makedirs(bin_dir)
    names = [f"ze-{prefix}-{i:03d}" for i in range(1, n + 1)]
    for name in names:
        os.link(program, os.path.join(bin_dir, name))
    with open(os.path.join(work, "Procfile"), "w") as procfile:
        procfile.writelines(f"{name}: exec {name}\n" for name in names)
    with open(os.path.join(work, "Procfile.plain"), "w") as procfile:
        procfile.writelines(f"{name}: {name}\n" for name in names)
    return work, names


def read_announcements(fd, n, deadline):
    """PIDs from n 8-byte records on the FIFO; the time the last one came."""
    buffer = b""
    last = None
    while len(buffer) < 8 * n:
        left = deadline - time.perf_counter()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        last = time.perf_counter()
        buffer += chunk
    pids = [int(buffer[i:i + 8]) for i in range(0, len(buffer) - len(buffer) % 8, 8)]
    return pids, last


def await_all(pidfds, deadline):
    """Waits until every pidfd is readable (its process ended); gives the
    time the last one did and the descriptors still open at the deadline."""
    poller = select.poll()
    for fd in pidfds:
        poller.register(fd, select.POLLIN)
    pending = set(pidfds)
    last = time.perf_counter()
    while pending:
        left = deadline - time.perf_counter()
        if left <= 0:
            break
        for fd, _ in poller.poll(max(1, int(left * 1000))):
            last = time.perf_counter()
            pending.discard(fd)
            poller.unregister(fd)
    return last, pending


def run_idle(sups, tool, work, names, fifo_dir, cpu_window):
    """One run: start, idle, stop. Gives a dict of figures."""
    n = len(names)
    fifo = os.path.join(fifo_dir, "announce.fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    keeper = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # no EOF while children come and go
    env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"], ZE_BENCH_FIFO=fifo)
    argv, cwd = sups.argv(tool, work, names)
    result = {"tool": tool, "n": n}
    child_fds = []
    process = None
    try:
        start = time.perf_counter()
        process = spawn(argv, cwd, env)
        pids, last = read_announcements(reader, n, start + START_DEADLINE)
        result["announced"] = len(pids)
        if len(pids) < n:
            result["error"] = f"{len(pids)} of {n} children started"
            return result
        result["startup_ms"] = (last - start) * 1000
        for pid in pids:
            try:
                child_fds.append(os.pidfd_open(pid))
            except ProcessLookupError:
                result["error"] = "a child ended while idle"
        supervisor_fd = os.pidfd_open(process.pid)
        child_fds.append(supervisor_fd)

        time.sleep(0.5)  # let the supervisor finish whatever follows the last start
        status = proc_status(process.pid)
        result["rss_kib"] = kib(status["VmRSS"])
        result["hwm_kib"] = kib(status["VmHWM"])
        result["threads"] = int(status["Threads"])
        if cpu_window:
            ticks0 = cpu_ticks(process.pid)
            ns0, switches0 = task_totals(process.pid)
            time.sleep(cpu_window)
            ticks1 = cpu_ticks(process.pid)
            ns1, switches1 = task_totals(process.pid)
            result["idle_window_s"] = cpu_window
            result["idle_cpu_ms"] = (ticks1 - ticks0) * 1000 / CLOCK_TICKS
            result["idle_cpu_us_sched"] = (ns1 - ns0) / 1000
            result["idle_switches"] = switches1 - switches0

        stop = time.perf_counter()
        os.kill(process.pid, sups.stop_signal(tool))
        last, pending = await_all(child_fds, stop + STOP_DEADLINE)
        if pending:
            result["error"] = f"{len(pending)} processes still running {STOP_DEADLINE:.0f} s after the stop signal"
        else:
            result["shutdown_ms"] = (last - stop) * 1000
            wait4(process)
            result["exit_status"] = process.returncode
        return result
    finally:
        kill_all(child_fds)
        if process is not None and process.returncode is None:
            os.kill(process.pid, signal.SIGKILL)
            wait4(process)
        for fd in child_fds:
            os.close(fd)
        os.close(reader)
        os.close(keeper)
        os.unlink(fifo)
        time.sleep(0.05)
        reap_orphans()


def foreman_leftovers(work, names, fifo_dir, paths, procfile, stop_signal):
    """How many of foreman's children still run 2 s after `stop_signal`."""
    fifo = os.path.join(fifo_dir, "announce.fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    keeper = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"], ZE_BENCH_FIFO=fifo)
    process = spawn([paths.foreman, "start", "-j", os.path.join(work, procfile)], os.path.join(work, "bin"), env)
    fds = []
    try:
        pids, _ = read_announcements(reader, len(names), time.perf_counter() + START_DEADLINE)
        fds = [os.pidfd_open(pid) for pid in pids]
        supervisor = os.pidfd_open(process.pid)
        fds.append(supervisor)
        os.kill(process.pid, stop_signal)
        _, pending = await_all(list(fds), time.perf_counter() + 2.0)
        return {"procfile": procfile, "signal": signal.Signals(stop_signal).name, "n": len(names),
                "children_left": len(pending - {supervisor}), "foreman_left": supervisor in pending}
    finally:
        kill_all(fds)
        for fd in fds:
            os.close(fd)
        if process.returncode is None:
            os.kill(process.pid, signal.SIGKILL)
            wait4(process)
        os.close(reader)
        os.close(keeper)
        os.unlink(fifo)
        time.sleep(0.05)
        reap_orphans()


def bench_localrun(paths, out, sizes, reps, cpu_window):
    sups = Supervisors(paths)
    root = os.path.join(out, "localrun")
    os.makedirs(root, exist_ok=True)
    runs = []
    for n in sizes:
        work, names = make_service_folder(root, n, paths.idle, "idle")
        for rep in range(reps):
            for tool in sups.names(n):
                figures = run_idle(sups, tool, work, names, root, cpu_window if rep == 0 else 0)
                figures["rep"] = rep
                log(f"localrun {tool} N={n} rep {rep}: " + ", ".join(
                    f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}"
                    for k, v in figures.items() if k not in ("tool", "n", "rep")))
                runs.append(figures)
    work, names = make_service_folder(root, 10, paths.idle, "idle")
    foreman = [foreman_leftovers(work, names, root, paths, procfile, stop)
               for procfile in ("Procfile", "Procfile.plain") for stop in (signal.SIGTERM, signal.SIGINT)]
    for check in foreman:
        log(f"foreman stop check: {check}")
    return {"runs": runs, "foreman_stop": foreman}


# ------------------------------------------------------------ big output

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


# ------------------------------------------------------------ many writers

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


# ------------------------------------------------------------ follow mode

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


# ------------------------------------------------------------ hyperfine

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


# ------------------------------------------------------------ localbuild

def start_forge(argv, port_file, root):
    """Starts test_forge, waits for the port it writes, and points ROOT/home's
    config at it. Gives the process and its port."""
    forge = subprocess.Popen(argv, stdin=subprocess.DEVNULL, close_fds=True)
    deadline = time.time() + 30
    while not os.path.exists(port_file):
        if time.time() > deadline or forge.poll() is not None:
            forge.terminate()
            raise RuntimeError("test_forge did not start")
        time.sleep(0.02)
    with open(port_file) as f:
        port = int(f.readline())
    with open(os.path.join(root, "home", ".ze-local.yaml"), "w") as f:
        f.write(f"server: 127.0.0.1:{port}\nusername: core\n")
    return forge, port


def bench_localbuild(paths, out, repo_count, runs, warmup):
    root = os.path.join(out, "localbuild")
    if os.path.isdir(root):
        shutil.rmtree(root)
    for sub in ("forge", "home", "standins", "workspace"):
        os.makedirs(os.path.join(root, sub))
    certs = os.path.join(root, "forge", "certs")
    subprocess.run(["bash", paths.make_certs, certs], check=True)
    names = [f"ze-svc-{i:03d}" for i in range(1, repo_count + 1)]
    port_file = os.path.join(root, "forge", "port")
    forge = None
    try:
        forge_argv = [paths.test_forge, "--cert", os.path.join(certs, "server.pem"),
                      "--key", os.path.join(certs, "server.key"),
                      "--repos", os.path.join(root, "forge", "repos.json"),
                      "--port-file", port_file, "--exit-with-parent", str(os.getpid())]
        # The clone URLs only need a last part that names the folder: the
        # git stand-in never fetches them.
        repos = [{"id": i + 1, "name": name, "full_name": f"core/{name}", "private": False, "fork": False,
                  "clone_url": f"https://127.0.0.1/core/{name}.git", "default_branch": "main"}
                 for i, name in enumerate(names)]
        with open(os.path.join(root, "forge", "repos.json"), "w") as f:
            json.dump(repos, f)
        forge, _ = start_forge(forge_argv, port_file, root)
        standins = os.path.join(root, "standins")
        for tool in ("git", "go", "mv", "swagger2pdf"):
            os.link(paths.standin, os.path.join(standins, tool))

        # The same outside commands in the same folders, as a plain loop;
        # the listing request, the config rewrites and the Caddyfile are the
        # tool's own work and have no counterpart here.
        loop = os.path.join(root, "loop.sh")
        with open(loop, "w") as f:
            f.write("# The commands localbuild runs, in the same folders, from a fixed list.\n")
            f.write("rm -rf src bin\nmkdir -p src bin\ncd src\n")
            f.write("names=(" + " ".join(names) + ")\n")
            f.write("for name in \"${names[@]}\"; do git clone \"https://127.0.0.1/core/$name.git\"; done\n")
            f.write("cd ..\n")
            f.write("for name in \"${names[@]}\"; do\n"
                    "  cd \"src/$name\"\n"
                    "  go build\n"
                    "  mv \"$name\" ../../bin/\n"
                    "  swagger2pdf swagger/swagger.json \"../../bin/${name:3}.pdf\"\n"
                    "  cd ../..\n"
                    "done\n")
        env = dict(os.environ, PATH=standins + ":" + os.environ["PATH"], HOME=os.path.join(root, "home"),
                   SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(proxy, None)
        workspace = os.path.join(root, "workspace")

        # One checked run of each before timing.
        check = subprocess.run([paths.ze_local, "localbuild"], cwd=workspace, env=env, capture_output=True, text=True)
        built = sorted(os.listdir(os.path.join(workspace, "bin")))
        expected = sorted(names + [n[3:] + ".json" for n in names] + [n[3:] + ".pdf" for n in names] + ["Caddyfile"])
        failures = [line for line in check.stdout.splitlines() if "failed" in line or line.startswith("Error")]
        tool_ok = built == expected and not failures and check.returncode == 0
        subprocess.run(["bash", loop], cwd=workspace, env=env, check=True)
        loop_built = sorted(os.listdir(os.path.join(workspace, "bin")))
        loop_ok = loop_built == sorted(names + [n[3:] + ".pdf" for n in names])
        log(f"localbuild check: tool ok={tool_ok} ({len(built)} entries, {len(failures)} failure lines), loop ok={loop_ok}")

        results = hyperfine([f"{paths.ze_local} localbuild", f"bash {loop}"], runs, warmup, workspace, env,
                            os.path.join(root, "hyperfine.json"), shell=False, names=["ze-local", "shell loop"])
        return {"repos": repo_count, "tool_output_ok": tool_ok, "loop_output_ok": loop_ok, "results": results}
    finally:
        if forge is not None:
            forge.terminate()
            forge.wait()


# ------------------------------------------------------------ listing

SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def bench_listing(paths, out, pages, per_page, runs, warmup):
    """The paged forge listing alone: localbuild against `pages` pages of
    `per_page` repositories that it announces and skips (names with ze-lib),
    trusting the system CA bundle plus the forge's CA, against one curl
    process fetching the same pages."""
    root = os.path.join(out, "listing")
    if os.path.isdir(root):
        shutil.rmtree(root)
    for sub in ("forge", "home", "workspace"):
        os.makedirs(os.path.join(root, sub))
    certs = os.path.join(root, "forge", "certs")
    subprocess.run(["bash", paths.make_certs, certs], check=True)
    bundle = os.path.join(root, "forge", "bundle.pem")
    with open(bundle, "w") as f:
        with open(SYSTEM_CA_BUNDLE) as system:
            f.write(system.read())
        with open(os.path.join(certs, "ca.pem")) as ca:
            f.write(ca.read())
    count = pages * per_page
    names = [f"ze-lib-{i:05d}" for i in range(1, count + 1)]
    repos = [{"id": i + 1, "name": name, "full_name": f"core/{name}", "private": False, "fork": False,
              "clone_url": f"https://127.0.0.1/core/{name}.git", "default_branch": "main"}
             for i, name in enumerate(names)]
    with open(os.path.join(root, "forge", "repos.json"), "w") as f:
        json.dump(repos, f)
    port_file = os.path.join(root, "forge", "port")
    handshakes = os.path.join(root, "forge", "handshakes.log")
    forge = None
    try:
        forge, port = start_forge([paths.test_forge, "--cert", os.path.join(certs, "server.pem"),
                                   "--key", os.path.join(certs, "server.key"),
                                   "--repos", os.path.join(root, "forge", "repos.json"), "--port-file", port_file,
                                   "--page-size", str(per_page), "--handshake-log", handshakes, "--uncompressed",
                                   "--exit-with-parent", str(os.getpid())], port_file, root)
        env = dict(os.environ, HOME=os.path.join(root, "home"), SSL_CERT_FILE=bundle)
        env.pop("SSL_CERT_DIR", None)
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(proxy, None)
        workspace = os.path.join(root, "workspace")

        # One checked run of each before timing: every name announced, one
        # handshake for the tool's listing.
        def handshake_count():
            if not os.path.exists(handshakes):
                return 0
            with open(handshakes) as f:
                return len(f.read().splitlines())
        before = handshake_count()
        check = subprocess.run([paths.ze_local, "localbuild"], cwd=workspace, env=env, capture_output=True, text=True)
        tool_handshakes = handshake_count() - before
        announced = [line[len("Repository : "):] for line in check.stdout.splitlines()
                     if line.startswith("Repository : ")]
        tool_ok = announced == names and "Error" not in check.stdout and check.returncode == 0
        url = f"https://127.0.0.1:{port}/api/v1/users/core/repos?page=[1-{pages}]"
        curl = ["curl", "--silent", "--show-error", "--fail", "--compressed", "--cacert", bundle, url]
        # The forge answers uncompressed (--uncompressed): its own brotli
        # would take longer than either client.
        fetched = subprocess.run(curl, env=env, capture_output=True, text=True)
        curl_count = sum(len(json.loads(page)) for page in fetched.stdout.replace("][", "]\n[").splitlines())
        curl_ok = fetched.returncode == 0 and curl_count == count
        log(f"listing check: tool ok={tool_ok} ({len(announced)} names, {tool_handshakes} handshakes), "
            f"curl ok={curl_ok} ({curl_count} elements)")

        results = hyperfine([f"{paths.ze_local} localbuild", " ".join(f"'{a}'" for a in curl)], runs, warmup,
                            workspace, env, os.path.join(root, "hyperfine.json"), shell=False,
                            names=["ze-local", "curl"])
        return {"pages": pages, "per_page": per_page, "tool_output_ok": tool_ok, "curl_output_ok": curl_ok,
                "tool_handshakes": tool_handshakes, "results": results}
    finally:
        if forge is not None:
            forge.terminate()
            forge.wait()


# ------------------------------------------------------------ parallel clones

def wait_for_port_file(path, process, what):
    deadline = time.time() + 30
    while not os.path.exists(path):
        if time.time() > deadline or process.poll() is not None:
            raise RuntimeError(f"{what} did not start")
        time.sleep(0.02)
    with open(path) as f:
        return int(f.read())


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_parallel(paths, out, repo_count, jobs, delay_ms, runs, warmup):
    """repo_count repositories served by `git daemon` behind a proxy that
    delays every connection by delay_ms; ze-local -j jobs against -j 1 and
    against xargs -P jobs, all with real git and instant build stand-ins."""
    root = os.path.join(out, "parallel")
    if os.path.isdir(root):
        shutil.rmtree(root)
    for sub in ("forge", "home", "standins", "workspace", "git", "template"):
        os.makedirs(os.path.join(root, sub))
    certs = os.path.join(root, "forge", "certs")
    subprocess.run(["bash", paths.make_certs, certs], check=True)
    names = [f"ze-svc-{i:03d}" for i in range(1, repo_count + 1)]

    # One small module repository, copied bare under each name.
    template = os.path.join(root, "template")
    with open(os.path.join(template, "go.mod"), "w") as f:
        f.write("module example.com/svc\n\ngo 1.19\n")
    with open(os.path.join(template, "main.go"), "w") as f:
        f.write("package main\n\nfunc main() {}\n")
    git_env = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
                   GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost")
    for name in names:
        with open(os.path.join(template, f"{name[3:]}.json"), "w") as f:
            json.dump({"name": name, "port": 8080}, f)
    subprocess.run(["git", "init", "-q", "-b", "main"], cwd=template, check=True)
    subprocess.run(["git", "add", "-A"], cwd=template, check=True)
    subprocess.run(["git", "commit", "-q", "-m", "service"], cwd=template, env=git_env, check=True)
    for name in names:
        subprocess.run(["git", "clone", "-q", "--bare", template, os.path.join(root, "git", f"{name}.git")],
                       check=True)

    processes = []
    try:
        daemon_port = free_port()
        daemon = subprocess.Popen(["git", "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1",
                                   f"--port={daemon_port}", f"--base-path={os.path.join(root, 'git')}",
                                   "--max-connections=256", os.path.join(root, "git")],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(daemon)
        proxy_port_file = os.path.join(root, "proxy.port")
        proxy = subprocess.Popen([sys.executable, paths.delay_proxy, proxy_port_file, str(daemon_port), str(delay_ms)],
                                 stdin=subprocess.DEVNULL)
        processes.append(proxy)
        proxy_port = wait_for_port_file(proxy_port_file, proxy, "the delay proxy")
        # git daemon has no ready signal: try until an ls-remote goes through.
        for _ in range(100):
            if subprocess.run(["git", "ls-remote", f"git://127.0.0.1:{proxy_port}/{names[0]}.git"],
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.1)

        urls = [f"git://127.0.0.1:{proxy_port}/{name}.git" for name in names]
        repos = [{"id": i + 1, "name": name, "clone_url": url} for i, (name, url) in enumerate(zip(names, urls))]
        with open(os.path.join(root, "forge", "repos.json"), "w") as f:
            json.dump(repos, f)
        port_file = os.path.join(root, "forge", "port")
        forge = subprocess.Popen([paths.test_forge, "--cert", os.path.join(certs, "server.pem"),
                                  "--key", os.path.join(certs, "server.key"),
                                  "--repos", os.path.join(root, "forge", "repos.json"),
                                  "--port-file", port_file, "--exit-with-parent", str(os.getpid())],
                                 stdin=subprocess.DEVNULL, close_fds=True)
        processes.append(forge)
        port = wait_for_port_file(port_file, forge, "test_forge")
        with open(os.path.join(root, "home", ".ze-local.yaml"), "w") as f:
            f.write(f"server: 127.0.0.1:{port}\nusername: core\n")
        standins = os.path.join(root, "standins")
        for tool in ("go", "mv", "swagger2pdf"):
            os.link(paths.standin, os.path.join(standins, tool))

        # The same clones and builds, jobs at a time, by xargs.
        loop = os.path.join(root, "xargs.sh")
        with open(loop, "w") as f:
            f.write("# The clones and builds of localbuild, JOBS at a time, by xargs.\n")
            f.write("rm -rf src bin\nmkdir -p src bin\n")
            f.write(f"printf '%s\\n' {' '.join(urls)} |\n"
                    f"  (cd src && xargs -P {jobs} -n 1 git clone -q)\n")
            f.write(f"printf '%s\\n' {' '.join(names)} |\n"
                    f"  xargs -P {jobs} -I NAME sh -c 'cd src/NAME && go build && mv NAME ../../bin/ && "
                    f"swagger2pdf swagger/swagger.json ../../bin/NAME.pdf'\n")
        env = dict(os.environ, PATH=standins + ":" + os.environ["PATH"], HOME=os.path.join(root, "home"),
                   SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
        for proxy_var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(proxy_var, None)
        workspace = os.path.join(root, "workspace")

        def built_ok():
            return all(os.path.exists(os.path.join(workspace, "bin", n)) for n in names)

        checks = {}
        outputs = {}
        for label, argv in (("-j 1", [paths.ze_local, "localbuild", "-j", "1"]),
                            (f"-j {jobs}", [paths.ze_local, "localbuild", "-j", str(jobs)])):
            run = subprocess.run(argv, cwd=workspace, env=env, capture_output=True, text=True)
            outputs[label] = run.stdout
            checks[label] = built_ok() and run.returncode == 0 and "failed" not in run.stdout
        subprocess.run(["bash", loop], cwd=workspace, env=env, check=True)
        checks["xargs"] = built_ok()
        same_stdout = outputs["-j 1"] == outputs[f"-j {jobs}"]
        log(f"parallel check: {checks}, same stdout: {same_stdout}")

        names_out = [f"ze-local -j {jobs}", "ze-local -j 1", f"xargs -P {jobs}"]
        results = hyperfine([f"{paths.ze_local} localbuild -j {jobs}", f"{paths.ze_local} localbuild -j 1",
                             f"bash {loop}"], runs, warmup, workspace, env, os.path.join(root, "hyperfine.json"),
                            shell=False, names=names_out)
        return {"repos": repo_count, "jobs": jobs, "delay_ms": delay_ms, "checks": checks,
                "same_stdout": same_stdout, "results": results}
    finally:
        for process in processes:
            process.terminate()
            process.wait()


# ------------------------------------------------------------ config rewrite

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


# ------------------------------------------------------------ help

def bench_help(paths, out, runs, warmup):
    root = os.path.join(out, "help")
    os.makedirs(root, exist_ok=True)
    results = hyperfine([f"{paths.ze_local} --help", "/bin/true"], runs, warmup, root, dict(os.environ),
                        os.path.join(root, "hyperfine.json"), shell=False, names=["ze-local --help", "/bin/true"])
    return {"results": results}


# ------------------------------------------------------------ main

def machine():
    model = ""
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break

    def version(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout.strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"

    tmp = subprocess.run(["df", "--output=fstype", os.environ.get("TMPDIR", "/tmp")], capture_output=True,
                         text=True).stdout.split()
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "date": time.strftime("%Y-%m-%d %H:%M %Z"), "load": "%.1f %.1f %.1f" % os.getloadavg(), "memory_mib": os.sysconf("SC_PHYS_PAGES") * os.sysconf(
                "SC_PAGE_SIZE") // 2**20, "tmp_fs": tmp[-1] if tmp else "?",
            "node": version(["node", "--version"]), "go": version(["go", "version"]),
            "jq": version(["jq", "--version"]), "hyperfine": version(["hyperfine", "--version"])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="comma-separated parts to run (default: all)")
    parser.add_argument("--sizes", default="10,100,500,1000,2000", help="numbers of idle children for localrun")
    for name in ("ze-local", "supervise", "idle", "spew", "sink", "standin", "test-forge", "config-rewrite",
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
