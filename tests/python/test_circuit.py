import math

import pytest

import _kelvor as k


def test_new_circuit():
    c = k.Circuit()
    assert (c.node_count(), c.branch_count(), c.total_variables()) == (0, 0, 0)
    assert c.node_names() == []
    assert c.validate() == (False, "Circuit has no components")


def test_build_and_validate():
    c = k.Circuit()
    c.add_resistor("R1", "in", "0", 1000.0)
    c.add_voltage_source("V1", "in", "0", 5.0)
    assert c.validate() == (True, "")
    assert (c.node_count(), c.branch_count(), c.total_variables()) == (1, 1, 2)
    assert c.node_names() == ["in"]

    only_r = k.Circuit()
    only_r.add_resistor("R1", "a", "b", 1.0)
    assert only_r.validate() == (False, "Circuit has no sources")


@pytest.mark.parametrize("value,tail", [(0.0, ""), (-1.0, ""), (math.nan, ", not nan")])
@pytest.mark.parametrize("method,kind,quantity", [
    ("add_resistor", "Resistor", "resistance"),
    ("add_capacitor", "Capacitor", "capacitance"),
    ("add_inductor", "Inductor", "inductance"),
])
def test_value_test_raises_value_error_and_changes_nothing(method, kind, quantity, value, tail):
    c = k.Circuit()
    with pytest.raises(ValueError) as e:
        getattr(c, method)("X1", "a", "0", value)
    assert str(e.value) == f"{kind} X1: {quantity} must be positive{tail}"
    assert c.node_count() == 0 and c.branch_count() == 0


def test_keyword_arguments_and_defaults():
    c = k.Circuit()
    c.add_capacitor(name="C1", n1="a", n2="0", capacitance=1e-6)
    c.add_inductor("L1", "a", "b", inductance=1e-3, ic=0.5)
    c.add_diode("D1", "b", "0")
    c.add_switch("S1", "a", "b", ctrl_pos="c", ctrl_neg="0")
    c.add_mosfet("M1", drain="a", gate="g", source="0")
    c.add_igbt("Q1", collector="a", gate="g2", emitter="0")
    c.add_transformer("T1", "a", "0", "s", "0", params=k.TransformerParams())
    assert c.node_names() == ["a", "b", "c", "g", "g2", "s"]
    assert c.branch_count() == 3


def test_record_arguments_refuse_none_and_wrong_class():
    c = k.Circuit()
    with pytest.raises(TypeError):
        c.add_diode("D1", "a", "0", None)
    with pytest.raises(TypeError):
        c.add_diode("D1", "a", "0", k.SwitchParams())
    with pytest.raises(TypeError):
        c.add_resistor(None, "a", "0", 1.0)
    with pytest.raises(TypeError):
        c.set_position("R1", None)
    assert c.node_count() == 0


@pytest.mark.parametrize("value", [5, 5.0, k.DCWaveform(5.0), k.PulseWaveform(), k.SineWaveform(),
                                   k.PWLWaveform(), k.PWMWaveform()])
def test_sources_take_numbers_and_waveforms(value):
    c = k.Circuit()
    c.add_voltage_source("V1", "a", "0", value)
    c.add_current_source("I1", "a", "0", value=value)
    assert c.branch_count() == 1
    with pytest.raises(TypeError):
        c.add_voltage_source("V2", "a", "0", "5")


def test_positions():
    c = k.Circuit()
    assert c.get_position("X") is None and not c.has_position("X")
    c.set_position("ghost", k.SchematicPosition(1.0, 2.0, 90, True))
    got = c.get_position("ghost")
    got.x = 99.0
    assert c.get_position("ghost").x == 1.0
    assert list(c.all_positions()) == ["ghost"]
    assert isinstance(c.all_positions()["ghost"], k.SchematicPosition)
    with pytest.raises(TypeError):
        c.set_all_positions({"a": k.SchematicPosition(), "b": 3})
    assert c.has_position("ghost") and not c.has_position("a")
    c.set_all_positions({})
    assert c.all_positions() == {}
    c.set_position("R1", k.SchematicPosition())
    c.clear_positions()
    assert not c.has_position("R1")


def test_set_all_positions_accepts_mappings():
    import types
    c = k.Circuit()
    c.set_all_positions(types.MappingProxyType({"R9": k.SchematicPosition(x=3.0)}))
    assert c.get_position("R9").x == 3.0


def test_methods_in_registration_order():
    names = [n for n in vars(k.Circuit) if not n.startswith("_")]
    assert names == [
        "add_resistor", "add_capacitor", "add_inductor", "add_voltage_source",
        "add_current_source", "add_diode", "add_switch", "add_mosfet", "add_igbt",
        "add_transformer", "node_count", "branch_count", "total_variables", "node_names",
        "validate", "validate_detailed", "set_position", "get_position", "has_position",
        "all_positions", "set_all_positions", "clear_positions",
    ]
    assert k.Circuit.__doc__ is None
    # No method carries a docstring beyond its generated signature line.
    for name in names:
        assert getattr(k.Circuit, name).__doc__.strip().count("\n") == 0, name
    with pytest.raises(AttributeError):
        k.Circuit().anything = 1


def test_sources_keep_their_waveform():
    import json
    c = k.Circuit()
    c.add_voltage_source("V1", "a", "0", 5)
    pulse = k.PulseWaveform()
    pulse.v2 = 3.0
    c.add_current_source("I1", "a", "0", pulse)
    doc = json.loads(k.circuit_to_json(c))["components"]
    assert doc[0]["waveform"] == 5.0
    assert doc[1]["waveform"]["type"] == "pulse" and doc[1]["waveform"]["v2"] == 3.0
