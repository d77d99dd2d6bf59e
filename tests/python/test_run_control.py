"""Runs under a SimulationController, and the guards that keep a running
Simulator and its Circuit from being changed."""

import pytest

import _kelvor as k
from helpers import options, rc, run_child, run_in_child

S = k.SimulationState
STOPPED = "Simulation stopped by user"


# ---------------------------------------------------------------------------
# Controller states around a run


def test_controller_is_running_during_the_run_then_completed():
    c = k.SimulationController()
    seen = []
    s = k.Simulator(rc(), options(1e-4, 1e-5))
    r = s.run_transient_with_progress(callback=lambda t, x: seen.append(c.state), control=c)
    assert set(seen) == {S.Running}
    assert r.final_status == k.SolverStatus.Success and r.error_message == ""
    assert c.is_completed() and c.wait_for_state(S.Completed, 0)


def test_stop_from_a_callback_ends_the_run_with_its_points():
    c = k.SimulationController()
    s = k.Simulator(rc(), options(1e-3, 1e-5))

    def stop_late(t, x):
        if t >= 3e-4 - 1e-12:
            c.request_stop()

    r = s.run_transient_with_progress(callback=stop_late, control=c)
    assert r.final_status == k.SolverStatus.Success and r.error_message == STOPPED
    assert r.time[-1] == pytest.approx(3e-4) and r.num_points() == r.total_steps + 1 == 31
    assert c.is_completed()


def test_finished_controller_stops_the_next_run_until_reset():
    c = k.SimulationController()
    s = k.Simulator(rc(), options(1e-4, 1e-5))
    s.run_transient_with_progress(control=c)
    assert c.is_completed()
    r = s.run_transient_with_progress(control=c)
    assert (r.num_points(), r.total_steps, r.error_message) == (1, 0, STOPPED)
    assert c.is_completed()
    c.reset()
    r = s.run_transient_with_progress(control=c)
    assert r.error_message == "" and r.total_steps == 10 and c.is_completed()


def test_failed_run_leaves_the_controller_in_error():
    floating = k.Circuit()
    floating.add_voltage_source("V1", "in", "0", 1.0)
    floating.add_capacitor("C1", "in", "mid", 1e-6)
    floating.add_capacitor("C2", "mid", "0", 1e-6)
    c = k.SimulationController()
    r = k.Simulator(floating).run_transient_with_progress(control=c)
    assert r.final_status == k.SolverStatus.SingularMatrix
    assert c.is_error()


def test_exception_leaves_the_controller_in_error_before_it_propagates():
    c = k.SimulationController()
    s = k.Simulator(rc(), options(1e-4, 1e-5))
    error = KeyError("x")

    def fail(t, x):
        raise error

    with pytest.raises(KeyError) as info:
        s.run_transient_with_progress(callback=fail, control=c)
    assert info.value is error
    assert c.state == S.Error
    # An engine refusal is an exception too.
    c.reset()
    bad = options(1e-4, 1e-5)
    bad.dtmax = -1.0
    s.set_options(bad)
    with pytest.raises(ValueError):
        s.run_transient_with_progress(control=c)
    assert c.is_error()


def test_runs_without_a_controller_leave_controllers_alone():
    c = k.SimulationController()
    k.Simulator(rc(), options(1e-4, 1e-5)).run_transient_with_progress(control=None)
    assert c.is_idle()


def test_pause_resume_stop_from_another_thread():
    r = run_child("""
        import threading, time
        import _kelvor as k
        S = k.SimulationState
        c = k.Circuit()
        c.add_voltage_source("V1", "in", "0", 5.0)
        c.add_resistor("R1", "in", "out", 1e3)
        c.add_capacitor("C1", "out", "0", 1e-6)
        o = k.SimulationOptions()
        o.tstop, o.dt, o.dtmax = 100.0, 1e-6, 1e-6   # far longer than the test
        ctl = k.SimulationController()
        steps = []
        out = {}
        def data(t, x):
            steps.append(t)
            time.sleep(0.0002)
        def run():
            out["result"] = k.Simulator(c, o).run_transient_with_progress(
                callback=data, control=ctl, progress_callback=lambda p: None, min_steps=10)
        worker = threading.Thread(target=run)
        worker.start()
        assert ctl.wait_for_state(S.Running, 10000)
        while len(steps) < 20:
            time.sleep(0.001)
        assert ctl.is_running()

        ctl.request_pause()
        assert ctl.is_paused()
        time.sleep(0.05)            # at most one step more, then the run holds
        held = len(steps)
        time.sleep(0.2)
        assert len(steps) == held, (held, len(steps))
        assert worker.is_alive()

        ctl.request_resume()
        assert ctl.is_running()
        deadline = time.monotonic() + 10
        while len(steps) < held + 20 and time.monotonic() < deadline:
            time.sleep(0.001)
        assert len(steps) >= held + 20

        ctl.request_pause()
        time.sleep(0.02)
        ctl.request_stop()          # a stop request also ends a pause
        assert ctl.state == S.Stopping or ctl.is_completed()
        assert ctl.wait_for_state(S.Completed, 10000)
        worker.join(10)
        assert not worker.is_alive()
        r = out["result"]
        assert r.final_status == k.SolverStatus.Success
        assert r.error_message == "Simulation stopped by user"
        assert 0 < r.total_steps == len(steps) - 1 and r.time == steps
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_wait_for_state_lets_the_run_and_its_callbacks_go_on():
    # The main thread waits for Completed while another thread runs with a
    # Python callback; a wait that kept the interpreter lock would hang here.
    r = run_child("""
        import threading
        import _kelvor as k
        c = k.Circuit()
        c.add_voltage_source("V1", "in", "0", 5.0)
        c.add_resistor("R1", "in", "out", 1e3)
        c.add_capacitor("C1", "out", "0", 1e-6)
        o = k.SimulationOptions()
        o.tstop, o.dt, o.dtmax = 2e-3, 1e-6, 1e-6
        ctl = k.SimulationController()
        calls = []
        def run():
            k.Simulator(c, o).run_transient_with_progress(
                callback=lambda t, x: calls.append(t), control=ctl)
        worker = threading.Thread(target=run)
        worker.start()
        assert ctl.wait_for_state(k.SimulationState.Completed, -1)
        worker.join()
        print(len(calls))
    """, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "2001"


# ---------------------------------------------------------------------------
# In-use guards

SIMULATOR_CALLS = {
    "dc_operating_point": lambda s: s.dc_operating_point(),
    "run_transient": lambda s: s.run_transient(),
    "run_transient_with_callback": lambda s: s.run_transient_with_callback(lambda t, x: None),
    "run_transient_with_progress": lambda s: s.run_transient_with_progress(),
    "power_losses": lambda s: s.power_losses(),
    "set_options": lambda s: s.set_options(k.SimulationOptions()),
}

CIRCUIT_CHANGES = {
    "add_resistor": lambda c: c.add_resistor("Rx", "out", "0", 1.0),
    "add_capacitor": lambda c: c.add_capacitor("Cx", "out", "0", 1e-6),
    "add_inductor": lambda c: c.add_inductor("Lx", "out", "0", 1e-3),
    "add_voltage_source": lambda c: c.add_voltage_source("Vx", "x", "0", 1.0),
    "add_current_source": lambda c: c.add_current_source("Ix", "out", "0", 1.0),
    "add_diode": lambda c: c.add_diode("Dx", "out", "0"),
    "add_switch": lambda c: c.add_switch("Sx", "out", "0", "in", "0"),
    "add_mosfet": lambda c: c.add_mosfet("Mx", "out", "in", "0"),
    "add_igbt": lambda c: c.add_igbt("Qx", "out", "in", "0"),
    "add_transformer": lambda c: c.add_transformer("Tx", "out", "0", "s", "0"),
    "set_position": lambda c: c.set_position("R1", k.SchematicPosition(1.0, 2.0)),
    "set_all_positions": lambda c: c.set_all_positions({"R1": k.SchematicPosition()}),
    "clear_positions": lambda c: c.clear_positions(),
}

CIRCUIT_READS = {
    "node_count": lambda c: c.node_count(),
    "branch_count": lambda c: c.branch_count(),
    "total_variables": lambda c: c.total_variables(),
    "node_names": lambda c: c.node_names(),
    "validate": lambda c: c.validate(),
    "get_position": lambda c: c.get_position("R1"),
    "has_position": lambda c: c.has_position("R1"),
    "all_positions": lambda c: c.all_positions(),
    "circuit_to_json": lambda c: k.circuit_to_json(c),
    "new_simulator": lambda c: k.Simulator(c, options(1e-5, 1e-6)).run_transient(),
    "simulate": lambda c: k.simulate(c, options(1e-5, 1e-6)),
}


def outcome(call, target):
    try:
        call(target)
    except RuntimeError as e:
        return str(e)
    return None


def test_guards_from_a_callback_on_the_simulating_thread():
    c = rc()
    c.set_position("R1", k.SchematicPosition(3.0, 4.0))
    s = k.Simulator(c, options(1e-4, 1e-5))
    seen = {}

    def probe(t, x):
        if seen:
            return
        for table, target in ((SIMULATOR_CALLS, s), (CIRCUIT_CHANGES, c), (CIRCUIT_READS, c)):
            for name, call in table.items():
                seen[name] = outcome(call, target)

    r = s.run_transient_with_progress(callback=probe)
    assert r.final_status == k.SolverStatus.Success
    for name in SIMULATOR_CALLS:
        assert seen[name] == "Simulator is running", name
    for name in CIRCUIT_CHANGES:
        assert seen[name] == "Circuit is in use by a running simulation", name
    for name in CIRCUIT_READS:
        assert seen[name] is None, name
    # The run saw the circuit it started with; everything works again after it.
    assert r.signal_names == ["V(in)", "V(out)", "I(V1)"] and c.has_position("R1")
    for name, call in CIRCUIT_CHANGES.items():
        call(c)
    for call in SIMULATOR_CALLS.values():
        call(s)


def guards_from_another_thread_and_for_shared_circuits():
    """Run in a child process: the threads could hang the test if a run kept the lock."""
    import threading

    import _kelvor as k

    def rc():
        c = k.Circuit()
        c.add_voltage_source("V1", "in", "0", 5.0)
        c.add_resistor("R1", "in", "out", 1e3)
        c.add_capacitor("C1", "out", "0", 1e-6)
        return c

    def message(call):
        try:
            call()
        except RuntimeError as e:
            return str(e)

    o = k.SimulationOptions()
    o.tstop, o.dt, o.dtmax = 1e-4, 1e-5, 1e-5
    c = rc()
    s = k.Simulator(c, o)
    other = k.Simulator(c, o)  # shares the circuit
    inside, proceed = threading.Event(), threading.Event()
    out = {}

    def hold(t, x):
        if not inside.is_set():
            inside.set()
            proceed.wait(10)  # releases the interpreter lock while it waits

    worker = threading.Thread(target=lambda: out.setdefault(
        "result", s.run_transient_with_callback(hold)))
    worker.start()
    in_use = "Circuit is in use by a running simulation"
    try:
        assert inside.wait(10)
        assert message(s.run_transient) == "Simulator is running"
        assert message(s.power_losses) == "Simulator is running"
        assert message(lambda: c.add_resistor("R9", "out", "0", 1e3)) == in_use
        # Another Simulator on the same circuit runs, and the circuit stays in
        # use after it for as long as the first run goes on.
        assert other.run_transient().final_status == k.SolverStatus.Success
        assert message(lambda: c.add_resistor("R9", "out", "0", 1e3)) == in_use
        rc().add_resistor("R9", "out", "0", 1e3)  # other circuits are not affected
    finally:
        proceed.set()
        worker.join(10)
    assert out["result"].final_status == k.SolverStatus.Success
    c.add_resistor("R9", "out", "0", 1e3)
    assert s.power_losses().total_loss() == 0.0


def test_guards_from_another_thread_and_for_shared_circuits():
    run_in_child(guards_from_another_thread_and_for_shared_circuits)


def simulate_keeps_its_circuit_in_use():
    import threading
    import time

    import _kelvor as k

    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 5.0)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_capacitor("C1", "out", "0", 1e-6)
    o = k.SimulationOptions()
    o.tstop, o.dt, o.dtmax = 2e-2, 1e-8, 1e-8  # 2 million steps, well under a second
    o.streaming_decimation = 10000
    started = threading.Event()
    out = {}

    def run():
        started.set()
        out["result"] = k.simulate(c, o)

    worker = threading.Thread(target=run)
    worker.start()
    started.wait(10)
    message = None
    deadline = time.monotonic() + 10
    while message is None and worker.is_alive() and time.monotonic() < deadline:
        time.sleep(0.005)
        try:
            c.set_position("probe", k.SchematicPosition())
        except RuntimeError as e:
            message = str(e)
    worker.join(60)
    assert message == "Circuit is in use by a running simulation"
    assert out["result"].final_status == k.SolverStatus.Success
    c.clear_positions()


def test_simulate_keeps_its_circuit_in_use():
    run_in_child(simulate_keeps_its_circuit_in_use)
