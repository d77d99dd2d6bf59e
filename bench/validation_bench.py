"""Time validate_circuit on a generated circuit of about 10^5 components.

The circuit is a long ladder of sections (series resistor and inductor, a
capacitor to ground), with a voltage source feeding every 50th section through
its own resistor (some of them with the ground terminal first), a diode
clamp every 25th section, a handful of switches and MOSFETs and one tiny
resistor, so every check has work to do but the findings stay few.

Run from the repository root after scripts/build.sh:

    PYTHONPATH=build/python .venv/bin/python bench/validation_bench.py [--components N] [--repeats R]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time

TARGET_SECONDS = 1.0


def build(k, components: int):
    c = k.Circuit()
    count = 0
    section = 0
    c.add_voltage_source("VIN", "n0", "0", 10.0)
    count += 1
    while count < components:
        a, b, m = f"n{section}", f"n{section + 1}", f"m{section}"
        c.add_resistor(f"R{section}", a, m, 1e3)
        c.add_inductor(f"L{section}", m, b, 1e-3)
        c.add_capacitor(f"C{section}", b, "0", 1e-9)
        count += 3
        if section % 50 == 0:
            s = f"s{section}"
            if section % 100 == 0:
                c.add_voltage_source(f"V{section}", "0", s, -1.0)  # ground terminal first
            else:
                c.add_voltage_source(f"V{section}", s, "GND", 1.0)
            c.add_resistor(f"RS{section}", s, a, 10.0)
            count += 2
        if section % 25 == 0:
            c.add_diode(f"D{section}", "0", b)
            count += 1
        if section % 5000 == 0:
            c.add_switch(f"S{section}", b, "0", a, "0")
            c.add_mosfet(f"M{section}", b, a, "0")
            count += 2
        section += 1
    c.add_resistor("RTINY", f"n{section}", "gnd", 1e-8)  # one low-resistance warning
    return c, count + 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--components", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    try:
        import _kelvor as k
    except ImportError as e:
        print(f"cannot import _kelvor ({e}); build first and set PYTHONPATH=build/python")
        return 3

    t0 = time.perf_counter()
    circuit, count = build(k, args.components)
    built = time.perf_counter() - t0

    times = []
    result = None
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        result = k.validate_circuit(circuit)
        times.append(time.perf_counter() - t0)

    median = statistics.median(times)
    counts = {s: 0 for s in ("errors", "warnings", "infos")}
    counts["errors"], counts["warnings"], counts["infos"] = (
        len(result.errors()), len(result.warnings()), len(result.infos()))
    print(f"circuit: {count} components, {circuit.node_count()} nodes (built in {built:.2f} s)")
    print(f"findings: {counts['errors']} errors, {counts['warnings']} warnings, "
          f"{counts['infos']} infos; valid: {result.is_valid}")
    print(f"validate_circuit: median {median * 1e3:.1f} ms, best {min(times) * 1e3:.1f} ms, "
          f"worst {max(times) * 1e3:.1f} ms over {len(times)} runs")
    met = median < TARGET_SECONDS
    print(f"target: median below {TARGET_SECONDS:.0f} s: {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
