"""Validation from Python: Diagnostic, ValidationResult, validate_circuit and code descriptions."""

import gc
import sys

import pytest

import _kelvor as k

DIAGNOSTIC_KEYS = ["severity", "code", "message", "component_name", "node_name",
                   "parameter_name", "related_components"]


def faulty():
    """A circuit with an error, a warning and an info: V1 and V2 in parallel (ground
    spelled two ways), a floating node and a switch."""
    c = k.Circuit()
    c.add_voltage_source("V1", "a", "0", 5.0)
    c.add_voltage_source("V2", "a", "GND", 5.0)
    c.add_resistor("R1", "a", "float", 1e3)
    c.add_switch("S1", "a", "0", "a", "0")
    return c


def test_default_records():
    d = k.Diagnostic()
    assert d.severity == k.DiagnosticSeverity.Error and d.code == k.DiagnosticCode.E_NO_GROUND
    assert (d.message, d.component_name, d.node_name, d.parameter_name) == ("", "", "", "")
    assert d.related_components == []
    dd = d.to_dict()
    assert list(dd) == DIAGNOSTIC_KEYS
    assert dd == {"severity": 0, "code": 0, "message": "", "component_name": "", "node_name": "",
                  "parameter_name": "", "related_components": []}
    assert type(dd["severity"]) is int and type(dd["code"]) is int

    r = k.ValidationResult()
    assert r.is_valid is True and not r.has_errors() and not r.has_warnings()
    assert r.diagnostics == [] and r.errors() == [] and r.warnings() == [] and r.infos() == []


@pytest.mark.parametrize("cls,attr,value", [
    (k.Diagnostic, "severity", k.DiagnosticSeverity.Warning),
    (k.Diagnostic, "code", k.DiagnosticCode.W_FLOATING_NODE),
    (k.Diagnostic, "message", "x"),
    (k.Diagnostic, "component_name", "x"),
    (k.Diagnostic, "node_name", "x"),
    (k.Diagnostic, "parameter_name", "x"),
    (k.Diagnostic, "related_components", ["x"]),
    (k.ValidationResult, "is_valid", False),
    (k.ValidationResult, "diagnostics", []),
])
def test_attributes_are_read_only(cls, attr, value):
    obj = cls()
    before = getattr(obj, attr)
    with pytest.raises(AttributeError):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == before


def test_validate_circuit_results():
    r = k.validate_circuit(faulty())
    assert r.is_valid is False and r.has_errors() and r.has_warnings()
    assert [d.to_dict() for d in r.diagnostics] == [
        {"severity": 2, "code": 13, "message": "Using ideal switch model for S1",
         "component_name": "S1", "node_name": "", "parameter_name": "", "related_components": []},
        {"severity": 1, "code": 8, "message": "Node 'float' has only one connection (floating)",
         "component_name": "", "node_name": "float", "parameter_name": "",
         "related_components": []},
        {"severity": 0, "code": 1,
         "message": "Voltage sources V1 and V2 form a loop (parallel connection)",
         "component_name": "", "node_name": "", "parameter_name": "",
         "related_components": ["V1", "V2"]},
    ]
    assert [d.code for d in r.errors()] == [k.DiagnosticCode.E_VOLTAGE_SOURCE_LOOP]
    assert [d.node_name for d in r.warnings()] == ["float"]
    assert [d.component_name for d in r.infos()] == ["S1"]
    assert r.diagnostics[0].severity is not r.diagnostics[0].severity  # new enum each read
    assert type(r.diagnostics[1].severity) is k.DiagnosticSeverity


def test_empty_circuit_and_keyword_argument():
    r = k.validate_circuit(circuit=k.Circuit())
    assert r.is_valid is False
    assert [(d.code, d.message) for d in r.diagnostics] == [
        (k.DiagnosticCode.E_NO_COMPONENTS, "Circuit has no components")]


def test_validate_detailed_is_the_same_call():
    c = faulty()
    assert [d.to_dict() for d in c.validate_detailed().diagnostics] == \
        [d.to_dict() for d in k.validate_circuit(c).diagnostics]
    methods = list(vars(k.Circuit))
    assert methods.index("validate") + 1 == methods.index("validate_detailed")
    assert methods.index("validate_detailed") + 1 == methods.index("set_position")
    assert type(c.validate_detailed()) is k.ValidationResult


def test_lists_are_new_and_elements_are_views():
    r = k.validate_circuit(faulty())
    # The filtered copies do not hold the result; views of its entries do.
    base = sys.getrefcount(r)
    copies = r.errors() + r.warnings() + r.infos()
    assert sys.getrefcount(r) == base and len(copies) == 3
    first, second = r.diagnostics, r.diagnostics
    assert sys.getrefcount(r) > base
    assert first is not second
    first.append(k.Diagnostic())
    assert len(r.diagnostics) == 3 and len(second) == 3

    related = r.diagnostics[2].related_components
    related.append("X")
    assert r.diagnostics[2].related_components == ["V1", "V2"]

    view = r.diagnostics[2]
    del r, first, second
    gc.collect()
    assert view.message == "Voltage sources V1 and V2 form a loop (parallel connection)"
    assert view.related_components == ["V1", "V2"]
    assert copies[0].to_dict() == view.to_dict()


def test_argument_types_are_enforced():
    with pytest.raises(TypeError):
        k.validate_circuit(None)
    with pytest.raises(TypeError):
        k.validate_circuit(k.SchematicPosition())
    with pytest.raises(TypeError):
        k.diagnostic_code_description(7)


@pytest.mark.parametrize("value,text", [
    (0, "No ground reference node found in circuit"),
    (7, "Circuit has no components"),
    (12, "Timestep may be too large for circuit dynamics"),
    (15, "Parallel voltage sources detected"),
    (16, "Unknown diagnostic code"),
    (1000, "Unknown diagnostic code"),
    (-1, "Unknown diagnostic code"),
])
def test_code_descriptions(value, text):
    assert k.diagnostic_code_description(k.DiagnosticCode(value)) == text
    assert k.diagnostic_code_description(code=k.DiagnosticCode(value)) == text


def test_docstrings():
    assert k.Diagnostic.__doc__.startswith(
        "A single diagnostic message with location information.\n")
    for attr in DIAGNOSTIC_KEYS:
        assert f"\n    {attr}: " in k.Diagnostic.__doc__
    doc = k.ValidationResult.__doc__
    assert doc.startswith("Result of circuit validation containing all diagnostics.\n")
    assert "Example:" in doc and "validate_circuit" in doc
    assert "\n    is_valid: " in doc and "\n    diagnostics: " in doc
    assert k.Diagnostic.to_dict.__doc__.endswith("Convert to dictionary for JSON serialization.\n")
    for name, text in [("has_errors", "True if any Error-severity diagnostics."),
                       ("has_warnings", "True if any Warning-severity diagnostics."),
                       ("errors", "Get only Error-severity diagnostics."),
                       ("warnings", "Get only Warning-severity diagnostics."),
                       ("infos", "Get only Info-severity diagnostics.")]:
        assert getattr(k.ValidationResult, name).__doc__.endswith(text + "\n"), name
    assert not k.ValidationResult.is_valid.__doc__

    doc = k.validate_circuit.__doc__
    assert doc.startswith("validate_circuit(circuit: _kelvor.Circuit) -> _kelvor.ValidationResult\n"
                          "\nValidate a circuit and return detailed diagnostics.\n")
    assert "Args:\n    circuit:" in doc and "Returns:\n    ValidationResult" in doc
    doc = k.diagnostic_code_description.__doc__
    assert doc.startswith("diagnostic_code_description(code: _kelvor.DiagnosticCode) -> str\n"
                          "\nGet human-readable description of a diagnostic code.\n")
    assert "Args:\n    code:" in doc and "Returns:" in doc


def test_registration_order():
    names = [n for n in vars(k) if not n.startswith("__")]
    assert names.index("SchematicPosition") < names.index("Diagnostic")
    assert names.index("Diagnostic") + 1 == names.index("ValidationResult")
    assert names.index("ValidationResult") < names.index("Circuit")
    assert names.index("ComponentRegistry") + 1 == names.index("validate_circuit")
    assert names.index("validate_circuit") + 1 == names.index("diagnostic_code_description")
