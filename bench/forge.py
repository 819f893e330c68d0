"""The test forge and the servers beside it: starting test_forge, waiting for
the port a server writes, and git repositories behind the delay proxy.
"""

import json
import os
import subprocess
import sys
import time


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


def wait_for_port_file(path, process, what):
    deadline = time.time() + 30
    while not os.path.exists(path):
        if time.time() > deadline or process.poll() is not None:
            raise RuntimeError(f"{what} did not start")
        time.sleep(0.02)
    with open(path) as f:
        return int(f.read())


def serve_listing(test_forge, root, certs, repos, processes):
    """Serves REPOS, the listing's records, from test_forge with the
    certificates in CERTS, and points ROOT/home's config at it. The forge
    joins PROCESSES; gives its port."""
    listing = os.path.join(root, "forge", "repos.json")
    with open(listing, "w") as f:
        json.dump(repos, f)
    port_file = os.path.join(root, "forge", "port")
    forge = subprocess.Popen([test_forge, "--cert", os.path.join(certs, "server.pem"),
                              "--key", os.path.join(certs, "server.key"), "--repos", listing,
                              "--port-file", port_file, "--exit-with-parent", str(os.getpid())],
                             stdin=subprocess.DEVNULL, close_fds=True)
    processes.append(forge)
    port = wait_for_port_file(port_file, forge, "test_forge")
    with open(os.path.join(root, "home", ".ze-local.yaml"), "w") as f:
        f.write(f"server: 127.0.0.1:{port}\nusername: core\n")
    return port


def serve_git(delay_proxy, git_root, delay_ms, first_repo, processes):
    """Serves the bare repositories under GIT_ROOT over git:// behind the delay
    proxy, DELAY_MS per connection, each connection by its own `git daemon
    --inetd`. The proxy joins PROCESSES; gives its port, once an ls-remote of
    FIRST_REPO goes through."""
    port_file = os.path.join(os.path.dirname(git_root), "proxy.port")
    proxy = subprocess.Popen([sys.executable, delay_proxy, port_file, str(delay_ms), "git", "daemon", "--inetd",
                              "--export-all", f"--base-path={git_root}", git_root], stdin=subprocess.DEVNULL)
    processes.append(proxy)
    port = wait_for_port_file(port_file, proxy, "the delay proxy")
    subprocess.run(["git", "ls-remote", f"git://127.0.0.1:{port}/{first_repo}.git"], capture_output=True, check=True)
    return port
