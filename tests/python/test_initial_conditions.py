"""Runs with use_ic: capacitors and inductors start at their initial conditions."""

import json
import math

import numpy as np
import pytest

import _kelvor as k
from helpers import options


def signal(result, name):
    i = result.signal_names.index(name)
    return np.array([x[i] for x in result.data])


def decaying_pair():
    """C1 (1 uF, 5 V) across R1 (1 kOhm) and L1 (1 mH, 2 A) into R2 (1 Ohm): tau 1 ms each."""
    c = k.Circuit()
    c.add_capacitor("C1", "a", "0", 1e-6, 5.0)
    c.add_resistor("R1", "a", "0", 1e3)
    c.add_inductor("L1", "b", "0", 1e-3, 2.0)
    c.add_resistor("R2", "b", "0", 1.0)
    return c


def test_charged_capacitor_and_fluxed_inductor_decay_exponentially():
    r = k.simulate(decaying_pair(), options(5e-3, 1e-6, use_ic=True))
    assert r.final_status == k.SolverStatus.Success
    t = np.array(r.time)
    v, i = signal(r, "V(a)"), signal(r, "I(L1)")
    assert (v[0], i[0]) == (5.0, 2.0)
    # Backward Euler at tau / 1000 stays within a few parts in a thousand.
    assert np.max(np.abs(v - 5.0 * np.exp(-t / 1e-3))) < 5e-3
    assert np.max(np.abs(i - 2.0 * np.exp(-t / 1e-3))) < 2e-3
    assert v[-1] == pytest.approx(5.0 * math.exp(-5), rel=5e-3)
    assert i[-1] == pytest.approx(2.0 * math.exp(-5), rel=5e-3)


def test_capacitor_between_two_nodes_keeps_its_ic_across_its_terminals():
    c = k.Circuit()
    c.add_capacitor("C1", "a", "b", 1e-6, 3.0)
    c.add_resistor("R1", "a", "0", 1e3)
    c.add_resistor("R2", "b", "0", 1e3)
    r = k.simulate(c, options(4e-3, 1e-6, use_ic=True))
    t = np.array(r.time)
    va, vb = signal(r, "V(a)"), signal(r, "V(b)")
    # The resistors split its 3 V from the first point on.
    assert (va[0], vb[0]) == pytest.approx((1.5, -1.5), rel=1e-12)
    expected = 3.0 * np.exp(-t / 2e-3)
    assert np.max(np.abs((va - vb) - expected)) < 3e-3
    assert va == pytest.approx(-vb, rel=1e-9)


def test_precharged_capacitor_behind_a_source_charges_on_from_its_ic():
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 5.0)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_capacitor("C1", "out", "0", 1e-6, 3.0)
    r = k.simulate(c, options(5e-3, 1e-6, use_ic=True))
    t = np.array(r.time)
    v = signal(r, "V(out)")
    assert v[0] == 3.0
    assert np.max(np.abs(v - (5.0 - 2.0 * np.exp(-t / 1e-3)))) < 3e-3


def test_first_point_holds_the_earlier_of_conflicting_capacitors():
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 1.0)
    c.add_resistor("R1", "in", "a", 1e3)
    c.add_capacitor("C1", "a", "0", 1e-6, 4.0)
    c.add_capacitor("C2", "a", "0", 1e-6, 7.0)     # across C1: cannot hold as well
    c.add_capacitor("C3", "0", "b", 1e-6, 2.5)     # ground first: V(b) = -ic
    c.add_resistor("R2", "b", "0", 1e3)
    c.add_inductor("L1", "a", "b", 1e-3, -1.5)
    c.add_capacitor("C4", "a", "b", 1e-6, 9.0)     # closes a loop of C1 and C3
    seen = []
    sim = k.Simulator(c, options(1e-6, 1e-7, use_ic=True))
    r = sim.run_transient_with_callback(lambda t, x: seen.append((t, np.array(x))))
    first = dict(zip(r.signal_names, r.data[0]))
    assert first == pytest.approx(
        {"V(in)": 1.0, "V(a)": 4.0, "V(b)": -2.5, "I(V1)": 3e-3, "I(L1)": -1.5}, rel=1e-12)
    assert seen[0][0] == 0.0 and list(seen[0][1]) == list(r.data[0])


def with_switched_load(c):
    """Adds V1 (10 V at "in") switching Rload (10 Ohm at "out") through S1, gated by "g"."""
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = 1e-3, 1e9, 2.5
    c.add_voltage_source("V1", "in", "0", 10.0)
    c.add_switch("S1", "in", "out", "g", "0", sw)
    c.add_resistor("Rload", "out", "0", 10.0)
    return c


def test_switch_driven_from_a_precharged_capacitor_starts_closed():
    """The gate capacitor (5 V) discharges through R; the switch opens at tau ln 2."""
    c = k.Circuit()
    c.add_capacitor("Cg", "g", "0", 1e-6, 5.0)
    c.add_resistor("Rg", "g", "0", 1e3)
    r = k.simulate(with_switched_load(c), options(1e-3, 1e-6, use_ic=True))
    assert [(e.type, e.component) for e in r.events] == [(k.SimulationEventType.SwitchOpen, "S1")]
    assert r.events[0].time == pytest.approx(1e-3 * math.log(2.0), abs=2e-6)
    # Closed from the first step on: the load carries the source's 10 V.
    assert signal(r, "V(out)")[1] == pytest.approx(10.0 * 10.0 / (10.0 + 1e-3))


def test_crossing_inside_the_first_step_is_located_from_the_initial_conditions():
    """One 100 us step. The gate capacitor sits on a 0 V source: it starts at 2.4 V, below
    the threshold, and charges towards 10 V, through 2.5 V after tau ln(7.6 / 7.5)
    (backward Euler: tau / 75)."""
    c = k.Circuit()
    c.add_voltage_source("Vref", "ref", "0", 0.0)
    c.add_capacitor("Cg", "g", "ref", 1e-6, 2.4)
    c.add_resistor("Rg", "in", "g", 1e3)
    r = k.simulate(with_switched_load(c), options(1e-4, 1e-4, use_ic=True))
    assert r.total_steps == 1 and len(r.events) == 1
    assert r.events[0].type == k.SimulationEventType.SwitchClose
    assert r.events[0].time == pytest.approx(1e-3 * math.log(7.6 / 7.5), abs=0.5e-6)


def test_without_use_ic_the_dc_point_ignores_ic():
    c = decaying_pair()
    c.add_voltage_source("V1", "in", "0", 5.0)
    c.add_resistor("R3", "in", "out", 1e3)
    c.add_capacitor("C2", "out", "0", 1e-6, 3.0)
    r = k.simulate(c, options(1e-4, 1e-6))
    assert np.all(signal(r, "V(a)") == 0.0) and np.all(signal(r, "I(L1)") == 0.0)
    assert signal(r, "V(out)") == pytest.approx(5.0)


def run_forms(circuit, opts):
    """The data of every run form over the same circuit and options."""
    sim = k.Simulator(circuit, opts)
    seen = []
    runs = {
        "simulate": k.simulate(circuit, opts),
        "run_transient": sim.run_transient(),
        "again": sim.run_transient(),  # a second run keeps the matrix values
        "callback": sim.run_transient_with_callback(lambda t, x: seen.append(np.array(x))),
        "progress": sim.run_transient_with_progress(progress_callback=lambda p: None,
                                                    min_steps=1),
    }
    assert [list(x) for x in seen] == [list(x) for x in runs["callback"].data]
    return {name: (list(r.time), [list(x) for x in r.data]) for name, r in runs.items()}


def test_every_run_form_and_the_netlist_start_alike():
    doc = {"components": [
        {"type": "voltage_source", "name": "V1", "npos": "in", "nneg": "0", "waveform": 5.0},
        {"type": "resistor", "name": "R1", "n1": "in", "n2": "a", "value": 1e3},
        {"type": "capacitor", "name": "C1", "n1": "a", "n2": "0", "value": 1e-6, "ic": 2.0},
        {"type": "capacitor", "name": "C2", "n1": "a", "n2": "b", "value": 470e-9, "ic": -1.0},
        {"type": "resistor", "name": "R2", "n1": "b", "n2": "0", "value": 2.2e3},
        {"type": "inductor", "name": "L1", "n1": "b", "n2": "0", "value": 10e-3, "ic": 0.25},
    ]}
    built = k.Circuit()
    built.add_voltage_source("V1", "in", "0", 5.0)
    built.add_resistor("R1", "in", "a", 1e3)
    built.add_capacitor("C1", "a", "0", 1e-6, 2.0)
    built.add_capacitor("C2", "a", "b", 470e-9, -1.0)
    built.add_resistor("R2", "b", "0", 2.2e3)
    built.add_inductor("L1", "b", "0", 10e-3, 0.25)
    read = k.parse_netlist_string(json.dumps(doc))
    opts = options(2e-4, 1e-6, dtmax=5e-6, use_ic=True)
    forms = run_forms(built, opts)
    assert all(v == forms["simulate"] for v in forms.values())
    assert run_forms(read, opts)["simulate"] == forms["simulate"]
    time, data = forms["simulate"]
    assert data[0][:3] == pytest.approx([5.0, 2.0, 3.0]) and data[0][4] == 0.25


def test_inductor_through_a_gated_switch_starts_closed_and_keeps_its_current():
    """The 2 A of L1 flow through S1, gated high from the start, into 1 Ohm."""
    h, L, R, ron = 2.0 ** -20, 1e-3, 1.0, 0.01
    c = k.Circuit()
    c.add_voltage_source("VG", "g", "0", 5.0)
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = ron, 1e6, 2.5
    c.add_inductor("L1", "a", "0", L, 2.0)
    c.add_switch("S1", "b", "a", "g", "0", sw)
    c.add_resistor("R1", "b", "0", R)
    sim = k.Simulator(c, options(64 * h, h, use_ic=True))
    r = sim.run_transient()
    assert r.final_status == k.SolverStatus.Success
    assert r.events == []
    i = signal(r, "I(L1)")
    assert i[0] == 2.0
    assert i[1] == pytest.approx(2.0 * (L / h) / (L / h + R + ron), rel=1e-12)
    assert signal(r, "V(a)").min() > -3.0
    assert signal(r, "V(a)")[0] == pytest.approx(-2.0 * (R + ron), rel=1e-12)
    assert sim.power_losses().turn_on_loss == 0.0


def test_first_point_is_consistent_with_sources_capacitors_and_inductors():
    """A source (10 V), a grounded (C1, 4 V), a floating (C2, 2 V between two 1 kOhm
    resistors), a source-fed (C3, 3 V behind 1 kOhm) capacitor and an inductor (0.5 A)."""
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 10.0)
    c.add_capacitor("C1", "p", "0", 1e-6, 4.0)
    c.add_resistor("Rp", "p", "0", 100.0)
    c.add_resistor("Ra", "a", "0", 1e3)
    c.add_capacitor("C2", "a", "b", 1e-6, 2.0)
    c.add_resistor("Rb", "b", "0", 1e3)
    c.add_resistor("R3", "in", "out", 1e3)
    c.add_capacitor("C3", "out", "0", 1e-6, 3.0)
    c.add_inductor("L1", "in", "m", 1e-3, 0.5)
    c.add_resistor("Rm", "m", "0", 4.0)
    seen = []
    sim = k.Simulator(c, options(1e-6, 1e-7, use_ic=True))
    r = sim.run_transient_with_callback(lambda t, x: seen.append(np.array(x)))
    first = dict(zip(r.signal_names, r.data[0]))
    expected = {"V(in)": 10.0, "V(p)": 4.0, "V(a)": 1.0, "V(b)": -1.0, "V(out)": 3.0,
                "V(m)": 0.5 * 4.0, "I(L1)": 0.5,
                # the source feeds R3 and L1: (10 - 3) / 1 kOhm + 0.5 A, out of npos
                "I(V1)": -(7e-3 + 0.5)}
    assert first == pytest.approx(expected, rel=1e-12, abs=1e-15)
    assert list(seen[0]) == list(r.data[0])


def test_pwm_buck_started_at_its_operating_point_reports_only_the_pwm_edges():
    """Gate high at t = 0 (phase 0, duty 0.5, 100 kHz): the switch starts closed."""
    pwm = k.PWMWaveform()
    pwm.v_off, pwm.v_on, pwm.frequency, pwm.duty = 0.0, 10.0, 100e3, 0.5
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = 0.01, 1e6, 5.0
    c = k.Circuit()
    c.add_voltage_source("Vin", "in", "0", 48.0)
    c.add_voltage_source("Vg", "g", "0", pwm)
    c.add_switch("S1", "in", "sw", "g", "0", sw)
    c.add_diode("D1", "0", "sw", k.DiodeParams())
    c.add_inductor("L1", "sw", "out", 100e-6, 2.4)
    c.add_capacitor("C1", "out", "0", 100e-6, 24.0)
    c.add_resistor("RL", "out", "0", 10.0)
    r = k.simulate(c, options(50e-6, 1e-7, use_ic=True))
    first = dict(zip(r.signal_names, r.data[0]))
    assert first["V(in)"] == 48.0 and first["V(g)"] == 10.0 and first["I(L1)"] == 2.4
    assert first["V(sw)"] == pytest.approx(48.0 - 2.4 * 0.01, rel=1e-9)
    edges = [e.time for e in r.events]
    assert len(edges) == 9
    assert edges == pytest.approx([5e-6 * (n + 1) for n in range(9)], abs=1e-7)
    assert [e.type for e in r.events] == [k.SimulationEventType.SwitchOpen,
                                          k.SimulationEventType.SwitchClose] * 4 + [
                                          k.SimulationEventType.SwitchOpen]


@pytest.mark.parametrize("case", ["capacitor_across_source", "inductor_after_current_source"])
def test_an_ic_that_cannot_hold_gives_way_to_the_sources(case):
    """The source holds at the first point; what the conflict moves flows in the first
    step, from the element's ic."""
    h = 1e-7
    c = k.Circuit()
    if case == "capacitor_across_source":
        c.add_voltage_source("V1", "a", "0", 5.0)
        c.add_capacitor("C1", "a", "0", 1e-6, 2.0)
        c.add_resistor("R1", "a", "0", 10.0)
        r = k.simulate(c, options(1e-6, h, use_ic=True))
        i = signal(r, "I(V1)")
        assert signal(r, "V(a)")[0] == 5.0 and i[0] == pytest.approx(-0.5)
        # 3 V more across 1 uF in one step of 100 ns
        assert i[1] == pytest.approx(-0.5 - 1e-6 * 3.0 / h, rel=1e-9)
    else:
        c.add_current_source("I1", "0", "a", 1.0)  # draws 1 A out of "a"
        c.add_inductor("L1", "a", "b", 1e-3, 3.0)
        c.add_resistor("R1", "b", "0", 10.0)
        r = k.simulate(c, options(1e-6, h, use_ic=True))
        i, va = signal(r, "I(L1)"), signal(r, "V(a)")
        assert i[0] == pytest.approx(-1.0) and va[0] == pytest.approx(-10.0)
        # the flux of 4 A goes in the first step: L (i1 - ic) / h across L1
        assert va[1] - signal(r, "V(b)")[1] == pytest.approx(1e-3 * (-1.0 - 3.0) / h, rel=1e-9)
    assert r.final_status == k.SolverStatus.Success


def test_netlist_with_ic_starts_and_runs_as_the_circuit_built_in_python():
    doc = {"components": [
        {"type": "voltage_source", "name": "VG", "npos": "g", "nneg": "0", "waveform": 5.0},
        {"type": "inductor", "name": "L1", "n1": "a", "n2": "0", "value": "1m", "ic": 2.0},
        {"type": "switch", "name": "S1", "n1": "b", "n2": "a", "ctrl_pos": "g", "ctrl_neg": "0",
         "ron": 0.01, "roff": 1e6, "vth": 2.5},
        {"type": "resistor", "name": "R1", "n1": "b", "n2": "0", "value": 1.0},
        {"type": "capacitor", "name": "C1", "n1": "b", "n2": "f", "value": "1u", "ic": -2.0},
        {"type": "resistor", "name": "R2", "n1": "f", "n2": "0", "value": "1k"},
    ]}
    built = k.Circuit()
    built.add_voltage_source("VG", "g", "0", 5.0)
    built.add_inductor("L1", "a", "0", 1e-3, 2.0)
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = 0.01, 1e6, 2.5
    built.add_switch("S1", "b", "a", "g", "0", sw)
    built.add_resistor("R1", "b", "0", 1.0)
    built.add_capacitor("C1", "b", "f", 1e-6, -2.0)
    built.add_resistor("R2", "f", "0", 1e3)
    opts = options(1e-4, 1e-6, use_ic=True)
    a = k.simulate(k.parse_netlist_string(json.dumps(doc)), opts)
    b = k.simulate(built, opts)
    assert a.final_status == k.SolverStatus.Success and a.events == []
    assert list(a.time) == list(b.time)
    assert [list(x) for x in a.data] == [list(x) for x in b.data]
    first = dict(zip(a.signal_names, a.data[0]))
    assert first["V(f)"] == pytest.approx(first["V(b)"] + 2.0, rel=1e-12)
    assert first["I(L1)"] == 2.0


def lc_tank():
    """1 mH and 1 uF, the capacitor charged to 1 V, no source: 5.03 kHz."""
    c = k.Circuit()
    c.add_capacitor("C1", "a", "0", 1e-6, 1.0)
    c.add_inductor("L1", "a", "0", 1e-3)
    return c


def test_sourceless_tank_is_written_read_and_run_alike():
    built = lc_tank()
    assert built.validate() == (True, "Circuit has no sources: it runs only with use_ic")
    read = k.parse_netlist_string(k.circuit_to_json(built))
    opts = options(2e-3, 1e-6, use_ic=True)
    a, b = k.simulate(built, opts), k.simulate(read, opts)
    assert a.final_status == k.SolverStatus.Success
    assert list(a.time) == list(b.time)
    assert [list(x) for x in a.data] == [list(x) for x in b.data]
    v = signal(a, "V(a)")
    assert v[0] == 1.0 and signal(a, "I(L1)")[0] == 0.0
    # It swings at 1 / (2 pi sqrt(LC)): the first zero crossing a quarter period on.
    t = np.array(a.time)
    first_zero = t[np.argmax(v < 0.0)]
    assert first_zero == pytest.approx(0.25 * 2 * math.pi * math.sqrt(1e-9), abs=1.5e-6)
