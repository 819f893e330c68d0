"""What results.json says of the machine a run was measured on."""

import os
import platform
import subprocess
import time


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
