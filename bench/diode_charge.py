"""Converters built from the device presets whose diodes store charge, against ngspice.

Three converters (100 kHz PWM, duty 0.5, low for the first half period, 12
periods from the DC point, steps of 2^-26 s) whose freewheeling or boost diode
carries a transit time and a junction capacitance. Kelvor runs them from the
`devices` presets; ngspice runs the same devices with its charge-based diode
(D model with is, n, cjo, vj, m, tt) and the switch-level MOSFET modelled
equivalently: a voltage-controlled switch of rds_on / rds_off at vth without
hysteresis, the body diode and the linear cgs, cgd and cds. The table compares
the input-current peak (largest |I(Vin)| over the stored points) and V(out) at
the end, and shows Kelvor's steps and Newton iterations; with --baseline, also
those of that commit's build (its module built once by bench/outputs.py).

    PYTHONPATH=build/python .venv/bin/python bench/diode_charge.py \\
        [--baseline COMMIT] [--write-readme] [--keep]

Targets: peaks within a factor of 2 of ngspice's, V(out) within 1 %.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import ngspice_tools  # noqa: E402

README = HERE / "README.md"
BEGIN, END = "<!-- diode-charge:begin -->", "<!-- diode-charge:end -->"
PEAK_FACTOR = 2.0
VOUT_TOLERANCE = 1e-2

FREQUENCY = 1e5
PERIODS = 12
STEP = 2.0 ** -26
TSTOP = PERIODS / FREQUENCY
# kT/q = 0.026 V at this temperature with ngspice's constants; tnom equal to
# temp keeps is unscaled (as in the benchmark cases).
TEMP = "28.56747116"

# The preset fields that Python cannot see (src/circuit/device_presets.cpp);
# the visible ones are checked against the module before a run.
DIODES = {
    "MUR860": {"is_": 3.3e-9, "n": 1.8, "cj0": 5e-11, "vj": 0.7, "m": 0.5, "tt": 5e-8},
    "1N4148": {"is_": 2.52e-9, "n": 1.752, "cj0": 4e-12, "vj": 0.65, "m": 0.5, "tt": 4e-9},
    "1N4007": {"is_": 2.55e-9, "n": 1.75, "cj0": 1.5e-11, "vj": 0.7, "m": 0.5, "tt": 3e-6},
}
MOSFETS = {
    "IRFZ44N": {"vth": 4.0, "rds_on": 0.0175, "rds_off": 1e9, "body_diode": True,
                "is_body": 1e-10, "n_body": 1.3, "cgs": 1.6e-9, "cgd": 2.5e-10, "cds": 4e-10},
    "EPC2001C": {"vth": 1.4, "rds_on": 0.004, "rds_off": 1e9, "body_diode": False,
                 "is_body": 1e-14, "n_body": 1.0, "cgs": 1.5e-10, "cgd": 2e-12, "cds": 7e-11},
    "BSC0902NS": {"vth": 1.8, "rds_on": 0.0021, "rds_off": 1e9, "body_diode": True,
                  "is_body": 1e-10, "n_body": 1.3, "cgs": 2.8e-9, "cgd": 8e-11, "cds": 3e-10},
}


@dataclass
class Converter:
    name: str
    title: str
    kind: str  # "buck" (high-side switch, freewheeling diode) or "boost"
    vin: float
    load: float
    mosfet: str
    diode: str
    gate: float  # gate drive amplitude, V
    inductance: float = 22e-6
    capacitance: float = 47e-6

    def nodes(self) -> dict[str, str]:
        """Terminals of the switch, its gate drive, the diode and the inductor."""
        if self.kind == "buck":
            return {"d": "in", "s": "sw", "g_ref": "sw", "anode": "0", "cathode": "sw",
                    "l1": "sw", "l2": "out"}
        return {"d": "sw", "s": "0", "g_ref": "0", "anode": "sw", "cathode": "out",
                "l1": "in", "l2": "sw"}


CONVERTERS = [
    Converter("buck_mur860", "Buck 24 V, 2.4 Ω: IRFZ44N + MUR860", "buck", 24.0, 2.4,
              "IRFZ44N", "MUR860", 10.0),
    Converter("buck_1n4148", "Buck 24 V, 12 Ω: EPC2001C + 1N4148", "buck", 24.0, 12.0,
              "EPC2001C", "1N4148", 5.0),
    Converter("boost_1n4007", "Boost 12 V, 24 Ω: BSC0902NS + 1N4007", "boost", 12.0, 24.0,
              "BSC0902NS", "1N4007", 10.0),
]


# ------------------------------------------------------------------ Kelvor side

def kelvor_run(conv: Converter) -> dict:
    """The converter from the presets, run in this process."""
    import _kelvor as k

    diode = getattr(k.devices, f"diode_{conv.diode}")()
    mosfet = getattr(k.devices, f"mosfet_{conv.mosfet}")()
    want_d, want_m = DIODES[conv.diode], MOSFETS[conv.mosfet]
    seen = {"is_": diode.is_, "n": diode.n, "vth": mosfet.vth, "rds_on": mosfet.rds_on,
            "body_diode": mosfet.body_diode}
    for key, value in seen.items():
        expected = want_d.get(key, want_m.get(key))
        if value != expected:
            raise RuntimeError(f"{conv.name}: preset {key} is {value}, this script has {expected}")

    nd = conv.nodes()
    pwm = k.PWMWaveform()
    pwm.v_off, pwm.v_on, pwm.frequency, pwm.duty, pwm.phase = 0.0, conv.gate, FREQUENCY, 0.5, 0.5
    c = k.Circuit()
    c.add_voltage_source("Vin", "in", "0", conv.vin)
    c.add_voltage_source("Vg", "g", nd["g_ref"], pwm)
    c.add_mosfet("M1", nd["d"], "g", nd["s"], mosfet)
    c.add_diode("D1", nd["anode"], nd["cathode"], diode)
    c.add_inductor("L1", nd["l1"], nd["l2"], conv.inductance)
    c.add_capacitor("C1", "out", "0", conv.capacitance)
    c.add_resistor("Rload", "out", "0", conv.load)
    opts = k.SimulationOptions()
    opts.tstop, opts.dt, opts.dtmax = TSTOP, STEP, STEP
    res = k.simulate(c, opts)
    names = list(res.signal_names)
    data = np.array([np.asarray(row, dtype=float) for row in res.data])
    i_in = data[:, names.index("I(Vin)")]
    t = np.asarray(res.time, dtype=float)
    return {"ok": int(res.final_status) == 0 and not res.error_message,
            "message": res.error_message, "steps": int(res.total_steps),
            "newton": int(res.newton_iterations_total),
            "peak": float(np.max(np.abs(i_in))),
            # backward Euler: each step's current holds over the step it ends
            "charge": float(np.sum(i_in[1:] * np.diff(t))),
            "vout": float(data[-1, names.index("V(out)")])}


def kelvor_child(conv: Converter, module_dir: Path | None, timeout: float = 900.0) -> dict:
    """kelvor_run in a process of its own, with the _kelvor of module_dir (default: the build)."""
    env = dict(os.environ)
    if module_dir is not None:
        env["PYTHONPATH"] = str(module_dir)
    elif "PYTHONPATH" not in env:
        env["PYTHONPATH"] = str(REPO / "build" / "python")
    proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", conv.name],
                          env=env, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        return {"ok": False, "message": proc.stderr.strip()[-300:]}
    return json.loads(lines[-1])


# ----------------------------------------------------------------- ngspice side

def spice_diode_model(name: str, p: dict) -> str:
    fields = f"is={p['is_']:g} n={p['n']:g}"
    if "cj0" in p:
        fields += f" cjo={p['cj0']:g} vj={p['vj']:g} m={p['m']:g} tt={p['tt']:g}"
    return f".model {name} D({fields} tnom={TEMP})"


def deck(conv: Converter) -> str:
    """The converter as an ngspice deck, ended by its .tran line."""
    nd = conv.nodes()
    m = MOSFETS[conv.mosfet]
    T = 1.0 / FREQUENCY
    tr = tf = 1e-9
    frac = m["vth"] / conv.gate
    # Edges of 1 ns placed so that the gate crosses vth at exactly T/2 and T of
    # each period, where Kelvor's PWM switches: td = T/2 - tr vth/VG, and the
    # falling edge starts tf (1 - vth/VG) before T.
    td = T / 2 - tr * frac
    pw = T - td - tr - tf * (1.0 - frac)
    d, s = nd["d"], nd["s"]
    lines = [
        f"{conv.title}: charge-based diode, switch-level MOSFET",
        f"Vin in 0 DC {conv.vin:g}",
        f"Vg g {nd['g_ref']} PULSE(0 {conv.gate:g} {td:.10g} {tr:g} {tf:g} {pw:.10g} {T:g})",
        f"S1 {d} {s} g {s} SWM",
        f".model SWM SW(ron={m['rds_on']:g} roff={m['rds_off']:g} vt={m['vth']:g} vh=0)",
        f"Cgs g {s} {m['cgs']:g}",
        f"Cgd g {d} {m['cgd']:g}",
        f"Cds {d} {s} {m['cds']:g}",
    ]
    if m["body_diode"]:
        lines += [f"Dbody {s} {d} DBODY",
                  spice_diode_model("DBODY", {"is_": m["is_body"], "n": m["n_body"]})]
    lines += [
        f"D1 {nd['anode']} {nd['cathode']} DOUT",
        spice_diode_model("DOUT", DIODES[conv.diode]),
        f"L1 {nd['l1']} {nd['l2']} {conv.inductance:g}",
        f"C1 out 0 {conv.capacitance:g}",
        f"Rload out 0 {conv.load:g}",
        f".options temp={TEMP}",
        ".options method=gear maxord=1 acct",
        f".tran {STEP!r} {TSTOP:g} 0 {STEP!r}",
        ".end",
        "",
    ]
    return "\n".join(lines)


def ngspice_run(conv: Converter, work: Path) -> dict:
    path = work / f"{conv.name}.cir"
    path.write_text(deck(conv))
    rec = ngspice_tools.run_ngspice(path, work, ["v(out)", "i(vin)"], conv.name + "_run")
    if not rec["ok"]:
        return {"ok": False, "message": rec.get("reason", "")}
    data = rec["data"]
    t, i_in = data["time"], data["i(vin)"]
    return {"ok": True, "peak": float(np.max(np.abs(i_in))),
            "step_peak": float(np.max(np.abs(step_averages(t, i_in)))),
            "charge": float(np.trapezoid(i_in, t)),
            "vout": float(data["v(out)"][-1]), "accepted": rec.get("accepted"),
            "rejected": rec.get("rejected"), "iterations": rec.get("iterations")}


def step_averages(t: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Means of y (linear between its points) over the intervals of Kelvor's step grid."""
    charge = np.concatenate(([0.0], np.cumsum(0.5 * (y[1:] + y[:-1]) * np.diff(t))))
    grid = np.append(np.arange(0.0, t[-1], STEP), t[-1])
    return np.diff(np.interp(grid, t, charge)) / np.diff(grid)


# ----------------------------------------------------------------------- report

def fmt(x: float | None, digits: int = 4) -> str:
    return "n/a" if x is None else f"{x:.{digits}g}"


def fmt_int(x) -> str:
    return "n/a" if x is None else f"{int(x):,}".replace(",", " ")


def md_table(head: list[str], rows: list[list[str]]) -> list[str]:
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    return out + ["| " + " | ".join(r) + " |" for r in rows]


def report(rows: list[dict], baseline: str | None) -> list[str]:
    """Two tables: input current and charge; V(out) and the solvers' effort."""
    before = f"Kelvor before ({baseline})" if baseline else "Kelvor before"
    currents, outputs_ = [], []
    for r in rows:
        k, n, b = r["kelvor"], r["ngspice"], r.get("before") or {}
        ok = bool(k.get("ok") and n.get("ok"))
        ratio = k["peak"] / n["step_peak"] if ok else None
        dv = k["vout"] / n["vout"] - 1.0 if ok else None
        peak_ok = ratio is not None and 1.0 / PEAK_FACTOR <= ratio <= PEAK_FACTOR
        vout_ok = dv is not None and abs(dv) <= VOUT_TOLERANCE
        r["met"] = peak_ok and vout_ok
        old = b if b.get("ok") else {}
        currents.append([
            r["title"], fmt(old.get("peak")), fmt(k.get("peak")), fmt(n.get("step_peak")),
            fmt(ratio, 3), "met" if peak_ok else "**missed**", fmt(n.get("peak")),
            fmt(-old["charge"] * 1e6 if old else None), fmt(-k["charge"] * 1e6 if ok else None),
            fmt(-n["charge"] * 1e6 if ok else None)])
        steps = fmt_int(n.get("accepted")) + (f" (+{fmt_int(n['rejected'])} rej.)"
                                               if n.get("rejected") else "")
        outputs_.append([
            r["title"], fmt(old.get("vout")), fmt(k.get("vout")), fmt(n.get("vout")),
            "n/a" if dv is None else f"{100 * dv:+.2f} %", "met" if vout_ok else "**missed**",
            fmt_int(k.get("steps")), f"{fmt_int(old.get('newton'))} → {fmt_int(k.get('newton'))}",
            steps, fmt_int(n.get("iterations"))])
    lines = ["Input current: its peak in A (largest |I(Vin)|; ngspice's current averaged over",
             "each of Kelvor's steps, the target's reference, and at ngspice's own time points)",
             "and the charge drawn from the input over the run in µC.", ""]
    lines += md_table(["Circuit", f"peak, {before}", "peak, Kelvor",
                       "peak, ngspice over Kelvor's steps", "Kelvor / ngspice",
                       f"≤ {PEAK_FACTOR:g}×", "peak, ngspice at its points",
                       f"charge, {before}", "charge, Kelvor", "charge, ngspice"], currents)
    lines += ["", "V(out) at the end (V), steps and Newton iterations.", ""]
    lines += md_table(["Circuit", before, "Kelvor", "ngspice", "Kelvor vs ngspice",
                       f"≤ {100 * VOUT_TOLERANCE:g} %", "Kelvor steps",
                       "Kelvor Newton it., before → after", "ngspice steps",
                       "ngspice Newton it."], outputs_)
    return lines


def write_readme(text: str) -> None:
    current = README.read_text()
    head, rest = current.split(BEGIN, 1)
    tail = rest.split(END, 1)[1]
    README.write_text(head + BEGIN + "\n" + text + END + tail)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--baseline", help="commit whose build gives the 'before' columns")
    ap.add_argument("--write-readme", action="store_true",
                    help="put the table into bench/README.md between its markers")
    ap.add_argument("--keep", action="store_true", help="keep the decks and raw files")
    args = ap.parse_args()

    if args.child:
        conv = next(c for c in CONVERTERS if c.name == args.child)
        print(json.dumps(kelvor_run(conv)), flush=True)
        return 0

    before_dir = None
    if args.baseline:
        import outputs

        before_dir = outputs.build_module(args.baseline)
    work = Path(tempfile.mkdtemp(prefix="kelvor-diode-charge-"))
    rows = []
    try:
        for conv in CONVERTERS:
            row = {"title": conv.title, "kelvor": kelvor_child(conv, None),
                   "ngspice": ngspice_run(conv, work)}
            if before_dir is not None:
                row["before"] = kelvor_child(conv, before_dir)
            for side in ("kelvor", "ngspice", "before"):
                if side in row and not row[side].get("ok"):
                    print(f"{conv.name}: {side} run failed: {row[side].get('message')}",
                          file=sys.stderr)
            rows.append(row)
    finally:
        if args.keep:
            print(f"decks and raw files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    lines = report(rows, args.baseline)
    text = "\n".join(lines) + "\n"
    print(text, end="")
    if args.write_readme:
        write_readme(text)
    return 0 if all(r["met"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
