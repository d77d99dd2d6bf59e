"""Running ngspice in batch mode and reading what it leaves behind."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import numpy as np


def read_raw(path: str | os.PathLike) -> dict[str, np.ndarray]:
    """Read an ngspice raw file (binary or ascii, real data) into name -> vector.

    Names are lower-cased as ngspice writes them, e.g. "time", "v(out)", "i(l1)".
    """
    blob = Path(path).read_bytes()
    names: list[str] = []
    npoints = nvars = None
    pos = 0
    while True:
        end = blob.index(b"\n", pos)
        line = blob[pos:end].decode("latin-1")
        pos = end + 1
        key, _, value = line.partition(":")
        key = key.strip().lower()
        if key == "no. variables":
            nvars = int(value)
        elif key == "no. points":
            npoints = int(value)
        elif key == "flags" and "complex" in value.lower():
            raise ValueError(f"{path}: complex raw data is not supported")
        elif key == "variables":
            if nvars is None:
                raise ValueError(f"{path}: 'Variables:' before 'No. Variables:'")
            for _ in range(nvars):
                end = blob.index(b"\n", pos)
                fields = blob[pos:end].decode("latin-1").split()
                pos = end + 1
                names.append(fields[1].lower())
        elif key in ("binary", "values"):
            break
    if nvars is None or npoints is None or len(names) != nvars:
        raise ValueError(f"{path}: incomplete raw file header")
    if key == "binary":
        data = np.frombuffer(blob, dtype="<f8", count=npoints * nvars, offset=pos)
        data = data.reshape(npoints, nvars)
    else:
        # ascii: "index\tvalue" for the first variable, then one value a line.
        tokens = blob[pos:].decode("latin-1").split()
        values = [float(tok) for i, tok in enumerate(tokens) if i % (nvars + 1) != 0]
        data = np.array(values, dtype=float).reshape(npoints, nvars)
    return {name: data[:, i].copy() for i, name in enumerate(names)}


_SCALE = {"f": 1e-15, "p": 1e-12, "n": 1e-9, "u": 1e-6, "m": 1e-3, "k": 1e3,
          "meg": 1e6, "g": 1e9, "t": 1e12}


def spice_number(text: str) -> float:
    """A SPICE number with its scale suffix: 10m, 0.1u, 1meg, 5 (units after it ignored)."""
    m = re.fullmatch(r"\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)([a-zA-Z]*)\s*", text)
    if not m:
        raise ValueError(f"not a SPICE number: {text!r}")
    value, suffix = float(m.group(1)), m.group(2).lower()
    for key in ("meg", "f", "p", "n", "u", "m", "k", "g", "t"):
        if suffix.startswith(key):
            return value * _SCALE[key]
    return value


def ngspice_version(binary: str = "ngspice") -> str:
    try:
        text = subprocess.run([binary, "--version"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return "not found"
    m = re.search(r"ngspice-(\S+)", text)
    return f"ngspice-{m.group(1)}" if m else text.strip().splitlines()[0] if text.strip() else "unknown"


def wrap_deck(deck_text: str, raw_path: str | None, vectors: list[str],
              tran: str | None = None) -> str:
    """The deck with a control block that runs it, writes the vectors and reports acct.

    The analysis keeps its results in memory (as an embedded simulator does) and
    the vectors are written once after it, so writing is outside the analysis time.
    tran, when given, replaces the deck's .tran line.
    """
    lines = deck_text.rstrip("\n").splitlines()
    while lines and lines[-1].strip().lower() in ("", ".end"):
        lines.pop()
    if tran is not None:
        lines = [tran if ln.strip().lower().startswith(".tran") else ln for ln in lines]
    control = [".control", "set filetype=binary", "run"]
    if raw_path is not None:
        control.append(f"write {raw_path} {' '.join(vectors)}")
    # quit 0: batch mode would otherwise exit 1 for want of a .print line
    control += ["rusage all", "quit 0", ".endc", ".end", ""]
    return "\n".join(lines + control)


_ACCT = {
    "analysis_s": r"^Transient analysis time\s*=\s*(\S+)",
    "accepted": r"^Accepted timepoints\s*=\s*(\S+)",
    "rejected": r"^Rejected timepoints\s*=\s*(\S+)",
    "timepoints": r"^Transient timepoints\s*=\s*(\S+)",
    "iterations": r"^Transient iterations\s*=\s*(\S+)",
}


def parse_acct(text: str) -> dict[str, float]:
    """Statistics of the last transient analysis from ngspice's acct/rusage report."""
    stats: dict[str, float] = {}
    for key, pattern in _ACCT.items():
        found = re.findall(pattern, text, re.M)
        if found:
            stats[key] = float(found[-1])
    return stats


_FATAL = re.compile(r"(timestep too small|simulation\(s\) aborted|^error\b|fatal)", re.I | re.M)


def check_output(stdout: str, stderr: str, returncode: int) -> str | None:
    """None when the run went through, else the reason it did not."""
    text = stdout + "\n" + stderr
    m = _FATAL.search(text)
    if returncode != 0 or m or "Transient analysis time" not in text:
        line = m.group(0) if m else f"exit code {returncode}"
        return f"ngspice failed ({line})"
    return None


def run_ngspice(deck: Path, workdir: Path, vectors: list[str], tag: str,
                tran: str | None = None, write: bool = True, binary: str = "ngspice",
                timeout: float = 900.0, memory: bool = False) -> dict:
    """One batch run of the deck in its own process.

    Returns wall time, peak memory and acct statistics; with write, also the
    vectors (time included) read back from the raw file under "data"; with
    memory, the process's peak resident bytes under "peak_rss" (-1 if unknown).
    """
    from measure import peak_rss_of, run_measured

    raw = workdir / f"{tag}.raw"
    run_deck = workdir / f"{tag}.cir"
    run_deck.write_text(wrap_deck(deck.read_text(), raw.name if write else None, vectors, tran))
    if raw.exists():
        raw.unlink()
    cmd = [binary, "-b", run_deck.name]
    if memory:
        proc, peak = peak_rss_of(cmd, cwd=str(workdir), timeout=timeout)
    else:
        proc, peak = run_measured(cmd, cwd=str(workdir), timeout=timeout), None
    record: dict = {"wall_s": proc.wall_s}
    if peak is not None:
        record["peak_rss"] = peak
    failure = "timed out" if proc.timed_out else check_output(proc.stdout, proc.stderr, proc.returncode)
    record.update(parse_acct(proc.stdout))
    if failure is None and write:
        try:
            record["data"] = read_raw(raw)
        except (OSError, ValueError) as exc:
            failure = f"raw file unreadable: {exc}"
    record["ok"] = failure is None
    if failure:
        record["reason"] = failure
        (workdir / f"{tag}.log").write_text(proc.stdout + "\n--- stderr ---\n" + proc.stderr)
    return record
