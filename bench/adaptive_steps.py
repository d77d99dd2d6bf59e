"""Adaptive runs (adaptive_timestep) beside fixed-step ones and ngspice's own step control.

Each case runs in Kelvor with its fixed steps (the step growth rule alone), adaptively by
backward Euler, the trapezoidal rule and BDF2 as the case chooses, and in ngspice with its
default step control (.tran tstep tstop, method trap, its default tolerances); every run's
key outputs are held against a fine reference (a closed form, or a trapezoidal Kelvor run
at a small fixed step). The table shows steps (ngspice: accepted, rejected in brackets),
the time of simulate() (ngspice: its analysis time), each output and its deviation from
the reference. The long case, a buck over 2000 switching periods, is where adaptive steps
pay: smooth stretches between the edges take large steps.

    PYTHONPATH=build/python .venv/bin/python bench/adaptive_steps.py [--write-readme] [--keep]
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import metrics  # noqa: E402
import ngspice_tools  # noqa: E402
from run_bench import run_kelvor  # noqa: E402

CIRCUITS = HERE / "circuits"
README = HERE / "README.md"
BEGIN, END = "<!-- adaptive-steps:begin -->", "<!-- adaptive-steps:end -->"


@dataclass
class Run:
    label: str
    settings: dict  # the "simulation" block of the Kelvor netlist
    second_order: bool = False  # points are instantaneous values: trapezoidal input energy


@dataclass
class AdaptiveCase:
    name: str
    title: str
    kind: str  # "rc" or "buck"
    netlist: Path
    deck: Path
    tstop: float
    runs: list[Run]
    ngspice_tran: str
    reference: Run | None = None  # None: the closed form (rc)
    signals: list[tuple[str, str, str]] = field(default_factory=list)


VOUT = ("vout", "V(out)", "v(out)")
BUCK_SIGNALS = [VOUT, ("il", "I(L1)", "i(l1)"), ("vin", "V(in)", "v(in)"), ("iin", "I(Vin)", "i(vin)")]


def buck_runs(tstop: float) -> list[Run]:
    base = {"tstart": 0.0, "tstop": tstop}
    return [
        Run("fixed 0.1 µs, backward Euler", {**base, "dt": 1e-7, "dtmax": 1e-7}),
        Run("adaptive, backward Euler", {**base, "dt": 1e-8, "dtmax": 1e-6, "adaptive": True}),
        Run("adaptive, trapezoidal", {**base, "dt": 1e-8, "dtmax": 1e-6, "adaptive": True,
                                      "method": "trap"}, True),
        Run("adaptive, BDF2", {**base, "dt": 1e-8, "dtmax": 1e-6, "adaptive": True,
                               "method": "gear"}, True),
    ]


def cases() -> list[AdaptiveCase]:
    rc_base = {"tstart": 0.0, "tstop": 1e-2, "uic": True}
    return [
        AdaptiveCase(
            "rc_step", "RC step 1 kΩ/1 µF from rest, 10 ms", "rc",
            CIRCUITS / "rc_step.json", CIRCUITS / "rc_step.cir", 1e-2,
            [Run("fixed 1 µs, backward Euler", {**rc_base, "dt": 1e-6, "dtmax": 1e-6}),
             Run("growth 0.1 µs to 1 ms, backward Euler", {**rc_base, "dt": 1e-7, "dtmax": 1e-3}),
             Run("adaptive, backward Euler", {**rc_base, "dt": 1e-7, "dtmax": 1e-3,
                                              "adaptive": True}),
             Run("adaptive, trapezoidal", {**rc_base, "dt": 1e-7, "dtmax": 1e-3, "adaptive": True,
                                           "method": "trap"}, True),
             Run("adaptive, BDF2", {**rc_base, "dt": 1e-7, "dtmax": 1e-3, "adaptive": True,
                                    "method": "gear"}, True)],
            ".tran 1m 10m uic", None, [VOUT]),
        AdaptiveCase(
            "buck", "Buck, exponential diode, 5 ms (500 periods)", "buck",
            CIRCUITS / "buck_exp.json", CIRCUITS / "buck_exp.cir", 5e-3, buck_runs(5e-3),
            ".tran 1u 5m",
            Run("fixed 10 ns, trapezoidal",
                {"tstart": 0.0, "tstop": 5e-3, "dt": 1e-8, "dtmax": 1e-8, "method": "trap"},
                True),
            BUCK_SIGNALS),
        AdaptiveCase(
            "buck_long", "Buck, exponential diode, 20 ms (2000 periods)", "buck",
            CIRCUITS / "buck_exp.json", CIRCUITS / "buck_exp.cir", 2e-2, buck_runs(2e-2),
            ".tran 1u 20m",
            Run("fixed 20 ns, trapezoidal",
                {"tstart": 0.0, "tstop": 2e-2, "dt": 2e-8, "dtmax": 2e-8, "method": "trap"},
                True),
            BUCK_SIGNALS),
    ]


def outputs(case: AdaptiveCase, t: np.ndarray, sig: dict, second_order: bool) -> dict[str, float]:
    v = np.asarray(sig["vout"], dtype=float)
    if case.kind == "rc":
        tau = 1e-3
        return {"V(out) at τ": metrics.value_at(t, v, tau), "V(out) final": float(v[-1]),
                "worst error vs exponential": float(np.max(np.abs(v - 5.0 * (1 - np.exp(-t / tau)))))}
    il = np.asarray(sig["il"], dtype=float)
    last = t >= t[-1] - 1e-5
    return {"V(out) final": float(v[-1]), "V(out) average": metrics.time_average(t, v),
            "I(L1) average": metrics.time_average(t, il),
            "I(L1) ripple, last period": float(il[last].max() - il[last].min()),
            "Input energy (J)": metrics.source_energy(t, sig["vin"], sig["iin"], second_order)}


def kelvor(case: AdaptiveCase, run: Run, work: Path, tag: str) -> dict:
    doc = json.loads(case.netlist.read_text())
    doc["simulation"] = run.settings
    netlist = work / f"{tag}.json"
    netlist.write_text(json.dumps(doc))
    out = work / f"{tag}.npz"
    signals = ",".join(f"{logical}={name}" for logical, name, _ in case.signals)
    rec = run_kelvor([str(netlist), "--signals", signals, "--out", str(out)], timeout=1800.0)
    if not rec.get("ok"):
        return {"ok": False, "reason": rec.get("reason", "failed")}
    data = np.load(out)
    t = data["time"]
    return {"ok": True, "steps": rec["total_steps"], "seconds": rec["simulate_s"],
            "outputs": outputs(case, t, {k: data[k] for k in data.files if k != "time"},
                               run.second_order)}


def ngspice(case: AdaptiveCase, work: Path) -> dict:
    text = case.deck.read_text()
    text = re.sub(r"^\.options method=gear maxord=1 acct$", ".options acct", text, flags=re.M)
    deck = work / f"{case.name}_ngspice_src.cir"
    deck.write_text(text)
    vectors = [spice for _, _, spice in case.signals]
    rec = ngspice_tools.run_ngspice(deck, work, vectors, f"{case.name}_ngspice", tran=case.ngspice_tran)
    if not rec["ok"]:
        return {"ok": False, "reason": rec.get("reason", "failed")}
    data = rec["data"]
    sig = {logical: data[spice] for logical, _, spice in case.signals}
    # ngspice's trapezoidal points are instantaneous values too.
    return {"ok": True, "steps": rec.get("accepted"), "rejected": rec.get("rejected"),
            "seconds": rec.get("analysis_s"), "outputs": outputs(case, data["time"], sig, True)}


def fmt(x, digits=6) -> str:
    return "n/a" if x is None else f"{x:.{digits}g}"


def steps_text(r: dict) -> str:
    if r.get("steps") is None:
        return "n/a"
    text = f"{int(r['steps']):,}".replace(",", " ")
    if r.get("rejected"):
        text += f" (+{int(r['rejected']):,} rej.)".replace(",", " ")
    return text


def report(results: list[tuple[AdaptiveCase, dict, list[tuple[str, dict]]]]) -> list[str]:
    lines = []
    for case, reference, rows in results:
        names = list(reference["outputs"]) if reference.get("ok") else []
        head = ["Run", "steps", "time s"] + [f"{n}" for n in names]
        lines += ["", f"**{case.title}.** Reference: "
                  + ("the closed form 5·(1 − e^(−t/τ))" if case.reference is None
                     else f"{case.reference.label} ({steps_text(reference)} steps)")
                  + "; each output with its deviation from the reference.", ""]
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "|".join("---" for _ in head) + "|")
        for label, r in rows:
            if not r.get("ok"):
                lines.append(f"| {label} | failed: {r.get('reason')} |" + " |" * (len(head) - 2))
                continue
            cells = [label, steps_text(r), fmt(r["seconds"], 3)]
            for n in names:
                value, ref = r["outputs"][n], reference["outputs"][n]
                if n.startswith("worst error"):
                    cells.append(fmt(value, 3))
                else:
                    dev = (value - ref) / abs(ref) if ref else float("nan")
                    cells.append(f"{fmt(value)} ({100 * dev:+.3g} %)")
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def reference_of(case: AdaptiveCase, work: Path) -> dict:
    if case.reference is not None:
        return kelvor(case, case.reference, work, f"{case.name}_reference")
    t = np.linspace(0.0, case.tstop, 100001)
    return {"ok": True, "steps": None,
            "outputs": outputs(case, t, {"vout": 5.0 * (1 - np.exp(-t / 1e-3))}, True)}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--write-readme", action="store_true",
                    help="put the tables into bench/README.md between their markers")
    ap.add_argument("--keep", action="store_true", help="keep the netlists, decks and raw files")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="kelvor-adaptive-"))
    results = []
    failed = False
    try:
        for case in cases():
            reference = reference_of(case, work)
            rows = [(run.label, kelvor(case, run, work, f"{case.name}_{i}"))
                    for i, run in enumerate(case.runs)]
            rows.append(("ngspice, its own step control (trap)", ngspice(case, work)))
            failed = failed or not reference.get("ok") or any(not r.get("ok") for _, r in rows)
            results.append((case, reference, rows))
    finally:
        if args.keep:
            print(f"netlists, decks and raw files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    version = ngspice_tools.ngspice_version()
    lines = [f"Adaptive runs; {version}; ngspice runs `.tran tstep tstop` with its default "
             "method (trap) and tolerances: its step is at most tstep and (tstop − tstart)/50."]
    lines += report(results)
    text = "\n".join(lines) + "\n"
    print(text, end="")
    if args.write_readme:
        current = README.read_text()
        head, rest = current.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        README.write_text(head + BEGIN + "\n" + text + END + tail)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
