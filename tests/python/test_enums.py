import copy
import pickle

import pytest

import _kelvor as k

ENUMS = {
    "ComponentType": [("Resistor", 0), ("Capacitor", 1), ("Inductor", 2), ("VoltageSource", 3),
                      ("CurrentSource", 4), ("Diode", 9), ("Switch", 10), ("MOSFET", 11),
                      ("Transformer", 13)],
    "SolverStatus": [("Success", 0), ("MaxIterationsReached", 1), ("SingularMatrix", 2),
                     ("NumericalError", 3)],
    "MOSFETType": [("NMOS", 0), ("PMOS", 1)],
    "ThermalNetworkType": [("Foster", 0), ("Cauer", 1), ("Simple", 2)],
    "SimulationState": [("Idle", 0), ("Running", 1), ("Paused", 2), ("Stopping", 3),
                        ("Completed", 4), ("Error", 5)],
    "IntegrationMethod": [("BackwardEuler", 0), ("Trapezoidal", 1), ("BDF2", 2), ("GEAR2", 3)],
    "DiagnosticSeverity": [("Error", 0), ("Warning", 1), ("Info", 2)],
    "DiagnosticCode": [(n, i) for i, n in enumerate([
        "E_NO_GROUND", "E_VOLTAGE_SOURCE_LOOP", "E_INDUCTOR_LOOP", "E_NO_DC_PATH",
        "E_INVALID_PARAMETER", "E_UNKNOWN_NODE", "E_DUPLICATE_NAME", "E_NO_COMPONENTS",
        "W_FLOATING_NODE", "W_SHORT_CIRCUIT", "W_HIGH_VOLTAGE", "W_MISSING_IC",
        "W_LARGE_TIMESTEP", "I_IDEAL_SWITCH", "I_NO_LOSS_MODEL", "I_PARALLEL_SOURCES"])],
    "ParameterType": [("Real", 0), ("Integer", 1), ("Boolean", 2), ("Enum", 3), ("String", 4)],
    "SimulationEventType": [("SwitchClose", 0), ("SwitchOpen", 1), ("Convergence", 2),
                            ("TimestepChange", 3)],
}

DOC_FIRST_LINES = {
    "SimulationState": "Simulation execution states for GUI status display.",
    "DiagnosticSeverity": "Severity levels for circuit validation diagnostics.",
    "DiagnosticCode": "Specific diagnostic codes for programmatic error handling.",
    "ParameterType": "Data types for component parameters in property editors.",
    "SimulationEventType": "Types of events that can occur during simulation.",
}


@pytest.mark.parametrize("enum_name", list(ENUMS))
def test_members_values_and_export(enum_name):
    E = getattr(k, enum_name)
    members = ENUMS[enum_name]
    assert list(E.__members__) == [n for n, _ in members]
    for name, value in members:
        m = getattr(E, name)
        assert m.value == value and int(m) == value and m.name == name
        assert m == E(value) and m is not E(value)
        assert hash(m) == value
        assert m != value and not (m == value)
        restored = pickle.loads(pickle.dumps(m))
        assert restored == m and type(restored) is E
        assert copy.copy(m) == m
        if enum_name not in ("SimulationState",) or name != "Error":
            # Every member is a module attribute except the ones a later enum overrides.
            if not (enum_name == "SimulationState" and name == "Error"):
                assert getattr(k, name) is m or name in ("Error",)


@pytest.mark.parametrize("enum_name", list(ENUMS))
def test_docstrings(enum_name):
    E = getattr(k, enum_name)
    doc = E.__doc__
    first = DOC_FIRST_LINES.get(enum_name)
    if first is None:
        assert doc.startswith("Members:")
    else:
        assert doc.startswith(first + "\n")
        assert "\n\nMembers:" in doc
    for name, _ in ENUMS[enum_name]:
        assert f"\n\n  {name}" in doc


def test_str_repr_and_non_members():
    assert str(k.ComponentType.Diode) == "ComponentType.Diode"
    assert repr(k.ComponentType.Diode) == "<ComponentType.Diode: 9>"
    for v in (5, 6, 7, 8, 12):
        x = k.ComponentType(v)
        assert x.name == "???" and x.value == v
        assert str(x) == "ComponentType.???" and repr(x) == f"<ComponentType.???: {v}>"
    assert k.ComponentType(True).value == 1
    assert k.ComponentType(value=9) == k.ComponentType.Diode


@pytest.mark.parametrize("bad", [1.0, "1", 2**31, -(2**31) - 1])
def test_constructor_refuses_non_int(bad):
    with pytest.raises(TypeError):
        k.ComponentType(bad)


def test_cross_enum_comparison_and_ordering():
    assert not (k.SimulationState.Error == k.DiagnosticSeverity.Error)
    assert k.SimulationState.Error != k.DiagnosticSeverity.Error
    assert bool(k.SolverStatus.Success)
    with pytest.raises(TypeError):
        _ = k.ComponentType.Diode < k.ComponentType.Switch
    with pytest.raises(TypeError):
        _ = k.ComponentType.Diode + 1
    with pytest.raises(TypeError):
        _ = k.ComponentType.Diode | k.ComponentType.Switch
    d = {k.ComponentType.Diode: "d"}
    assert d[k.ComponentType(9)] == "d"


def test_module_attribute_overrides():
    assert k.Error is k.DiagnosticSeverity.Error
    assert type(k.Error) is k.DiagnosticSeverity and k.Error.value == 0
    assert k.Warning is k.DiagnosticSeverity.Warning and k.Info is k.DiagnosticSeverity.Info
    assert k.Error != k.SimulationState.Error
    for name in ("Resistor", "Success", "NMOS", "Foster", "Idle", "BackwardEuler",
                 "E_NO_GROUND", "Real", "SwitchClose"):
        assert getattr(k, name).name == name


def test_enum_argument_refuses_int():
    p = k.MOSFETParams()
    with pytest.raises(TypeError):
        p.type = 1
    p.type = k.MOSFETType.PMOS
    assert p.type == k.MOSFETType.PMOS


def test_enum_field_read_is_a_copy():
    p = k.MOSFETParams()
    t = p.type
    p.type = k.PMOS
    assert t == k.NMOS
    assert p.type is not p.type
