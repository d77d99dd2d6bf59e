/*
 * Collects validation findings into a ValidationResult and turns diagnostic codes into text. Each
 * add_* call appends one Diagnostic built by make_diagnostic, so diagnostics keeps the order in
 * which findings were added. Of these calls, only add_error also clears is_valid. The query
 * methods scan that same list on every call: has_* stop at the first match, and errors, warnings
 * and infos return filtered copies in insertion order. diagnostic_code_description does not depend
 * on any result and maps the integer value of a code to a fixed sentence.
 */
#include "kelvor/diagnostics.h"

#include <array>
#include <cstdint>

namespace kelvor {

namespace {

Diagnostic make_diagnostic(DiagnosticSeverity severity, DiagnosticCode code,
                           const std::string& message, const std::string& component_name,
                           const std::string& node_name) {
    Diagnostic d;
    d.severity = severity;
    d.code = code;
    d.message = message;
    d.component_name = component_name;
    d.node_name = node_name;
    return d;
}

std::vector<Diagnostic> with_severity(const std::vector<Diagnostic>& all,
                                      DiagnosticSeverity severity) {
    // Builds a new vector on each call; an empty input or no matching severity gives an empty
    // result.
    std::vector<Diagnostic> out;
    for (const auto& d : all) {
        if (d.severity == severity) {
            out.push_back(d);
        }
    }
    return out;
}

bool any_with_severity(const std::vector<Diagnostic>& all, DiagnosticSeverity severity) {
    for (const auto& d : all) {
        if (d.severity == severity) {
            return true;
        }
    }
    return false;
}

}  // namespace

void ValidationResult::add_error(DiagnosticCode code, const std::string& message,
                                 const std::string& component_name,
                                 const std::string& node_name) {
    // Errors are the only severity that marks the result invalid; warnings and info leave is_valid
    // as it was.
    is_valid = false;
    diagnostics.push_back(
        make_diagnostic(DiagnosticSeverity::Error, code, message, component_name, node_name));
}

void ValidationResult::add_warning(DiagnosticCode code, const std::string& message,
                                   const std::string& component_name,
                                   const std::string& node_name) {
    diagnostics.push_back(
        make_diagnostic(DiagnosticSeverity::Warning, code, message, component_name, node_name));
}

void ValidationResult::add_info(DiagnosticCode code, const std::string& message,
                                const std::string& component_name,
                                const std::string& node_name) {
    diagnostics.push_back(
        make_diagnostic(DiagnosticSeverity::Info, code, message, component_name, node_name));
}

// Scans diagnostics rather than reading is_valid, stopping at the first error it finds.
bool ValidationResult::has_errors() const {
    return any_with_severity(diagnostics, DiagnosticSeverity::Error);
}

bool ValidationResult::has_warnings() const {
    return any_with_severity(diagnostics, DiagnosticSeverity::Warning);
}

std::vector<Diagnostic> ValidationResult::errors() const {
    return with_severity(diagnostics, DiagnosticSeverity::Error);
}

std::vector<Diagnostic> ValidationResult::warnings() const {
    return with_severity(diagnostics, DiagnosticSeverity::Warning);
}

std::vector<Diagnostic> ValidationResult::infos() const {
    return with_severity(diagnostics, DiagnosticSeverity::Info);
}

std::string diagnostic_code_description(DiagnosticCode code) {
    // Entry i describes the code whose integer value is i, so the table must follow the order of
    // the enumerators: a code with value 3 reads "Node has no DC path to ground".
    static constexpr std::array<const char*, 16> texts = {
        "No ground reference node found in circuit",
        "Voltage sources connected in a loop",
        "Inductors form a loop with voltage sources",
        "Node has no DC path to ground",
        "Component parameter out of valid range",
        "Referenced node does not exist",
        "Duplicate component name",
        "Circuit has no components",
        "Node with single connection may be floating",
        "Very low impedance path detected",
        "Unusually high voltage may occur",
        "No initial condition specified for energy storage element",
        "Timestep may be too large for circuit dynamics",
        "Using ideal switch model",
        "Loss model not available for this component",
        "Parallel voltage sources detected",
    };
    // Compared unsigned, so negative values fall outside the table as well.
    const auto index = static_cast<uint32_t>(static_cast<int32_t>(code));
    // Any value from 16 upward, such as a code added to the enum without a matching text, gets the
    // generic text instead of reading past the table.
    if (index >= texts.size()) {
        return "Unknown diagnostic code";
    }
    return texts[index];
}

}  // namespace kelvor
