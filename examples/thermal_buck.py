"""Junction temperatures of a buck converter built from device presets.

A 48 V to 24 V buck converter switches an IRF540N MOSFET at 100 kHz with an
C3D10065A SiC Schottky diode freewheeling (both from the `devices` presets), into
L 100 uH, C 100 uF and a 6 ohm load. The electrical run covers 5 ms from rest;
each device's average loss over it, computed from its voltage and current
waveforms and checked against the losses the engine booked, then drives a thermal simulation of both
junctions through four-stage Foster models over 20 s, far longer than any
switching period: thermal time constants reach seconds. The script prints the
losses and temperatures and writes a plot of V(out) beside the junction
temperatures.
"""

import sys
from pathlib import Path

import numpy as np

import _kelvor as kelvor
from _kelvor import devices

HERE = Path(__file__).resolve().parent
PLOT = HERE / "thermal_buck.png"
RUN_TIME = 5e-3
THERMAL_TIME = 20.0
THERMAL_STEP = 1e-3
AMBIENT = 40.0

# Junction-to-case, case-to-sink and sink-to-ambient resistances in K/W, as a
# datasheet and a small clip-on heatsink would give them.
THERMAL = {"Q1": (1.15, 0.5, 12.0), "D1": (2.0, 0.5, 12.0)}


def build_circuit() -> kelvor.Circuit:
    c = kelvor.Circuit()
    c.add_voltage_source("Vin", "in", "0", 48.0)
    # The gate drive is referred to the source (the switching node), as a
    # bootstrapped high-side driver would apply it.
    gate = kelvor.PWMWaveform()
    gate.v_off, gate.v_on, gate.frequency, gate.duty = 0.0, 12.0, 100e3, 0.5
    c.add_voltage_source("Vgs", "g", "sw", gate)
    c.add_mosfet("Q1", "in", "g", "sw", devices.mosfet_IRF540N())
    c.add_diode("D1", "0", "sw", devices.diode_C3D10065A())
    c.add_inductor("L1", "sw", "out", 100e-6)
    c.add_capacitor("C1", "out", "0", 100e-6)
    c.add_resistor("Rload", "out", "0", 6.0)
    return c


def time_average(t: np.ndarray, y: np.ndarray) -> float:
    return float(np.trapezoid(y, t) / (t[-1] - t[0]))


def electrical_run(circuit: kelvor.Circuit):
    options = kelvor.SimulationOptions()
    options.tstop = RUN_TIME
    options.dt = options.dtmax = 1e-7
    options.use_ic = True  # from rest: capacitor and inductor uncharged
    simulator = kelvor.Simulator(circuit, options)
    result = simulator.run_transient()
    if result.final_status != kelvor.SolverStatus.Success:
        raise RuntimeError(result.error_message)

    # Per-device powers from the waveforms: Q1 carries the input current
    # (a source delivering power has a negative branch current), and D1 the
    # rest of the inductor current.
    t = np.asarray(result.time)
    x = np.vstack(result.data)
    col = {name: k for k, name in enumerate(result.signal_names)}
    v_in, v_sw = x[:, col["V(in)"]], x[:, col["V(sw)"]]
    i_q = -x[:, col["I(Vin)"]]
    i_d = x[:, col["I(L1)"]] - i_q
    powers = {"Q1": time_average(t, (v_in - v_sw) * i_q),
              "D1": time_average(t, -v_sw * i_d)}
    # The engine's own account of the energy lost in the run, for comparison.
    booked = simulator.power_losses().total_loss() / (t[-1] - t[0])
    return result, powers, booked


def thermal_run(powers: dict[str, float]):
    thermal = kelvor.ThermalSimulator()
    thermal.set_ambient(AMBIENT)
    for name, (rth_jc, rth_cs, rth_sa) in THERMAL.items():
        thermal.add_model(kelvor.create_mosfet_thermal(name, rth_jc, rth_cs, rth_sa))
    thermal.initialize()
    steps = int(round(THERMAL_TIME / THERMAL_STEP))
    times = np.empty(steps + 1)
    temps = {name: np.empty(steps + 1) for name in THERMAL}
    times[0] = 0.0
    for name in THERMAL:
        temps[name][0] = thermal.junction_temp(name)
    for k in range(1, steps + 1):
        thermal.step(THERMAL_STEP, powers)
        times[k] = k * THERMAL_STEP
        for name in THERMAL:
            temps[name][k] = thermal.junction_temp(name)
    return thermal, times, temps


def write_plot(result, times, temps, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.asarray(result.time)
    v_out = np.vstack(result.data)[:, result.signal_names.index("V(out)")]
    fig, (ax_v, ax_t) = plt.subplots(1, 2, figsize=(10, 4))
    ax_v.plot(t * 1e3, v_out, color="tab:blue", linewidth=0.9)
    ax_v.set_xlabel("time [ms]")
    ax_v.set_ylabel("V(out) [V]")
    ax_v.set_title("Output voltage")
    ax_v.grid(True, alpha=0.3)
    for name, colour in zip(THERMAL, ("tab:red", "tab:orange")):
        ax_t.plot(times, temps[name], color=colour, label=f"Tj({name})")
    ax_t.set_xscale("symlog", linthresh=1e-2)
    ax_t.set_xlabel("time [s]")
    ax_t.set_ylabel("junction temperature [°C]")
    ax_t.set_title(f"Junctions at average losses, ambient {AMBIENT:g} °C")
    ax_t.legend()
    ax_t.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> int:
    circuit = build_circuit()
    print(f"Kelvor {kelvor.__version__}: buck converter with IRF540N and C3D10065A presets")
    print(f"Electrical run to {RUN_TIME * 1e3:g} ms at 0.1 us, losses averaged over the run")
    try:
        result, powers, booked = electrical_run(circuit)
    except RuntimeError as error:
        print(f"Simulation failed: {error}", file=sys.stderr)
        return 1
    v_out = np.vstack(result.data)[:, result.signal_names.index("V(out)")]
    print(f"  V(out) final {v_out[-1]:8.3f} V, {result.total_steps} steps, "
          f"{result.num_events()} switch events")
    for name, power in powers.items():
        print(f"  {name} average loss {power:8.3f} W")
    print(f"  sum {sum(powers.values()):8.3f} W; losses booked by the engine {booked:8.3f} W")

    thermal, times, temps = thermal_run(powers)
    print(f"Thermal run: {THERMAL_TIME:g} s in steps of {THERMAL_STEP * 1e3:g} ms")
    for state in thermal.states():
        model_rth = sum(THERMAL[state.device_name])
        print(f"  {state.device_name}: Tj {state.tj:7.2f} °C (steady state "
              f"{AMBIENT + state.power_in * model_rth:7.2f} °C), Tc {state.tc:7.2f} °C, "
              f"Ts {state.ts:7.2f} °C")
    for warning in thermal.warnings():
        kind = "FAILURE" if warning.is_failure else "warning"
        print(f"  {kind}: {warning.device_name} at {warning.temperature:.1f} °C, "
              f"t = {warning.time:.3f} s")

    write_plot(result, times, temps, PLOT)
    print(f"\nPlot written to {PLOT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
