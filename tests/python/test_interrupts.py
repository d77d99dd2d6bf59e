"""Ctrl-C during runs and waits that execute without the interpreter lock: the
call raises KeyboardInterrupt, the run ends as a stop would, and the Circuit,
Simulator and controller stay usable. Each case runs in a child process that
gets SIGINT once the call has started."""

import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import _kelvor as k
from helpers import run_child

SETUP = """
    import signal, sys
    # Python turns SIGINT into KeyboardInterrupt only when it was not ignored
    # at start-up (a background job's is).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import _kelvor as k
    S = k.SimulationState
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 5.0)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_capacitor("C1", "out", "0", 1e-6)
    def opts(tstop, dt):
        o = k.SimulationOptions()
        o.tstop, o.dt, o.dtmax = tstop, dt, dt
        o.streaming_rolling_buffer, o.streaming_max_points = True, 10
        return o
    LONG = opts(1e3, 1e-7)   # hours of steps
    SHORT = opts(1e-4, 1e-5)
    s = k.Simulator(c, LONG)
    control = k.SimulationController()
    def pause_own_run(progress):
        control.request_pause()
    """

CALLS = {
    "simulate": "k.simulate(c, LONG)",
    "run_transient": "s.run_transient()",
    "with_controller": "s.run_transient_with_progress(control=control)",
    "paused_by_its_own_progress_callback":
        "s.run_transient_with_progress(control=control, progress_callback=pause_own_run,"
        " min_steps=1)",
    "wait_for_state_without_limit": "control.wait_for_state(S.Running)",
    "wait_for_state_with_a_long_limit": "control.wait_for_state(S.Running, 2_000_000_000)",
}

AFTER = """
    # Everything stays usable: the Simulator runs again, the circuit takes
    # new components, the controller serves the next run.
    assert control.state in (S.Idle, S.Completed), control.state
    control.reset()
    s.set_options(SHORT)
    r = s.run_transient_with_progress(control=control)
    assert (r.final_status, r.total_steps, r.error_message) == (k.SolverStatus.Success, 10, "")
    assert control.is_completed()
    c.add_resistor("R2", "out", "0", 1e3)
    assert k.simulate(c, SHORT).total_steps == 10
    print("usable", flush=True)
    """


def interrupt_child(call, delay=0.3, limit=2.0):
    """Starts the call in a child, sends SIGINT after `delay` and returns the
    child's output and the seconds it took to exit after the signal."""
    code = textwrap.dedent(SETUP) + textwrap.dedent(f"""
        print("started", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            print("returned", flush=True)
            sys.exit(1)
        """) + textwrap.dedent(AFTER)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env={"PYTHONPATH": str(Path(k.__file__).parent)})
    try:
        assert proc.stdout.readline() == "started\n", proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=limit + 10)
        except subprocess.TimeoutExpired:
            pytest.fail("the call ignored SIGINT")
        return proc.returncode, out, err, time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@pytest.mark.parametrize("form", CALLS)
def test_ctrl_c_raises_keyboard_interrupt_and_leaves_everything_usable(form):
    code, out, err, seconds = interrupt_child(CALLS[form])
    assert code == 0, err
    assert out.split() == ["interrupted", "usable"], (out, err)
    # The usable-afterwards checks take a fraction of it; the lock is looked
    # up every 50 ms.
    assert seconds < 2.0


def test_handlers_run_during_a_run_and_the_run_is_unchanged():
    # A handler that does not raise is no interrupt: the run goes on to its
    # end with the same result, but the handler has run while it was going.
    r = run_child(textwrap.dedent(SETUP) + textwrap.dedent("""
        import time
        o = opts(0.4, 1e-7)
        o.streaming_rolling_buffer = False
        o.streaming_decimation = 1000
        quiet = k.simulate(c, o)
        calls = []
        signal.signal(signal.SIGALRM, lambda *a: calls.append(time.monotonic()))
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        start = time.monotonic()
        busy = k.simulate(c, o)
        end = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        assert busy.time == quiet.time and busy.total_steps == quiet.total_steps
        assert all((a == b).all() for a, b in zip(busy.data, quiet.data))
        inside = [t for t in calls if t < end]
        assert len(inside) >= 3, (end - start, len(inside))
        print("ok")
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ok"]


def test_runs_on_other_threads_are_not_watched():
    # Python runs handlers only on the main thread; a run on another thread
    # goes on and is stopped through its controller as before.
    r = run_child(textwrap.dedent(SETUP) + textwrap.dedent("""
        import os, threading, time
        result = {}
        def run():
            result["r"] = s.run_transient_with_progress(control=control)
        t = threading.Thread(target=run)
        t.start()
        assert control.wait_for_state(S.Running, 5000)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.2)
        except KeyboardInterrupt:
            print("main interrupted")
        assert control.is_running()
        control.request_stop()
        t.join()
        assert result["r"].error_message == "Simulation stopped by user"
        print("ok")
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["main", "interrupted", "ok"]
