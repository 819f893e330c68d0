"""A folder of services for the supervisors under test: hard links to one
program under many names, and the Procfiles foreman reads.
"""

import os
import shutil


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
