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
    # No node of its own carries it: the first point shows 0, every step after it the ic.
    assert (va[0], vb[0]) == (0.0, 0.0)
    expected = 3.0 * np.exp(-t[1:] / 2e-3)
    assert np.max(np.abs((va - vb)[1:] - expected)) < 3e-3
    assert va[1:] == pytest.approx(-vb[1:], rel=1e-9)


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


def test_first_point_shows_grounded_capacitors_and_inductor_currents():
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 1.0)
    c.add_resistor("R1", "in", "a", 1e3)
    c.add_capacitor("C1", "a", "0", 1e-6, 4.0)
    c.add_capacitor("C2", "a", "0", 1e-6, 7.0)     # the later one on a node shows
    c.add_capacitor("C3", "0", "b", 1e-6, 2.5)     # ground first: V(b) = -ic
    c.add_resistor("R2", "b", "0", 1e3)
    c.add_inductor("L1", "a", "b", 1e-3, -1.5)
    c.add_capacitor("C4", "a", "b", 1e-6, 9.0)     # between two nodes: not shown
    seen = []
    sim = k.Simulator(c, options(1e-6, 1e-7, use_ic=True))
    r = sim.run_transient_with_callback(lambda t, x: seen.append((t, np.array(x))))
    first = dict(zip(r.signal_names, r.data[0]))
    assert first == {"V(in)": 0.0, "V(a)": 7.0, "V(b)": -2.5, "I(V1)": 0.0, "I(L1)": -1.5}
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
    """One 100 us step. The gate capacitor sits on a 0 V source, so the first point shows
    0 V at the gate; it starts at 2.4 V and charges towards 10 V, through 2.5 V after
    tau ln(7.6 / 7.5) (backward Euler: tau / 75)."""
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
    assert data[0][:3] == [0.0, 2.0, 0.0] and data[0][4] == 0.25
