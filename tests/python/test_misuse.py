"""A seeded random driver that misuses the Python API as a hostile caller
would: wrong types, NaN and huge values, empty and unicode names, calls on a
running Simulator, Circuit and controller from its callbacks and from another
thread, and objects dropped during a run. Every failure must be a Python
exception (an Exception, never a crash or a BaseException), and a run that
reports Success must hold only finite numbers. It runs in a child process, so
a crash fails this test alone, and is bounded by a count of calls and a time
budget."""

import pytest

from helpers import run_in_child


def misuse(seed, calls, budget_seconds):
    import math
    import random
    import threading
    import time

    import _kelvor as k

    rnd = random.Random(seed)
    deadline = time.monotonic() + budget_seconds
    S = k.SimulationState

    NUMBERS = [0.0, -0.0, 1.0, -1.0, 1e-15, 1e-9, 1e3, 1e308, -1e308, 5e-324, math.nan, math.inf,
               -math.inf, 2**31, 2**63, -(2**63) - 1, 10**400, True, 7]
    JUNK = [None, "", "x", [], {}, (1, 2), object(), b"\x00", k.SimulationOptions(), len]
    NAMES = ["", "0", "gnd", "GND", "n1", "a" * 5000, "\u00e9\u6f22\U0001f600", "nul\x00in",
             "\udcff", "tab\tname", "R1", "V1", "out", "in"]

    def number():
        return rnd.choice(NUMBERS) if rnd.random() < 0.6 else rnd.uniform(-10, 1e3)

    def anything():
        roll = rnd.random()
        if roll < 0.5:
            return number()
        if roll < 0.8:
            return rnd.choice(NAMES)
        return rnd.choice(JUNK)

    def name():
        return rnd.choice(NAMES) if rnd.random() < 0.7 else anything()

    def params(cls):
        p = getattr(k, cls)()
        for field in [f for f in dir(p) if not f.startswith("_")]:
            if rnd.random() < 0.3:
                attempt(setattr, p, field, anything())
        return p

    def waveform():
        cls = rnd.choice(["DCWaveform", "PulseWaveform", "SineWaveform", "PWLWaveform",
                          "PWMWaveform"])
        w = (attempt(k.DCWaveform, number()) or k.DCWaveform(1.0)) if cls == "DCWaveform" \
            else getattr(k, cls)()
        for field in [f for f in dir(w) if not f.startswith("_")]:
            if rnd.random() < 0.3:
                value = ([(number(), number()) for _ in range(rnd.randrange(4))]
                         if field == "points" else anything())
                attempt(setattr, w, field, value)
        return w if rnd.random() < 0.8 else anything()

    def options(bounded):
        o = k.SimulationOptions()
        o.tstop, o.dt, o.dtmax = 1e-4, 1e-6, 1e-5
        for field in [f for f in dir(o) if not f.startswith("_")]:
            if rnd.random() < 0.15:
                attempt(setattr, o, field, anything())
        if bounded:
            # Runs without a controller must end soon: a span of at most a few
            # thousand of the smaller step, or options the run refuses.
            span, step = o.tstop - o.tstart, min(o.dt, o.dtmax)
            finite = all(math.isfinite(v) for v in (o.tstart, o.tstop, o.dt, o.dtmax))
            if finite and step > 0 and span / step > 3000:
                o.tstop = o.tstart + 3000 * step
            # Few halvings per failed step: a failing step halved down to
            # zero and regrown would take long without being misuse.
            if finite and step > 0 and math.isfinite(o.dtmin):
                o.dtmin = min(max(o.dtmin, step * 1e-3), o.dtmax)
            o.streaming_rolling_buffer = True
            o.streaming_max_points = 50
        return o

    def add_component(c):
        kind = rnd.randrange(10)
        args = [name(), name(), name()]
        if kind == 0:
            attempt(c.add_resistor, *args, number())
        elif kind == 1:
            attempt(c.add_capacitor, *args, number(), number())
        elif kind == 2:
            attempt(c.add_inductor, *args, number(), number())
        elif kind == 3:
            attempt(c.add_voltage_source, *args, waveform() if rnd.random() < 0.5 else number())
        elif kind == 4:
            attempt(c.add_current_source, *args, waveform() if rnd.random() < 0.5 else number())
        elif kind == 5:
            attempt(c.add_diode, *args, params("DiodeParams"))
        elif kind == 6:
            attempt(c.add_switch, *args, name(), name(), params("SwitchParams"))
        elif kind == 7:
            attempt(c.add_mosfet, *args, name(), params("MOSFETParams"))
        elif kind == 8:
            attempt(c.add_transformer, *args, name(), name(), params("TransformerParams"))
        else:
            attempt(c.set_position, name(), k.SchematicPosition())

    def circuit():
        c = k.Circuit()
        try:
            c.add_voltage_source("V1", "in", "0", rnd.choice([5.0, number()]))
        except (TypeError, ValueError):
            c.add_voltage_source("V1", "in", "0", 1.0)
        c.add_resistor("R1", "in", "out", rnd.choice([1e3, 10.0]))
        c.add_capacitor("C1", "out", "0", 1e-6)
        for _ in range(rnd.randrange(4)):
            add_component(c)
        return c

    counts = {"calls": 0, "raised": 0, "runs": 0}

    def attempt(fn, *args, **kwargs):
        counts["calls"] += 1
        try:
            return fn(*args, **kwargs)
        except Exception:
            counts["raised"] += 1
            return None

    def check_result(r):
        if r is None:
            return
        counts["runs"] += 1
        attempt(r.to_dict)
        attempt(lambda: r.data[rnd.randrange(-3, 3 + r.num_points())])
        if r.final_status == k.SolverStatus.Success:
            # The first point is at tstart as given (an empty span may start
            # at infinity); every point after it is a step's end.
            assert all(math.isfinite(t) for t in r.time[1:]), r.time[:5]
            for x in r.data:
                assert all(math.isfinite(v) for v in x), (r.signal_names, list(x))

    pool = [circuit() for _ in range(3)]
    sims = [k.Simulator(c, options(True)) for c in pool]
    controllers = [k.SimulationController() for _ in range(2)]

    def meddle(target_circuit, target_sim, control):
        """Calls that a running run must refuse or take: from a callback or a thread."""
        roll = rnd.randrange(9)
        if roll == 0:
            add_component(target_circuit)
        elif roll == 1:
            attempt(target_sim.set_options, options(True))
        elif roll == 2:
            attempt(target_sim.run_transient)
        elif roll == 3:
            attempt(target_sim.power_losses)
        elif roll == 4:
            attempt(target_sim.dc_operating_point)
        elif roll == 5:
            attempt(rnd.choice([control.request_pause, control.request_resume,
                                control.request_stop, control.reset]))
            # A run paused from its own callback waits for a resume that
            # nothing else would give.
            control.request_resume()
        elif roll == 6:
            attempt(control.wait_for_state, rnd.choice(list(S.__members__.values()) + [1, None]),
                    rnd.choice([0, 1, 2, -2**40, 2**31, "1"]))
        elif roll == 7:
            attempt(k.simulate, target_circuit, options(True))
        else:
            attempt(k.circuit_to_json, target_circuit, rnd.random() < 0.5)

    def controlled_run():
        i = rnd.randrange(len(sims))
        sim, control = sims[i], rnd.choice(controllers)
        control.reset()
        steps = [0]
        limit = rnd.randrange(1, 200)

        def on_data(t, x):
            steps[0] += 1
            if steps[0] >= limit:
                control.request_stop()
                # Outside a stoppable state, give up through an exception.
                if steps[0] >= limit + 5:
                    raise RuntimeError("enough")
            if rnd.random() < 0.05:
                meddle(pool[i], sim, control)
            if rnd.random() < 0.02:
                pool[i] = circuit()  # the run keeps its own circuit alive
                sims[i] = k.Simulator(pool[i], options(True))

        def on_event(ev):
            attempt(lambda: (ev.switch_name, ev.time, ev.new_state, ev.voltage, ev.current))

        def on_progress(p):
            attempt(p.to_dict)
            if rnd.random() < 0.05:
                control.request_pause()
                control.request_resume()

        sim_options = options(False)
        attempt(sim.set_options, sim_options)
        check_result(attempt(
            sim.run_transient_with_progress, on_data, rnd.choice([on_event, None, 3]), control,
            rnd.choice([on_progress, None]), rnd.choice([0.0, 1.0, math.nan, 1e308]),
            rnd.choice([1, 0, -5, 100, 2**31 - 1])))
        # Later runs of this Simulator may have no controller to end them.
        attempt(sim.set_options, options(True))

    def threaded_meddling():
        i = rnd.randrange(len(sims))
        sim, control = sims[i], rnd.choice(controllers)
        control.reset()
        attempt(sim.set_options, options(True))
        # Options the other thread gives, bounded too: a later run without a
        # controller takes them (a pre-charged capacitor or inductor need not
        # settle quickly).
        later = options(True)
        done = threading.Event()
        local = random.Random(rnd.random())

        def other():
            while not done.is_set():
                op = local.randrange(4)
                if op == 0:
                    attempt(pool[i].add_resistor, "Rx", "out", "0", 1.0)
                elif op == 1:
                    attempt(sim.set_options, later)
                elif op == 2:
                    attempt(control.request_pause)
                    attempt(control.request_resume)
                else:
                    attempt(control.wait_for_state, S.Completed, 1)
            attempt(control.request_resume)

        t = threading.Thread(target=other)
        t.start()
        try:
            check_result(attempt(sim.run_transient_with_progress, control=control))
        finally:
            done.set()
            t.join()

    actions = [
        lambda: add_component(rnd.choice(pool)),
        lambda: check_result(attempt(k.simulate, rnd.choice(pool + JUNK[:2]), options(True))),
        lambda: check_result(attempt(rnd.choice(sims).run_transient)),
        lambda: attempt(rnd.choice(sims).set_options, options(True)),
        lambda: attempt(rnd.choice(sims).dc_operating_point),
        lambda: attempt(k.Simulator, rnd.choice(pool + JUNK[:3]), rnd.choice([options(True), None])),
        lambda: attempt(k.parse_netlist_string, rnd.choice([
            '{"components": [{"type": "R", "name": "%s", "n1": %s, "n2": "0", "value": %s}]}'
            % (rnd.choice(["R1", "", "\u00e9"]), rnd.choice(['"a"', "0", "1e300", "null", "[]"]),
               rnd.choice(['"4.7k"', "0", "-1", '"1e999"', "1e308", "true", '"\u00e9"'])),
            "", "{", "[]", "\x00", '{"components": [' * 50])),
        lambda: attempt(k.parse_netlist_file, rnd.choice(["", "/", "/dev/null", "/nonexistent",
                                                         "/proc/self/status", "a\x00b"])),
        lambda: attempt(k.circuit_to_json, rnd.choice(pool), rnd.choice([True, False, None, 2])),
        lambda: attempt(rnd.choice(controllers).wait_for_state,
                        rnd.choice(list(S.__members__.values()) + [0, None]),
                        rnd.choice([0, 1, 2**31, "x"])),
        lambda: attempt(rnd.choice(pool).get_position, name()),
        lambda: attempt(rnd.choice(pool).set_all_positions,
                        {rnd.choice(NAMES): rnd.choice([k.SchematicPosition(), None, 1])}),
        lambda: attempt(lambda: rnd.choice(sims).power_losses().total_loss()),
        controlled_run,
        threaded_meddling,
    ]
    weights = [8, 4, 3, 2, 2, 2, 3, 1, 2, 1, 1, 1, 1, 4, 1]
    for _ in range(calls):
        if time.monotonic() > deadline:
            break
        rnd.choices(actions, weights)[0]()
    assert counts["runs"] > 0 and counts["raised"] > 0, counts


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_misuse_raises_python_exceptions_only(seed):
    run_in_child(misuse, seed, 4000, 10.0, timeout=120)
