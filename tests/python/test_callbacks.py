"""Callback adapters: argument types and copies, exceptions through a run, the
interpreter lock during runs, and daemon threads at interpreter exit."""

import math
import traceback

import numpy as np
import pytest

import _kelvor as k
from helpers import options, run_child, run_in_child


def switched_rc():
    """A pulse-driven switch charging a capacitor: two switch events per period."""
    gate = k.PulseWaveform()
    gate.v1, gate.v2, gate.td, gate.tr, gate.tf, gate.pw, gate.period = (
        0.0, 5.0, 0.0, 1e-7, 1e-7, 4e-5, 1e-4)
    sw = k.SwitchParams()
    sw.ron, sw.roff, sw.vth = 0.1, 1e6, 2.5
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 10.0)
    c.add_voltage_source("Vg", "g", "0", gate)
    c.add_switch("S1", "in", "out", "g", "0", sw)
    c.add_resistor("R1", "out", "0", 100.0)
    c.add_capacitor("C1", "out", "0", 1e-7)
    return c


@pytest.fixture
def sim():
    return k.Simulator(switched_rc(), options(3e-4, 1e-6))


def test_data_callback_gets_a_float_and_its_own_array(sim):
    calls = []
    result = sim.run_transient_with_callback(lambda t, x: calls.append((t, x)))
    n = switched_rc().total_variables()
    # Each switching instant inside a step is a point of its own.
    assert len(calls) == result.num_points() == result.total_steps + 1 + result.num_events()
    for (t, x), stored_t, stored in zip(calls, result.time, result.data):
        assert type(t) is float and t == stored_t
        assert type(x) is np.ndarray and x.dtype == np.float64 and x.shape == (n,)
        assert x.flags.owndata and x.flags.writeable
        assert np.array_equal(x, stored)
    assert len({id(x) for _, x in calls}) == len(calls)
    # Changing the array changes neither the result nor the other calls' arrays.
    before = result.data[3].copy()
    calls[3][1][:] = -1.0
    assert np.array_equal(result.data[3], before)
    assert not np.shares_memory(calls[3][1], result.data[3])


def test_data_callback_is_called_for_unstored_steps_too():
    o = options(3e-4, 1e-6)
    o.streaming_decimation = 10
    calls = []
    result = k.Simulator(switched_rc(), o).run_transient_with_progress(
        callback=lambda t, x: calls.append(t))
    assert len(calls) == result.total_steps + 1 + result.num_events()
    # A step's crossings are stored with its end point, every tenth step.
    stored_crossings = sum(1 for e in result.events if math.ceil(e.time / 1e-6) % 10 == 0)
    assert result.num_points() == 1 + result.total_steps // 10 + stored_crossings
    assert set(result.time) <= set(calls)


def test_event_callback_gets_switch_events_matching_the_result(sim):
    got = []
    result = sim.run_transient_with_progress(event_callback=got.append)
    assert len(got) == result.num_events() >= 5
    for ev, rec in zip(got, result.events):
        assert type(ev) is k.SwitchEvent
        assert type(ev.switch_name) is str and type(ev.time) is float
        assert type(ev.new_state) is bool and type(ev.voltage) is float
        assert type(ev.current) is float
        assert (ev.switch_name, ev.time, ev.voltage, ev.current) == (
            rec.component, rec.time, rec.value1, rec.value2)
        assert ev.new_state == (rec.type == k.SimulationEventType.SwitchClose)
    assert got[0].new_state and not got[1].new_state
    with pytest.raises(AttributeError):
        got[0].time = 1.0


def test_progress_after_every_step_with_min_steps_one(sim):
    reports = []
    result = sim.run_transient_with_progress(progress_callback=reports.append,
                                             min_interval_ms=1e9, min_steps=1)
    assert len(reports) == result.total_steps
    assert all(type(p) is k.SimulationProgress for p in reports)
    assert len({id(p) for p in reports}) == len(reports)
    assert [p.steps_completed for p in reports] == list(range(1, result.total_steps + 1))
    assert reports[-1].progress_percent == pytest.approx(100.0)
    assert reports[-1].estimated_remaining_seconds == pytest.approx(0.0)
    crossings = {e.time for e in result.events}
    assert [p.current_time for p in reports] == [t for t in result.time[1:]
                                                 if t not in crossings]
    # Each report is a copy of its own: changing one changes nothing else.
    reports[0].current_time = 99.0
    assert reports[1].current_time != 99.0


def test_progress_throttled_by_steps():
    o = options(2.5e-4, 1e-6)  # 250 steps of 1 us
    reports = []
    result = k.Simulator(k.Circuit(), o).run_transient_with_progress(
        progress_callback=lambda p: reports.append(p.steps_completed),
        min_interval_ms=1e9, min_steps=100)
    assert result.total_steps == 250
    assert reports == [100, 200]


def test_return_values_are_ignored(sim):
    result = sim.run_transient_with_progress(callback=lambda t, x: 123,
                                             event_callback=lambda e: "x",
                                             progress_callback=lambda p: object())
    assert result.final_status == k.SolverStatus.Success


class Marker(BaseException):
    """Not an Exception: nothing on the way may catch it as one."""


@pytest.mark.parametrize("kind", ["data", "with_callback", "event", "progress"])
@pytest.mark.parametrize("error_type", [ValueError, Marker])
def test_exception_in_a_callback_reaches_the_caller_unchanged(sim, kind, error_type):
    error = error_type("from the callback")
    seen = []

    def raise_late(*args):
        seen.append(args)
        if len(seen) == 3:
            raise error

    calls = {
        "data": lambda: sim.run_transient_with_progress(callback=raise_late),
        "with_callback": lambda: sim.run_transient_with_callback(raise_late),
        "event": lambda: sim.run_transient_with_progress(event_callback=raise_late),
        "progress": lambda: sim.run_transient_with_progress(progress_callback=raise_late,
                                                            min_steps=1),
    }
    with pytest.raises(error_type) as info:
        calls[kind]()
    assert info.value is error and len(seen) == 3
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "raise_late" in frames
    # The run ended at the failing call: the Simulator is usable again.
    assert sim.run_transient().final_status == k.SolverStatus.Success


def test_losses_after_a_failed_run_are_those_reached():
    sim = k.Simulator(switched_rc(), options(3e-4, 1e-6))
    sim.run_transient()
    full = sim.power_losses().total_loss()

    def stop_at(t, x):
        if t > 1.5e-4:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="^enough$"):
        sim.run_transient_with_callback(stop_at)
    partial = sim.power_losses().total_loss()
    assert 0 < partial < full


@pytest.mark.parametrize("argument", ["callback", "event_callback"])
def test_uncallable_object_fails_at_its_first_call(sim, argument):
    with pytest.raises(TypeError, match="not callable"):
        sim.run_transient_with_progress(**{argument: 5})


def test_uncallable_progress_callback_is_refused_before_the_run(sim):
    calls = []
    with pytest.raises(TypeError):
        sim.run_transient_with_progress(callback=lambda t, x: calls.append(t), progress_callback=5)
    assert calls == []
    sim.run_transient_with_progress(progress_callback=None)


def test_callback_references_are_released():
    import gc
    import weakref

    class Probe:
        def __call__(self, *args):
            pass

    sim = k.Simulator(switched_rc(), options(1e-4, 1e-6))
    probes = [Probe(), Probe(), Probe()]
    refs = [weakref.ref(p) for p in probes]
    sim.run_transient_with_progress(*probes[:2], progress_callback=probes[2], min_steps=1)
    failing = Probe()
    failing.__class__ = type("Failing", (), {"__call__": lambda self, *a: 1 / 0})
    refs.append(weakref.ref(failing))
    with pytest.raises(ZeroDivisionError):
        sim.run_transient_with_progress(failing)
    del probes, failing
    gc.collect()
    assert all(r() is None for r in refs)


# ---------------------------------------------------------------------------
# The interpreter lock


def other_threads_run_during_a_run(form):
    """Run in a child process: a run that kept the lock could hang the test."""
    import threading
    import time

    import _kelvor as k

    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 5.0)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_capacitor("C1", "out", "0", 1e-6)
    o = k.SimulationOptions()
    o.tstop, o.dt, o.dtmax = 1.5e-3, 1e-8, 1e-8  # 150 000 steps
    o.streaming_decimation = 1000
    s = k.Simulator(c, o)
    runs = {
        "simulate": lambda: k.simulate(c, o),
        "run_transient": s.run_transient,
        "with_callback": lambda: s.run_transient_with_callback(lambda t, x: None),
        "with_progress": lambda: s.run_transient_with_progress(progress_callback=lambda p: None),
    }
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0005)

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.01)
        start = time.monotonic()
        result = runs[form]()
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    assert result.total_steps == 150000
    inside = [tick for tick in ticks if start < tick < end]
    assert len(inside) >= 3, (end - start, len(inside))


@pytest.mark.parametrize("form", ["simulate", "run_transient", "with_callback", "with_progress"])
def test_other_threads_run_during_a_run(form):
    run_in_child(other_threads_run_during_a_run, form)


@pytest.mark.parametrize("mode", ["data", "sleeping_data", "plain", "progress"])
def test_daemon_thread_running_a_simulation_at_exit(mode):
    # The interpreter finalizes while a daemon thread is inside a run (a slow
    # finalizer holds it there). Taking the lock back, in a callback or after
    # the engine, must end that thread quietly instead of aborting.
    r = run_child(f"""
        import gc, os, threading, time
        import _kelvor as k
        MODE = {mode!r}
        c = k.Circuit()
        c.add_voltage_source("V1", "in", "0", 5.0)
        c.add_resistor("R1", "in", "out", 1e3)
        c.add_capacitor("C1", "out", "0", 1e-6)
        o = k.SimulationOptions()
        o.tstop, o.dt, o.dtmax = (7.5e-3, 1e-8, 1e-8) if MODE == "plain" else (10.0, 1e-6, 1e-6)
        o.streaming_decimation = 1000
        started = threading.Event()
        def data(t, x):
            started.set()
            if MODE == "sleeping_data":
                time.sleep(0.001)
        def run():
            s = k.Simulator(c, o)
            if MODE == "plain":
                started.set()
                s.run_transient()
            elif MODE == "progress":
                s.run_transient_with_progress(progress_callback=lambda p: started.set(),
                                              min_steps=1)
            else:
                s.run_transient_with_callback(data)
        for _ in range(2):
            threading.Thread(target=run, daemon=True).start()
        started.wait(10)
        class SlowFinalizer:
            def __del__(self, _now=time.monotonic, _write=os.write):
                t0 = _now()
                while _now() - t0 < 0.5:
                    pass
                _write(1, b"finalized\\n")
        gc.disable()
        cycle = SlowFinalizer()
        cycle.me = cycle
        del cycle
        if MODE != "plain":  # a plain run is to end during finalization
            time.sleep(0.02)
    """)
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert "finalized" in r.stdout and "terminate" not in r.stderr
