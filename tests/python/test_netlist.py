"""The netlist functions: parse_netlist_file, parse_netlist_string, circuit_to_json."""

import json
import math
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _kelvor as k
from helpers import options

SOURCE = {"type": "V", "name": "V1", "n1": "in", "n2": "0", "waveform": 5}


def netlist(*components):
    return json.dumps({"components": [SOURCE, *components]})


def parse_error(text):
    with pytest.raises(RuntimeError) as e:
        k.parse_netlist_string(text)
    assert type(e.value) is RuntimeError
    return str(e.value)


def test_registration_order_and_docstrings():
    names = list(vars(k))
    at = names.index("Circuit")
    assert names[at + 1:at + 4] == ["parse_netlist_file", "parse_netlist_string", "circuit_to_json"]
    assert k.parse_netlist_file.__doc__.startswith("parse_netlist_file(path: str) -> _kelvor.Circuit")
    assert k.parse_netlist_file.__doc__.rstrip().endswith("Parse a circuit from a JSON netlist file")
    assert k.parse_netlist_string.__doc__.startswith("parse_netlist_string(content: str)")
    assert k.parse_netlist_string.__doc__.rstrip().endswith(
        "Parse a circuit from a JSON netlist string")
    assert k.circuit_to_json.__doc__.startswith(
        "circuit_to_json(circuit: _kelvor.Circuit, include_positions: bool = True) -> str")
    assert k.circuit_to_json.__doc__.rstrip().endswith("Export a circuit to JSON string")


def test_parse_string_builds_a_circuit():
    c = k.parse_netlist_string(netlist(
        {"type": "resistor", "name": "R1", "n1": "in", "n2": "out", "value": "4.7k"},
        {"type": "C", "name": "C1", "n1": "out", "n2": 0, "value": "100nF",
         "position": {"x": 10, "y": 20, "orientation": 90, "mirrored": True}},
    ))
    assert isinstance(c, k.Circuit)
    assert c.node_names() == ["in", "out"]
    assert (c.node_count(), c.branch_count(), c.total_variables()) == (2, 1, 3)
    assert c.validate() == (True, "")
    pos = c.get_position("C1")
    assert (pos.x, pos.y, pos.orientation, pos.mirrored) == (10.0, 20.0, 90, True)
    out = json.loads(k.circuit_to_json(c))["components"]
    assert out[1]["value"] == 4700.0
    assert out[2]["value"] == pytest.approx(1e-7)


@pytest.mark.parametrize("value, expected", [
    ("4.7\u00b5F", 4.7e-6), ("4.7\u03bcF", 4.7e-6), ("1\u00b5", 1e-6), ("4.7uF", 4.7e-6),
])
def test_micro_sign_as_a_front_end_writes_it(value, expected):
    c = k.parse_netlist_string(netlist(
        {"type": "C", "name": "C1", "n1": "in", "n2": "0", "value": value}))
    out = json.loads(k.circuit_to_json(c))["components"]
    assert out[1]["value"] == pytest.approx(expected, rel=1e-15)


def written_value(component):
    c = k.parse_netlist_string(netlist(component))
    return json.loads(k.circuit_to_json(c))["components"][1]


@pytest.mark.parametrize("value, expected", [
    ("10k\u2126", 1e4), ("10k\u03a9", 1e4), ("4.7k\u2126", 4700.0), ("4.7K\u03a9", 4700.0),
    ("2.2MEG\u2126", 2.2e6), ("470\u2126", 470.0), ("470\u03a9", 470.0), ("10kohm", 1e4),
])
def test_ohm_sign_is_a_unit_as_a_front_end_shows_it(value, expected):
    assert written_value({"type": "R", "name": "R1", "n1": "in", "n2": "0",
                          "value": value})["value"] == expected


@pytest.mark.parametrize("value, expected", [
    ("4.7k ", 4700.0), (" 4.7k", 4700.0), ("\t10k\n", 1e4), (" 47 ", 47.0), ("10V ", 10.0),
])
def test_blanks_around_a_value_are_ignored(value, expected):
    assert written_value({"type": "R", "name": "R1", "n1": "in", "n2": "0",
                          "value": value})["value"] == expected


@pytest.mark.parametrize("value, message", [
    ("1k5", "Unknown suffix in value string: 1k5"),
    ("4,7k", "Unknown suffix in value string: 4,7k"),
    ("5 k", "Unknown suffix in value string: 5 k"),
    ("10kx9", "Unknown suffix in value string: 10kx9"),
    ("1u5", "Unknown suffix in value string: 1u5"),
    ("1\u00b55", "Unknown suffix in value string: 1\u00b55"),
    ("10k\u2126\u2126", "Unknown suffix in value string: 10k\u2126\u2126"),
    ("1e308k", "Scaled value out of range: 1e308k"),
    ("-1e308meg", "Scaled value out of range: -1e308meg"),
    ("1e-300f", "Scaled value out of range: 1e-300f"),
    # After a scale word only a unit may follow: these read as 1e3, 1e3, 2.2e-6
    # and 1e4. A unit alone is one of the same list.
    ("1kk", "Unknown suffix in value string: 1kk"),
    ("1kmeg", "Unknown suffix in value string: 1kmeg"),
    ("2.2uu", "Unknown suffix in value string: 2.2uu"),
    ("10kx", "Unknown suffix in value string: 10kx"),
    ("10kfarad", "Unknown suffix in value string: 10kfarad"),
    ("1x", "Unknown suffix in value string: 1x"),
    ("5volts", "Unknown suffix in value string: 5volts"),
    # The number part must be one number: these read as its longest prefix,
    # 1000, 1000, 4700, 1000 and 1000.
    ("1..5k", "Malformed number in value string: 1..5k"),
    ("1-2k", "Malformed number in value string: 1-2k"),
    ("4.7.1k", "Malformed number in value string: 4.7.1k"),
    ("1e3.5", "Malformed number in value string: 1e3.5"),
    ("1e3e2", "Malformed number in value string: 1e3e2"),
    ("1.2.3", "Malformed number in value string: 1.2.3"),
    ("2e", "Malformed number in value string: 2e"),
])
def test_value_neither_scaled_nor_a_unit_is_refused(value, message):
    component = {"type": "R", "name": "R1", "n1": "in", "n2": "0", "value": value}
    assert parse_error(netlist(component)) == "Error parsing component R1: " + message
    source = {"type": "I", "name": "I1", "n1": "in", "n2": "0", "waveform": value}
    assert parse_error(netlist(source)) == "Error parsing component I1: " + message
    source["waveform"] = {"type": "dc", "value": value}
    assert parse_error(netlist(source)) == "Error parsing component I1: " + message


@pytest.mark.parametrize("value, expected", [
    ("100nF", 100e-9), ("10kHz", 1e4), ("1.5mH", 1.5e-3), ("4.7k\u03a9", 4.7e3),
    ("10kohm", 1e4), ("5MEGohm", 5e6), ("10V", 10.0), ("3.3V", 3.3), ("2.5kW", 2.5e3),
    ("10us", 1e-5), ("3mA", 3e-3), ("1mJ", 1e-3), ("470OHMS", 470.0), ("50hz", 50.0),
    ("1.", 1.0), (".5k", 500.0), ("2.5e-3k", 2.5),
])
def test_listed_units_in_any_case(value, expected):
    assert written_value({"type": "C", "name": "C1", "n1": "in", "n2": "0",
                          "value": value})["value"] == expected


@pytest.mark.parametrize("kind, value, expected", [
    ("C", "100u", 100e-6), ("C", "100nF", 100e-9), ("C", "4.7\u00b5F", 4.7e-6),
    ("C", "33n", 33e-9), ("L", "0.1p", 0.1e-12), ("L", "1.2e-3k", 1.2),
    ("R", "3.3megohm", 3.3e6), ("R", "4.7k\u2126", 4.7e3), ("I", "-3.3m", -3.3e-3),
])
def test_scaled_value_is_the_nearest_double_to_the_decimal_written(kind, value, expected):
    key = "waveform" if kind == "I" else "value"
    out = written_value({"type": kind, "name": "X1", "n1": "in", "n2": "0", key: value})
    assert out[key] == expected


def test_parsed_circuits_are_independent():
    text = netlist({"type": "R", "name": "R1", "n1": "in", "n2": "0", "value": 1})
    a = k.parse_netlist_string(text)
    b = k.parse_netlist_string(text)
    a.add_resistor("R2", "x", "0", 1.0)
    assert a.node_count() == 2 and b.node_count() == 1


@pytest.mark.parametrize("text,message", [
    ('{"components": []}', "Circuit has no components"),
    ("{}", "Missing or invalid 'components' array"),
    (json.dumps({"components": [{"type": "R", "name": "R1", "n1": "in", "n2": "0", "value": 1}]}),
     "Circuit has no sources"),
    (netlist(7), "Component must be an object"),
    (netlist({"type": "R"}), "Component must have 'type' and 'name'"),
    (netlist({"type": "Resistor", "name": "R1"}), "Unknown component type: Resistor"),
    (netlist({"type": "R", "name": "R1", "n1": "a"}), "Resistor R1 requires 'n1' and 'n2'"),
    (netlist({"type": "L", "name": "L1", "n1": "a", "n2": "0"}), "Inductor L1 requires 'value'"),
    (netlist({"type": "V", "name": "V2", "npos": "a"}), "Voltage source V2 requires nodes"),
    (netlist({"type": "R", "name": "R1", "n1": "a", "n2": "0", "value": 0}),
     "Error parsing component R1: Resistor R1: resistance must be positive"),
    (netlist({"type": "C", "name": "C1", "n1": "a", "n2": "0", "value": ""}),
     "Error parsing component C1: Empty value string"),
    (netlist({"type": "R", "name": "R1", "n1": 1e300, "n2": "0", "value": 1}),
     "Error parsing component R1: Value of 'n1' is outside the 32-bit integer range"),
    (netlist({"type": "I", "name": "I1", "n1": "a", "n2": "0", "waveform": {"type": "Sine"}}),
     "Unknown waveform type: Sine"),
    (netlist({"type": "I", "name": "I1", "n1": "a", "n2": "0",
              "waveform": {"type": "pwl", "points": [[0, 0], [1]]}}),
     "PWL points must be [time, value] pairs"),
])
def test_reader_errors_raise_the_message_alone(text, message):
    assert parse_error(text) == message


# A junction's n, vt or vj of 0 or less failed later as a singular matrix or a
# failed DC point naming nothing; the reader refuses it through the builders.
@pytest.mark.parametrize("component,message", [
    ({"type": "D", "name": "D1", "n1": "in", "n2": "0", "n": 0}, "Diode D1: n must be positive"),
    ({"type": "D", "name": "D1", "n1": "in", "n2": "0", "ideal": False, "vt": -0.026},
     "Diode D1: vt must be positive"),
    ({"type": "D", "name": "D1", "n1": "in", "n2": "0", "vj": 0}, "Diode D1: vj must be positive"),
    ({"type": "M", "name": "M1", "d": "in", "g": "in", "s": "0", "body_diode": True, "n_body": 0},
     "MOSFET M1: n_body must be positive"),
    ({"type": "igbt", "name": "Q1", "collector": "in", "gate": "in", "emitter": "0",
      "n_diode": -1}, "IGBT Q1: n_diode must be positive"),
])
def test_junction_parameters_of_zero_or_less_are_refused(component, message):
    assert parse_error(netlist(component)) == (
        f"Error parsing component {component['name']}: {message}")


# A diode's junction fields out of range passed and ran as nonsense; the
# reader refuses them through the builders, naming component and field.
@pytest.mark.parametrize("field,value,message", [
    ("m", 1.0, "m must be in [0, 1)"), ("m", 1.5, "m must be in [0, 1)"),
    ("m", -0.1, "m must be in [0, 1)"),
    ("m", "inf", "m must be in [0, 1)"),
    ("cj0", -1e-12, "cj0 must be non-negative"), ("tt", -1e-9, "tt must be non-negative"),
    ("rs", -0.5, "rs must be non-negative"), ("rs", "-inf", "rs must be non-negative"),
    ("bv", -100, "bv must be non-negative"), ("ibv", -1e-10, "ibv must be non-negative"),
    ("cj0", "inf", "cj0 must be finite, not inf"),
])
def test_diode_fields_out_of_range_are_refused(field, value, message):
    component = {"type": "D", "name": "D1", "n1": "in", "n2": "0", field: value}
    assert parse_error(netlist(component)) == f"Error parsing component D1: Diode D1: {message}"


@pytest.mark.parametrize("field,value", [
    ("m", 0), ("m", 0.99), ("cj0", 0), ("tt", 0), ("rs", 0), ("rs", "inf"), ("bv", 0),
    ("bv", "inf"), ("ibv", 0),
])
def test_diode_fields_at_their_limits_are_read(field, value):
    c = k.parse_netlist_string(netlist(
        {"type": "D", "name": "D1", "n1": "in", "n2": "0", field: value}))
    assert json.loads(k.circuit_to_json(c))["components"][1][field] == value


def strict_json(text):
    """The document as a strict reader takes it: no NaN or Infinity literals."""
    def refuse(literal):
        raise ValueError(f"not JSON: {literal}")
    return json.loads(text, parse_constant=refuse)


def open_circuit():
    """Every infinity the builders accept, as a front end builds it."""
    c = k.Circuit()
    once = k.PulseWaveform()
    once.v2, once.pw, once.period = 5.0, 1e-3, math.inf
    c.add_voltage_source("V1", "a", "0", once)
    c.add_resistor("R1", "a", "b", math.inf)
    c.add_resistor("R2", "b", "0", 1e3)
    c.add_switch("S1", "b", "0", "a", "0", record("SwitchParams", roff=math.inf))
    c.add_diode("D1", "b", "0", record("DiodeParams", rs=math.inf))
    c.add_mosfet("M1", "b", "a", "0", record("MOSFETParams", rds_on=math.inf))
    c.add_igbt("Q1", "b", "a", "0", record("IGBTParams", rce_off=math.inf))
    return c


def record(cls, **fields):
    p = getattr(k, cls)()
    for name, value in fields.items():
        setattr(p, name, value)
    return p


# An open resistor, an open switch or a single pulse was written null, which
# the reader refused: one open resistor made the file unloadable.
def test_infinities_are_written_as_strings_and_read_back():
    c = open_circuit()
    text = k.circuit_to_json(c)
    doc = {o["name"]: o for o in strict_json(text)["components"]}
    assert doc["V1"]["waveform"]["period"] == "inf"
    assert doc["R1"]["value"] == "inf"
    assert (doc["S1"]["roff"], doc["D1"]["rs"], doc["M1"]["rds_on"], doc["Q1"]["rce_off"]) == (
        "inf", "inf", "inf", "inf")
    back = k.parse_netlist_string(text)
    assert k.circuit_to_json(back) == text
    assert back.node_names() == c.node_names()
    # The open resistor is no fault.
    assert k.validate_circuit(back).errors() == []


# The reader takes the string form wherever it reads a number of a component
# or waveform, and the builders judge the value; any other string is still a
# type error.
@pytest.mark.parametrize("component,message", [
    ({"type": "S", "name": "S1", "n1": "in", "n2": "0", "ctrl": "in", "roff": "-inf"}, None),
    ({"type": "S", "name": "S1", "n1": "in", "n2": "0", "ctrl": "in", "roff": " INF "}, None),
    ({"type": "R", "name": "R1", "n1": "in", "n2": "0", "value": "+inf"}, None),
    ({"type": "M", "name": "M1", "d": "in", "g": "in", "s": "0", "rds_off": "inf"}, None),
    ({"type": "I", "name": "I1", "n1": "in", "n2": "0",
      "waveform": {"type": "pulse", "period": "-inf"}}, None),
    ({"type": "R", "name": "R1", "n1": "in", "n2": "0", "value": "-inf"},
     "Resistor R1: resistance must be positive"),
    ({"type": "C", "name": "C1", "n1": "in", "n2": "0", "value": "inf"},
     "Capacitor C1: capacitance must be finite, not inf"),
    ({"type": "C", "name": "C1", "n1": "in", "n2": "0", "value": 1e-6, "ic": "inf"},
     "Capacitor C1: ic must be finite, not inf"),
    ({"type": "S", "name": "S1", "n1": "in", "n2": "0", "ctrl": "in", "ron": "inf"},
     "Switch S1: ron must be finite, not inf"),
    ({"type": "I", "name": "I1", "n1": "in", "n2": "0", "waveform": "inf"},
     "Current source I1: value must be finite, not inf"),
    ({"type": "I", "name": "I1", "n1": "in", "n2": "0",
      "waveform": {"type": "pwl", "points": [[0, 0], ["inf", 1]]}},
     "Current source I1: points[1] time must be finite, not inf"),
    ({"type": "S", "name": "S1", "n1": "in", "n2": "0", "ctrl": "in", "roff": "1G"},
     "[json.exception.type_error.302] type must be number, but is string"),
    ({"type": "S", "name": "S1", "n1": "in", "n2": "0", "ctrl": "in", "roff": None},
     "[json.exception.type_error.302] type must be number, but is null"),
])
def test_infinity_strings_where_numbers_are_read(component, message):
    text = netlist(component)
    if message is None:
        back = k.parse_netlist_string(text)
        assert k.circuit_to_json(k.parse_netlist_string(k.circuit_to_json(back))) == \
            k.circuit_to_json(back)
        return
    assert parse_error(text) == f"Error parsing component {component['name']}: {message}"


NO_SOURCES_WARNING = "Circuit has no sources: it runs only with use_ic"


# An LC tank with a charged capacitor and no source runs with use_ic and was
# written, but the written netlist could not be read back: "Circuit has no
# sources".
def test_sourceless_tank_is_written_and_read_back():
    c = k.Circuit()
    c.add_capacitor("C1", "a", "0", 1e-6, 1.0)
    c.add_inductor("L1", "a", "0", 1e-3)
    assert c.validate() == (True, NO_SOURCES_WARNING)
    text = k.circuit_to_json(c)
    back = k.parse_netlist_string(text)
    assert json.loads(k.circuit_to_json(back))["components"] == json.loads(text)["components"]
    assert json.loads(text)["components"][0]["ic"] == 1.0
    assert (back.node_names(), back.branch_count()) == (c.node_names(), c.branch_count())
    assert back.validate() == (True, NO_SOURCES_WARNING)
    for circuit in (c, back):
        r = k.validate_circuit(circuit)
        assert r.is_valid is True and r.errors() == []
        assert [(d.code, d.message, d.component_name) for d in r.warnings()] == [
            (k.DiagnosticCode.W_MISSING_IC, NO_SOURCES_WARNING, "")]


def test_sourceless_circuit_without_initial_conditions_is_still_refused():
    tank = {"components": [
        {"type": "C", "name": "C1", "n1": "a", "n2": "0", "value": 1e-6, "ic": 0},
        {"type": "L", "name": "L1", "n1": "a", "n2": "0", "value": 1e-3},
    ]}
    assert parse_error(json.dumps(tank)) == "Circuit has no sources"
    tank["components"][1]["ic"] = 0.5
    assert k.parse_netlist_string(json.dumps(tank)).validate() == (True, NO_SOURCES_WARNING)


@pytest.mark.parametrize("text", ["", "{,}", '{"components": [],}', "[1e999]"])
def test_json_errors(text):
    message = parse_error(text)
    assert message.startswith("JSON parse error: [json.exception.")
    assert not message.startswith("Line ")


def test_json_error_quoting_broken_utf8_is_still_a_runtime_error():
    # The library quotes the bytes it stopped at: here the first byte of "é".
    message = parse_error('{"components": é}')
    assert message.startswith("JSON parse error: ")
    assert "\\xc3" in message


def test_non_string_type_escapes_as_the_librarys_type_error():
    assert parse_error(netlist({"type": 5, "name": "X"})) == (
        "[json.exception.type_error.302] type must be string, but is number")


def test_parse_file(tmp_path):
    good = tmp_path / "good.json"
    good.write_text(netlist({"type": "R", "name": "R1", "n1": "in", "n2": "0", "value": "1k"}))
    c = k.parse_netlist_file(str(good))
    assert c.node_names() == ["in"]
    assert k.parse_netlist_file(path=str(good)).node_count() == 1

    (tmp_path / "bad.json").write_text("{")
    with pytest.raises(RuntimeError, match="^JSON parse error: "):
        k.parse_netlist_file(str(tmp_path / "bad.json"))

    missing = str(tmp_path / "missing.json")
    with pytest.raises(RuntimeError) as e:
        k.parse_netlist_file(missing)
    assert str(e.value) == "Cannot open file: " + missing

    with pytest.raises(RuntimeError) as e:
        k.parse_netlist_file(str(tmp_path))
    assert str(e.value) == "Cannot open file: " + str(tmp_path)

    # The part before the NUL names a readable netlist; it must not be opened.
    with pytest.raises(RuntimeError) as e:
        k.parse_netlist_file(str(good) + "\0.txt")
    assert str(e.value) == "Cannot open file: " + str(good) + "\0.txt"


def test_circuit_to_json_text_and_positions():
    c = k.Circuit()
    c.add_resistor("R1", "a", "0", 1000.0)
    c.add_voltage_source("V1", "a", "0", 5)
    c.set_position("R1", k.SchematicPosition(x=1.0, y=2.0, orientation=90))
    text = k.circuit_to_json(c)
    assert text == k.circuit_to_json(c, True) == k.circuit_to_json(circuit=c, include_positions=True)
    assert text == textwrap.dedent("""\
        {
          "components": [
            {
              "n1": "a",
              "n2": "0",
              "name": "R1",
              "position": {
                "mirrored": false,
                "orientation": 90,
                "x": 1.0,
                "y": 2.0
              },
              "type": "resistor",
              "value": 1000.0
            },
            {
              "name": "V1",
              "nneg": "0",
              "npos": "a",
              "type": "voltage_source",
              "waveform": 5.0
            }
          ]
        }""")
    assert "position" not in k.circuit_to_json(c, include_positions=False)
    with pytest.raises(TypeError):
        k.circuit_to_json(None)


def test_round_trip_of_a_python_built_circuit():
    c = k.Circuit()
    pwm = k.PWMWaveform()
    pwm.duty = 0.3
    pwm.complementary = True
    c.add_voltage_source("VG", "g", "0", pwm)
    sine = k.SineWaveform()
    sine.amplitude = 2.0
    c.add_current_source("I1", "a", "0", value=sine)
    c.add_igbt("Q1", "a", "g", "0", k.IGBTParams())
    mp = k.MOSFETParams()
    mp.type = k.MOSFETType.PMOS
    c.add_mosfet("M1", "a", "g", "b", mp)
    c.add_transformer("T1", "a", "0", "s", "0")
    c.set_position("Q1", k.SchematicPosition(5.0, 6.0, 180, True))
    text = k.circuit_to_json(c)
    back = k.parse_netlist_string(text)
    assert k.circuit_to_json(back) == text
    assert back.node_names() == c.node_names()
    assert back.branch_count() == c.branch_count() == 3
    assert back.get_position("Q1").orientation == 180
    doc = json.loads(text)["components"]
    assert doc[0]["waveform"]["type"] == "pwm" and doc[0]["waveform"]["complementary"] is True
    assert doc[1]["waveform"]["type"] == "sin"
    assert doc[3]["pmos"] is True


# The members of each device's object: its nodes, "name", "type" and one key per
# record field, named after the field (a MOSFET's type is "pmos").
MEMBERS = {
    "diode": ["anode", "bv", "cathode", "cj0", "ibv", "ideal", "is", "m", "n", "name", "rs",
              "tt", "type", "vj", "vt"],
    "mosfet": ["body_diode", "cds", "cgd", "cgs", "drain", "gate", "is_body", "kp", "l",
               "lambda", "n_body", "name", "pmos", "rds_off", "rds_on", "source", "type", "vth",
               "w"],
    "igbt": ["body_diode", "cies", "collector", "emitter", "gate", "is_diode", "n_diode", "name",
             "rce_off", "rce_on", "tf", "tr", "type", "vce_sat", "vf_diode", "vth"],
    "transformer": ["ll1", "ll2", "lm", "name", "p1", "p2", "s1", "s2", "turns_ratio", "type"],
}


def test_device_members_in_key_order():
    c = k.Circuit()
    c.add_voltage_source("V1", "a", "0", 1.0)
    c.add_diode("D1", "a", "0")
    c.add_mosfet("M1", "a", "g", "0")
    c.add_igbt("Q1", "a", "g", "0", k.IGBTParams())
    c.add_transformer("T1", "a", "0", "s", "0")
    doc = json.loads(k.circuit_to_json(c))["components"][1:]
    assert {o["type"]: list(o) for o in doc} == MEMBERS
    assert doc[0]["ideal"] is True and doc[1]["body_diode"] is False
    assert doc[2]["body_diode"] is True
    assert doc[3]["lm"] == 1e-3


# Python attribute names that differ from the keys.
KEY = {"is_": "is", "lambda_": "lambda"}


def preset_circuit():
    """Every devices preset in one circuit, by name in alphabetical order."""
    c = k.Circuit()
    c.add_voltage_source("V1", "a", "0", 1.0)
    names = [n for n in dir(k.devices) if n.split("_")[0] in ("diode", "mosfet", "igbt", "switch")]
    for i, name in enumerate(names):
        p = getattr(k.devices, name)()
        kind = name.split("_")[0]
        if kind == "diode":
            c.add_diode(f"X{i}", "a", "b", p)
        elif kind == "mosfet":
            c.add_mosfet(f"X{i}", "a", "g", "b", p)
        elif kind == "igbt":
            c.add_igbt(f"X{i}", "a", "g", "b", p)
        else:
            c.add_switch(f"X{i}", "a", "b", "g", "0", p)
    return c, names


def test_every_preset_is_written_whole_and_reads_back_the_same():
    c, names = preset_circuit()
    assert len(names) == 16
    text = k.circuit_to_json(c)
    assert k.circuit_to_json(k.parse_netlist_string(text)) == text
    doc = {o["name"]: o for o in json.loads(text)["components"]}
    for i, name in enumerate(names):
        p, written = getattr(k.devices, name)(), doc[f"X{i}"]
        for attr in (a for a in dir(p) if not a.startswith("_") and not callable(getattr(p, a))):
            if attr == "type":
                assert written["pmos"] is (p.type == k.MOSFETType.PMOS), name
            else:
                assert written[KEY.get(attr, attr)] == getattr(p, attr), (name, attr)
    # Fields without a Python attribute travel too.
    c3d = doc[f"X{names.index('diode_C3D10065A')}"]
    assert (c3d["cj0"], c3d["vj"], c3d["bv"], c3d["ibv"]) == (3.5e-11, 1.2, 650.0, 1e-6)
    assert doc[f"X{names.index('diode_MUR860')}"]["tt"] == 5e-8
    irf = doc[f"X{names.index('mosfet_IRF540N')}"]
    assert (irf["is_body"], irf["n_body"], irf["cgs"], irf["cgd"], irf["cds"], irf["rds_off"]) == (
        1e-10, 1.3, 2.5e-9, 3e-10, 5e-10, 1e9)


def buck_of_presets():
    c = k.Circuit()
    c.add_voltage_source("Vin", "in", "0", 48.0)
    gate = k.PWMWaveform()
    gate.v_on, gate.frequency = 12.0, 1e5
    c.add_voltage_source("Vg", "g", "sw", gate)
    c.add_mosfet("M1", "in", "g", "sw", k.devices.mosfet_IRF540N())
    c.add_diode("D1", "0", "sw", k.devices.diode_C3D10065A())
    c.add_inductor("L1", "sw", "out", 100e-6)
    c.add_capacitor("C1", "out", "0", 100e-6)
    c.add_resistor("Rload", "out", "0", 10.0)
    return c


def test_a_preset_buck_converter_read_back_runs_bit_for_bit_the_same():
    c = buck_of_presets()
    back = k.parse_netlist_string(k.circuit_to_json(c))
    o = options(2e-5, 1e-8, dtmax=1e-7, use_ic=True)
    runs = []
    for circuit in (c, back):
        sim = k.Simulator(circuit, o)
        r = sim.run_transient()
        assert r.final_status == k.SolverStatus.Success
        losses = sim.power_losses()
        runs.append((np.asarray(r.time).tobytes(), np.asarray(r.data).tobytes(),
                     np.array([losses.conduction_loss, losses.turn_on_loss, losses.turn_off_loss,
                               losses.reverse_recovery_loss]).tobytes()))
    assert runs[0] == runs[1]


DEEP_PROGRAM = """
import sys, threading
sys.path.insert(0, {path!r})
import _kelvor as k
deep = "[" * 200000 + "]" * 200000
src = '{{"type": "V", "name": "V1", "n1": "a", "n2": "0"}}'
docs = [
    '{{"x": ' + deep + ', "components": [' + src + ']}}',
    '{{"components": [{{"type": "V", "name": "V1", "n1": "a", "n2": "0", "waveform": ' + deep + '}}]}}',
    '{{"components": [{{"type": "V", "name": "V1", "n1": "a", "n2": "0", '
    '"waveform": {{"type": "pulse", "v1": ' + deep + '}}}}]}}',
    "[" * 200000,
]
results = []
def run():
    for d in docs:
        try:
            k.parse_netlist_string(d)
            results.append("ok")
        except RuntimeError as e:
            results.append(str(e)[:17])
run()
# Threads other than the main one often have far smaller stacks.
threading.stack_size(256 * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(results)
"""


def test_deep_nesting_does_not_crash():
    r = subprocess.run(
        [sys.executable, "-c", DEEP_PROGRAM.format(path=str(Path(k.__file__).parent))],
        capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    once = ["ok", "Waveform must be ", "Error parsing com", "JSON parse error:"]
    assert r.stdout.strip() == repr(once * 2)
