"""Running a child process with its wall time and peak memory, and naming the machine."""

from __future__ import annotations

import os
import platform
import re
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass


@dataclass
class ProcRun:
    returncode: int
    wall_s: float
    stdout: str
    stderr: str
    timed_out: bool = False


def run_measured(cmd: list[str], env: dict | None = None, cwd: str | None = None,
                 timeout: float = 900.0) -> ProcRun:
    """Run cmd and time the whole process, from spawn to reaping.

    No peak memory here: a child started from this process inherits this
    process's high-water mark at exec, so its ru_maxrss would be ours.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=env, cwd=cwd)
        fired = threading.Event()

        def kill() -> None:
            fired.set()
            proc.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            # Blocking wait gives the exact end time.
            _, status = os.waitpid(proc.pid, 0)
        finally:
            timer.cancel()
        timed_out = fired.is_set()
        wall = time.perf_counter() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return ProcRun(proc.returncode, wall,
                       out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                       timed_out)


def gnu_time() -> str | None:
    """GNU time, whose own fork gives the measured child a clean high-water mark."""
    path = shutil.which("time") or ("/usr/bin/time" if os.path.exists("/usr/bin/time") else None)
    if path is None:
        return None
    probe = subprocess.run([path, "-f", "%M", "true"], capture_output=True, text=True)
    return path if probe.returncode == 0 and probe.stderr.strip().isdigit() else None


def peak_rss_of(cmd: list[str], cwd: str | None = None, timeout: float = 900.0) -> tuple[ProcRun, int]:
    """Run cmd under GNU time; (run, peak resident bytes of cmd's process), -1 without GNU time."""
    tool = gnu_time()
    if tool is None:
        return run_measured(cmd, cwd=cwd, timeout=timeout), -1
    run = run_measured([tool, "-f", "MAXRSS_KB=%M"] + cmd, cwd=cwd, timeout=timeout)
    # ngspice ends its progress lines with \r only, so the line need not start fresh
    found = re.findall(r"MAXRSS_KB=(\d+)", run.stderr)
    return run, int(found[-1]) * 1024 if found else -1


def machine_description() -> dict[str, str]:
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as fh:
            m = re.search(r"^model name\s*:\s*(.+)$", fh.read(), re.M)
            if m:
                cpu = m.group(1).strip()
    except OSError:
        pass
    osname = platform.system()
    try:
        with open("/etc/os-release") as fh:
            m = re.search(r'^PRETTY_NAME="?([^"\n]+)"?', fh.read(), re.M)
            if m:
                osname = m.group(1)
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as fh:
            m = re.search(r"^MemTotal:\s+(\d+) kB", fh.read(), re.M)
            if m:
                mem = f"{int(m.group(1)) / 2**20:.0f} GiB"
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores": str(os.cpu_count()),
        "memory": mem,
        "os": f"{osname}, Linux {platform.release()}",
        "python": platform.python_version(),
    }
