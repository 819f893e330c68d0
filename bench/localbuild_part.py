"""Part "localbuild": localbuild of 200 repositories from the test forge with
instant stand-ins, against a shell loop running the same commands.
"""

import json
import os
import shutil
import subprocess

from forge import start_forge
from hyperfine import hyperfine
from processes import log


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
