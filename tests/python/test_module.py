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
