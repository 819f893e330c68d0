#!/usr/bin/env python3
"""Turns bench/out/results.json into a Markdown table and a PNG plot.

    report.py RESULTS.json RESULTS.md PLOT.png
"""

import json
import math
import statistics
import sys

from capture_cat import capture_cat_section
import status as status_part  # bench/status.py, the `ze-local status` part
import logs_grep
import update

TOOLS = ["ze-local", "baseline", "epoll", "concurrently", "foreman"]
LABELS = {"ze-local": "ze-local", "baseline": "C baseline", "epoll": "C, every end collected", "concurrently": "concurrently",
          "foreman": "foreman"}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    return "–" if value is None else f"{value:.{digits}f}"


def verdict(ok):
    return "**met**" if ok else "**missed**"


def localrun_figures(localrun):
    """{(tool, n): {figure: median}} and the run counts."""
    table = {}
    for run in localrun["runs"]:
        cell = table.setdefault((run["tool"], run["n"]), {"runs": [], "errors": []})
        cell["runs"].append(run)
        if "error" in run:
            cell["errors"].append(run["error"])
    figures = {}
    for key, cell in table.items():
        runs = cell["runs"]
        idle = [r for r in runs if "idle_cpu_ms" in r]
        figures[key] = {
            "startup_ms": median([r.get("startup_ms") for r in runs]),
            "startup_best_ms": min([r["startup_ms"] for r in runs if "startup_ms" in r], default=None),
            "shutdown_best_ms": min([r["shutdown_ms"] for r in runs if "shutdown_ms" in r], default=None),
            "rss_mib": median([r["rss_kib"] / 1024 for r in runs if "rss_kib" in r]),
            "shutdown_ms": median([r.get("shutdown_ms") for r in runs]),
            "idle_cpu_ms": idle[0]["idle_cpu_ms"] if idle else None,
            "idle_cpu_us": idle[0]["idle_cpu_us_sched"] if idle else None,
            "idle_switches": idle[0]["idle_switches"] if idle else None,
            "idle_window_s": idle[0]["idle_window_s"] if idle else None,
            "threads": median([r.get("threads") for r in runs]),
            "runs": len(runs),
            "errors": cell["errors"],
        }
    return figures


def ratio_text(value, reference):
    if value is None or not reference:
        return ""
    return f" ({value / reference:.2f}×)"


def localrun_section(localrun, lines):
    figures = localrun_figures(localrun)
    sizes = sorted({n for _, n in figures})
    runs = max(f["runs"] for f in figures.values())
    lines.append(f"### localrun, N idle children (median of {runs} runs, its ratio to the C baseline's, and the "
                 f"best run)\n")
    lines.append("| N | figure | " + " | ".join(LABELS[t] for t in TOOLS) + " | target | ze-local |")
    lines.append("|---|---|" + "---|" * len(TOOLS) + "---|---|")
    for n in sizes:
        cells = {t: figures.get((t, n), {}) for t in TOOLS}
        base = cells["baseline"]

        def row(name, key, digits, target, ok, show_ratio=True):
            values = []
            for t in TOOLS:
                value = cells[t].get(key)
                text = fmt(value, digits)
                if show_ratio and t != "baseline":
                    text += ratio_text(value, base.get(key))
                best = cells[t].get(key.replace("_ms", "_best_ms")) if key.endswith("_ms") else None
                if best is not None:
                    text += f"; best {best:.1f}"
                if cells[t].get("errors") and key == "shutdown_ms":
                    text += " ⚠"
                values.append(text)
            lines.append(f"| {n} | {name} | " + " | ".join(values) + f" | {target} | {ok} |")

        def speed_ok(key, limit=1.5):
            ze, ref = cells["ze-local"].get(key), base.get(key)
            if ze is None or ref is None:
                return "–"
            peers = [cells[t].get(key) for t in ("concurrently", "foreman")]
            beats = all(p is None or ze < p for p in peers)
            return verdict(ze <= limit * ref and beats)

        row("time until all started (ms)", "startup_ms", 1, "≤ 1.5× baseline, < peers", speed_ok("startup_ms"))
        rss = cells["ze-local"].get("rss_mib")
        row("supervisor RSS while idle (MiB)", "rss_mib", 1, "< 32 MiB at N = 500" if n == 500 else "",
            verdict(rss is not None and rss < 32) if n == 500 else "", show_ratio=False)
        window = cells["ze-local"].get("idle_window_s")
        cpu = {t: cells[t].get("idle_cpu_us") for t in TOOLS}
        values = []
        for t in TOOLS:
            c = cells[t]
            values.append("–" if c.get("idle_cpu_ms") is None else
                          f"{c['idle_cpu_ms']:.0f} ms / {c['idle_cpu_us']:.0f} µs / {c['idle_switches']} sw")
        # "Indistinguishable": no more clock ticks than the baseline and no
        # wake-ups beyond a handful.
        ze_cells = cells["ze-local"]
        idle_ok = ze_cells.get("idle_cpu_ms") is not None and ze_cells["idle_cpu_ms"] <= (
            base.get("idle_cpu_ms") or 0) and ze_cells["idle_switches"] <= max(5, 2 * (base.get("idle_switches") or 0))
        lines.append(f"| {n} | CPU over {fmt(window, 0)} idle s (ticks / sched / switches) | " + " | ".join(values) +
                     f" | = baseline | {verdict(idle_ok) if cpu['ze-local'] is not None else '–'} |")
        # The stop of 200 and 2000 services has the tighter target of its own.
        stop_limit = 1.2 if n in (200, 2000) else 1.5
        row("SIGTERM → tool exited, all children gone (ms)", "shutdown_ms", 1, f"≤ {stop_limit}× baseline, < peers",
            speed_ok("shutdown_ms", stop_limit))
    lines.append("")
    for (tool, n), cell in sorted(figures.items()):
        for error in sorted(set(cell["errors"])):
            lines.append(f"- ⚠ {LABELS[tool]}, N = {n}: {error}")
    for check in localrun.get("foreman_stop", []):
        lines.append(f"- foreman with {check['procfile']} (`{'exec NAME' if check['procfile'] == 'Procfile' else 'NAME'}`"
                     f" per line), {check['signal']}: {check['children_left']} of {check['n']} children still running"
                     f" 2 s later{', foreman itself too' if check['foreman_left'] else ''}.")
    lines.append("- In the table foreman is stopped with SIGINT, the only signal it handles (on SIGTERM node ends at once and"
                 " the children run on), and runs each service as `exec NAME`, so that the signal it passes to its"
                 " `sh -c` reaches the service; the other tools get SIGTERM.")
    lines.append("")
    return figures


def output_section(output, lines):
    runs = output["runs"]
    by_tool = {}
    for run in runs:
        by_tool.setdefault(run["tool"], []).append(run)
    gib = output["bytes"] / 2**30
    lines.append(f"### One child writes {gib:g} GiB (median of {len(by_tool.get('ze-local', []))} runs; "
                 f"captured output spills to {output['tmpdir']})\n")
    lines.append("| supervisor | wall time (s) | peak RSS (MiB) | every byte delivered, in order | target | ze-local |")
    lines.append("|---|---|---|---|---|---|")
    stream = median([r["wall_s"] for r in by_tool.get("baseline-stream", [])])
    names = {"ze-local": "ze-local localrun", "baseline-stream": "C baseline, writing through",
             "baseline-stream-1mib": "C baseline, writing through, 1 MiB pipes",
             "baseline-spill": "C baseline, holding it in a temporary file",
             "baseline-buffered": "C baseline, holding it all in memory"}
    summary = {}
    for tool, label in names.items():
        rs = by_tool.get(tool, [])
        if not rs:
            continue
        wall = median([r["wall_s"] for r in rs])
        peak = max(r["maxrss_kib"] for r in rs) / 1024
        ok = all(r["ok"] for r in rs)
        summary[tool] = {"wall_s": wall, "peak_mib": peak, "ok": ok}
        target = verdict(ok and peak <= 64 and wall <= 1.5 * stream) if tool == "ze-local" else ""
        text = f"{wall:.2f}" + (ratio_text(wall, stream) if tool != "baseline-stream" else "")
        lines.append(f"| {label} | {text} | {peak:.1f} | {'yes' if ok else 'NO'} ({len(rs)} runs) | "
                     f"{'all bytes, ≤ 64 MiB, ≤ 1.5× writing through' if tool == 'ze-local' else ''} | {target} |")
    lines.append("")
    if "ze-local" in summary and "baseline-spill" in summary:
        lines.append(f"ze-local must hold a child's output until the child ends, so past 1 MiB in memory (a stream "
                     f"that fills its pipe; 4 MiB for one that does not) it writes "
                     f"to an unlinked file in TMPDIR, as the temporary-file baseline does; against that baseline "
                     f"ze-local takes {summary['ze-local']['wall_s'] / summary['baseline-spill']['wall_s']:.2f}×.\n")
    return summary


def capture_section(capture, lines):
    runs = capture["runs"]
    groups = {}
    for run in runs:
        groups.setdefault((run["n"], run["bytes"], run["destination"]), {}).setdefault(run["tool"], []).append(run)
    reps = max(len(rs) for tools in groups.values() for rs in tools.values())
    lines.append(f"### N children write at once (median of {reps} runs; captured output spills to "
                 f"{capture['tmpdir']})\n")
    lines.append("ze-local-main is ze-local built from the main line's commit where this branch left it "
                 "(`BENCH_MAIN_COMMIT`). Every byte is checked by `sink`: each child's stream whole, in order and "
                 "unmixed.\n")
    lines.append("| children × bytes | into | supervisor | wall time (s) | peak RSS (MiB) | every byte delivered | "
                 "target | ze-local |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for (n, size, destination), tools in sorted(groups.items()):
        reference = median([r["wall_s"] for r in tools.get("ze-local-main", [])])
        for tool in ("ze-local", "ze-local-main"):
            rs = tools.get(tool, [])
            if not rs:
                continue
            wall = median([r["wall_s"] for r in rs])
            peak = max(r["maxrss_kib"] for r in rs) / 1024
            ok = all(r["ok"] for r in rs)
            text = f"{wall:.2f}" + (ratio_text(wall, reference) if tool == "ze-local" and reference else "")
            target = "all bytes, ≤ 80 MiB, ≤ 1.2× ze-local-main" if tool == "ze-local" else ""
            met = verdict(ok and peak <= 80 and reference and wall <= 1.2 * reference) if tool == "ze-local" else ""
            lines.append(f"| {n} × {size >> 20} MiB | {destination} | {tool} | {text} | {peak:.1f} | "
                         f"{'yes' if ok else 'NO'} ({len(rs)} runs) | {target} | {met} |")
    lines.append("")


def hyperfine_rows(results, reference_name, lines, target, ok_of, unit="s", scale=1.0, digits=3):
    ref = next(r for r in results if r.get("name", r["command"]) == reference_name)
    for r in results:
        name = r.get("name", r["command"])
        ratio = r["median_s"] / ref["median_s"]
        extra = f" | {r['maxrss_kib'] / 1024:.0f}" if "maxrss_kib" in r else ""
        lines.append(f"| {name} | {r['median_s'] * scale:.{digits}f} ± {r['stddev_s'] * scale:.{digits}f} | "
                     f"{ratio:.2f}×{extra} | {target if name == 'ze-local' or name.startswith('ze-local') else ''} | "
                     f"{ok_of(r, results) if name.startswith('ze-local') else ''} |")


def localbuild_section(localbuild, lines):
    lines.append(f"### localbuild, {localbuild['repos']} repositories from a local forge, instant stand-ins "
                 f"(hyperfine, {localbuild['results'][0]['runs']} runs)\n")
    lines.append(f"Outputs checked before timing: ze-local {'complete' if localbuild['tool_output_ok'] else 'WRONG'}, "
                 f"shell loop {'complete' if localbuild['loop_output_ok'] else 'WRONG'}. The loop runs the same "
                 "external commands in the same folders from a fixed list; it leaves out the HTTPS listing request, "
                 "the 200 config rewrites, the Caddyfile and the progress lines.\n")
    lines.append("| command | median (s) | ratio to the loop | target | ze-local |")
    lines.append("|---|---|---|---|---|")
    loop = next(r for r in localbuild["results"] if r["command"] == "shell loop")["median_s"]
    hyperfine_rows([dict(r, name=r["command"]) for r in localbuild["results"]], "shell loop", lines,
                   "≤ 1.1× the loop", lambda r, _: verdict(r["median_s"] <= 1.1 * loop))
    lines.append("")


def listing_section(listing, lines):
    lines.append(f"### Forge listing, {listing['pages']} pages of {listing['per_page']} repositories, system CA "
                 f"bundle plus the forge's CA (hyperfine, {listing['results'][0]['runs']} runs)\n")
    lines.append(f"Outputs checked before timing: ze-local {'complete' if listing['tool_output_ok'] else 'WRONG'} "
                 f"({listing['tool_handshakes']} TLS handshake(s) for its listing), curl "
                 f"{'complete' if listing['curl_output_ok'] else 'WRONG'}. ze-local runs `localbuild`, whose "
                 "repositories are all announced and skipped, so the listing is nearly all its work; curl fetches "
                 "the same pages in one process (`?page=[1-N]`, `--compressed`, `--cacert` the same bundle). The forge "
                 "answers uncompressed: cpp-httplib's brotli takes about 30 ms a page, more than either client.\n")
    lines.append("| command | median (s) | ratio to curl | target | ze-local |")
    lines.append("|---|---|---|---|---|")
    curl = next(r for r in listing["results"] if r["command"] == "curl")["median_s"]
    hyperfine_rows([dict(r, name=r["command"]) for r in listing["results"]], "curl", lines, "≤ 2× curl",
                   lambda r, _: verdict(r["median_s"] <= 2 * curl))
    lines.append("")


def parallel_section(parallel, lines):
    jobs = parallel["jobs"]
    lines.append(f"### localbuild -j {jobs}, {parallel['repos']} repositories by `git daemon --inetd` behind a proxy adding "
                 f"{parallel['delay_ms']} ms per connection, real git, instant build stand-ins "
                 f"(hyperfine, {parallel['results'][0]['runs']} runs)\n")
    checks = ", ".join(f"{k} {'complete' if v else 'WRONG'}" for k, v in parallel["checks"].items())
    lines.append(f"Outputs checked before timing: {checks}; standard output of -j {jobs} "
                 f"{'equal to' if parallel['same_stdout'] else 'DIFFERENT from'} that of -j 1.\n")
    lines.append("| command | median (s) | ratio to -j 1 | ratio to xargs | target | ze-local |")
    lines.append("|---|---|---|---|---|---|")
    by_name = {r["command"]: r for r in parallel["results"]}
    one = by_name["ze-local -j 1"]["median_s"]
    xargs = by_name[f"xargs -P {jobs}"]["median_s"]
    for name, r in by_name.items():
        m = r["median_s"]
        target = verdict_text = ""
        if name == f"ze-local -j {jobs}":
            target = "≤ 0.25× -j 1, ≤ 1.1× xargs"
            verdict_text = verdict(m <= 0.25 * one and m <= 1.1 * xargs)
        lines.append(f"| {name} | {m:.3f} ± {r['stddev_s']:.3f} | {m / one:.2f}× | {m / xargs:.2f}× | {target} | "
                     f"{verdict_text} |")
    lines.append("")


def config_section(config, lines):
    lines.append(f"### Config rewrite, {config['input_bytes'] / 1e6:.0f} MB service config "
                 f"(hyperfine, {config['results'][0]['runs']} runs)\n")
    lines.append(f"ze-local's output is {'byte for byte the same as' if config['same_output_as_go'] else 'DIFFERENT from'}"
                 " Go's `json.MarshalIndent` output.\n")
    lines.append("| command | median (s) | ratio to ze-local | peak RSS (MiB) | target | ze-local |")
    lines.append("|---|---|---|---|---|---|")
    hyperfine_rows(config["results"], "ze-local", lines, "faster than both",
                   lambda r, rs: verdict(all(r["median_s"] < o["median_s"] for o in rs if o is not r)))
    lines.append("")


def help_section(help_results, lines):
    results = help_results["results"]
    lines.append(f"### Start-up (hyperfine, {results[0]['runs']} runs, no shell)\n")
    lines.append("| command | median (ms) | ratio to /bin/true | target | ze-local |")
    lines.append("|---|---|---|---|---|")
    true = next(r for r in results if r["command"] == "/bin/true")["median_s"]
    hyperfine_rows([dict(r, name=r["command"]) for r in results], "/bin/true", lines, "≤ 3× /bin/true",
                   lambda r, _: verdict(r["median_s"] <= 3 * true), scale=1000, digits=2)
    lines.append("")


def percentile(values, q):
    """The q-quantile (0..1) by the nearest rank."""
    ordered = sorted(values)
    if not ordered:
        return None
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


FOLLOW_LABELS = {"ze-local": "ze-local localrun --follow", "baseline": "C baseline (prefix.c)",
                 "baseline-1mib": "C baseline, 1 MiB pipes (prefix.c -g)", "concurrently": "concurrently",
                 "foreman": "foreman (nf)"}


def follow_latency_rows(latency, lines):
    runs = latency["runs"]
    reps = max(r["rep"] for r in runs) + 1
    lines.append(f"**First-line latency.** One service writes a line every {latency['period_ms']} ms, "
                 f"{latency['lines']} lines a run, {reps} run(s) per tool, each line stamped with CLOCK_MONOTONIC "
                 "just before its write; the tool's standard output is a pipe read by `lag`, which reads the clock "
                 "as each read returns. All lines of all runs together.\n")
    lines.append("| tool | median (ms) | p95 (ms) | max (ms) | first line of a run (ms, median) | lines received | "
                 "target | ze-local |")
    lines.append("|---|---|---|---|---|---|---|---|")
    stats = {}
    for tool in FOLLOW_LABELS:
        rs = [r for r in runs if r["tool"] == tool]
        if not rs:
            continue
        lags = [x for r in rs for x in r["lag_ms"]]
        stats[tool] = {"median": median(lags), "p95": percentile(lags, 0.95), "max": max(lags, default=None),
                       "first": median([r["first_ms"] for r in rs]), "received": sum(r["received"] for r in rs),
                       "sent": sum(r["lines"] for r in rs)}
    ze = stats.get("ze-local", {})
    peers = [stats[t]["median"] for t in ("concurrently", "foreman") if t in stats]
    met = ze.get("median") is not None and ze["median"] <= 20 and all(p is None or ze["median"] < p for p in peers)
    for tool, st in stats.items():
        target = "median ≤ 20 ms, < both peers" if tool == "ze-local" else ""
        lines.append(f"| {FOLLOW_LABELS[tool]} | {fmt(st['median'], 2)} | {fmt(st['p95'], 2)} | {fmt(st['max'], 2)} | "
                     f"{fmt(st['first'], 2)} | {st['received']} of {st['sent']} | {target} | "
                     f"{verdict(met) if tool == 'ze-local' else ''} |")
    lines.append("")


def follow_throughput_rows(runs, lines):
    lines.append("**Throughput.** 80-byte lines, each naming its service and its number and carrying a filler "
                 "that depends on it (`lines.c`); the tool's standard output goes into a pipe read by `linecheck` "
                 "as it comes, or into a file that `linecheck` reads after the tool ended. `linecheck` strips each "
                 "tool's prefix (up to the line's `@`), checks that the prefix names the line's own service, and "
                 "counts the lines that came whole, once and in order per service: *intact* below. *Cut*: a line "
                 "broken in two by a prefix put inside it. Wall time: from the start to the reader's end (pipe) or "
                 "the tool's end (file); peak RSS: `ru_maxrss` through `peakrss`.\n")
    lines.append("| services × lines | into | tool | wall time (s) | peak RSS (MiB) | lines intact | lost / cut | "
                 "exit status | target | ze-local |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    groups = {}
    for run in runs:
        groups.setdefault((run["n"], run["lines_each"], run["destination"]), {}).setdefault(run["tool"], []).append(run)
    for (n, each, destination), tools in sorted(groups.items(), key=lambda kv: (kv[0][0], kv[0][2] != "pipe")):
        base = median([r["wall_s"] for r in tools.get("baseline", [])])
        # The target is met against the faster of the two baselines.
        floor = min([b for b in (base, median([r["wall_s"] for r in tools.get("baseline-1mib", [])])) if b is not None],
                    default=None)
        total = n * each
        mib = total * 80 / 2**20
        for tool in FOLLOW_LABELS:
            rs = tools.get(tool, [])
            if not rs:
                continue
            wall = median([r["wall_s"] for r in rs])
            peaks = [r["maxrss_kib"] for r in rs if r["maxrss_kib"] is not None]
            peak = max(peaks) / 1024 if peaks else None
            intact = [r["counts"].get("good", 0) for r in rs]
            all_ok = all(r["ok"] for r in rs)
            worst = min(intact)
            lost = max(r["counts"].get("lost", 0) for r in rs)
            cut = max(r["counts"].get("bad", 0) for r in rs)
            text = f"{wall:.2f}" + (ratio_text(wall, base) if tool != "baseline" else "")
            if any(r["timed_out"] for r in rs):
                text += " (timed out)"
            share = f"{'all' if all_ok else f'{100 * worst / total:.3f} %'} ({len(rs)} run{'s' if len(rs) > 1 else ''})"
            target = met = ""
            if tool == "ze-local":
                target = "all, ≤ 16 MiB, ≤ 1.5× the faster baseline"
                met = verdict(all_ok and peak is not None and peak <= 16 and floor is not None and wall <= 1.5 * floor)
            statuses = ", ".join(str(s) for s in sorted({r["exit_status"] for r in rs}))
            lines.append(f"| {n} × {each:,} ({mib:,.0f} MiB) | {destination} | {FOLLOW_LABELS[tool]} | {text} | "
                         f"{fmt(peak)} | {share} | {lost:,} / {cut:,} | {statuses} | {target} | {met} |")
    dropped = sorted({line for r in runs if r["tool"] == "ze-local" for line in r.get("dropped_said", [])})
    for line in dropped:
        lines.append(f"- ze-local said: `{line}`")
    for r in runs:
        if r.get("last_said"):
            lines.append(f"- {FOLLOW_LABELS[r['tool']]}, {r['n']} × {r['lines_each']:,} into a {r['destination']}, "
                         f"exit status {r['exit_status']}; its last words: " +
                         "; ".join(f"`{line.strip()[:160]}`" for line in r["last_said"]))
    lines.append("")


def follow_section(follow, lines):
    lines.append("### localrun --follow against concurrently, foreman and a C baseline\n")
    follow_latency_rows(follow["latency"], lines)
    follow_throughput_rows(follow["throughput"], lines)


# The parts in the order they are shown; each is written between markers of
# its own, so that a run of some parts replaces only theirs (see
# merge_figures.py).
PARTS = ["localrun", "output", "capture", "capturecat", "follow", "localbuild", "listing", "parallel", "update", "config", "help", "status", "logs"]
SECTIONS = {"localrun": localrun_section, "output": output_section, "capture": capture_section,
            "capturecat": capture_cat_section,
            "localbuild": localbuild_section, "listing": listing_section, "parallel": parallel_section,
            "update": update.update_section,
            "config": config_section, "help": help_section, "follow": follow_section, "status": status_part.section, "logs": logs_grep.section}


def part_begin(name):
    return f"<!-- part {name}: begin -->"


def part_end(name):
    return f"<!-- part {name}: end -->"


def measured_line(part, machine):
    when = part.get("measured", {"date": machine["date"], "load": machine.get("load", "?"),
                                 "quick": False})
    return (f"Measured {when['date']}, load average {when['load']} at the start"
            f"{' — QUICK MODE, few repetitions' if when.get('quick') else ''}.\n")


def write_markdown(results, path):
    m = results["machine"]
    lines = [part_begin("machine"),
             f"{m['nproc']} cores ({m['cpu']}), {m['memory_mib'] // 1024} GiB, Linux {m['kernel']}, /tmp on "
             f"{m['tmp_fs']}. {m['node']}, {m['go']}, {m['jq']}, {m['hyperfine']}.",
             part_end("machine"), ""]
    figures, output = {}, {}
    for name in PARTS:
        if name not in results:
            continue
        lines.append(part_begin(name))
        section = []
        shown = SECTIONS[name](results[name], section)
        # The heading first, then when it was measured.
        lines += section[:1] + [measured_line(results[name], m)] + section[1:]
        lines.append(part_end(name))
        lines.append("")
        if name == "localrun":
            figures = shown
        elif name == "output":
            output = shown
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return figures, output


def plot(results, figures, output, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colors = {"ze-local": "#1f77b4", "baseline": "#2ca02c", "epoll": "#9467bd", "concurrently": "#d62728", "foreman": "#ff7f0e"}
    fig, axes = plt.subplots(2, 4, figsize=(20, 9))
    m = results["machine"]
    fig.suptitle(f"ze-local benchmarks — {m['nproc']} cores, {m['cpu']}, {m['date']}"
                 f"{' (quick mode)' if results.get('quick') else ''}", fontsize=13)
    sizes = sorted({n for _, n in figures})

    def lines_vs_n(ax, key, title, ylabel, log=True):
        for tool in TOOLS:
            ys = [figures.get((tool, n), {}).get(key) for n in sizes]
            pts = [(n, y) for n, y in zip(sizes, ys) if y is not None]
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], "o-", color=colors[tool], label=LABELS[tool])
        ax.set_xscale("log")
        if log:
            ax.set_yscale("log")
        ax.set_xticks(sizes, [str(n) for n in sizes])
        ax.set_title(title)
        ax.set_xlabel("idle children N")
        ax.set_ylabel(ylabel)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)

    if figures:
        lines_vs_n(axes[0][0], "startup_ms", "localrun: time until all started", "ms (log)")
        lines_vs_n(axes[0][1], "shutdown_ms", "localrun: SIGTERM → all gone", "ms (log)")
        lines_vs_n(axes[0][2], "rss_mib", "localrun: supervisor RSS while idle", "MiB (log)")
        axes[0][2].axhline(32, color="gray", linestyle="--", linewidth=1)
        axes[0][2].annotate("32 MiB target (N = 500)", (sizes[0], 33), fontsize=8, color="gray")
        ax = axes[0][3]
        width = 0.2
        for i, tool in enumerate(TOOLS):
            ys = [figures.get((tool, n), {}).get("idle_cpu_us") or 0 for n in sizes]
            ax.bar([j + (i - 1.5) * width for j in range(len(sizes))], [y / 1000 for y in ys], width,
                   color=colors[tool], label=LABELS[tool])
        window = next((f["idle_window_s"] for f in figures.values() if f.get("idle_window_s")), 0)
        ax.set_xticks(range(len(sizes)), [f"N = {n}" for n in sizes])
        top = max([(figures.get((t, n), {}).get("idle_cpu_us") or 0) / 1000 for t in TOOLS for n in sizes] + [0])
        ax.set_ylim(0, max(1.0, top * 1.25))
        if top == 0:
            ax.text(0.5, 0.5, "0 for every tool and N", transform=ax.transAxes, ha="center", fontsize=11)
        ax.set_title(f"localrun: CPU over {window:g} idle seconds")
        ax.set_ylabel("ms of CPU (scheduler time, all threads)")
        ax.legend(fontsize=8)
        ax.grid(True, axis="y", alpha=0.3)

    def bars(ax, names, values, title, ylabel, notes=None, ref_line=None):
        palette = ["#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#7f7f7f"]
        ax.bar(range(len(names)), values, color=palette[:len(names)])
        ax.set_xticks(range(len(names)), names, fontsize=9 if len(names) < 4 else 7.5)
        for i, v in enumerate(values):
            label = notes[i] if notes else f"{v:.3g}"
            ax.annotate(label, (i, v), ha="center", va="bottom", fontsize=9)
        if ref_line:
            ax.axhline(ref_line[0], color="gray", linestyle="--", linewidth=1)
            ax.annotate(ref_line[1], (len(names) - 0.6, ref_line[0]), fontsize=8, color="gray", va="bottom", ha="right")
        top = max(values + [ref_line[0] if ref_line else 0])
        ax.set_ylim(0, top * 1.25 if top > 0 else 1)
        ax.set_title(title)
        ax.set_ylabel(ylabel)
        ax.grid(True, axis="y", alpha=0.3)

    if output:
        names = [n for n in ("ze-local", "baseline-stream", "baseline-stream-1mib", "baseline-spill",
                             "baseline-buffered") if n in output]
        labels = {"ze-local": "ze-local", "baseline-stream": "baseline\nwrite-through",
                  "baseline-stream-1mib": "baseline\nwrite-through\n1 MiB pipes",
                  "baseline-spill": "baseline\ntemp file", "baseline-buffered": "baseline\nall in\nmemory"}
        bars(axes[1][0], [labels[n] for n in names], [output[n]["wall_s"] for n in names],
             f"{results['output']['bytes'] / 2**30:g} GiB from one child: wall time", "s",
             [f"{output[n]['wall_s']:.2f} s\n{output[n]['peak_mib']:.0f} MiB peak" for n in names])
    if "localbuild" in results:
        rs = results["localbuild"]["results"]
        loop = next(r["median_s"] for r in rs if r["command"] == "shell loop")
        bars(axes[1][1], [r["command"] for r in rs], [r["median_s"] for r in rs],
             f"localbuild, {results['localbuild']['repos']} repositories", "s (median)",
             [f"{r['median_s']:.2f} s" for r in rs], (1.1 * loop, "1.1× loop"))
    if "config" in results:
        rs = results["config"]["results"]
        bars(axes[1][2], [r["name"] for r in rs], [r["median_s"] for r in rs],
             f"config rewrite, {results['config']['input_bytes'] / 1e6:.0f} MB", "s (median)",
             [f"{r['median_s']:.2f} s\n{r['maxrss_kib'] / 1024:.0f} MiB" for r in rs])
    if "help" in results:
        rs = results["help"]["results"]
        true = next(r["median_s"] for r in rs if r["command"] == "/bin/true")
        bars(axes[1][3], [r["command"] for r in rs], [r["median_s"] * 1000 for r in rs], "start-up", "ms (median)",
             [f"{r['median_s'] * 1000:.1f} ms" for r in rs], (3 * true * 1000, "3× /bin/true"))
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.savefig(path, dpi=90)


def main():
    source, markdown, png = sys.argv[1:4]
    with open(source) as f:
        results = json.load(f)
    figures, output = write_markdown(results, markdown)
    plot(results, figures, output, png)


if __name__ == "__main__":
    main()
