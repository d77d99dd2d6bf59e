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
