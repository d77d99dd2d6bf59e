"""Helpers shared by the tests: runs in a child process, run options and a small circuit."""

import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import _kelvor as k


def run_child(code, timeout=60):
    """Runs code in a fresh interpreter, so a crash or a hang fails one test only."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout,
                          env={"PYTHONPATH": str(Path(k.__file__).parent)})


def run_in_child(func, *args, timeout=60):
    """Runs a self-contained module-level function in a child process."""
    code = f"{inspect.getsource(func)}\n{func.__name__}(*{args!r})\nprint('ok')\n"
    r = run_child(code, timeout)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1:] == ["ok"], r.stdout


def options(tstop, dt, dtmax=None, use_ic=False):
    """Steps of dt to tstop, kept from growing past dt unless dtmax is given."""
    o = k.SimulationOptions()
    o.tstop, o.dt, o.dtmax, o.use_ic = tstop, dt, dt if dtmax is None else dtmax, use_ic
    return o


def rc(r=1e3, c=1e-6, v=5.0):
    """V1 charging C1 through R1: signals V(in), V(out), I(V1)."""
    circuit = k.Circuit()
    circuit.add_voltage_source("V1", "in", "0", v)
    circuit.add_resistor("R1", "in", "out", r)
    circuit.add_capacitor("C1", "out", "0", c)
    return circuit
