"""Options a run refuses before it starts, and the end of the span kept
within dtmax, as seen from Python."""

import math

import pytest

import _kelvor as k
from helpers import options, rc


@pytest.mark.parametrize("field, value, message", [
    ("dtmin", 1.0, "dtmin must not be greater than dtmax, got dtmin 1 and dtmax 1e-06"),
    ("tstart", math.nan, "tstart must be a finite number, got nan"),
    ("tstop", math.nan, "tstop must be a finite number, got nan"),
    ("tstart", math.inf, "tstart must be a finite number, got inf"),
    ("tstart", -math.inf, "tstart must be a finite number, got -inf"),
])
def test_options_that_cannot_run_are_refused(field, value, message):
    o = options(1e-4, 1e-6)
    setattr(o, field, value)
    s = k.Simulator(rc(), o)
    for run in (lambda: k.simulate(rc(), o), s.run_transient,
                lambda: s.run_transient_with_progress(callback=lambda t, x: None)):
        with pytest.raises(ValueError) as info:
            run()
        assert str(info.value) == message


def test_large_dtmin_does_not_stretch_the_last_step_past_dtmax():
    o = options(1e-4, 1e-7, dtmax=1e-6)
    o.dtmin = 1e-6
    r = k.simulate(rc(), o)
    assert r.final_status == k.SolverStatus.Success and r.time[-1] == 1e-4
    steps = [b - a for a, b in zip(r.time, r.time[1:])]
    assert max(steps) <= 1e-6 * (1 + 1e-9)


def test_fixed_steps_still_end_at_tstop_in_their_count():
    r = k.simulate(rc(), options(5e-3, 1e-5))
    assert (r.total_steps, r.time[-1]) == (500, 5e-3)


def test_infinite_start_is_refused_with_an_empty_span():
    o = options(math.inf, 1e-6)
    o.tstart = math.inf
    with pytest.raises(ValueError, match="^tstart must be a finite number, got inf$"):
        k.simulate(rc(), o)


# A dt above dtmax used to hold every step at dt: the run starts at dtmax.
@pytest.mark.parametrize("form", ["simulate", "run_transient", "with_callback", "with_progress"])
@pytest.mark.parametrize("dt, dtmax", [(1e-5, 1e-7), (1e-6, 2.5e-7)])
def test_no_step_exceeds_dtmax_when_dt_is_larger(form, dt, dtmax):
    o = options(1e-5, dt, dtmax=dtmax, use_ic=True)
    s = k.Simulator(rc(), o)
    estimates = []
    r = {"simulate": lambda: k.simulate(rc(), o),
         "run_transient": s.run_transient,
         "with_callback": lambda: s.run_transient_with_callback(lambda t, x: None),
         "with_progress": lambda: s.run_transient_with_progress(
             progress_callback=lambda p: estimates.append(p.total_steps_estimate),
             min_steps=1)}[form]()
    assert r.final_status == k.SolverStatus.Success and r.time[-1] == 1e-5
    steps = [b - a for a, b in zip(r.time, r.time[1:])]
    assert r.time[1] == dtmax and max(steps) <= dtmax * (1 + 1e-9)
    assert r.total_steps == round(1e-5 / dtmax)
    assert set(estimates) <= {int(1e-5 / dtmax)}
    if form == "with_progress":
        assert estimates


def sine_rlc(frequency):
    """A series RLC driven by a 10 V sine."""
    c = k.Circuit()
    s = k.SineWaveform()
    s.amplitude, s.frequency = 10.0, frequency
    c.add_voltage_source("V1", "in", "0", s)
    c.add_resistor("R1", "in", "a", 1.0)
    c.add_inductor("L1", "a", "b", 10e-6)
    c.add_capacitor("C1", "b", "0", 0.2e-6)
    return c


@pytest.mark.parametrize("frequency, periods, dt", [
    (110e3, 220, 10e-9),     # 2 ms in 200 000 steps
    (100e3, 500, 10e-9),
    (1e6, 1000, 1e-9),
    (60.0, 3, 1e-6),
])
def test_steps_that_divide_the_span_leave_no_sliver_at_its_end(frequency, periods, dt):
    """t sums the steps and arrives a rounding error short of tstop; that remainder is no
    step of its own."""
    o = options(periods / frequency, dt)
    o.dtmin = 0.0
    r = k.simulate(sine_rlc(frequency), o)
    assert r.final_status == k.SolverStatus.Success
    assert r.time[-1] == o.tstop
    assert r.total_steps == round(periods / frequency / dt)
    assert min(b - a for a, b in zip(r.time, r.time[1:])) > 1e-3 * dt


def test_a_natural_remainder_stays_a_step_of_its_own():
    r = k.simulate(rc(), options(1.443e-5, 1e-6))
    assert r.total_steps == 15 and r.time[-1] == 1.443e-5
    assert r.time[-1] - r.time[-2] == pytest.approx(0.43e-6, rel=1e-6)


def test_failure_time_reads_at_the_scale_of_the_run():
    """A run of 10 ns steps that fails after 1.23 us: six decimals of a second would
    read 0.000001."""
    pwl = k.PWLWaveform()
    pwl.points = [(0.0, 0.0), (1.235e-6, 0.0), (1.236e-6, 1.0)]
    c = k.Circuit()
    c.add_current_source("I1", "0", "a", pwl)  # a current into an open switch
    sw = k.SwitchParams()
    sw.ron, sw.roff = 1.0, math.inf
    c.add_switch("S1", "a", "0", "a", "0", sw)
    c.add_resistor("R1", "b", "0", 1.0)
    c.add_voltage_source("V1", "b", "0", 0.0)
    o = options(2e-6, 1e-8)
    o.use_ic = True
    r = k.simulate(c, o)
    assert r.final_status != k.SolverStatus.Success
    last = r.time[-1]
    assert 1.2e-6 < last < 1.24e-6
    prefix = "Simulation failed at t="
    assert r.error_message.startswith(prefix)
    assert float(r.error_message[len(prefix):].split(":")[0]) == last
