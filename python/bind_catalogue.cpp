/*
 * Exposes the engine's component catalogue to Python as read-only attribute classes for parameter,
 * pin and component metadata, plus the shared ComponentRegistry. Each metadata class has a
 * to_dict() built by one of the helpers below, which copies the fields into a new py::dict. Enum
 * fields go in as their int32 value, so the dict holds plain Python values rather than bound
 * objects. A component's dict nests one dict per pin and a reduced dict per parameter, both in
 * stored vector order. get() on the registry hands back a reference into the registry instead of a
 * copy.
 */
#include <pybind11/stl.h>

#include "bindings.h"
#include "property_helpers.h"

#include "kelvor/component_registry.h"

namespace kelvor::python {

namespace {

// Strings go through the standard caster, so text that is not UTF-8 raises
// the decoder's error instead of giving a partial dict.
py::dict parameter_to_dict(const ParameterMetadata& p) {
    // A fresh dict is built on every call, so editing it never reaches the metadata, which stays
    // read-only from Python.
    py::dict d;
    d["name"] = py::cast(p.name);
    d["display_name"] = py::cast(p.display_name);
    d["description"] = py::cast(p.description);
    // The enum is stored as its int32 value rather than as a ParameterType member, so json.dumps
    // accepts it; ParameterType(d['type']) turns it back into the member.
    d["type"] = static_cast<int32_t>(p.type);
    d["default_value"] = py::cast(p.default_value);
    d["min_value"] = py::cast(p.min_value);
    d["max_value"] = py::cast(p.max_value);
    d["unit"] = py::cast(p.unit);
    d["enum_values"] = py::cast(p.enum_values);
    d["required"] = p.required;
    return d;
}

// A pin has only a name and a description, so this dict has exactly these two keys.
py::dict pin_to_dict(const PinMetadata& p) {
    py::dict d;
    d["name"] = py::cast(p.name);
    d["description"] = py::cast(p.description);
    return d;
}

// The parameters here carry only what a palette or form header needs; the
// limits and choices are in each ParameterMetadata's own to_dict().
py::dict component_to_dict(const ComponentMetadata& c) {
    // The type gets the same int32 treatment as for parameters, so d['type'] equals int() of the
    // matching ComponentType member.
    py::dict d;
    d["type"] = static_cast<int32_t>(c.type);
    d["name"] = py::cast(c.name);
    d["display_name"] = py::cast(c.display_name);
    d["description"] = py::cast(c.description);
    d["category"] = py::cast(c.category);
    d["symbol_id"] = py::cast(c.symbol_id);
    d["has_loss_model"] = c.has_loss_model;
    d["has_thermal_model"] = c.has_thermal_model;
    // Pins are appended in the order of the stored vector, which the class docstring gives as
    // terminal order; an empty vector yields an empty list.
    py::list pins;
    for (const auto& p : c.pins) {
        pins.append(pin_to_dict(p));
    }
    // Moving the list into the item hands over its reference instead of adding one; the dict holds
    // the list either way.
    d["pins"] = std::move(pins);
    py::list parameters;
    for (const auto& p : c.parameters) {
        // These keys are a subset of parameter_to_dict's and use the same names, so code that
        // reads a full parameter dict also reads this one.
        py::dict pd;
        pd["name"] = py::cast(p.name);
        pd["display_name"] = py::cast(p.display_name);
        pd["description"] = py::cast(p.description);
        pd["type"] = static_cast<int32_t>(p.type);
        pd["unit"] = py::cast(p.unit);
        pd["required"] = p.required;
        parameters.append(std::move(pd));
    }
    d["parameters"] = std::move(parameters);
    return d;
}

}  // namespace

// The ParameterMetadata and ComponentMetadata class objects are kept in named variables because
// def_enum_readonly is called on them as a separate statement, which splits their attribute
// chains.
void register_catalogue(py::module_& m) {
    py::class_<ParameterMetadata> parameter(
        m, "ParameterMetadata",
        "Metadata for a single component parameter.\n"
        "\n"
        "Holds what a property-editor field needs: the display name, the\n"
        "validation limits and the unit.\n"
        "\n"
        "Attributes:\n"
        "    name: Internal parameter name (e.g. 'resistance')\n"
        "    display_name: Human-readable label (e.g. 'Resistance')\n"
        "    description: Tooltip/help text\n"
        "    type: Data type of the value (ParameterType enum)\n"
        "    default_value: Default value (None if none)\n"
        "    min_value: Minimum allowed value, inclusive (None if unbounded)\n"
        "    max_value: Maximum allowed value, inclusive (None if unbounded)\n"
        "    unit: Physical unit (e.g. 'ohm', 'F', 'H')\n"
        "    enum_values: Allowed values for an Enum parameter\n"
        "    required: True if the parameter must be given");
    // Python can construct a ParameterMetadata, but every attribute is read-only, so it keeps its
    // default-constructed contents.
    parameter.def(py::init<>())
        .def_readonly("name", &ParameterMetadata::name)
        .def_readonly("display_name", &ParameterMetadata::display_name)
        .def_readonly("description", &ParameterMetadata::description);
    def_enum_readonly(parameter, "type", &ParameterMetadata::type);
    parameter.def_readonly("default_value", &ParameterMetadata::default_value)
        .def_readonly("min_value", &ParameterMetadata::min_value)
        .def_readonly("max_value", &ParameterMetadata::max_value)
        .def_readonly("unit", &ParameterMetadata::unit)
        .def_readonly("enum_values", &ParameterMetadata::enum_values)
        .def_readonly("required", &ParameterMetadata::required)
        .def("to_dict", &parameter_to_dict, "Convert to dictionary for JSON serialization.");

    // Bound in a single chain because it has no enum field; its to_dict is pin_to_dict, so it
    // returns the two-key dict.
    py::class_<PinMetadata>(m, "PinMetadata",
                            "Metadata for a component pin/terminal.\n"
                            "\n"
                            "A pin is a connection point of a component, used for GUI display\n"
                            "and netlist generation.\n"
                            "\n"
                            "Attributes:\n"
                            "    name: Pin name (e.g. 'anode', 'drain', 'gate')\n"
                            "    description: Human-readable description (e.g. 'Positive terminal')")
        .def(py::init<>())
        .def_readonly("name", &PinMetadata::name)
        .def_readonly("description", &PinMetadata::description)
        .def("to_dict", &pin_to_dict, "Convert to dictionary for JSON serialization.");

    py::class_<ComponentMetadata> component(
        m, "ComponentMetadata",
        "Complete metadata for a component type.\n"
        "\n"
        "Holds what is needed to show the component in a palette, render its\n"
        "schematic symbol, create property-editor fields and validate its\n"
        "parameters.\n"
        "\n"
        "Attributes:\n"
        "    type: Component type (ComponentType enum)\n"
        "    name: Internal name (e.g. 'resistor')\n"
        "    display_name: Human-readable name (e.g. 'Resistor')\n"
        "    description: Tooltip/help text\n"
        "    category: Palette category (e.g. 'Passive', 'Semiconductor', 'Sources')\n"
        "    pins: Pins in terminal order (PinMetadata)\n"
        "    parameters: Editable parameters in editor order (ParameterMetadata)\n"
        "    symbol_id: Identifier of the schematic symbol\n"
        "    has_loss_model: True if the component has a loss model\n"
        "    has_thermal_model: True if the component has a thermal model");
    // As with parameters, a ComponentMetadata created from Python stays default-constructed, since
    // no attribute can be set.
    component.def(py::init<>());
    def_enum_readonly(component, "type", &ComponentMetadata::type);
    // List elements are views of this entry's pins and parameters, keeping it alive.
    component.def_readonly("name", &ComponentMetadata::name)
        .def_readonly("display_name", &ComponentMetadata::display_name)
        .def_readonly("description", &ComponentMetadata::description)
        .def_readonly("category", &ComponentMetadata::category)
        .def_readonly("pins", &ComponentMetadata::pins)
        .def_readonly("parameters", &ComponentMetadata::parameters)
        .def_readonly("symbol_id", &ComponentMetadata::symbol_id)
        .def_readonly("has_loss_model", &ComponentMetadata::has_loss_model)
        .def_readonly("has_thermal_model", &ComponentMetadata::has_thermal_model)
        .def("to_dict", &component_to_dict);

    // No constructor: the one registry is the engine's, shared by reference
    // and never owned or freed by Python.
    py::class_<ComponentRegistry>(
        m, "ComponentRegistry",
        "Singleton registry providing metadata for all component types.\n"
        "\n"
        "Use it to build component palettes by category and property editors\n"
        "with the right field types and validation.\n"
        "\n"
        "Example:\n"
        "    registry = kelvor.ComponentRegistry.instance()\n"
        "\n"
        "    # Build the component palette\n"
        "    for category in registry.all_categories():\n"
        "        for comp_type in registry.types_in_category(category):\n"
        "            meta = registry.get(comp_type)\n"
        "            palette.add_item(meta.display_name, meta.symbol_id)\n"
        "\n"
        "    # Build a property editor\n"
        "    meta = registry.get(kelvor.ComponentType.Resistor)\n"
        "    for param in meta.parameters:\n"
        "        editor.add_field(param.display_name, param.unit)")
        .def_static("instance", &ComponentRegistry::instance, py::return_value_policy::reference,
                    "Get the singleton registry instance.")
        .def("get", &ComponentRegistry::get, py::arg("type"),
             py::return_value_policy::reference_internal,
             "Get metadata for a specific component type.")
        .def("all_types", &ComponentRegistry::all_types, "Get all registered component types.")
        .def("types_in_category", &ComponentRegistry::types_in_category, py::arg("category"),
             "Get component types in a specific category.")
        .def("all_categories", &ComponentRegistry::all_categories,
             "Get all available categories.");
}

}  // namespace kelvor::python
