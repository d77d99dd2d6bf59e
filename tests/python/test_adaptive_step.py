"""adaptive_timestep: each step chosen by its local truncation error within lte_rtol and
lte_atol; switching instants and source corners restart the run at dt."""

import math

import numpy as np
import pytest

import _kelvor as k

M = k.IntegrationMethod


def signal(result, name):
    i = result.signal_names.index(name)
    return np.array([x[i] for x in result.data])


def adaptive_opts(tstop, dt, dtmax, method=M.BackwardEuler, rtol=1e-3, adaptive=True):
    o = k.SimulationOptions()
    o.tstop, o.dt, o.dtmax = tstop, dt, dtmax
    o.use_ic, o.adaptive_timestep, o.lte_rtol, o.integration_method = True, adaptive, rtol, method
    return o


def rc_step(amplitude=5.0):
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", amplitude)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_capacitor("C1", "out", "0", 1e-6)
    return c


def rc_error(r, amplitude=5.0):
    t = np.array(r.time)
    return np.max(np.abs(signal(r, "V(out)") - amplitude * (1 - np.exp(-t / 1e-3))))


def test_rc_step_is_held_to_its_error_and_its_steps_grow_as_the_charge_flattens():
    """dt 0.1 us, dtmax 1 ms: the growth rule alone reaches 1 ms steps within a few dozen
    steps and strays 2.3 % off the exponential."""
    grown = k.simulate(rc_step(), adaptive_opts(10e-3, 1e-7, 1e-3, adaptive=False))
    r = k.simulate(rc_step(), adaptive_opts(10e-3, 1e-7, 1e-3))
    assert r.final_status == k.SolverStatus.Success and r.solver_info.adaptive_timestep
    assert rc_error(grown) > 0.1
    assert rc_error(r) <= 0.5 * rc_error(grown)
    assert r.total_steps < 20000
    t, h = np.array(r.time), np.diff(r.time)
    at = [h[np.searchsorted(t, when) - 1] for when in (2e-4, 1e-3, 3e-3, 8e-3)]
    assert at == sorted(at) and at[-1] > 10 * at[0]


@pytest.mark.parametrize("method", [M.BackwardEuler, M.Trapezoidal, M.BDF2])
def test_a_tighter_lte_rtol_gives_a_several_times_smaller_error(method):
    loose = k.simulate(rc_step(), adaptive_opts(10e-3, 1e-7, 1e-3, method, rtol=1e-2))
    tight = k.simulate(rc_step(), adaptive_opts(10e-3, 1e-7, 1e-3, method, rtol=1e-4))
    assert tight.total_steps > loose.total_steps
    assert 3 * rc_error(tight) < rc_error(loose)


BUCK = {"components": [
    {"type": "voltage_source", "name": "Vin", "npos": "in", "nneg": "0", "waveform": 48.0},
    {"type": "voltage_source", "name": "Vpwm", "npos": "gate", "nneg": "0",
     "waveform": {"type": "pwm", "v_off": 0.0, "v_on": 5.0, "frequency": 1e5, "duty": 0.5,
                  "phase": 0.5}},
    {"type": "switch", "name": "S1", "n1": "in", "n2": "sw", "ctrl_pos": "gate", "ctrl_neg": "0",
     "ron": 1e-3, "roff": 1e9, "vth": 0.5},
    {"type": "diode", "name": "D1", "anode": "0", "cathode": "sw", "ideal": False},
    {"type": "inductor", "name": "L1", "n1": "sw", "n2": "out", "value": "100u"},
    {"type": "capacitor", "name": "C1", "n1": "out", "n2": "0", "value": "100u"},
    {"type": "resistor", "name": "Rload", "n1": "out", "n2": "0", "value": 10.0}]}


def test_switched_buck_by_adaptive_bdf2_matches_a_fine_fixed_step_run():
    import json
    c = k.parse_netlist_string(json.dumps(BUCK))
    fine = k.simulate(c, adaptive_opts(2e-3, 1e-8, 1e-8, M.BDF2, adaptive=False))
    r = k.simulate(c, adaptive_opts(2e-3, 1e-8, 1e-6, M.BDF2))
    assert r.final_status == k.SolverStatus.Success
    assert r.total_steps < fine.total_steps / 10

    def ripple(res):
        t, i = np.array(res.time), signal(res, "I(L1)")
        last = t >= 2e-3 - 1e-5
        return i[last].max() - i[last].min()

    assert ripple(r) == pytest.approx(ripple(fine), rel=0.01)
    assert [(e.component, e.type) for e in r.events] == [(e.component, e.type)
                                                         for e in fine.events]
    assert [e.time for e in r.events] == pytest.approx([e.time for e in fine.events], abs=2e-9)


def sine_rc():
    c = k.Circuit()
    s = k.SineWaveform()
    s.amplitude, s.frequency = 1.0, 1e3
    c.add_voltage_source("V1", "in", "0", s)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_capacitor("C1", "out", "0", 1e-7)
    return c


def test_rejected_steps_are_counted_as_timestep_reductions():
    """A linear circuit never fails Newton: its reductions are the rejected steps alone."""
    counts = []
    for adaptive in (False, True):
        sim = k.Simulator(sine_rc(), adaptive_opts(5e-3, 1e-7, 1e-4, M.Trapezoidal,
                                                  adaptive=adaptive))
        counts.append(sim.run_transient_with_progress(progress_callback=lambda p: None)
                      .timestep_reductions)
    assert counts[0] == 0 and counts[1] > 0


def corner_source(kind):
    """A 0/5 V source with edges at 1 ms and 3 ms, and the times of its corners."""
    if kind == "pulse":
        w = k.PulseWaveform()
        w.v1, w.v2, w.td, w.tr, w.tf, w.pw, w.period = 0.0, 5.0, 1e-3, 0.0, 0.0, 2e-3, 1.0
        return w, [1e-3, 3e-3]
    if kind == "pwl":
        w = k.PWLWaveform()
        w.points = [(0.0, 0.0), (1e-3, 0.0), (1.001e-3, 5.0), (3e-3, 5.0), (3.001e-3, 0.0)]
        return w, [1e-3, 1.001e-3, 3e-3, 3.001e-3]
    w = k.PWMWaveform()
    w.v_off, w.v_on, w.frequency, w.duty, w.phase = 0.0, 5.0, 250.0, 0.5, 0.75
    return w, [1e-3, 3e-3]


@pytest.mark.parametrize("kind", ["pulse", "pwl", "pwm"])
def test_each_source_corner_is_a_point_and_the_run_restarts_at_dt_after_it(kind):
    w, corners = corner_source(kind)
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", w)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_capacitor("C1", "out", "0", 1e-6)
    r = k.simulate(c, adaptive_opts(4e-3, 1e-6, 1e-3))
    assert r.final_status == k.SolverStatus.Success
    t = np.array(r.time)
    for corner in corners:
        i = int(np.argmin(np.abs(t - corner)))
        assert t[i] == pytest.approx(corner, abs=1e-15)
        assert t[i + 1] - t[i] == pytest.approx(1e-6, rel=1e-9)
    # The step onto the first edge saw the source before it: nothing has charged yet.
    assert signal(r, "V(out)")[int(np.argmin(np.abs(t - 1e-3)))] == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("method", [M.BackwardEuler, M.BDF2])
def test_tolerances_follow_each_quantitys_own_scale(method):
    """The same circuits driven at 1 V and 1 kV, and their inductor at 1 A and 100 A,
    take the same steps: lte_atol does not bind the larger ones."""
    def rl(amplitude):
        c = k.Circuit()
        s = k.SineWaveform()
        s.amplitude, s.frequency = amplitude, 50.0
        c.add_voltage_source("V1", "in", "0", s)
        c.add_resistor("R1", "in", "a", 1.0)
        c.add_inductor("L1", "a", "0", 1e-3)
        return c

    for build, small, large in ((rc_step, 1.0, 1000.0), (rl, 1.0, 100.0)):
        o = adaptive_opts(40e-3, 1e-6, 1e-3, method)
        a, b = k.simulate(build(small), o), k.simulate(build(large), o)
        assert a.final_status == b.final_status == k.SolverStatus.Success
        assert b.total_steps == pytest.approx(a.total_steps, rel=0.05)
