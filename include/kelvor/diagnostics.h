#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvor {

enum class DiagnosticSeverity : int32_t {
    Error = 0,
    Warning = 1,
    Info = 2,
};

enum class DiagnosticCode : int32_t {
    E_NO_GROUND = 0,
    E_VOLTAGE_SOURCE_LOOP = 1,
    E_INDUCTOR_LOOP = 2,
    E_NO_DC_PATH = 3,
    E_INVALID_PARAMETER = 4,
    E_UNKNOWN_NODE = 5,
    E_DUPLICATE_NAME = 6,
    E_NO_COMPONENTS = 7,
    W_FLOATING_NODE = 8,
    W_SHORT_CIRCUIT = 9,
    W_HIGH_VOLTAGE = 10,
    W_MISSING_IC = 11,
    W_LARGE_TIMESTEP = 12,
    I_IDEAL_SWITCH = 13,
    I_NO_LOSS_MODEL = 14,
    I_PARALLEL_SOURCES = 15,
};

// One finding of circuit validation, with where it points in the circuit.
struct Diagnostic {
    DiagnosticSeverity severity = DiagnosticSeverity::Error;
    DiagnosticCode code = DiagnosticCode::E_NO_GROUND;
    std::string message;
    std::string component_name;  // empty for circuit-level findings
    std::string node_name;
    std::string parameter_name;  // reserved; validation leaves it empty
    std::vector<std::string> related_components;
};

// The findings in the order they were made. `is_valid` is kept false after an
// Error only by the adders (and by the validator); appending to `diagnostics`
// directly leaves it as it was.
struct ValidationResult {
    bool is_valid = true;
    std::vector<Diagnostic> diagnostics;

    void add_error(DiagnosticCode code, const std::string& message,
                   const std::string& component_name, const std::string& node_name);
    void add_warning(DiagnosticCode code, const std::string& message,
                     const std::string& component_name, const std::string& node_name);
    void add_info(DiagnosticCode code, const std::string& message,
                  const std::string& component_name, const std::string& node_name);

    bool has_errors() const;
    bool has_warnings() const;

    std::vector<Diagnostic> errors() const;
    std::vector<Diagnostic> warnings() const;
    std::vector<Diagnostic> infos() const;
};

// The fixed help text of a code; "Unknown diagnostic code" for any value
// outside the sixteen codes.
std::string diagnostic_code_description(DiagnosticCode code);

}  // namespace kelvor
