"""Start-up: docstring, version, the module cache, the version check, sub-interpreters."""

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _kelvor


def run_python(code, exe=sys.executable):
    return subprocess.run(
        [exe, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        env={"PYTHONPATH": str(Path(_kelvor.__file__).parent)},
    )


def test_docstring_and_version():
    assert _kelvor.__doc__ == "Kelvor - High-performance circuit simulator for power electronics"
    assert _kelvor.__version__ == "0.1.0"


def test_module_cache_keeps_identity():
    r = run_python(
        """
        import sys, importlib
        import _kelvor as a
        import _kelvor as b
        assert a is b
        marker = a.ComponentType
        del sys.modules["_kelvor"]
        c = importlib.import_module("_kelvor")
        assert c is a and c.ComponentType is marker
        importlib.reload(c)
        assert sys.modules["_kelvor"] is a and a.ComponentType is marker
        print("ok")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_sub_interpreter_is_refused():
    r = run_python(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import _kelvor")
        except Exception as e:
            print("refused", type(e).__name__)
        else:
            print("imported")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("refused"), r.stdout


def _fake_version_lib(tmp_path, version):
    """A preload library whose Py_GetVersion reports another interpreter version."""
    src = tmp_path / "fakever.c"
    lib = tmp_path / "fakever.so"
    src.write_text('const char *Py_GetVersion(void) { return "%s"; }\n' % version)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    return lib


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
@pytest.mark.parametrize("version,accepted", [
    ("3.12.9 (fake)", True),
    ("3.13.0 (fake)", False),
    ("3.120.1 (fake)", False),
])
def test_interpreter_version_check(tmp_path, version, accepted):
    lib = _fake_version_lib(tmp_path, version)
    r = subprocess.run(
        [sys.executable, "-c",
         "try:\n    import _kelvor\n    print('imported')\nexcept ImportError as e:\n    print(e)"],
        capture_output=True, text=True, timeout=60,
        env={"PYTHONPATH": str(Path(_kelvor.__file__).parent), "LD_PRELOAD": str(lib)},
    )
    if accepted:
        assert r.stdout.strip() == "imported", r.stderr
    else:
        assert r.stdout.strip() == (
            "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
            f"version is incompatible: {version}."
        ), r.stderr


def test_devices_submodule():
    assert sys.modules["_kelvor.devices"] is _kelvor.devices
    assert _kelvor.devices.__doc__ == "Pre-defined device parameter library"
    assert _kelvor.devices.__file__ == _kelvor.__file__


def test_registration_order_of_frame():
    names = [n for n in vars(_kelvor) if not n.startswith("__")]
    assert names.index("ComponentType") < names.index("ParameterType") < names.index("DCWaveform")
    assert names.index("TransformerParams") < names.index("SimulationEventType")
    assert names.index("SimulationEventType") < names.index("SchematicPosition")
    assert list(vars(_kelvor))[-1] == "__version__"


def test_star_import_exports_severity_members():
    ns = {}
    exec("from _kelvor import *", ns)
    assert ns["Error"] is _kelvor.DiagnosticSeverity.Error
    assert ns["Warning"] is _kelvor.DiagnosticSeverity.Warning
    assert ns["Info"] is _kelvor.DiagnosticSeverity.Info


def test_undeclared_attribute_is_refused():
    pos = _kelvor.SchematicPosition()
    with pytest.raises(AttributeError):
        pos.z = 1.0


def test_instances_without_init_raise_instead_of_crashing():
    r = run_python(
        """
        import _kelvor as k
        checked = 0
        for name, cls in vars(k).items():
            if not isinstance(cls, type) or name.startswith("_"):
                continue
            obj = cls.__new__(cls)
            for attr in dir(cls):
                if attr.startswith("_") or not isinstance(getattr(cls, attr), property):
                    continue
                try:
                    getattr(obj, attr)
                except TypeError as e:
                    assert str(e) == f"{name}.__init__() must be called before use", e
                    checked += 1
                else:
                    raise AssertionError(f"{name}.{attr} read an uninitialised object")
        c = k.Circuit.__new__(k.Circuit)
        try:
            c.add_resistor("R1", "a", "0", 1.0)
        except TypeError:
            checked += 1
        print(checked > 20)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


ENUMS = [
    ("ComponentType", ["Resistor", "Capacitor", "Inductor", "VoltageSource", "CurrentSource",
                       "Diode", "Switch", "MOSFET", "Transformer"]),
    ("SolverStatus", ["Success", "MaxIterationsReached", "SingularMatrix", "NumericalError"]),
    ("MOSFETType", ["NMOS", "PMOS"]),
    ("ThermalNetworkType", ["Foster", "Cauer", "Simple"]),
    ("SimulationState", ["Idle", "Running", "Paused", "Stopping", "Completed", "Error"]),
    ("IntegrationMethod", ["BackwardEuler", "Trapezoidal", "BDF2", "GEAR2"]),
    ("DiagnosticSeverity", ["Error", "Warning", "Info"]),
    ("DiagnosticCode", [
        "E_NO_GROUND", "E_VOLTAGE_SOURCE_LOOP", "E_INDUCTOR_LOOP", "E_NO_DC_PATH",
        "E_INVALID_PARAMETER", "E_UNKNOWN_NODE", "E_DUPLICATE_NAME", "E_NO_COMPONENTS",
        "W_FLOATING_NODE", "W_SHORT_CIRCUIT", "W_HIGH_VOLTAGE", "W_MISSING_IC",
        "W_LARGE_TIMESTEP", "I_IDEAL_SWITCH", "I_NO_LOSS_MODEL", "I_PARALLEL_SOURCES"]),
    ("ParameterType", ["Real", "Integer", "Boolean", "Enum", "String"]),
]

# Everything after the nine enums, step by step.
LATER_STEPS = [
    ["DCWaveform", "PulseWaveform", "SineWaveform", "PWLWaveform", "PWMWaveform"],
    ["DiodeParams", "SwitchParams", "MOSFETParams", "IGBTParams", "TransformerParams"],
    ["SimulationOptions"],
    ["SimulationController"],
    ["SimulationProgress", "ProgressCallbackConfig", "StreamingConfig", "SignalInfo",
     "SolverInfo"],
    ["SimulationEventType", "SwitchClose", "SwitchOpen", "Convergence", "TimestepChange"],
    ["SimulationEvent", "SimulationResult"],
    ["SchematicPosition"],
    ["Diagnostic", "ValidationResult"],
    ["Circuit"],
    ["parse_netlist_file", "parse_netlist_string", "circuit_to_json"],
    ["PowerLosses", "SwitchEvent", "Simulator"],
    ["simulate"],
    ["ParameterMetadata", "PinMetadata", "ComponentMetadata", "ComponentRegistry"],
    ["validate_circuit", "diagnostic_code_description"],
    ["ThermalRCStage", "FosterNetwork", "ThermalModel", "ThermalState", "ThermalWarning",
     "ThermalSimulator"],
    ["create_mosfet_thermal", "fit_foster_network"],
    ["devices"],
]

DOCUMENTED_CLASSES = {
    "SimulationController", "SimulationProgress", "ProgressCallbackConfig", "StreamingConfig",
    "SignalInfo", "SolverInfo", "SimulationEvent", "SchematicPosition", "Diagnostic",
    "ValidationResult", "ParameterMetadata", "PinMetadata", "ComponentMetadata",
    "ComponentRegistry",
}

ENUM_NAMES = {name for name, _ in ENUMS} | {"SimulationEventType"}


def _classes():
    return {name: value for name, value in vars(_kelvor).items()
            if isinstance(value, type) and name not in ENUM_NAMES}


def test_registration_table_in_order():
    expected = ["__doc__"]
    for name, members in ENUMS:
        expected.append(name)
        # A member name exported twice keeps the place of its first export.
        expected.extend(m for m in members if m not in expected)
    for step in LATER_STEPS:
        expected.extend(step)
    expected.append("__version__")
    ignored = {"__name__", "__loader__", "__package__", "__spec__", "__file__"}
    names = [n for n in vars(_kelvor) if n not in ignored]
    assert names == expected
    assert _kelvor.Error is _kelvor.DiagnosticSeverity.Error


def test_class_conventions():
    classes = _classes()
    assert len(classes) == 36
    documented = {name for name, cls in classes.items() if cls.__doc__}
    assert documented == DOCUMENTED_CLASSES
    for name in list(classes) + sorted(ENUM_NAMES):
        assert callable(getattr(getattr(_kelvor, name), "_pybind11_conduit_v1_", None)), name


def _switch_event():
    c = _kelvor.Circuit()
    c.add_voltage_source("V1", "in", "0", 1.0)
    gate = _kelvor.PulseWaveform()
    gate.v2, gate.td, gate.pw, gate.period = 5.0, 1.5e-6, 1.0, 2.0
    c.add_voltage_source("Vg", "g", "0", gate)
    c.add_switch("S1", "in", "out", "g", "0")
    c.add_resistor("R1", "out", "0", 1.0)
    opts = _kelvor.SimulationOptions()
    opts.tstop, opts.dt, opts.dtmax = 3e-6, 1e-6, 1e-6
    events = []
    _kelvor.Simulator(c, opts).run_transient_with_progress(event_callback=events.append)
    return events[0]


def _thermal_warning():
    sim = _kelvor.ThermalSimulator()
    model = _kelvor.ThermalModel()
    model.device_name, model.rth_jc = "Q1", 100.0
    sim.add_model(model)
    sim.initialize()
    sim.step(1.0, {"Q1": 10.0})
    return sim.warnings()[0]


# Classes whose instances come from elsewhere than a constructor without arguments.
SPECIAL_INSTANCES = {
    "DCWaveform": lambda: _kelvor.DCWaveform(1.0),
    "PowerLosses": lambda: _kelvor.Simulator(_kelvor.Circuit()).power_losses(),
    "Simulator": lambda: _kelvor.Simulator(_kelvor.Circuit()),
    "ComponentRegistry": lambda: _kelvor.ComponentRegistry.instance(),
    "SwitchEvent": _switch_event,
    "ThermalWarning": _thermal_warning,
}


@pytest.mark.parametrize("name", sorted(_classes()))
def test_instances_have_no_dict_and_do_not_pickle(name):
    import pickle

    obj = SPECIAL_INSTANCES.get(name, getattr(_kelvor, name))()
    assert type(obj).__name__ == name
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1
    with pytest.raises(TypeError):
        pickle.dumps(obj)


def test_enum_members_pickle_by_value():
    import pickle

    for name in sorted(ENUM_NAMES):
        for member in getattr(_kelvor, name).__members__.values():
            restored = pickle.loads(pickle.dumps(member))
            assert restored == member and type(restored) is type(member)


def _callables():
    owners = [("", _kelvor), ("devices.", _kelvor.devices)]
    owners += [(name + ".", cls) for name, cls in _classes().items()]
    for prefix, owner in owners:
        for attr, value in vars(owner).items():
            if attr.startswith("__") and attr != "__init__":
                continue
            if isinstance(value, property):
                yield prefix + attr, value.fget
            elif callable(value) and not isinstance(value, type):
                yield prefix + attr, value


def test_generated_signatures_name_python_types():
    seen = 0
    for name, fn in _callables():
        doc = getattr(fn, "__doc__", None) or ""
        for cxx in ("kelvor::", "std::", "Eigen::", "Matrix<", "int32_t", "unsigned"):
            assert cxx not in doc, f"{name}: {doc.splitlines()[0]}"
        seen += 1
    assert seen > 100
