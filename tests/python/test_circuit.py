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


NO_SOURCES_WARNING = "Circuit has no sources: it runs only with use_ic"


# Without sources a circuit moves only by an initial condition, which a run
# applies under use_ic: a warning, not "Circuit has no sources".
@pytest.mark.parametrize("c_ic,l_ic,ground,result", [
    (1.0, 0.0, "0", (True, NO_SOURCES_WARNING)),
    (0.0, -2.0, "0", (True, NO_SOURCES_WARNING)),
    (0.0, 0.0, "0", (False, "Circuit has no sources")),
    (-0.0, 0.0, "0", (False, "Circuit has no sources")),
    (1.0, 0.0, "b", (False, "Circuit has no ground connection")),
])
def test_validate_of_a_circuit_without_sources(c_ic, l_ic, ground, result):
    c = k.Circuit()
    c.add_capacitor("C1", "a", ground, 1e-6, c_ic)
    c.add_inductor("L1", "a", ground, 1e-3, l_ic)
    assert c.validate() == result
    c.add_voltage_source("V1", "a", ground, 0.0)
    assert c.validate() == (ground == "0", "" if ground == "0" else result[1])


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


# Every builder, on nodes that the circuit below does not have yet.
ADD = {
    "add_resistor": lambda c, name: c.add_resistor(name, "x", "y", 1.0),
    "add_capacitor": lambda c, name: c.add_capacitor(name, "x", "y", 1e-6),
    "add_inductor": lambda c, name: c.add_inductor(name, "x", "y", 1e-3),
    "add_voltage_source": lambda c, name: c.add_voltage_source(name, "x", "y", 1.0),
    "add_current_source": lambda c, name: c.add_current_source(name, "x", "y", 1.0),
    "add_diode": lambda c, name: c.add_diode(name, "x", "y"),
    "add_switch": lambda c, name: c.add_switch(name, "x", "y", "g", "0"),
    "add_mosfet": lambda c, name: c.add_mosfet(name, "x", "g", "y"),
    "add_igbt": lambda c, name: c.add_igbt(name, "x", "g", "y"),
    "add_transformer": lambda c, name: c.add_transformer(name, "x", "y", "s", "0"),
}


@pytest.fixture
def built():
    """A circuit with a source, a resistor and a position, and its text as written."""
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", 5.0)
    c.add_resistor("R1", "in", "0", 1e3)
    c.set_position("R1", k.SchematicPosition(10.0, 20.0, 90))
    return c, k.circuit_to_json(c)


def assert_unchanged(built):
    c, text = built
    assert k.circuit_to_json(c) == text
    assert c.node_names() == ["in"] and c.branch_count() == 1


# A component without a name was written with "name": "" and the file could
# not be read back.
@pytest.mark.parametrize("method", ADD)
def test_empty_component_name_is_refused_and_changes_nothing(method, built):
    with pytest.raises(ValueError, match="^Component name must not be empty$"):
        ADD[method](built[0], "")
    assert_unchanged(built)


# Each builder with its terminals by keyword, on nodes the circuit of built()
# does not have yet.
TERMINALS = {
    "add_resistor": (("n1", "n2"), {"resistance": 1.0}, "Resistor"),
    "add_capacitor": (("n1", "n2"), {"capacitance": 1e-6}, "Capacitor"),
    "add_inductor": (("n1", "n2"), {"inductance": 1e-3}, "Inductor"),
    "add_voltage_source": (("npos", "nneg"), {"value": 1.0}, "Voltage source"),
    "add_current_source": (("npos", "nneg"), {"value": 1.0}, "Current source"),
    "add_diode": (("anode", "cathode"), {}, "Diode"),
    "add_switch": (("n1", "n2", "ctrl_pos", "ctrl_neg"), {}, "Switch"),
    "add_mosfet": (("drain", "gate", "source"), {}, "MOSFET"),
    "add_igbt": (("collector", "gate", "emitter"), {}, "IGBT"),
    "add_transformer": (("p1", "p2", "s1", "s2"), {}, "Transformer"),
}


# An empty node name was registered and written as "", which the reader takes
# for a missing terminal: the file could not be read back.
@pytest.mark.parametrize("method,terminal", [(m, t) for m, (ts, _, _) in TERMINALS.items()
                                             for t in ts])
def test_empty_node_name_is_refused_naming_component_and_terminal(method, terminal, built):
    terminals, values, kind = TERMINALS[method]
    nodes = {t: f"x{i}" for i, t in enumerate(terminals)}
    nodes[terminal] = ""
    with pytest.raises(ValueError) as e:
        getattr(built[0], method)(name="X1", **nodes, **values)
    assert str(e.value) == f"{kind} X1: {terminal} node name must not be empty"
    assert_unchanged(built)


def pwl(*points):
    w = k.PWLWaveform()
    w.points = list(points)
    return w


def record(cls, **fields):
    p = getattr(k, cls)()
    for name, value in fields.items():
        setattr(p, name, value)
    return p


FINITE = ("must be finite, not nan", "must be finite, not inf", "must be finite, not -inf")
# An infinite resistance is an open circuit, an infinite period a single pulse.
NUMBER = ("must be a number, not nan", None, None)
POSITIVE = ("must be positive, not nan", "must be finite, not inf", "must be positive")
# A diode's series resistance may be open; a negative one, -inf too, is refused.
OPEN = ("must be non-negative, not nan", None, "must be non-negative")

RECORDS = {
    "DiodeParams": ("Diode", lambda c, p: c.add_diode("X1", "x", "y", p)),
    "SwitchParams": ("Switch", lambda c, p: c.add_switch("X1", "x", "y", "g", "0", p)),
    "MOSFETParams": ("MOSFET", lambda c, p: c.add_mosfet("X1", "x", "g", "y", p)),
    "IGBTParams": ("IGBT", lambda c, p: c.add_igbt("X1", "x", "g", "y", p)),
    "TransformerParams": ("Transformer", lambda c, p: c.add_transformer("X1", "x", "y", "s", "0",
                                                                        p)),
    "PulseWaveform": ("Voltage source", lambda c, w: c.add_voltage_source("X1", "x", "y", w)),
    "SineWaveform": ("Current source", lambda c, w: c.add_current_source("X1", "x", "y", w)),
    "PWMWaveform": ("Voltage source", lambda c, w: c.add_voltage_source("X1", "x", "y", w)),
}

# (record class, attribute, field named in the message, what nan, inf and -inf give)
FIELDS = [
    ("DiodeParams", "is_", "is", FINITE), ("DiodeParams", "n", "n", POSITIVE),
    ("DiodeParams", "rs", "rs", OPEN), ("DiodeParams", "vt", "vt", POSITIVE),
    ("SwitchParams", "ron", "ron", FINITE), ("SwitchParams", "roff", "roff", NUMBER),
    ("SwitchParams", "vth", "vth", FINITE),
    ("MOSFETParams", "vth", "vth", FINITE), ("MOSFETParams", "kp", "kp", FINITE),
    ("MOSFETParams", "lambda_", "lambda", FINITE), ("MOSFETParams", "w", "w", FINITE),
    ("MOSFETParams", "l", "l", FINITE), ("MOSFETParams", "rds_on", "rds_on", NUMBER),
    ("IGBTParams", "vth", "vth", FINITE), ("IGBTParams", "vce_sat", "vce_sat", FINITE),
    ("IGBTParams", "rce_on", "rce_on", FINITE), ("IGBTParams", "rce_off", "rce_off", NUMBER),
    ("IGBTParams", "tf", "tf", FINITE), ("IGBTParams", "tr", "tr", FINITE),
    ("IGBTParams", "cies", "cies", FINITE), ("IGBTParams", "is_diode", "is_diode", FINITE),
    ("IGBTParams", "n_diode", "n_diode", POSITIVE),
    ("IGBTParams", "vf_diode", "vf_diode", FINITE),
    *[("TransformerParams", f, f, FINITE) for f in ("turns_ratio", "lm", "ll1", "ll2")],
    *[("PulseWaveform", f, f, FINITE) for f in ("v1", "v2", "td", "tr", "tf", "pw")],
    ("PulseWaveform", "period", "period", NUMBER),
    *[("SineWaveform", f, f, FINITE)
      for f in ("offset", "amplitude", "frequency", "delay", "damping")],
    *[("PWMWaveform", f, f, FINITE)
      for f in ("v_off", "v_on", "frequency", "duty", "dead_time", "phase")],
]


# A NaN threshold left a switch, MOSFET or IGBT off (or on) for good and the
# run reported Success; an infinite value failed later naming nothing; either
# was written null and the file refused. Refused now by component and field.
@pytest.mark.parametrize("index,value", [(0, math.nan), (1, math.inf), (2, -math.inf)])
@pytest.mark.parametrize("cls,attr,field,texts", FIELDS)
def test_fields_not_a_number_or_infinite_are_refused_by_name(cls, attr, field, texts, index, value,
                                                             built):
    kind, add = RECORDS[cls]
    params = record(cls, **{attr: value})
    c = built[0]
    if texts[index] is None:
        add(c, params)
        assert '"X1"' in k.circuit_to_json(c)
        return
    with pytest.raises(ValueError) as e:
        add(c, params)
    assert str(e.value) == f"{kind} X1: {field} {texts[index]}"
    assert_unchanged(built)


@pytest.mark.parametrize("add,message", [
    (lambda c: c.add_capacitor("X1", "x", "y", math.inf),
     "Capacitor X1: capacitance must be finite, not inf"),
    (lambda c: c.add_capacitor("X1", "x", "y", 1e-6, math.nan),
     "Capacitor X1: ic must be finite, not nan"),
    (lambda c: c.add_inductor("X1", "x", "y", math.inf),
     "Inductor X1: inductance must be finite, not inf"),
    (lambda c: c.add_inductor("X1", "x", "y", 1e-3, -math.inf),
     "Inductor X1: ic must be finite, not -inf"),
    (lambda c: c.add_voltage_source("X1", "x", "y", math.inf),
     "Voltage source X1: value must be finite, not inf"),
    (lambda c: c.add_current_source("X1", "x", "y", k.DCWaveform(math.nan)),
     "Current source X1: value must be finite, not nan"),
    (lambda c: c.add_voltage_source("X1", "x", "y", pwl((0, 0), (math.inf, 1))),
     "Voltage source X1: points[1] time must be finite, not inf"),
    (lambda c: c.add_current_source("X1", "x", "y", pwl((math.nan, 0))),
     "Current source X1: points[0] time must be finite, not nan"),
    (lambda c: c.add_voltage_source("X1", "x", "y", pwl((0, 0), (1, 2), (2, -math.inf))),
     "Voltage source X1: points[2] value must be finite, not -inf"),
    # Divided by in the junction model, they failed later as a singular matrix.
    (lambda c: c.add_diode("X1", "x", "y", record("DiodeParams", n=0.0)),
     "Diode X1: n must be positive"),
    (lambda c: c.add_diode("X1", "x", "y", record("DiodeParams", vt=-0.026)),
     "Diode X1: vt must be positive"),
    (lambda c: c.add_igbt("X1", "x", "g", "y", record("IGBTParams", n_diode=0.0)),
     "IGBT X1: n_diode must be positive"),
    # A negative series resistance ran as nonsense.
    (lambda c: c.add_diode("X1", "x", "y", record("DiodeParams", rs=-0.01)),
     "Diode X1: rs must be non-negative"),
])
def test_values_and_points_are_refused_by_name(add, message, built):
    with pytest.raises(ValueError) as e:
        add(built[0])
    assert str(e.value) == message
    assert_unchanged(built)


