"""The benchmark cases: each a Kelvor JSON netlist and an equivalent ngspice deck."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from pathlib import Path

CIRCUITS = Path(__file__).resolve().parent / "circuits"


@dataclass
class Case:
    name: str
    title: str
    kind: str  # "rc", "buck", "bridge", "ladder" or "ic": selects the key outputs
    netlist: Path  # Kelvor JSON netlist, run options in its "simulation" block
    deck: Path  # ngspice deck
    # (logical name, Kelvor signal name, ngspice vector name)
    signals: list[tuple[str, str, str]]
    params: dict = field(default_factory=dict)
    # Same device models in both engines, so the outputs must agree within 0.5 %.
    same_model: bool = True
    # Target for Kelvor's analysis time over ngspice's (None: no target).
    max_ratio: float | None = 0.25
    sections: int = 0  # RC ladder only
    # ngspice runs of this case (None: as many as Kelvor's); a long ngspice
    # run is made once.
    ngspice_reps: int | None = None
    # Output comparison (outputs.py): signals too ill-conditioned to be held to
    # the bound themselves (name -> why), and the well-conditioned differences
    # compared in their place (label -> (minuend, subtrahend)).
    ill_conditioned: dict = field(default_factory=dict)
    well_conditioned: dict = field(default_factory=dict)
    # The commit whose engine first runs this case as intended; a baseline
    # without it is not compared with the present on this case (empty: any).
    needs_commit: str = ""

    def options(self) -> dict:
        return json.loads(self.netlist.read_text())["simulation"]


VOUT = ("vout", "V(out)", "v(out)")
IL1 = ("il", "I(L1)", "i(l1)")
# The buck's input source, for its input energy.
VIN = ("vin", "V(in)", "v(in)")
IIN = ("iin", "I(Vin)", "i(vin)")
# The capacitors' and inductor's initial conditions take effect from this
# commit on; before it a run with use_ic started every one of them at 0.
INITIAL_CONDITIONS_COMMIT = "ee4f0eb"
# Runs integrate by the method they are given from this commit on; before it
# every run was backward Euler.
INTEGRATION_METHODS_COMMIT = "c2069ee"


def fixed_cases() -> list[Case]:
    c = CIRCUITS
    return [
        Case("rc_step", "RC step 1 kΩ/1 µF, 10 ms @ 1 µs", "rc",
             c / "rc_step.json", c / "rc_step.cir", [VOUT],
             params={"tau": 1e-3, "dt": 1e-6, "vsource": 5.0}),
        # Each signal against ngspice's within 0.5 % of its peak (signal_deviations);
        # a run of a few ms, which ngspice times in whole ms: no time target.
        Case("ic_start", "Initial conditions (uic), RLC, 1 ms @ 1 µs", "ic",
             c / "ic_start.json", c / "ic_start.cir",
             [("va", "V(a)", "v(a)"), ("vb", "V(b)", "v(b)"), ("vc", "V(c)", "v(c)"),
              ("vd", "V(d)", "v(d)"), ("il", "I(L1)", "i(l1)")],
             params={"across": {"V(b) − V(c)": ("vb", "vc")},
                     "roles": {"V(a)": "C1, fed from V1 through R1; ic 1 V",
                               "V(b)": "C2, to ground; ic 4 V",
                               "V(c)": "C3's second terminal",
                               "V(d)": "R4, carries I(L1)",
                               "I(L1)": "L1; ic 2 mA",
                               "V(b) − V(c)": "across C3, between two nodes; ic −3 V"}},
             max_ratio=None, needs_commit=INITIAL_CONDITIONS_COMMIT),
        Case("buck_ideal", "Buck, ideal diode, 5 ms", "buck",
             c / "buck_ideal.json", c / "buck_ideal.cir", [VOUT, IL1, VIN, IIN],
             same_model=False),
        Case("buck_exp", "Buck, exponential diode, 5 ms", "buck",
             c / "buck_exp.json", c / "buck_exp.cir", [VOUT, IL1, VIN, IIN],
             max_ratio=0.3),
        # The exponential-diode buck by the trapezoidal rule and by BDF2 against
        # ngspice's method=trap and method=gear (maxord=2) at the same step
        # ceiling; their points are instantaneous values, so the input energy is
        # their trapezoidal integral. Speed reported beside ngspice's, no target.
        Case("buck_trap", "Buck, exponential diode, trapezoidal, 5 ms", "buck",
             c / "buck_trap.json", c / "buck_trap.cir", [VOUT, IL1, VIN, IIN],
             params={"quadrature": "trapezoidal"}, max_ratio=None,
             needs_commit=INTEGRATION_METHODS_COMMIT),
        Case("buck_gear", "Buck, exponential diode, BDF2, 5 ms", "buck",
             c / "buck_gear.json", c / "buck_gear.cir", [VOUT, IL1, VIN, IIN],
             params={"quadrature": "trapezoidal"}, max_ratio=None,
             needs_commit=INTEGRATION_METHODS_COMMIT),
        Case("bridge_ideal", "Diode bridge, ideal diodes, 100 ms", "bridge",
             c / "bridge_ideal.json", c / "bridge_ideal.cir", [VOUT],
             params={"ripple_from": 0.08}, same_model=False),
        Case("bridge_exp", "Diode bridge, exponential diodes, 100 ms", "bridge",
             c / "bridge_exp.json", c / "bridge_exp.cir", [VOUT],
             params={"ripple_from": 0.08},
             # While no diode conducts, the source floats: its common mode is
             # held only by the diodes' 1e-14 A leakage (their 1e-12 S floor),
             # some 1e12 times more weakly than anything else in the circuit,
             # so rounding moves it by far more than the bound.
             ill_conditioned={"V(a)": "floating source, common mode held by leakage",
                              "V(b)": "floating source, common mode held by leakage"},
             well_conditioned={"V(a) − V(b)": ("V(a)", "V(b)")}),
    ]


def write_ladder(n: int, directory: Path) -> Case:
    """RC ladder of n sections (1 kΩ, 1 nF each) from a 1 V step, 1000 steps of 1 µs."""
    directory.mkdir(parents=True, exist_ok=True)
    nodes = ["in"] + [f"n{k}" for k in range(1, n)] + ["out"]
    components = [{"type": "voltage_source", "name": "V1", "npos": "in", "nneg": "0", "waveform": 1.0}]
    deck = [f"RC ladder of {n} sections, 1 kOhm and 1 nF each, 1 V step from rest",
            "V1 in 0 DC 1"]
    for k in range(1, n + 1):
        a, b = nodes[k - 1], nodes[k]
        components.append({"type": "resistor", "name": f"R{k}", "n1": a, "n2": b, "value": 1000.0})
        components.append({"type": "capacitor", "name": f"C{k}", "n1": b, "n2": "0", "value": 1e-9})
        deck.append(f"R{k} {a} {b} 1k")
        deck.append(f"C{k} {b} 0 1n IC=0")
    deck += [".options method=gear maxord=1 acct", ".tran 1u 1m 0 1u uic", ".end", ""]
    netlist = {
        "description": f"RC ladder of {n} sections, 1 kOhm and 1 nF each, 1 V step from rest",
        "components": components,
        "simulation": {"tstart": 0.0, "tstop": 1e-3, "dt": 1e-6, "dtmax": 1e-6, "uic": True},
    }
    jpath = directory / f"ladder_{n}.json"
    cpath = directory / f"ladder_{n}.cir"
    jpath.write_text(json.dumps(netlist, indent=0))
    cpath.write_text("\n".join(deck))
    # V(out) of a long ladder stays near 0 V (the step needs ~N² µs to get
    # through), so section 10's node is compared as well.
    signals = [VOUT] + ([("v10", "V(n10)", "v(n10)")] if n > 10 else [])
    return Case(f"ladder_{n}", f"RC ladder N={n}, 1000 × 1 µs", "ladder",
                jpath, cpath, signals, sections=n,
                max_ratio=0.1 if n == 10000 else None if n > 10000 else 0.25,
                ngspice_reps=1 if n > 10000 else None)


_NUM = r"([0-9.eE+-]+[a-zA-Z]*)"


def deck_tran(deck_text: str) -> tuple[float, float, float, float]:
    """(tstep, tstop, tstart, tmax) of the deck's .tran line."""
    from ngspice_tools import spice_number

    m = re.search(r"^\.tran\s+" + r"\s+".join([_NUM] * 4), deck_text, re.M | re.I)
    if not m:
        raise ValueError("deck has no '.tran tstep tstop tstart tmax' line")
    return tuple(spice_number(g) for g in m.groups())  # type: ignore[return-value]


def check_consistent(case: Case) -> None:
    """The two files of a case must describe the same run length and step ceiling."""
    opts = case.options()
    _, tstop, tstart, tmax = deck_tran(case.deck.read_text())
    for key, deck_value in (("tstop", tstop), ("tstart", tstart), ("dtmax", tmax)):
        mine = float(opts.get(key, 0.0))
        if abs(mine - deck_value) > 1e-9 * abs(deck_value):
            raise ValueError(f"{case.name}: {key} is {mine} in {case.netlist.name} "
                             f"but {deck_value} in {case.deck.name}")
    deck_uic = bool(re.search(r"^\.tran\b.*\buic\b", case.deck.read_text(), re.M | re.I))
    if deck_uic != bool(opts.get("uic", False)):
        raise ValueError(f"{case.name}: start from rest (uic) in one engine only")
    deck_ics = deck_initial_conditions(case.deck.read_text())
    for comp in json.loads(case.netlist.read_text())["components"]:
        if comp["type"] in ("capacitor", "inductor"):
            mine = float(comp.get("ic", 0.0))
            theirs = deck_ics.get(comp["name"].lower(), 0.0)
            if abs(mine - theirs) > 1e-12 * max(abs(mine), abs(theirs)):
                raise ValueError(f"{case.name}: {comp['name']} starts at {mine} in "
                                 f"{case.netlist.name} but at {theirs} in {case.deck.name}")


def deck_initial_conditions(deck_text: str) -> dict[str, float]:
    """IC= of the deck's C and L elements, by lower-case element name."""
    from ngspice_tools import spice_number

    found = re.findall(r"^([cl]\S*)\s.*?\bic\s*=\s*(\S+)", deck_text, re.M | re.I)
    return {name.lower(): spice_number(value) for name, value in found}
