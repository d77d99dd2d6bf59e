"""Simulate a 48 V to 24 V buck converter read from a JSON netlist.

The switch S1 is driven by a 100 kHz PWM source at 50 % duty; D1 freewheels
while it is open, and L1 (100 uH) with C1 (100 uF) filter the output into a
10 ohm load. Starting from rest, the run covers 5 ms with a 0.1 us maximum step, shows a progress
bar, prints a summary and writes a plot of V(out) and I(L1).
"""

import sys
import time
from pathlib import Path

import numpy as np

import _kelvor as kelvor

HERE = Path(__file__).resolve().parent
NETLIST = HERE / "buck_converter.json"
PLOT = HERE / "buck_converter.png"
STEADY_WINDOW = 1e-3  # averages are taken over the last millisecond
BAR_WIDTH = 40


def draw_bar(percent: float, elapsed: float) -> None:
    filled = int(BAR_WIDTH * min(max(percent, 0.0), 100.0) / 100.0)
    bar = "#" * filled + "-" * (BAR_WIDTH - filled)
    sys.stdout.write(f"\r  [{bar}] {percent:5.1f} %  {elapsed:6.2f} s")
    sys.stdout.flush()


def time_average(t: np.ndarray, y: np.ndarray, since: float) -> float:
    keep = t >= since
    return float(np.trapezoid(y[keep], t[keep]) / (t[keep][-1] - t[keep][0]))


def write_plot(t: np.ndarray, v_out: np.ndarray, i_l: np.ndarray, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_v, ax_i) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
    ax_v.plot(t * 1e3, v_out, color="tab:blue", linewidth=0.9)
    ax_v.set_ylabel("V(out) [V]")
    ax_v.set_title("Buck converter, 48 V to 24 V at 100 kHz")
    ax_v.grid(True, alpha=0.3)
    ax_i.plot(t * 1e3, i_l, color="tab:red", linewidth=0.6)
    ax_i.set_ylabel("I(L1) [A]")
    ax_i.set_xlabel("time [ms]")
    ax_i.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> int:
    circuit = kelvor.parse_netlist_file(str(NETLIST))
    options = kelvor.SimulationOptions()
    options.tstop = 5e-3
    options.dt = 1e-7
    options.dtmax = 1e-7
    options.use_ic = True  # start from rest: capacitor and inductor uncharged

    print(f"Kelvor {kelvor.__version__}: {NETLIST.name}, "
          f"{circuit.node_count()} nodes, {circuit.branch_count()} branches")
    print(f"Transient run to {options.tstop * 1e3:g} ms, maximum step {options.dtmax * 1e6:g} us")

    simulator = kelvor.Simulator(circuit, options)
    started = time.perf_counter()
    result = simulator.run_transient_with_progress(
        progress_callback=lambda p: draw_bar(p.progress_percent, p.elapsed_seconds),
        min_interval_ms=50.0, min_steps=1000)
    # The last report need not fall on the last step.
    draw_bar(100.0 if result.final_status == kelvor.SolverStatus.Success else 0.0,
             time.perf_counter() - started)
    print()

    if result.final_status != kelvor.SolverStatus.Success:
        print(f"Simulation failed: {result.error_message}", file=sys.stderr)
        return 1

    t = np.asarray(result.time)
    states = np.vstack(result.data)
    v_out = states[:, result.signal_names.index("V(out)")]
    i_l = states[:, result.signal_names.index("I(L1)")]
    since = t[-1] - STEADY_WINDOW
    losses = simulator.power_losses()
    span = t[-1] - t[0]

    print()
    print(f"  V(out) final    {v_out[-1]:8.3f} V")
    print(f"  V(out) average  {time_average(t, v_out, since):8.3f} V   "
          "(last 1 ms; duty x Vin = 24 V)")
    print(f"  I(L1)  final    {i_l[-1]:8.3f} A")
    print(f"  I(L1)  average  {time_average(t, i_l, since):8.3f} A   (last 1 ms)")
    print("  Losses over the run (energy, average power):")
    for label, energy in (("conduction", losses.conduction_loss),
                          ("turn-on", losses.turn_on_loss),
                          ("turn-off", losses.turn_off_loss),
                          ("reverse recovery", losses.reverse_recovery_loss),
                          ("total", losses.total_loss())):
        print(f"    {label:<17}{energy * 1e6:10.3f} uJ {energy / span * 1e3:10.3f} mW")
    print(f"  Steps           {result.total_steps} accepted, {result.num_points()} points stored, "
          f"{result.num_events()} switch events")
    print(f"  Run time        {result.total_time_seconds:.3f} s")

    write_plot(t, v_out, i_l, PLOT)
    print(f"\nPlot written to {PLOT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
