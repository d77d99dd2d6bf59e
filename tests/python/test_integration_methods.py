"""The integration method a run is given: backward Euler, trapezoidal, BDF2 (GEAR2).

Held to physics: a lossless tank keeps its energy, a driven RC follows its closed form to
the method's order, and a converter's energy audit closes."""

import json
import math

import numpy as np
import pytest

import _kelvor as k
from helpers import options

M = k.IntegrationMethod
SECOND_ORDER = [M.Trapezoidal, M.BDF2, M.GEAR2]


def run_opts(tstop, dt, method, use_ic=True):
    o = options(tstop, dt, use_ic=use_ic)
    o.integration_method = method
    return o


def signal(result, name):
    i = result.signal_names.index(name)
    return np.array([x[i] for x in result.data])


L_TANK, C_TANK = 1e-3, 1e-6
PERIOD = 2 * math.pi * math.sqrt(L_TANK * C_TANK)


def tank_energy(method):
    """The tank charged to 1 V, 20 periods at 50 steps a period: energy over time."""
    c = k.Circuit()
    c.add_capacitor("C1", "a", "0", C_TANK, 1.0)
    c.add_inductor("L1", "a", "0", L_TANK)
    r = k.simulate(c, run_opts(20 * PERIOD, PERIOD / 50, method))
    assert r.final_status == k.SolverStatus.Success
    assert r.solver_info.method == method
    v, i = signal(r, "V(a)"), signal(r, "I(L1)")
    return 0.5 * C_TANK * v ** 2 + 0.5 * L_TANK * i ** 2


def test_trapezoidal_keeps_a_tanks_energy_after_its_start_step():
    e = tank_energy(M.Trapezoidal)
    # The first step, by backward Euler, takes its share; every step after it none.
    assert np.max(np.abs(e[1:] / e[1] - 1.0)) < 1e-6
    assert e[-1] / e[0] > 0.95


def test_bdf2_damps_a_tank_slightly_where_backward_euler_empties_it():
    be, bdf2, gear2 = (tank_energy(m) for m in (M.BackwardEuler, M.BDF2, M.GEAR2))
    assert be[-1] / be[0] < 1e-6
    assert 0.8 < bdf2[-1] / bdf2[0] < 0.99
    assert list(gear2) == list(bdf2)  # Gear's method of order 2 is BDF2


# Circuits driven by a 1 V, 1 kHz sine whose response has a closed form: a quantity y
# with tau y' + y = sin(wt), y(0) = 0, and the signal that shows it.
W = 2 * math.pi * 1e3


def first_order_response(t, tau):
    a = 1.0 / tau
    return (a * (a * np.sin(W * t) - W * np.cos(W * t)) + a * W * np.exp(-a * t)) / (a * a + W * W)


def sine_netlist(components):
    return k.parse_netlist_string(json.dumps({"components": [
        {"type": "voltage_source", "name": "V1", "npos": "in", "nneg": "0",
         "waveform": {"type": "sine", "amplitude": 1.0, "frequency": 1e3}},
    ] + components}))


def capacitor_rc():
    """1 kOhm into 1 uF: V(out) is y, tau 1 ms."""
    c = sine_netlist([
        {"type": "resistor", "name": "R1", "n1": "in", "n2": "out", "value": 1e3},
        {"type": "capacitor", "name": "C1", "n1": "out", "n2": "0", "value": 1e-6}])
    return c, lambda r, t: signal(r, "V(out)") - first_order_response(t, 1e-3)


def mosfet_gate():
    """1 kOhm into a 1 uF gate-source capacitance (the channel stays off): V(g) is y."""
    c = sine_netlist([
        {"type": "resistor", "name": "R1", "n1": "in", "n2": "g", "value": 1e3},
        {"type": "mosfet", "name": "M1", "drain": "d", "gate": "g", "source": "0",
         "vth": 2.0, "cgs": 1e-6},
        {"type": "resistor", "name": "Rd", "n1": "d", "n2": "0", "value": 1e3}])
    return c, lambda r, t: signal(r, "V(g)") - first_order_response(t, 1e-3)


def magnetising_branch():
    """10 Ohm into a transformer's 1 mH magnetising inductance (secondary open): the
    magnetising current is y / 10 Ohm, and V(p) = sin(wt) - y."""
    c = sine_netlist([
        {"type": "resistor", "name": "R1", "n1": "in", "n2": "p", "value": 10.0},
        {"type": "transformer", "name": "T1", "p1": "p", "p2": "0", "s1": "s", "s2": "0",
         "turns_ratio": 1.0, "lm": 1e-3},
        {"type": "resistor", "name": "Rs", "n1": "s", "n2": "0", "value": 1e12}])
    return c, lambda r, t: signal(r, "V(p)") - (np.sin(W * t) - first_order_response(t, 1e-4))


def diode_junction():
    """A reverse-biased junction (cj0 1 uF, m 0.5) charged through 1 kOhm from -5 V plus
    the sine: no closed form; against a run of steps 16 times finer."""
    c = k.parse_netlist_string(json.dumps({"components": [
        {"type": "voltage_source", "name": "V1", "npos": "in", "nneg": "0",
         "waveform": {"type": "sine", "offset": -5.0, "amplitude": 1.0, "frequency": 1e3}},
        {"type": "resistor", "name": "R1", "n1": "in", "n2": "k", "value": 1e3},
        {"type": "diode", "name": "D1", "anode": "k", "cathode": "0", "ideal": False,
         "cj0": 1e-6, "vj": 0.7, "m": 0.5}]}))
    return c, None


@pytest.mark.parametrize("method, order", [(M.BackwardEuler, 1)] + [(m, 2) for m in SECOND_ORDER])
@pytest.mark.parametrize("build", [capacitor_rc, mosfet_gate, magnetising_branch, diode_junction])
def test_halving_the_step_divides_the_error_by_two_to_the_order(build, method, order):
    circuit, error = build()
    steps = (1e-5, 5e-6)
    use_ic = error is not None  # the closed forms start at 0; the junction at its DC point
    errors = []
    for dt in steps:
        r = k.simulate(circuit, run_opts(4e-3, dt, method, use_ic))
        assert r.final_status == k.SolverStatus.Success
        t = np.array(r.time)
        if error is None:
            fine = k.simulate(circuit, run_opts(4e-3, steps[1] / 16, method, use_ic))
            e = signal(r, "V(k)") - np.interp(t, fine.time, signal(fine, "V(k)"))
        else:
            e = error(r, t)
        errors.append(np.max(np.abs(e[t > 5e-4])))
    assert errors[0] / errors[1] == pytest.approx(2 ** order, rel=0.12)


def boost():
    """24 V to 46 V: ideal switch and diode at 100 kHz, 100 uH, 47 uF into 20 Ohm."""
    pwm = k.PWMWaveform()
    pwm.v_off, pwm.v_on, pwm.frequency, pwm.duty = 0.0, 10.0, 100e3, 1.0 - 24.0 / 46.0
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = 0.01, 1e6, 5.0
    c = k.Circuit()
    c.add_voltage_source("Vin", "in", "0", 24.0)
    c.add_voltage_source("Vg", "g", "0", pwm)
    c.add_inductor("L1", "in", "sw", 100e-6)
    c.add_switch("S1", "sw", "0", "g", "0", sw)
    c.add_diode("D1", "sw", "out", k.DiodeParams())
    c.add_capacitor("C1", "out", "0", 47e-6)
    c.add_resistor("RL", "out", "0", 20.0)
    return c


def boost_audit(method, dt):
    """Input energy less output energy, booked losses and stored energy, over the input:
    each integral of the stored points by the quadrature of the method."""
    sim = k.Simulator(boost(), run_opts(2e-3, dt, method))
    r = sim.run_transient()
    assert r.final_status == k.SolverStatus.Success
    t, vout, il = np.array(r.time), signal(r, "V(out)"), signal(r, "I(L1)")
    trapezoidal = method != M.BackwardEuler

    def integral(y):
        return np.sum((0.5 * (y[1:] + y[:-1]) if trapezoidal else y[1:]) * np.diff(t))

    e_in = integral(-24.0 * signal(r, "I(Vin)"))
    e_out = integral(vout ** 2 / 20.0)
    stored = 0.5 * 100e-6 * (il[-1] ** 2 - il[0] ** 2) + 0.5 * 47e-6 * (vout[-1] ** 2 - vout[0] ** 2)
    return (e_in - e_out - sim.power_losses().total_loss() - stored) / e_in, vout[-1]


def test_second_order_runs_close_a_boosts_energy_audit_and_come_closer_to_it():
    audit_be, vout_be = boost_audit(M.BackwardEuler, 1e-7)
    _, reference = boost_audit(M.Trapezoidal, 1e-7 / 8)
    for method in (M.Trapezoidal, M.BDF2):
        audit, vout = boost_audit(method, 1e-7)
        assert abs(audit) * 5 < abs(audit_be)
        assert abs(vout - reference) < abs(vout_be - reference) / 5


def switched_rc(method):
    """10 V switched at 0.5 ms, through 100 Ohm, onto 1 uF (tau 0.1 ms)."""
    gate = k.PulseWaveform()
    gate.v1, gate.v2, gate.td, gate.tr, gate.tf, gate.pw, gate.period = (
        0.0, 5.0, 0.5e-3 + 3e-6, 0.0, 0.0, 1.0, 2.0)
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = 1e-3, 1e9, 2.5
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 10.0)
    c.add_voltage_source("G1", "g", "0", gate)
    c.add_switch("S1", "in", "a", "g", "0", sw)
    c.add_resistor("R1", "a", "out", 100.0)
    c.add_capacitor("C1", "out", "0", 1e-6)
    return k.simulate(c, run_opts(1e-3, 1e-5, method))


@pytest.mark.parametrize("method", SECOND_ORDER)
def test_no_ringing_after_a_switching_instant(method):
    """After the instant the capacitor's current, through R1, only falls: the step from it
    is taken by backward Euler, over which the trapezoidal rule would ring."""
    r = switched_rc(method)
    assert [e.type for e in r.events] == [k.SimulationEventType.SwitchClose]
    t = np.array(r.time)
    i = (signal(r, "V(a)") - signal(r, "V(out)")) / 100.0
    after = i[t > r.events[0].time]
    assert after[0] == pytest.approx(0.1, rel=0.2)
    assert np.all(np.diff(after) < 0)
    v = signal(r, "V(out)")
    expected = 10.0 * (1 - np.exp(-(t - r.events[0].time) / 1e-4))
    late = t > r.events[0].time + 1e-4
    assert np.max(np.abs(v[late] - expected[late])) < 0.05
