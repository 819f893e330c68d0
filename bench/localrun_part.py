"""Part "localrun": ze-local localrun against the C baseline, concurrently and
foreman on N idle children: time until all started, RSS and CPU while idle,
time from the stop signal until all are gone; and how many of foreman's
children outlive its stop.
"""

import os
import select
import signal
import time

from processes import (CLOCK_TICKS, cpu_ticks, kib, kill_all, log, proc_status, reap_orphans, spawn, task_totals,
                       wait4)
from service_folder import make_service_folder


# Bounds on how long any one step may take before it counts as failed.
START_DEADLINE = 120.0
STOP_DEADLINE = 30.0


class Supervisors:
    """How each supervisor under test is started on a folder of services."""

    def __init__(self, paths):
        self.paths = paths

    # The peers need seconds per start and stop at a few hundred children
    # already; beyond this size only ze-local and the baseline are run.
    PEERS_UP_TO = 500

    def names(self, n):
        peers = ["concurrently", "foreman"] if n <= self.PEERS_UP_TO else []
        return ["ze-local", "baseline", "epoll", *peers]

    def argv(self, tool, work, names):
        if tool == "ze-local":
            return [self.paths.ze_local, "localrun"], work
        if tool == "baseline":
            return [self.paths.supervise, "-d", "bin"], work
        if tool == "epoll":
            return [self.paths.supervise_epoll, "-d", "bin"], work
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
