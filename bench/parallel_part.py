"""Part "parallel": localbuild -j N against -j 1 and xargs -P N, real git
clones from `git daemon --inetd` behind the delay proxy.
"""

import json
import os
import shutil
import subprocess

from forge import serve_git, serve_listing
from hyperfine import hyperfine
from processes import log


def bench_parallel(paths, out, repo_count, jobs, delay_ms, runs, warmup):
    """repo_count repositories served by `git daemon --inetd` behind a proxy that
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
        proxy_port = serve_git(paths.delay_proxy, os.path.join(root, "git"), delay_ms, names[0], processes)

        urls = [f"git://127.0.0.1:{proxy_port}/{name}.git" for name in names]
        repos = [{"id": i + 1, "name": name, "clone_url": url} for i, (name, url) in enumerate(zip(names, urls))]
        serve_listing(paths.test_forge, root, certs, repos, processes)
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
