import gc
import importlib.util
import shutil
import subprocess
import sysconfig
import weakref
from pathlib import Path

import numpy as np
import pytest

import _kelvor as k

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
# Filled results. Only runs fill a SimulationResult, so a small extension built
# here against the engine headers hands back engine results with chosen
# contents, as instances of the module's own class.

HELPER_SOURCE = r"""
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include "kelvor/simulation_records.h"
namespace py = pybind11;
using namespace kelvor;

PYBIND11_MODULE(_records_helper, m) {
    m.def("make_result", [](std::vector<double> time, std::vector<std::string> names,
                            std::vector<std::vector<double>> data, int status,
                            std::vector<std::tuple<std::string, std::string, std::string,
                                                   std::vector<std::string>>> infos,
                            std::vector<std::tuple<double, int, std::string, std::string,
                                                   double, double>> events) {
        SimulationResult r;
        r.time = time;
        r.signal_names = names;
        for (auto& v : data) {
            r.data.push_back(Eigen::Map<Eigen::VectorXd>(v.data(), (Eigen::Index)v.size()));
        }
        r.final_status = static_cast<SolverStatus>(status);
        r.error_message = "Simulation stopped by user";
        r.total_time_seconds = 0.25;
        r.total_steps = 7;
        r.newton_iterations_total = 21;
        r.average_newton_iterations = 3.0;
        r.convergence_failures = 1;
        r.timestep_reductions = 2;
        for (auto& [n, t, u, nodes] : infos) r.signal_info.push_back({n, t, u, "", nodes});
        for (auto& [tm, ty, c, d, v1, v2] : events) {
            r.events.push_back({tm, static_cast<SimulationEventType>(ty), c, d, v1, v2});
        }
        r.solver_info.method = IntegrationMethod::Trapezoidal;
        return r;
    });
}
"""


@pytest.fixture(scope="module")
def helper(tmp_path_factory):
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the result helper")
    import pybind11

    root = Path(__file__).resolve().parents[2]
    out = tmp_path_factory.mktemp("helper")
    src = out / "helper.cpp"
    src.write_text(HELPER_SOURCE)
    lib = out / ("_records_helper" + sysconfig.get_config_var("EXT_SUFFIX"))
    eigen = ["-I/usr/include/eigen3"]
    try:
        eigen = subprocess.run(["pkg-config", "--cflags", "eigen3"], capture_output=True,
                               text=True, check=True).stdout.split() or eigen
    except (OSError, subprocess.CalledProcessError):
        pass
    subprocess.run([cxx, "-std=c++17", "-O0", "-shared", "-fPIC",
                    "-I" + pybind11.get_include(), "-I" + sysconfig.get_paths()["include"],
                    "-I" + str(root / "include"), *eigen, str(src), "-o", str(lib)],
                   check=True, capture_output=True)
    spec = importlib.util.spec_from_file_location("_records_helper", lib)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def make(helper, time=(0.0, 1e-6, 2e-6), names=("V(in)", "V(out)", "I(V1)"),
         data=((5.0, 0.0, -1e-3), (5.0, 1.0, -2e-3), (5.0, 2.0, -3e-3)), status=0,
         infos=(), events=()):
    return helper.make_result(list(time), list(names), [list(v) for v in data], status,
                              list(infos), list(events))


def test_data_arrays_are_read_only_views(helper):
    r = make(helper)
    assert type(r) is k.SimulationResult
    data = r.data
    assert isinstance(data, list) and len(data) == r.num_points() == 3
    for arr, expected in zip(data, ((5.0, 0.0, -1e-3), (5.0, 1.0, -2e-3), (5.0, 2.0, -3e-3))):
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.ndim == 1
        assert arr.tolist() == list(expected)
        assert not arr.flags.writeable and arr.base is r
    with pytest.raises(ValueError):
        data[0][0] = 1.0
    with pytest.raises(ValueError):
        data[0].setflags(write=True)  # numpy refuses: the base owns the memory
    again = r.data
    assert again is not data and np.shares_memory(again[1], data[1])
    data.append(None)
    assert len(r.data) == 3
    with pytest.raises(AttributeError):
        r.time = []


def test_data_view_keeps_result_alive(helper):
    r = make(helper)
    ref = weakref.ref(r)
    v = r.data[2]
    del r
    gc.collect()
    assert ref() is not None
    assert v.tolist() == [5.0, 2.0, -3e-3]
    del v
    gc.collect()
    assert ref() is None


def test_filled_result_attributes_and_to_dict(helper):
    r = make(helper, status=2,
             infos=[("V(in)", "voltage", "V", ["in"]), ("I(V1)", "current", "A", [])],
             events=[(1e-6, 1, "S1", "S1 opened", 4.0, 4e-9)])
    assert r.time == [0.0, 1e-6, 2e-6] and r.signal_names == ["V(in)", "V(out)", "I(V1)"]
    assert r.final_status == k.SolverStatus.SingularMatrix
    assert (r.total_steps, r.newton_iterations_total, r.convergence_failures,
            r.timestep_reductions, r.peak_memory_bytes) == (7, 21, 1, 2, -1)
    assert r.error_message == "Simulation stopped by user"
    assert r.solver_info.method == k.IntegrationMethod.Trapezoidal
    assert r.num_signals() == 3 and r.num_events() == 1

    d = r.to_dict()
    assert d == {
        "time": [0.0, 1e-6, 2e-6], "signal_names": ["V(in)", "V(out)", "I(V1)"],
        "total_time_seconds": 0.25, "total_steps": 7, "status": 2,
        "average_newton_iterations": 3.0, "convergence_failures": 1, "timestep_reductions": 2,
        "peak_memory_bytes": -1,
        "signals": {"V(in)": [5.0, 5.0, 5.0], "V(out)": [0.0, 1.0, 2.0],
                    "I(V1)": [-1e-3, -2e-3, -3e-3]},
    }
    assert list(d["signals"]) == ["V(in)", "V(out)", "I(V1)"]
    d["signals"]["V(in)"].append(1.0)
    d["time"].clear()
    assert r.to_dict()["signals"]["V(in)"] == [5.0] * 3 and r.time == [0.0, 1e-6, 2e-6]


def test_signals_with_uneven_vectors_and_repeated_names(helper):
    r = make(helper, time=(0.0, 1.0), names=("a", "b", "c"), data=((1.0, 2.0), (3.0,)))
    assert r.to_dict()["signals"] == {"a": [1.0, 3.0], "b": [2.0], "c": []}
    r = make(helper, time=(0.0,), names=("x", "y", "x"), data=((1.0, 2.0, 3.0),))
    sig = r.to_dict()["signals"]
    assert list(sig.items()) == [("x", [3.0]), ("y", [2.0])]
    r = make(helper, time=(), names=("a", "b"), data=())
    assert r.to_dict()["signals"] == {"a": [], "b": []} and r.data == []
    r = make(helper, time=(0.0,), names=(), data=((),))
    assert r.to_dict()["signals"] == {}
    (empty,) = r.data
    assert empty.shape == (0,) and empty.dtype == np.float64 and not empty.flags.writeable


def test_record_list_elements_are_views(helper):
    r = make(helper, infos=[("V(in)", "voltage", "V", ["in"])],
             events=[(1e-6, 0, "S1", "S1 closed", 0.5, 5e-10),
                     (2e-6, 1, "S1", "S1 opened", 4.0, 4e-3)])
    infos = r.signal_info
    assert infos is not r.signal_info and len(infos) == 1
    info = infos[0]
    assert info.to_dict() == {"name": "V(in)", "type": "voltage", "unit": "V",
                              "component": "", "nodes": ["in"]}
    info.name = "renamed"
    assert r.signal_info[0].name == "renamed"
    assert r.signal_names[0] == "V(in)" and "V(in)" in r.to_dict()["signals"]

    events = r.events
    assert [e.type for e in events] == [k.SimulationEventType.SwitchClose,
                                        k.SimulationEventType.SwitchOpen]
    assert events[1].to_dict() == {"time": 2e-6, "type": 1, "component": "S1",
                                   "description": "S1 opened", "value1": 4.0, "value2": 4e-3}
    with pytest.raises(AttributeError):
        events[0].time = 5.0

    ref = weakref.ref(r)
    del r, infos
    gc.collect()
    assert ref() is not None and events[0].description == "S1 closed"
    assert info.name == "renamed"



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
