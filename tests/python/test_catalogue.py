"""The component catalogue from Python: records, views into the singleton, to_dict orders."""

import gc

import pytest

import _kelvor as k
from helpers import run_in_child

PARAMETER_KEYS = ["name", "display_name", "description", "type", "default_value", "min_value",
                  "max_value", "unit", "enum_values", "required"]
COMPONENT_KEYS = ["type", "name", "display_name", "description", "category", "symbol_id",
                  "has_loss_model", "has_thermal_model", "pins", "parameters"]


@pytest.fixture
def registry():
    return k.ComponentRegistry.instance()


def test_default_records():
    p = k.ParameterMetadata()
    assert (p.name, p.display_name, p.description, p.unit) == ("", "", "", "")
    assert p.type == k.ParameterType.Real and p.required is True and p.enum_values == []
    assert p.default_value is None and p.min_value is None and p.max_value is None
    d = p.to_dict()
    assert list(d) == PARAMETER_KEYS
    assert d["type"] == 0 and d["default_value"] is None and d["min_value"] is None
    assert d["max_value"] is None and d["required"] is True

    pin = k.PinMetadata()
    assert (pin.name, pin.description) == ("", "")
    assert pin.to_dict() == {"name": "", "description": ""}

    c = k.ComponentMetadata()
    assert c.type == k.ComponentType.Resistor and c.pins == [] and c.parameters == []
    assert c.has_loss_model is False and c.has_thermal_model is False
    d = c.to_dict()
    assert list(d) == COMPONENT_KEYS
    assert d["type"] == 0 and type(d["type"]) is int and d["pins"] == [] and d["parameters"] == []


def test_registry_is_the_shared_singleton(registry):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        k.ComponentRegistry()
    assert k.ComponentRegistry.instance() is registry
    entry = registry.get(k.ComponentType.Diode)
    assert registry.get(type=k.ComponentType.Diode) is entry  # the entry itself, not a copy
    with pytest.raises(TypeError):
        k.ComponentRegistry.__new__(k.ComponentRegistry).all_types()


def test_views_outlive_their_sources():
    entry = k.ComponentRegistry.instance().get(k.ComponentType.Resistor)
    params = entry.parameters
    pin = entry.pins[1]
    del entry
    gc.collect()
    assert params[0].name == "resistance" and pin.name == "n"
    # Views from a registry object dropped long ago still read the catalogue.
    assert k.ComponentRegistry.instance().get(k.ComponentType.Resistor).name == "resistor"


def drop_and_fetch_again():
    import gc
    import _kelvor as k
    for _ in range(3):
        r = k.ComponentRegistry.instance()
        e = r.get(k.ComponentType.Resistor)
        p = e.parameters[0]
        del r, e, p
        gc.collect()
    assert k.ComponentRegistry.instance().get(k.ComponentType.Resistor).parameters[0].name == \
        "resistance"


def test_python_never_frees_the_singleton():
    run_in_child(drop_and_fetch_again)


def test_types_and_categories(registry):
    types = registry.all_types()
    assert len(types) == 14 and sorted(int(t) for t in types) == list(range(14))
    assert [int(t) for t in types] == [0, 1, 2, 3, 4, 9, 10, 11, 12, 13, 5, 6, 7, 8]
    assert types[0] is not registry.all_types()[0]

    categories = registry.all_categories()
    assert categories == ["Controlled Sources", "Magnetic", "Passive", "Semiconductor", "Sources",
                          "Switching"]
    assert registry.types_in_category("Passive") == [
        k.ComponentType.Resistor, k.ComponentType.Capacitor, k.ComponentType.Inductor]
    assert [int(t) for t in registry.types_in_category(category="Controlled Sources")] == [5, 6, 7, 8]
    assert 12 in [int(t) for t in registry.types_in_category("Semiconductor")]
    assert registry.types_in_category("passive") == []
    assert registry.types_in_category("PASSIVE") == []


def test_types_without_member_names(registry):
    with pytest.raises(TypeError):
        registry.get(12)
    igbt = registry.get(k.ComponentType(12))
    assert igbt.name == "igbt" and int(igbt.type) == 12 and igbt.type.name == "???"
    assert igbt.to_dict()["type"] == 12
    assert [registry.get(t).name for t in registry.all_types()][-4:] == ["vcvs", "vccs", "ccvs",
                                                                         "cccs"]
    assert registry.get(k.ComponentType(99)) is None


def test_resistor_entry_and_dicts(registry):
    entry = registry.get(k.ComponentType.Resistor)
    assert entry.type == k.ComponentType.Resistor and type(entry.type) is k.ComponentType
    assert (entry.has_loss_model, entry.has_thermal_model) == (True, True)
    p = entry.parameters[0].to_dict()
    assert list(p) == PARAMETER_KEYS
    assert p == {"name": "resistance", "display_name": "Resistance",
                 "description": "Resistance value in ohms", "type": 0, "default_value": 1000.0,
                 "min_value": 1e-9, "max_value": 1e15, "unit": "ohm", "enum_values": [],
                 "required": True}
    d = entry.to_dict()
    assert list(d) == COMPONENT_KEYS
    assert d["pins"] == [{"name": "p", "description": "Positive terminal"},
                         {"name": "n", "description": "Negative terminal"}]
    assert d["parameters"] == [{"name": "resistance", "display_name": "Resistance",
                                "description": "Resistance value in ohms", "type": 0,
                                "unit": "ohm", "required": True}]
    assert list(d["parameters"][0]) == ["name", "display_name", "description", "type", "unit",
                                        "required"]


def test_entry_contents(registry):
    mosfet = registry.get(k.ComponentType.MOSFET)
    assert mosfet.symbol_id == "mosfet_n"
    assert [p.name for p in mosfet.pins] == ["drain", "gate", "source"]
    assert len(mosfet.parameters) == 7
    assert [p.type for p in mosfet.parameters[-2:]] == [k.ParameterType.Enum] * 2
    assert mosfet.parameters[-1].enum_values == ["level1", "level2", "level3", "bsim3", "ekv"]

    waveform = registry.get(k.ComponentType.VoltageSource).parameters[-1]
    assert waveform.name == "waveform" and waveform.default_value is None
    assert waveform.enum_values == ["dc", "sin", "pulse", "pwl", "pwm"]

    cccs = registry.get(k.ComponentType(8))
    assert len(cccs.pins) == 2
    control = cccs.parameters[1]
    assert control.name == "control_source" and control.type == k.ParameterType.String
    assert control.required is True
    assert (control.default_value, control.min_value, control.max_value) == (None, None, None)

    ic = registry.get(k.ComponentType.Capacitor).parameters[1]
    assert ic.default_value == 0.0 and ic.min_value is None  # a stored 0.0 is not None
    assert registry.get(k.ComponentType.Diode).parameters[1].unit == ""
    assert registry.get(k.ComponentType.Transformer).parameters[0].unit == ""


@pytest.mark.parametrize("cls,attr", [(k.ParameterMetadata, a) for a in PARAMETER_KEYS] +
                         [(k.PinMetadata, "name"), (k.PinMetadata, "description")] +
                         [(k.ComponentMetadata, a) for a in COMPONENT_KEYS])
def test_attributes_are_read_only(cls, attr):
    obj = cls()
    with pytest.raises(AttributeError):
        setattr(obj, attr, getattr(obj, attr))


def test_catalogue_entries_cannot_be_changed_through_lists(registry):
    entry = registry.get(k.ComponentType.Switch)
    entry.parameters.clear()
    entry.pins.append(k.PinMetadata())
    names = entry.parameters[0].enum_values
    names.append("x")
    again = registry.get(k.ComponentType.Switch)
    assert len(again.parameters) == 3 and len(again.pins) == 4
    assert again.parameters[0].enum_values == []


def test_docstrings():
    for cls, first in [(k.ParameterMetadata, "Metadata for a single component parameter."),
                       (k.PinMetadata, "Metadata for a component pin/terminal."),
                       (k.ComponentMetadata, "Complete metadata for a component type."),
                       (k.ComponentRegistry,
                        "Singleton registry providing metadata for all component types.")]:
        assert cls.__doc__.startswith(first + "\n"), cls
    for attr in PARAMETER_KEYS:
        assert f"\n    {attr}: " in k.ParameterMetadata.__doc__
    for attr in COMPONENT_KEYS:
        assert f"\n    {attr}: " in k.ComponentMetadata.__doc__
    assert "None if unbounded" in k.ParameterMetadata.__doc__
    assert "Example:" in k.ComponentRegistry.__doc__
    for cls in (k.ParameterMetadata, k.PinMetadata):
        assert cls.to_dict.__doc__.endswith("Convert to dictionary for JSON serialization.\n")
    assert k.ComponentMetadata.to_dict.__doc__ == "to_dict(self: _kelvor.ComponentMetadata) -> dict\n"
    for name, text in [("instance", "Get the singleton registry instance."),
                       ("get", "Get metadata for a specific component type."),
                       ("all_types", "Get all registered component types."),
                       ("types_in_category", "Get component types in a specific category."),
                       ("all_categories", "Get all available categories.")]:
        assert getattr(k.ComponentRegistry, name).__doc__.endswith(text + "\n"), name


def test_registration_order():
    names = [n for n in vars(k) if not n.startswith("__")]
    assert names.index("simulate") < names.index("ParameterMetadata")
    i = names.index("ParameterMetadata")
    assert names[i:i + 4] == ["ParameterMetadata", "PinMetadata", "ComponentMetadata",
                              "ComponentRegistry"]
