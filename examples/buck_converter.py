"""Build a 48 V to 24 V buck converter and show how Kelvor lays out its unknowns."""

import _kelvor as kelvor


def build_buck() -> kelvor.Circuit:
    c = kelvor.Circuit()
    c.add_voltage_source("Vin", "in", "0", 48.0)
    c.add_voltage_source("Vgate", "gate", "0", 5.0)
    sw = kelvor.SwitchParams()
    sw.ron = 1e-3
    c.add_switch("S1", "in", "sw", "gate", "0", sw)
    c.add_diode("D1", "0", "sw")
    c.add_inductor("L1", "sw", "out", 100e-6)
    c.add_capacitor("C1", "out", "0", 100e-6)
    c.add_resistor("Rload", "out", "0", 10.0)
    return c


def main() -> None:
    c = build_buck()
    ok, message = c.validate()
    print(f"Kelvor {kelvor.__version__}: buck converter, valid={ok} {message}".rstrip())
    print(f"nodes ({c.node_count()}): {', '.join(c.node_names())}")
    branches = ["Vin", "Vgate", "L1"]
    print(f"branches ({c.branch_count()}): {', '.join(branches)}")
    print(f"solution vector ({c.total_variables()} entries):")
    layout = [f"V({n})" for n in c.node_names()] + [f"I({b})" for b in branches]
    for i, name in enumerate(layout):
        print(f"  x[{i}] = {name}")


if __name__ == "__main__":
    main()
