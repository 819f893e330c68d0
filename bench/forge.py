"""The test forge and the servers beside it: starting test_forge, waiting for
the port a server writes, and a free loopback port.
"""

import json
import os
import socket
import subprocess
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
