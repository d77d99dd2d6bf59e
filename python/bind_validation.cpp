/*
 * Publishes circuit validation to Python: the Diagnostic record, the ValidationResult that
 * collects diagnostics, and the functions validate_circuit and diagnostic_code_description.
 * validate_circuit returns a ValidationResult. Its diagnostics field and its errors, warnings and
 * infos filters yield Diagnostic objects, and to_dict flattens one of those into plain Python
 * values for JSON output. Every field is read-only from Python, so results can be inspected but
 * not edited.
 */
#include <pybind11/stl.h>

#include "bindings.h"
#include "property_helpers.h"

#include "kelvor/circuit.h"
#include "kelvor/circuit_validation.h"
#include "kelvor/diagnostics.h"

namespace kelvor::python {

namespace {

// Builds a dict whose keys match the attribute names, so that json.dumps can serialize
// diagnostic.to_dict() without needing any custom encoder.
py::dict diagnostic_to_dict(const Diagnostic& d) {
    py::dict out;
    // Enums are stored as plain ints rather than enum objects, because json cannot serialize the
    // enum type; to_dict()["severity"] is therefore an int, while .severity stays an enum.
    out["severity"] = static_cast<int32_t>(d.severity);
    out["code"] = static_cast<int32_t>(d.code);
    // Through the standard caster, so text that is not UTF-8 raises the decoder's error.
    out["message"] = py::cast(d.message);
    // These casts copy their values; the dict owns its own str and list objects and shares no
    // state with the Diagnostic.
    out["component_name"] = py::cast(d.component_name);
    out["node_name"] = py::cast(d.node_name);
    out["parameter_name"] = py::cast(d.parameter_name);
    // The stl.h caster turns the vector into a new Python list of str, so appending to it later
    // never alters the Diagnostic.
    out["related_components"] = py::cast(d.related_components);
    return out;
}

}  // namespace

// The docstrings passed here become the Python __doc__ text shown by help().
void register_validation_records(py::module_& m) {
    py::class_<Diagnostic> diagnostic(
        m, "Diagnostic",
        "A single diagnostic message with location information.\n"
        "\n"
        "Carries everything a GUI needs to show a finding: its severity and code,\n"
        "the message, where it points in the circuit (component, node, parameter)\n"
        "and the related components to highlight in the schematic.\n"
        "\n"
        "Attributes:\n"
        "    severity: Error, Warning, or Info (DiagnosticSeverity enum)\n"
        "    code: Specific diagnostic code (DiagnosticCode enum)\n"
        "    message: Human-readable description of the problem\n"
        "    component_name: Name of the affected component (empty if circuit-level)\n"
        "    node_name: Name of the affected node (empty if not node-related)\n"
        "    parameter_name: Name of the problematic parameter (empty if not applicable)\n"
        "    related_components: Other components involved (e.g. the sources forming a loop)");
    // A Diagnostic built from Python keeps its default field values for good, because none of its
    // fields has a setter.
    diagnostic.def(py::init<>());
    // Both enum fields go through def_enum_readonly instead of def_readonly, placed between the
    // chained calls on the named class object.
    def_enum_readonly(diagnostic, "severity", &Diagnostic::severity);
    def_enum_readonly(diagnostic, "code", &Diagnostic::code);
    diagnostic.def_readonly("message", &Diagnostic::message)
        .def_readonly("component_name", &Diagnostic::component_name)
        .def_readonly("node_name", &Diagnostic::node_name)
        .def_readonly("parameter_name", &Diagnostic::parameter_name)
        .def_readonly("related_components", &Diagnostic::related_components)
        .def("to_dict", &diagnostic_to_dict, "Convert to dictionary for JSON serialization.");

    // With stl.h, each read of diagnostics builds a new Python list, so
    // result.diagnostics.append(d) leaves the result unchanged.
    py::class_<ValidationResult>(
        m, "ValidationResult",
        "Result of circuit validation containing all diagnostics.\n"
        "\n"
        "is_valid tells whether a simulation can proceed (no errors were found).\n"
        "Warnings deserve a look even when it is True.\n"
        "\n"
        "Example:\n"
        "    result = kelvor.validate_circuit(circuit)\n"
        "    if result.is_valid:\n"
        "        for w in result.warnings():\n"
        "            print(f\"Warning: {w.message}\")\n"
        "    else:\n"
        "        for e in result.errors():\n"
        "            highlight_component(e.component_name)\n"
        "            print(f\"Error: {e.message}\")\n"
        "\n"
        "Attributes:\n"
        "    is_valid: True if there are no errors (simulation can proceed)\n"
        "    diagnostics: All diagnostics (errors, warnings and infos) in the order found")
        .def(py::init<>())
        .def_readonly("is_valid", &ValidationResult::is_valid)
        // Elements are views of the result's own entries, keeping it alive.
        .def_readonly("diagnostics", &ValidationResult::diagnostics)
        .def("has_errors", &ValidationResult::has_errors, "True if any Error-severity diagnostics.")
        .def("has_warnings", &ValidationResult::has_warnings,
             "True if any Warning-severity diagnostics.")
        .def("errors", &ValidationResult::errors, "Get only Error-severity diagnostics.")
        .def("warnings", &ValidationResult::warnings, "Get only Warning-severity diagnostics.")
        .def("infos", &ValidationResult::infos, "Get only Info-severity diagnostics.");
}

// Unlike the simulation runs, validation keeps the interpreter lock for its whole duration, so
// other Python threads wait until it returns.
void register_validation_functions(py::module_& m) {
    m.def("validate_circuit", &validate_circuit, py::arg("circuit"),
          "Validate a circuit and return detailed diagnostics.\n"
          "\n"
          "Performs these validations:\n"
          "- Ground reference check\n"
          "- Voltage source loop detection\n"
          "- Floating node detection\n"
          "- Parameter validation\n"
          "- Duplicate name detection\n"
          "\n"
          "Args:\n"
          "    circuit: The circuit to validate\n"
          "\n"
          "Returns:\n"
          "    ValidationResult with all diagnostics");
    // The description comes back as a new Python str on each call, converted from the C++ string
    // result.
    m.def("diagnostic_code_description", &diagnostic_code_description, py::arg("code"),
          "Get human-readable description of a diagnostic code.\n"
          "\n"
          "Useful for help texts and tooltips in a GUI.\n"
          "\n"
          "Args:\n"
          "    code: The diagnostic code (DiagnosticCode enum)\n"
          "\n"
          "Returns:\n"
          "    Description string");
}

}  // namespace kelvor::python
