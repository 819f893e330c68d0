"""Part "listing": localbuild's paged forge listing alone, against curl
fetching the same pages.
"""

import json
import os
import shutil
import subprocess

from forge import start_forge
from hyperfine import hyperfine
from processes import log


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
