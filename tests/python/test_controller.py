import threading
import time

import pytest

import _kelvor as k
from helpers import run_child

S = k.SimulationState

MEMBER_DOCS = [
    ("state", "Get the current simulation state (SimulationState enum)."),
    ("is_idle", "Check if simulation is in Idle state (not started)."),
    ("is_running", "Check if simulation is actively running."),
    ("is_paused", "Check if simulation is paused."),
    ("is_stopping", "Check if simulation is stopping (finishing current step)."),
    ("is_completed", "Check if simulation completed successfully."),
    ("is_error", "Check if simulation terminated with an error."),
    ("request_pause", "Request simulation to pause at next checkpoint."),
    ("request_resume", "Request simulation to resume after pause."),
    ("request_stop", "Request simulation to stop. Results up to stop point will be available."),
    ("reset", "Reset controller to Idle state before starting a new simulation."),
    ("wait_for_state", None),
]


def test_new_controller_is_idle():
    c = k.SimulationController()
    state = c.state
    assert state == S.Idle and type(state) is S and state is not S.Idle
    assert [c.is_idle(), c.is_running(), c.is_paused(), c.is_stopping(), c.is_completed(),
            c.is_error()] == [True, False, False, False, False, False]
    with pytest.raises(AttributeError):
        c.state = S.Running
    with pytest.raises(AttributeError):
        c.anything = 1
    with pytest.raises(TypeError):
        k.SimulationController(1)


def test_requests_from_idle_change_nothing():
    c = k.SimulationController()
    for request in (c.request_pause, c.request_resume, c.request_stop, c.reset):
        assert request() is None
        assert c.state == S.Idle


def test_docstrings_and_member_order():
    cls = k.SimulationController
    doc = cls.__doc__
    assert doc.splitlines()[0] == "Thread-safe simulation controller for pause/resume/stop operations."
    for word in ("Idle", "Running", "Paused", "Completed", "Error", "kelvor.SimulationController()",
                 "run_transient_with_progress", "control=", "progress_callback",
                 "request_pause()", "request_resume()", "request_stop()"):
        assert word in doc, word
    names = [n for n, _ in MEMBER_DOCS]
    assert [n for n in cls.__dict__ if n in names] == names
    assert cls.state.__doc__ == MEMBER_DOCS[0][1]
    for name, text in MEMBER_DOCS[1:-1]:
        assert getattr(cls, name).__doc__.endswith("\n" + text + "\n"), name
    wait_doc = cls.wait_for_state.__doc__
    assert wait_doc.startswith("wait_for_state(self: _kelvor.SimulationController, "
                               "target: _kelvor.SimulationState, timeout_ms:")
    assert "= -1) -> bool\n" in wait_doc
    body = wait_doc.split("\n\n", 1)[1]
    assert body.startswith("Wait for simulation to reach a specific state.\n\nArgs:\n")
    assert "Returns:\n" in body and "-1" in body
    for hidden in ("set_state", "check_and_handle_pause", "should_stop", "should_pause",
                   "wait_until_resumed"):
        assert not hasattr(cls, hidden)


def test_wait_for_state_immediate_answers():
    c = k.SimulationController()
    t0 = time.monotonic()
    assert c.wait_for_state(S.Idle) is True
    assert c.wait_for_state(target=S.Idle, timeout_ms=-1) is True
    assert c.wait_for_state(S.Idle, 0) is True
    assert c.wait_for_state(S.Completed, 0) is False
    assert time.monotonic() - t0 < 1.0


@pytest.mark.parametrize("args", [(1,), (S.Idle, 1.5), (S.Idle, 2**31), (S.Idle, -(2**31) - 1),
                                  (k.SolverStatus.Success,), (None,)])
def test_wait_for_state_argument_errors(args):
    with pytest.raises(TypeError):
        k.SimulationController().wait_for_state(*args)


def test_timed_wait_releases_the_interpreter_lock():
    c = k.SimulationController()
    c.request_pause()  # Idle: no effect, so the wait can only time out
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.02)
        start = time.monotonic()
        assert c.wait_for_state(S.Paused, 300) is False
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    assert end - start >= 0.29
    # The other thread ran Python code while the wait was in progress.
    assert any(start + 0.05 < tick < end - 0.05 for tick in ticks)


def test_notifications_do_not_end_a_wait_early():
    c = k.SimulationController()
    result = {}

    def waiter():
        t0 = time.monotonic()
        result["reached"] = c.wait_for_state(S.Running, 200)
        result["waited"] = time.monotonic() - t0

    t = threading.Thread(target=waiter)
    t.start()
    for _ in range(20):
        c.reset()  # wakes the waiter, but the state is not the target
        time.sleep(0.005)
    t.join(10)
    assert not t.is_alive()
    assert result["reached"] is False and result["waited"] >= 0.19


def test_uninitialised_instance_raises_instead_of_crashing():
    r = run_child("""
        import _kelvor as k
        c = k.SimulationController.__new__(k.SimulationController)
        calls = [lambda: c.state, c.is_idle, c.is_running, c.is_paused, c.is_stopping,
                 c.is_completed, c.is_error, c.request_pause, c.request_resume,
                 c.request_stop, c.reset, lambda: c.wait_for_state(k.SimulationState.Idle, 0),
                 lambda: c.wait_for_state(k.SimulationState.Paused)]
        for call in calls:
            try:
                call()
            except TypeError:
                pass
            else:
                raise SystemExit("no error")
        c.__init__()
        assert c.is_idle() and c.wait_for_state(k.SimulationState.Idle)
        c.__init__()  # a second __init__ is ignored
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_many_threads_share_one_controller():
    r = run_child("""
        import threading
        import _kelvor as k
        S = k.SimulationState
        c = k.SimulationController()
        def hammer():
            for _ in range(2000):
                c.request_pause(); c.request_resume(); c.request_stop(); c.reset()
                c.is_running(); c.state; c.wait_for_state(S.Idle, 0)
        def wait():
            for _ in range(50):
                c.wait_for_state(S.Paused, 1)
        threads = [threading.Thread(target=f) for f in [hammer] * 4 + [wait] * 4]
        for t in threads: t.start()
        for t in threads: t.join()
        print(c.state)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "SimulationState.Idle"


def test_daemon_thread_waking_during_shutdown_exits_cleanly():
    # The wait times out while the interpreter is finalizing (a slow finalizer
    # holds it there); taking the interpreter lock back must end the daemon
    # thread quietly instead of aborting the process.
    r = run_child("""
        import gc, os, threading, time
        import _kelvor as k
        c = k.SimulationController()
        def waiter():
            c.wait_for_state(k.SimulationState.Paused, 150)
        for _ in range(4):
            threading.Thread(target=waiter, daemon=True).start()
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
        time.sleep(0.02)
    """)
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert "finalized" in r.stdout
