"""Simulator, simulate, PowerLosses and SwitchEvent: interface, runs and physics."""

import gc
import math
import weakref
from pathlib import Path

import numpy as np
import pytest

import _kelvor as k
from helpers import options, rc, run_child


def buck(vin=12.0, duty=0.25, r_load=5.0, l=100e-6, c=10e-6, frequency=100e3):
    pwm = k.PWMWaveform()
    pwm.v_off, pwm.v_on, pwm.frequency, pwm.duty = 0.0, 5.0, frequency, duty
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = 1e-3, 1e6, 2.5
    circuit = k.Circuit()
    circuit.add_voltage_source("Vin", "in", "0", vin)
    circuit.add_voltage_source("Vg", "gate", "0", pwm)
    circuit.add_switch("S1", "in", "sw", "gate", "0", sw)
    circuit.add_diode("D1", "0", "sw")
    circuit.add_inductor("L1", "sw", "out", l)
    circuit.add_capacitor("C1", "out", "0", c)
    circuit.add_resistor("Rload", "out", "0", r_load)
    return circuit


def signal(result, name):
    i = result.signal_names.index(name)
    return np.array([x[i] for x in result.data])


def mean_over(result, name, since):
    t, y = np.array(result.time), signal(result, name)
    keep = t >= since
    return np.trapezoid(y[keep], t[keep]) / (t[keep][-1] - t[keep][0])


def signature(func):
    """(name, default) pairs of the generated signature line."""
    line = func.__doc__.splitlines()[0]
    params = line[line.index("(") + 1:line.rindex(") ->")].split(", ")
    out = []
    for p in params:
        name, _, rest = p.partition(": ")
        out.append((name, rest.split(" = ", 1)[1] if " = " in rest else None))
    return out


# ---------------------------------------------------------------------------
# Interface


def test_registration_order():
    names = list(vars(k))
    expected = ["Circuit", "parse_netlist_file", "parse_netlist_string", "circuit_to_json",
                "PowerLosses", "SwitchEvent", "Simulator", "simulate"]
    at = names.index("Circuit")
    assert names[at:at + len(expected)] == expected


def test_member_order_and_docstrings():
    members = {
        k.PowerLosses: ["conduction_loss", "turn_on_loss", "turn_off_loss",
                        "reverse_recovery_loss", "switching_loss", "total_loss"],
        k.SwitchEvent: ["switch_name", "time", "new_state", "voltage", "current"],
        k.Simulator: ["__init__", "dc_operating_point", "run_transient",
                      "run_transient_with_callback", "run_transient_with_progress",
                      "power_losses", "set_options"],
    }
    for cls, names in members.items():
        assert cls.__doc__ is None
        assert [n for n in cls.__dict__ if n in names] == names
        for name in names:
            doc = cls.__dict__[name].__doc__
            if isinstance(cls.__dict__[name], property):
                assert not doc, name
            else:
                assert doc.count("\n") <= 1 and doc.startswith(name + "("), name
    doc = k.simulate.__doc__
    assert doc.startswith("simulate(circuit: _kelvor.Circuit, options: _kelvor.SimulationOptions = ")
    assert doc.rstrip().endswith(") -> _kelvor.SimulationResult\n\nRun a transient simulation "
                                 "on the circuit")


def test_signatures():
    assert [n for n, _ in signature(k.Simulator.__init__)] == ["self", "circuit", "options"]
    assert [n for n, _ in signature(k.simulate)] == ["circuit", "options"]
    assert signature(k.Simulator.run_transient_with_callback) == [("self", None),
                                                                  ("callback", None)]
    assert signature(k.Simulator.run_transient_with_progress) == [
        ("self", None), ("callback", "None"), ("event_callback", "None"), ("control", "None"),
        ("progress_callback", "None"), ("min_interval_ms", "100.0"), ("min_steps", "100")]
    doc = k.Simulator.run_transient_with_progress.__doc__
    assert "callback: object = None, event_callback: object = None" in doc
    assert "control: _kelvor.SimulationController" in doc and "Callable" in doc
    # set_options takes one positional argument without a name.
    assert signature(k.Simulator.set_options) == [("self", None), ("arg0", None)]
    assert k.Simulator.dc_operating_point.__doc__.startswith(
        "dc_operating_point(self: _kelvor.Simulator) -> tuple[int, int]")


def test_records_have_no_constructor():
    for cls in (k.PowerLosses, k.SwitchEvent):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()


def test_argument_errors():
    c = rc()
    s = k.Simulator(c)
    for call in (lambda: k.Simulator(None), lambda: k.Simulator(c, None),
                 lambda: k.Simulator(k.SimulationOptions()), lambda: k.simulate(None),
                 lambda: k.simulate(c, None), lambda: s.set_options(None),
                 lambda: s.set_options(options=k.SimulationOptions()),
                 lambda: s.run_transient_with_callback(5),
                 lambda: s.run_transient_with_callback(None),
                 lambda: s.run_transient_with_progress(control=5),
                 lambda: s.run_transient_with_progress(progress_callback=5),
                 lambda: s.run_transient_with_progress(min_steps=1.5),
                 lambda: s.run_transient(1)):
        with pytest.raises(TypeError):
            call()


def test_uninitialised_simulator_raises_instead_of_crashing():
    r = run_child("""
        import _kelvor as k
        s = k.Simulator.__new__(k.Simulator)
        for call in (s.run_transient, s.dc_operating_point, s.power_losses,
                     lambda: s.set_options(k.SimulationOptions()),
                     lambda: s.run_transient_with_progress(),
                     lambda: s.run_transient_with_callback(print)):
            try:
                call()
            except TypeError as e:
                assert "must be called before use" in str(e), e
            else:
                raise SystemExit("no error")
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# Simulator behaviour


def test_dc_operating_point():
    s = k.Simulator(rc())
    status, iterations = s.dc_operating_point()
    assert (type(status), type(iterations)) == (int, int)
    assert status == 0 and iterations >= 1

    floating = k.Circuit()  # a node reached only through capacitors: no DC path
    floating.add_voltage_source("V1", "in", "0", 1.0)
    floating.add_capacitor("C1", "in", "mid", 1e-6)
    floating.add_capacitor("C2", "mid", "0", 1e-6)
    status, _ = k.Simulator(floating).dc_operating_point()
    assert status == int(k.SolverStatus.SingularMatrix)


def test_set_options_applies_to_later_runs_and_newton_limit():
    s = k.Simulator(rc(), options(1e-4, 1e-5))
    assert s.run_transient().time[-1] == pytest.approx(1e-4)
    s.set_options(options(3e-4, 1e-5))
    assert s.run_transient().time[-1] == pytest.approx(3e-4)

    # A diode circuit needs several Newton iterations; a limit of 1 stops the DC point.
    d = k.Circuit()
    d.add_voltage_source("V1", "in", "0", 5.0)
    d.add_resistor("R1", "in", "a", 1e3)
    p = k.DiodeParams()
    p.ideal = False
    d.add_diode("D1", "a", "0", p)
    s = k.Simulator(d)
    status, iterations = s.dc_operating_point()
    assert status == 0 and iterations > 1
    limited = k.SimulationOptions()
    limited.max_newton_iterations = 1
    s.set_options(limited)
    status, iterations = s.dc_operating_point()
    assert status == int(k.SolverStatus.MaxIterationsReached) and iterations <= 1


def test_simulator_keeps_its_circuit_alive():
    c = rc()
    ref = weakref.ref(c)
    s = k.Simulator(c, options(1e-4, 1e-5))
    del c
    gc.collect()
    assert ref() is not None
    assert s.run_transient().num_points() > 1
    del s
    gc.collect()
    assert ref() is None


def test_circuit_grown_after_the_simulator_was_built_is_renumbered():
    c = rc()
    s = k.Simulator(c, options(1e-4, 1e-5))
    assert s.run_transient().signal_names == ["V(in)", "V(out)", "I(V1)"]
    c.add_inductor("L1", "out", "x", 1e-3)
    c.add_resistor("R2", "x", "0", 1e3)
    r = s.run_transient()
    assert r.signal_names == ["V(in)", "V(out)", "V(x)", "I(V1)", "I(L1)"]
    assert all(len(x) == 5 for x in r.data) and r.final_status == k.SolverStatus.Success


def test_run_forms_agree():
    c = rc()
    o = options(2e-4, 1e-5)
    s = k.Simulator(c, o)
    plain = s.run_transient()
    progress = s.run_transient_with_progress()
    with_callback = s.run_transient_with_callback(lambda t, x: None)
    function = k.simulate(c, o)
    for other in (progress, with_callback, function):
        assert other.time == plain.time and other.signal_names == plain.signal_names
        assert all(np.array_equal(a, b) for a, b in zip(other.data, plain.data))
        assert other.total_steps == plain.total_steps
    # Only the progress-reporting run fills the signal metadata.
    assert plain.signal_info == [] and function.signal_info == []
    assert [i.name for i in progress.signal_info] == plain.signal_names


def test_failed_dc_point_is_a_result_not_an_exception():
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 1.0)
    c.add_capacitor("C1", "in", "mid", 1e-6)
    c.add_capacitor("C2", "mid", "0", 1e-6)
    r = k.simulate(c, options(1e-4, 1e-5))
    assert r.final_status == k.SolverStatus.SingularMatrix
    assert r.error_message.startswith("DC operating point failed: ")
    assert r.num_points() == 0 and r.num_signals() == 3


def test_engine_errors_are_translated():
    bad = options(1e-4, 1e-5)
    bad.dt = 0.0
    with pytest.raises(ValueError, match="^dt must be a finite positive number"):
        k.simulate(rc(), bad)
    with pytest.raises(ValueError):
        k.Simulator(rc(), bad).run_transient_with_progress()


# ---------------------------------------------------------------------------
# Losses


def test_power_losses_of_a_buck_run():
    s = k.Simulator(buck(), options(2e-4, 1e-7))
    empty = s.power_losses()
    assert (empty.conduction_loss, empty.turn_on_loss, empty.turn_off_loss,
            empty.reverse_recovery_loss) == (0.0, 0.0, 0.0, 0.0)
    r = s.run_transient()
    assert r.num_events() > 10
    pl = s.power_losses()
    assert type(pl) is k.PowerLosses and pl is not s.power_losses()
    assert pl.conduction_loss > 0 and pl.turn_on_loss > 0 and pl.turn_off_loss > 0
    assert pl.reverse_recovery_loss == 0.0  # the ideal diode has no transit time
    assert pl.switching_loss() == pl.turn_on_loss + pl.turn_off_loss + pl.reverse_recovery_loss
    assert pl.total_loss() == (pl.turn_on_loss + pl.turn_off_loss + pl.reverse_recovery_loss
                               + pl.conduction_loss)
    for name in ("conduction_loss", "turn_on_loss", "turn_off_loss", "reverse_recovery_loss"):
        with pytest.raises(AttributeError):
            setattr(pl, name, 1.0)
    assert not hasattr(pl, "conduction_by_component")
    assert not hasattr(pl, "switching_by_component")

    # A copy: a later, shorter run changes the Simulator, not the object taken before.
    before = pl.conduction_loss
    s.set_options(options(5e-5, 1e-7))
    s.run_transient()
    assert pl.conduction_loss == before
    assert 0 < s.power_losses().conduction_loss < before


# ---------------------------------------------------------------------------
# Physics through Python


def test_rc_charge_follows_its_exponential():
    tau = 1e-3
    r = k.simulate(rc(r=1e3, c=1e-6, v=5.0), options(5e-3, 1e-6, use_ic=True))
    assert r.final_status == k.SolverStatus.Success
    t = np.array(r.time)
    v = signal(r, "V(out)")
    expected = 5.0 * (1.0 - np.exp(-t / tau))
    assert v[0] == 0.0
    # Backward Euler with dt = tau / 1000 stays within a few millivolts.
    assert np.max(np.abs(v - expected)) < 5e-3
    assert v[-1] == pytest.approx(5.0 * (1 - math.exp(-5)), abs=2e-3)
    # The source current is the capacitor's charging current, delivered (negative).
    i = signal(r, "I(V1)")
    assert i[1:] == pytest.approx(-(5.0 - v[1:]) / 1e3, rel=1e-6, abs=1e-9)


def test_rc_from_its_dc_point_stays_charged():
    r = k.simulate(rc(), options(1e-3, 1e-5))
    assert signal(r, "V(out)") == pytest.approx(5.0)


@pytest.mark.parametrize("duty", [0.25, 0.6])
def test_buck_average_output_is_duty_times_input(duty):
    vin, r_load = 12.0, 5.0
    r = k.simulate(buck(vin=vin, duty=duty, r_load=r_load), options(1.5e-3, 1e-7, use_ic=True))
    assert r.final_status == k.SolverStatus.Success
    v_avg = mean_over(r, "V(out)", 1e-3)
    i_avg = mean_over(r, "I(L1)", 1e-3)
    assert v_avg == pytest.approx(duty * vin, rel=0.02)
    assert i_avg == pytest.approx(v_avg / r_load, rel=0.02)
    # Switch events: one closing and one opening per period, in order.
    kinds = [e.type for e in r.events]
    assert len(kinds) == pytest.approx(2 * 1.5e-3 * 100e3, abs=2)
    assert all(a != b for a, b in zip(kinds, kinds[1:]))


def preset_buck(diode, edge, h):
    """24 V buck, the switch_ideal preset at 100 kHz, duty 0.5, its edges at `edge` of a
    step of h (a period is 512 steps)."""
    pwm = k.PWMWaveform()
    pwm.v_off, pwm.v_on, pwm.frequency, pwm.duty = 0.0, 5.0, 1e5, 0.5
    pwm.phase = -edge * h * 1e5
    c = k.Circuit()
    c.add_voltage_source("Vin", "in", "0", 24.0)
    c.add_voltage_source("Vg", "g", "0", pwm)
    c.add_switch("S1", "in", "sw", "g", "0", k.devices.switch_ideal())
    c.add_diode("D1", "0", "sw", diode)
    c.add_inductor("L1", "sw", "out", 22e-6)
    c.add_capacitor("C1", "out", "0", 47e-6)
    c.add_resistor("Rload", "out", "0", 2.4)
    return c


@pytest.mark.parametrize("diode", ["diode_1N4007", "diode_MUR860"])
def test_input_charge_from_the_stored_points_does_not_depend_on_where_the_edge_falls(diode):
    """The charge a switching edge moves (the diode's stored charge) flows after the edge;
    with the edge's instant a point of its own, the points integrate to it wherever the
    edge falls inside its step."""
    h, periods = 1e-5 / 512, 8
    charges = []
    for edge in (1 / 2048, 0.5, 0.99, 0.999):
        r = k.simulate(preset_buck(getattr(k.devices, diode)(), edge, h),
                       options(periods * 1e-5, h, use_ic=True))
        assert r.final_status == k.SolverStatus.Success
        assert r.num_points() == r.total_steps + 1 + r.num_events()
        t, i_in = np.array(r.time), -signal(r, "I(Vin)")
        last = t[1:] > (periods - 1) * 1e-5
        charges.append(np.sum((i_in[1:] * np.diff(t))[last]))
    assert max(charges) / min(charges) < 1.03, charges


def test_example_netlist_runs():
    path = Path(__file__).resolve().parents[2] / "examples" / "buck_converter.json"
    c = k.parse_netlist_file(str(path))
    assert c.node_names() == ["in", "gate", "sw", "out"] and c.branch_count() == 3
    r = k.simulate(c, options(1e-3, 1e-7, use_ic=True))
    assert r.final_status == k.SolverStatus.Success
    # 100 kHz: a closing and an opening per period, but for the first closing: the gate
    # is high at the start, so the switch starts closed.
    assert r.num_events() == 199
    assert r.events[0].description == "S1 opened" and r.events[0].time == pytest.approx(5e-6, abs=1e-7)
