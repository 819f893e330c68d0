"""localbuild --update: 50 Go repositories served by `git daemon --inetd` behind the
delay proxy (50 ms per connection), -j 8, real git and real `go build`.

Timed with hyperfine, all in one run and one workspace:
  full build         `localbuild -j 8` (wipes, clones and builds everything)
  no-change update   `localbuild --update -j 8` with nothing new anywhere
  fetch floor        `xargs -P 8` running `git fetch origin` in the same 50 clones
  one change         `localbuild --update -j 8` after a new commit on one repository
  one go build       `go build` of that repository after the same kind of change,
                     as the recipe runs it (the executable written in its folder)

Targets: no-change <= 5% of the full build and <= 1.2x the floor; one change
<= 1.2x the floor plus one go build.
"""

import json
import os
import shutil
import subprocess
import sys

from forge import serve_git, serve_listing
from processes import log


def make_repositories(root, names):
    """One small Go service per name, its module named so that `go build`
    leaves an executable named like the repository, its config with a port."""
    for name in names:
        work = os.path.join(root, "template", name)
        os.makedirs(os.path.join(work, "swagger"))
        with open(os.path.join(work, "go.mod"), "w") as f:
            f.write(f"module example.com/platform/{name}\n\ngo 1.19\n")
        with open(os.path.join(work, "main.go"), "w") as f:
            f.write('package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("service") }\n')
        with open(os.path.join(work, "swagger", "swagger.json"), "w") as f:
            f.write("{}\n")
        with open(os.path.join(work, f"{name[3:]}.json"), "w") as f:
            json.dump({"name": name, "port": 8080}, f)
        subprocess.run(["git", "init", "-q", "-b", "main"], cwd=work, check=True)
        subprocess.run(["git", "add", "-A"], cwd=work, check=True)
        subprocess.run(["git", "commit", "-q", "-m", "service"], cwd=work, env=git_identity(), check=True)
        subprocess.run(["git", "clone", "-q", "--bare", work, os.path.join(root, "git", f"{name}.git")], check=True)


def hyperfine(commands, names, runs, warmup, cwd, env, export, prepare=None):
    """hyperfine.hyperfine, with a --prepare command run before each timing."""
    argv = ["hyperfine", "--style", "basic", "--runs", str(runs), "--warmup", str(warmup), "--export-json", export]
    if prepare:
        argv += ["--prepare", prepare]
    for name in names:
        argv += ["--command-name", name]
    subprocess.run(argv + commands, cwd=cwd, env=env, check=True, stdout=sys.stderr)
    with open(export) as f:
        results = json.load(f)["results"]
    return [{"command": r["command"], "median_s": r["median"], "mean_s": r["mean"], "stddev_s": r["stddev"],
             "runs": len(r["times"])} for r in results]


def git_identity():
    return dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
                GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost")


def bench_update(paths, out, repo_count, jobs, delay_ms, runs, warmup):
    root = os.path.join(out, "update")
    if os.path.isdir(root):
        shutil.rmtree(root)
    for sub in ("forge", "home", "standins", "workspace", "git", "gopath"):
        os.makedirs(os.path.join(root, sub))
    certs = os.path.join(root, "forge", "certs")
    subprocess.run(["bash", paths.make_certs, certs], check=True, stdout=subprocess.DEVNULL)
    names = [f"ze-svc-{i:03d}" for i in range(1, repo_count + 1)]
    make_repositories(root, names)

    processes = []
    try:
        proxy_port = serve_git(paths.delay_proxy, os.path.join(root, "git"), delay_ms, names[0], processes)

        repos = [{"name": n, "clone_url": f"git://127.0.0.1:{proxy_port}/{n}.git"} for n in names]
        serve_listing(paths.test_forge, root, certs, repos, processes)
        # Only the PDF renderer is a stand-in: git, go and mv are real.
        os.link(paths.standin, os.path.join(root, "standins", "swagger2pdf"))
        env = dict(git_identity(), PATH=os.path.join(root, "standins") + ":" + os.environ["PATH"],
                   HOME=os.path.join(root, "home"), SSL_CERT_FILE=os.path.join(certs, "ca.pem"),
                   GOCACHE=os.path.join(out, "go-cache"), GOPATH=os.path.join(root, "gopath"),
                   GOFLAGS="-mod=mod", GOPROXY="off", GOTOOLCHAIN="local", GIT_TERMINAL_PROMPT="0")
        for proxy_var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(proxy_var, None)
        workspace = os.path.join(root, "workspace")
        ze = paths.ze_local

        # A new commit on the first repository, as its own developer pushes it.
        changed = names[0]
        push = os.path.join(root, "push.sh")
        with open(push, "w") as f:
            f.write(f"""set -e
scratch={root}/scratch
[ -d "$scratch" ] || git clone -q {root}/git/{changed}.git "$scratch"
n=$(($(cat "$scratch/n" 2>/dev/null || echo 0) + 1))
echo "$n" > "$scratch/n"
printf 'package main\\n\\nfunc version() int {{ return %d }}\\n' "$n" > "$scratch/version.go"
git -C "$scratch" add -A && git -C "$scratch" commit -q -m "change $n" && git -C "$scratch" push -q
""")
        # One go build after the same kind of change, in a clone of its own.
        build_dir = os.path.join(root, "one-build")
        subprocess.run(["git", "clone", "-q", os.path.join(root, "git", changed + ".git"), build_dir], check=True)
        touch = os.path.join(root, "touch.sh")
        with open(touch, "w") as f:
            f.write(f"n=$(($(cat {build_dir}/n 2>/dev/null || echo 0) + 1)); echo $n > {build_dir}/n; "
                    f"printf 'package main\\n\\nfunc version() int {{ return %d }}\\n' $n > {build_dir}/version.go\n")
        fetch_all = f"ls -d src/*/ | xargs -P {jobs} -I DIR git -C DIR fetch -q origin"

        # Checks before timing: every service built, no-change builds nothing.
        subprocess.run([ze, "localbuild", "-j", str(jobs)], cwd=workspace, env=env, check=True, capture_output=True)
        full_ok = all(os.path.exists(os.path.join(workspace, "bin", n)) for n in names)
        first = subprocess.run([ze, "localbuild", "--update", "-j", str(jobs)], cwd=workspace, env=env,
                               capture_output=True, text=True)
        again = subprocess.run([ze, "localbuild", "--update", "-j", str(jobs)], cwd=workspace, env=env,
                               capture_output=True, text=True)
        nochange_ok = ("Running command: go" not in again.stdout and again.stdout.count(": up to date\n") == repo_count
                       and first.returncode == 0 and again.returncode == 0)
        subprocess.run(["bash", push], env=git_identity(), check=True)
        one = subprocess.run([ze, "localbuild", "--update", "-j", str(jobs)], cwd=workspace, env=env,
                             capture_output=True, text=True)
        onechange_ok = one.stdout.count("Running command: go [build]") == 1 and f"in folder src/{changed}" in one.stdout
        log(f"update check: full {full_ok}, no-change {nochange_ok}, one change {onechange_ok}")

        results = hyperfine([f"{ze} localbuild -j {jobs}"], [f"full build -j {jobs}"], max(2, runs // 3), 0,
                            workspace, env, os.path.join(root, "full.json"))
        # Back to an --update workspace for the rest.
        subprocess.run([ze, "localbuild", "--update", "-j", str(jobs)], cwd=workspace, env=env, check=True,
                       capture_output=True)
        results += hyperfine([f"{ze} localbuild --update -j {jobs}", fetch_all],
                             [f"no-change --update -j {jobs}", f"xargs -P {jobs} git fetch"], runs, warmup,
                             workspace, env, os.path.join(root, "nochange.json"))
        results += hyperfine([f"{ze} localbuild --update -j {jobs}"], [f"one change --update -j {jobs}"], runs, 0,
                             workspace, env, os.path.join(root, "onechange.json"), prepare=f"bash {push}")
        results += hyperfine(["go build"], ["one go build after a change"], runs, 1, build_dir, env,
                             os.path.join(root, "gobuild.json"), prepare=f"bash {touch}")
        return {"repos": repo_count, "jobs": jobs, "delay_ms": delay_ms,
                "checks": {"full build": full_ok, "no-change builds nothing": nochange_ok,
                           "one change builds one": onechange_ok},
                "results": results}
    finally:
        for process in processes:
            process.terminate()
            process.wait()


def update_section(update, lines):
    jobs = update["jobs"]
    by_name = {r["command"]: r for r in update["results"]}
    lines.append(f"### localbuild --update -j {jobs}, {update['repos']} Go repositories by `git daemon --inetd` behind a "
                 f"proxy adding {update['delay_ms']} ms per connection, real git and `go build` (hyperfine)\n")
    checks = ", ".join(f"{k} {'yes' if v else 'NO'}" for k, v in update["checks"].items())
    lines.append(f"Checked before timing: {checks}.\n")
    full = by_name[f"full build -j {jobs}"]["median_s"]
    floor = by_name[f"xargs -P {jobs} git fetch"]["median_s"]
    go = by_name["one go build after a change"]["median_s"]
    nochange = by_name[f"no-change --update -j {jobs}"]["median_s"]
    onechange = by_name[f"one change --update -j {jobs}"]["median_s"]
    lines.append("| command | median (s) | runs | ratio | target | ze-local |")
    lines.append("|---|---|---|---|---|---|")
    rows = [
        (f"full build -j {jobs}", "", "", None),
        (f"xargs -P {jobs} git fetch", "", "the floor", None),
        ("one go build after a change", "", "", None),
        (f"no-change --update -j {jobs}", f"{nochange / full:.1%} of full", "≤ 5% of full", nochange <= 0.05 * full),
        (f"no-change --update -j {jobs}", f"{nochange / floor:.2f}× floor", "≤ 1.2× floor", nochange <= 1.2 * floor),
        (f"one change --update -j {jobs}", f"{onechange / (floor * 1.2 + go):.2f}× (1.2× floor + go build)",
         "≤ 1.2× floor + one go build", onechange <= 1.2 * floor + go),
    ]
    for name, ratio, target, ok in rows:
        r = by_name[name]
        verdict = "" if ok is None else ("met" if ok else "NOT met")
        lines.append(f"| {name} | {r['median_s']:.3f} ± {r['stddev_s']:.3f} | {r['runs']} | {ratio} | {target} | "
                     f"{verdict} |")
    lines.append("")
