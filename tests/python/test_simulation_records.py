import gc
import weakref

import numpy as np
import pytest

import _kelvor as k
import helpers

I32 = (-(2**31), 2**31 - 1)
I64 = (-(2**63), 2**63 - 1)

# attribute -> (default, width for ints or None); order is registration order.
FIELDS = {
    "SimulationOptions": [
        ("tstart", 0.0, None), ("tstop", 1.0, None), ("dt", 1e-6, None),
        ("dtmin", 1e-15, None), ("dtmax", 1e-3, None), ("abstol", 1e-12, None),
        ("reltol", 1e-3, None), ("max_newton_iterations", 50, I32),
        ("damping_factor", 1.0, None), ("use_ic", False, None),
        ("integration_method", k.IntegrationMethod.BackwardEuler, None),
        ("adaptive_timestep", False, None), ("lte_rtol", 1e-3, None),
        ("lte_atol", 1e-9, None), ("output_signals", [], None),
        ("streaming_decimation", 1, I32), ("streaming_rolling_buffer", False, None),
        ("streaming_max_points", 100000, I64), ("progress_min_interval_ms", 100.0, None),
        ("progress_min_steps", 100, I32), ("progress_include_memory", False, None),
    ],
    "SimulationProgress": [
        ("current_time", 0.0, None), ("total_time", 0.0, None),
        ("progress_percent", 0.0, None), ("steps_completed", 0, I64),
        ("total_steps_estimate", -1, I64), ("newton_iterations", 0, I32),
        ("convergence_warning", False, None), ("elapsed_seconds", 0.0, None),
        ("estimated_remaining_seconds", -1.0, None), ("memory_bytes", -1, I64),
    ],
    "ProgressCallbackConfig": [
        ("min_interval_ms", 100.0, None), ("min_steps", 100, I32),
        ("include_memory", False, None),
    ],
    "StreamingConfig": [
        ("decimation_factor", 1, I32), ("use_rolling_buffer", False, None),
        ("max_points", 100000, I64), ("callback_interval_ms", 0.0, None),
    ],
    "SignalInfo": [
        ("name", "", None), ("type", "", None), ("unit", "", None),
        ("component", "", None), ("nodes", [], None),
    ],
    "SolverInfo": [
        ("method", k.IntegrationMethod.BackwardEuler, None), ("abstol", 1e-12, None),
        ("reltol", 1e-3, None), ("adaptive_timestep", False, None),
    ],
}
READ_ONLY = {
    "SimulationEvent": [
        ("time", 0.0), ("type", k.SimulationEventType.SwitchClose), ("component", ""),
        ("description", ""), ("value1", 0.0), ("value2", 0.0),
    ],
    "SimulationResult": [
        ("time", []), ("signal_names", []), ("data", []), ("total_time_seconds", 0.0),
        ("total_steps", 0), ("newton_iterations_total", 0),
        ("final_status", k.SolverStatus.Success), ("error_message", ""),
        ("signal_info", []), ("solver_info", None), ("average_newton_iterations", 0.0),
        ("convergence_failures", 0), ("timestep_reductions", 0),
        ("peak_memory_bytes", -1), ("events", []),
    ],
}


def other_value(v):
    if isinstance(v, bool):
        return not v
    if isinstance(v, (int, float)):
        return v + 7
    if isinstance(v, str):
        return v + "x"
    if isinstance(v, list):
        return ["a", "b"]
    return type(v)(int(v) + 2)  # enum


@pytest.mark.parametrize("cls_name", list(FIELDS))
def test_read_write_defaults_and_assignment(cls_name):
    cls = getattr(k, cls_name)
    obj = cls()
    names = [f[0] for f in FIELDS[cls_name]]
    assert [n for n in cls.__dict__ if n in names] == names  # registration order
    for name, default, _ in FIELDS[cls_name]:
        got = getattr(obj, name)
        assert got == default and type(got) is type(default), name
    for name, default, _ in FIELDS[cls_name]:
        new = other_value(default)
        setattr(obj, name, new)
        assert getattr(obj, name) == new and type(getattr(obj, name)) is type(default), name
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


@pytest.mark.parametrize("cls_name", list(READ_ONLY))
def test_read_only_defaults(cls_name):
    cls = getattr(k, cls_name)
    obj = cls()
    names = [f[0] for f in READ_ONLY[cls_name]]
    assert [n for n in cls.__dict__ if n in names] == names
    for name, default in READ_ONLY[cls_name]:
        got = getattr(obj, name)
        if default is not None:
            assert got == default and type(got) is type(default), name
        with pytest.raises(AttributeError):
            setattr(obj, name, got)
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


@pytest.mark.parametrize(
    "cls_name,name,width",
    [(c, n, w) for c, fields in FIELDS.items() for n, _, w in fields if w is not None],
)
def test_integer_widths(cls_name, name, width):
    obj = getattr(k, cls_name)()
    lo, hi = width
    for ok in (lo, hi):
        setattr(obj, name, ok)
        assert getattr(obj, name) == ok
    setattr(obj, name, 5)
    for bad in (lo - 1, hi + 1, 2.0, "3"):
        with pytest.raises(TypeError):
            setattr(obj, name, bad)
        assert getattr(obj, name) == 5


def test_rejected_values_leave_fields_unchanged():
    o = k.SimulationOptions()
    cases = [
        ("integration_method", 1), ("integration_method", k.SolverStatus.SingularMatrix),
        ("output_signals", "abc"), ("output_signals", [1]), ("tstop", "1.0"), ("tstop", None),
    ]
    for name, bad in cases:
        before = getattr(o, name)
        with pytest.raises(TypeError):
            setattr(o, name, bad)
        assert getattr(o, name) == before
    # Conversions that the standard converters allow.
    o.tstop = 2
    assert o.tstop == 2.0 and type(o.tstop) is float
    o.output_signals = ("V(a)", "I(L1)")
    assert o.output_signals == ["V(a)", "I(L1)"]


def test_enum_fields_give_new_instances():
    o = k.SimulationOptions()
    o.integration_method = k.IntegrationMethod.BDF2
    m = o.integration_method
    assert m == k.IntegrationMethod.BDF2 and m is not k.IntegrationMethod.BDF2
    o.integration_method = k.IntegrationMethod.GEAR2
    assert m == k.IntegrationMethod.BDF2  # a copy, not a view into the record
    s = k.SolverInfo()
    s.method = k.IntegrationMethod(7)
    assert s.method.value == 7 and s.method.name == "???"


@pytest.mark.parametrize("cls_name,name", [("SimulationOptions", "output_signals"),
                                           ("SignalInfo", "nodes")])
def test_list_fields_are_copies(cls_name, name):
    obj = getattr(k, cls_name)()
    getattr(obj, name).append("x")
    assert getattr(obj, name) == []
    setattr(obj, name, ["x"])
    lst = getattr(obj, name)
    assert lst == ["x"] and lst is not getattr(obj, name)
    lst[0] = "y"
    assert getattr(obj, name) == ["x"]


def test_constructors_take_no_arguments():
    for cls_name in list(FIELDS) + list(READ_ONLY):
        with pytest.raises(TypeError):
            getattr(k, cls_name)(1)
    with pytest.raises(TypeError):
        k.SimulationOptions(tstop=1.0)


def test_callback_field_has_no_attribute():
    cfg = k.ProgressCallbackConfig()
    assert not hasattr(cfg, "callback")
    with pytest.raises(AttributeError):
        cfg.callback = print


CLASS_DOC_FIRST_LINES = {
    "SimulationOptions": None,
    "SimulationProgress": "Real-time progress information during simulation.",
    "ProgressCallbackConfig": "Configuration for progress callback behavior.",
    "StreamingConfig": "Configuration for memory-efficient result streaming.",
    "SignalInfo": "Metadata about a signal in simulation results.",
    "SolverInfo": "Information about solver settings used in simulation.",
    "SimulationEvent": "A discrete event that occurred during simulation.",
    "SimulationResult": None,
}

FIELD_DOCS = {
    ("SimulationOptions", "streaming_decimation"):
        "Store every Nth point (1 = all points, 10 = every 10th)",
    ("SimulationOptions", "streaming_rolling_buffer"):
        "If true, keep only the last streaming_max_points",
    ("SimulationOptions", "streaming_max_points"):
        "Maximum points to store when using rolling buffer",
    ("SimulationOptions", "progress_min_interval_ms"):
        "Minimum milliseconds between progress callbacks",
    ("SimulationOptions", "progress_min_steps"):
        "Minimum simulation steps between progress callbacks",
    ("SimulationOptions", "progress_include_memory"):
        "Track memory usage in progress callbacks (slower)",
    ("ProgressCallbackConfig", "min_interval_ms"):
        "Minimum milliseconds between callbacks (default 100).",
    ("ProgressCallbackConfig", "min_steps"):
        "Minimum simulation steps between callbacks (default 100).",
    ("ProgressCallbackConfig", "include_memory"):
        "Track memory usage in callbacks (slower if True).",
    ("StreamingConfig", "decimation_factor"):
        "Store every Nth point (1 = all points, default).",
    ("StreamingConfig", "use_rolling_buffer"): "If True, keep only the last max_points.",
    ("StreamingConfig", "max_points"):
        "Maximum points to store when using rolling buffer (default 100000).",
    ("StreamingConfig", "callback_interval_ms"):
        "Callback throttle in ms (0 = every stored point).",
}


def test_docstrings():
    for cls_name, first in CLASS_DOC_FIRST_LINES.items():
        doc = getattr(k, cls_name).__doc__
        if first is None:
            assert doc is None, cls_name
        else:
            assert doc.splitlines()[0] == first and "Attributes:" in doc, cls_name
    assert "kelvor.SimulationOptions()" in k.StreamingConfig.__doc__
    for cls_name, fields in list(FIELDS.items()) + list(READ_ONLY.items()):
        cls = getattr(k, cls_name)
        for f in fields:
            assert (cls.__dict__[f[0]].__doc__ or None) == FIELD_DOCS.get((cls_name, f[0])), f[0]
    assert k.SimulationProgress.to_dict.__doc__.endswith(
        "Convert progress to dictionary for JSON serialization.\n")
    for cls in (k.SignalInfo, k.SimulationEvent):
        assert cls.to_dict.__doc__.endswith("Convert to dictionary for JSON serialization.\n")
    for name in ("num_signals", "num_points", "num_events", "to_dict"):
        doc = getattr(k.SimulationResult, name).__doc__
        assert doc.count("\n") <= 1 and doc.startswith(name + "(self"), name
    for cls in (k.SimulationOptions, k.ProgressCallbackConfig, k.StreamingConfig, k.SolverInfo):
        assert not hasattr(cls, "to_dict")


def test_to_dict_of_progress_signal_and_event():
    p = k.SimulationProgress()
    d = p.to_dict()
    assert list(d.items()) == [
        ("current_time", 0.0), ("total_time", 0.0), ("progress_percent", 0.0),
        ("steps_completed", 0), ("total_steps_estimate", -1), ("newton_iterations", 0),
        ("convergence_warning", False), ("elapsed_seconds", 0.0),
        ("estimated_remaining_seconds", -1.0), ("memory_bytes", -1),
    ]
    assert [type(v) for v in d.values()] == [float] * 3 + [int] * 3 + [bool] + [float] * 2 + [int]
    p.steps_completed = 2**40
    p.progress_percent = 42.5
    d = p.to_dict()
    assert d["steps_completed"] == 2**40 and d["progress_percent"] == 42.5
    d["memory_bytes"] = 1
    assert p.memory_bytes == -1

    s = k.SignalInfo()
    s.name, s.type, s.unit, s.nodes = "V(out)", "voltage", "V", ["out"]
    d = s.to_dict()
    assert list(d.items()) == [("name", "V(out)"), ("type", "voltage"), ("unit", "V"),
                               ("component", ""), ("nodes", ["out"])]
    d["nodes"].append("x")
    assert s.nodes == ["out"]

    e = k.SimulationEvent()
    assert e.to_dict() == {"time": 0.0, "type": 0, "component": "", "description": "",
                           "value1": 0.0, "value2": 0.0}
    assert list(e.to_dict()) == ["time", "type", "component", "description", "value1", "value2"]
    assert type(e.to_dict()["type"]) is int


def test_default_result():
    r = k.SimulationResult()
    assert (r.num_signals(), r.num_points(), r.num_events()) == (0, 0, 0)
    assert r.final_status == k.SolverStatus.Success
    si, default = r.solver_info, k.SolverInfo()
    assert (si.method, si.abstol, si.reltol, si.adaptive_timestep) == (
        default.method, default.abstol, default.reltol, default.adaptive_timestep)
    d = r.to_dict()
    assert d == {"time": [], "signal_names": [], "total_time_seconds": 0.0, "total_steps": 0,
                 "status": 0, "average_newton_iterations": 0.0, "convergence_failures": 0,
                 "timestep_reductions": 0, "peak_memory_bytes": -1, "signals": {}}
    assert list(d) == ["time", "signal_names", "total_time_seconds", "total_steps", "status",
                       "average_newton_iterations", "convergence_failures",
                       "timestep_reductions", "peak_memory_bytes", "signals"]


def test_solver_info_view_keeps_result_alive_and_writes_through():
    r = k.SimulationResult()
    ref = weakref.ref(r)
    si = r.solver_info
    si.abstol = 1.0
    assert r.solver_info.abstol == 1.0
    del r
    gc.collect()
    assert ref() is not None and si.abstol == 1.0
    del si
    gc.collect()
    assert ref() is None


def test_invalid_utf8_is_stored_but_cannot_be_read():
    s = k.SignalInfo()
    s.name = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        s.name
    with pytest.raises(UnicodeDecodeError):
        s.to_dict()
    s.name = b"ok"
    assert s.name == "ok"


# ---------------------------------------------------------------------------
# Filled results, from real runs of small circuits.


def options(tstop=2e-6, dt=1e-6):
    """Two fixed steps of 1 us unless a test asks for others."""
    return helpers.options(tstop, dt)


def divider():
    """5 V over 1 kOhm + 1 kOhm: V(in) 5, V(out) 2.5, I(V1) -2.5 mA at every point."""
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 5.0)
    c.add_resistor("R1", "in", "out", 1e3)
    c.add_resistor("R2", "out", "0", 1e3)
    return c


def switched():
    """A switch closing at 1.5 us and opening at 3.5 us, through a ramp on its control."""
    gate = k.PWLWaveform()
    gate.points = [(0.0, 0.0), (1e-6, 0.0), (2e-6, 1.0), (3e-6, 1.0), (4e-6, 0.0)]
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 4.0)
    c.add_voltage_source("Vg", "g", "0", gate)
    c.add_switch("S1", "in", "out", "g", "0")
    c.add_resistor("R1", "out", "0", 1e3)
    return c


@pytest.fixture
def result():
    return k.simulate(divider(), options())


def test_data_arrays_are_read_only_views(result):
    assert type(result) is k.SimulationResult
    data = result.data
    assert isinstance(data, list) and len(data) == result.num_points() == 3
    for arr in data:
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.ndim == 1
        assert arr.tolist() == pytest.approx([5.0, 2.5, -2.5e-3])
        assert not arr.flags.writeable and not arr.flags.owndata and arr.base is result
    with pytest.raises(ValueError):
        data[0][0] = 1.0
    with pytest.raises(ValueError):
        data[0].setflags(write=True)  # numpy refuses: the base owns the memory
    again = result.data
    assert again is not data and np.shares_memory(again[1], data[1])
    data.append(None)
    assert len(result.data) == 3
    with pytest.raises(AttributeError):
        result.time = []


def test_data_view_keeps_result_alive():
    result = k.simulate(divider(), options())
    ref = weakref.ref(result)
    v = result.data[2]
    expected = v.tolist()
    del result
    gc.collect()
    assert ref() is not None
    assert v.tolist() == expected
    del v
    gc.collect()
    assert ref() is None


def test_filled_result_attributes_and_to_dict(result):
    assert result.time == pytest.approx([0.0, 1e-6, 2e-6])
    assert result.signal_names == ["V(in)", "V(out)", "I(V1)"]
    assert result.final_status == k.SolverStatus.Success and result.error_message == ""
    assert (result.total_steps, result.peak_memory_bytes) == (2, -1)
    assert result.newton_iterations_total >= 3  # the DC point and each step
    assert result.average_newton_iterations == result.newton_iterations_total / 2
    assert result.total_time_seconds > 0
    assert result.num_signals() == 3 and result.num_events() == 0

    d = result.to_dict()
    assert list(d) == ["time", "signal_names", "total_time_seconds", "total_steps", "status",
                       "average_newton_iterations", "convergence_failures",
                       "timestep_reductions", "peak_memory_bytes", "signals"]
    assert d["time"] == result.time and d["signal_names"] == result.signal_names
    assert (d["total_time_seconds"], d["total_steps"], d["status"]) == (
        result.total_time_seconds, 2, 0)
    assert type(d["status"]) is int
    assert d["average_newton_iterations"] == result.average_newton_iterations
    assert (d["convergence_failures"], d["timestep_reductions"], d["peak_memory_bytes"]) == (
        0, 0, -1)
    assert list(d["signals"]) == ["V(in)", "V(out)", "I(V1)"]
    for i, name in enumerate(result.signal_names):
        assert d["signals"][name] == [x[i] for x in result.data]
        assert all(type(v) is float for v in d["signals"][name])
    d["signals"]["V(in)"].append(1.0)
    d["time"].clear()
    assert len(result.to_dict()["signals"]["V(in)"]) == 3 and len(result.time) == 3


def test_stopped_and_failed_results():
    c = k.SimulationController()
    c.request_stop()  # Idle: ignored, so stop the run from its first data call instead
    stopped = k.Simulator(divider(), options()).run_transient_with_progress(
        callback=lambda t, x: c.request_stop(), control=c)
    assert stopped.error_message == "Simulation stopped by user"
    assert stopped.to_dict()["status"] == 0 and stopped.num_points() == 1

    floating = k.Circuit()  # no DC path to the middle node
    floating.add_voltage_source("V1", "in", "0", 1.0)
    floating.add_capacitor("C1", "in", "mid", 1e-6)
    floating.add_capacitor("C2", "mid", "0", 1e-6)
    failed = k.Simulator(floating, options()).run_transient_with_progress()
    assert failed.final_status == k.SolverStatus.SingularMatrix
    assert failed.error_message.startswith("DC operating point failed: ")
    assert failed.data == [] and failed.time == []
    d = failed.to_dict()
    assert d["status"] == 2 and d["total_steps"] == 0
    assert d["signals"] == {"V(in)": [], "V(mid)": [], "I(V1)": []}
    assert [i.name for i in failed.signal_info] == failed.signal_names


def test_result_without_signals():
    empty = k.simulate(k.Circuit(), options())  # no unknowns at all
    assert empty.signal_names == [] and empty.to_dict()["signals"] == {}
    first = empty.data[0]
    assert first.shape == (0,) and first.dtype == np.float64 and not first.flags.writeable
    assert first.base is empty


def test_record_list_elements_are_views():
    r = k.Simulator(switched(), options(5e-6, 1e-7)).run_transient_with_progress()
    infos = r.signal_info
    assert infos is not r.signal_info and len(infos) == r.num_signals() == 5
    assert infos[1].to_dict() == {"name": "V(g)", "type": "voltage", "unit": "V",
                                  "component": "", "nodes": ["g"]}
    assert infos[3].to_dict() == {"name": "I(V1)", "type": "current", "unit": "A",
                                  "component": "", "nodes": []}
    info = infos[0]
    info.name = "renamed"
    assert r.signal_info[0].name == "renamed"
    assert r.signal_names[0] == "V(in)" and "V(in)" in r.to_dict()["signals"]

    events = r.events
    assert [e.type for e in events] == [k.SimulationEventType.SwitchClose,
                                        k.SimulationEventType.SwitchOpen]
    close, open_ = events
    assert close.time == pytest.approx(1.5e-6, abs=2e-7)
    assert open_.time == pytest.approx(3.5e-6, abs=2e-7)
    d = open_.to_dict()
    assert list(d) == ["time", "type", "component", "description", "value1", "value2"]
    assert (d["type"], d["component"], d["description"]) == (1, "S1", "S1 opened")
    assert close.description == "S1 closed"
    # Closing: 4 V across the open switch, its current through roff.
    assert close.value1 == pytest.approx(4.0, rel=1e-3)
    assert close.value2 == pytest.approx(close.value1 / k.SwitchParams().roff)
    with pytest.raises(AttributeError):
        events[0].time = 5.0

    ref = weakref.ref(r)
    del r, infos
    gc.collect()
    assert ref() is not None and events[0].description == "S1 closed"
    assert info.name == "renamed"
    r = ref()
    si = r.solver_info
    assert (si.method, si.abstol, si.reltol, si.adaptive_timestep) == (
        k.IntegrationMethod.BackwardEuler, 1e-12, 1e-3, False)


def test_registration_order():
    expected = ["SimulationOptions", "SimulationController", "SimulationProgress",
                "ProgressCallbackConfig", "StreamingConfig", "SignalInfo", "SolverInfo",
                "SimulationEventType", "SimulationEvent", "SimulationResult",
                "SchematicPosition"]
    names = list(vars(k))
    assert [n for n in names if n in expected] == expected
    # Members of SimulationEventType are exported right after it.
    i = names.index("SimulationEventType")
    assert names[i + 1:i + 5] == ["SwitchClose", "SwitchOpen", "Convergence", "TimestepChange"]
    assert names.index("TransformerParams") < names.index("SimulationOptions")
