#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kelvor/circuit.h"
#include "kelvor/simulation_records.h"
#include "kelvor/waveform.h"

namespace kelvor {

// Objects keep their members sorted by key, which fixes the writer's key order.
using json = nlohmann::json;

// A format error of a netlist or options document. The readers know no
// position in the document, so line and column stay -1.
struct ParseError {
    std::string message;
    int line = -1;
    int column = -1;
};

// The value a reader produced (index 0) or why it could not (index 1).
template <typename T>
using ParseResult = std::variant<T, ParseError>;

// The message alone when no line is known, else "Line <l>, Col <c>: <message>".
std::string format_parse_error(const ParseError& error);

// Reading and writing JSON netlists and option documents. Stateless.
class NetlistParser {
public:
    // "4.7k", "100nF", "10kohm", "2.2MEG" and the like, and "inf" or "-inf"
    // (an infinity), blanks around them ignored. Throws std::invalid_argument
    // ("Empty value string", "stod", "Malformed number in value string:
    // <text>", "Unknown suffix in value string: <text>", "Scaled value out of
    // range: <text>") or std::out_of_range ("stod").
    static double parse_value_with_suffix(const std::string& text);

    // The value of a source's "waveform" key. The JSON library's type errors and
    // those of parse_value_with_suffix leave as exceptions.
    static ParseResult<Waveform> parse_waveform(const json& node);

    static ParseResult<Circuit> parse_json(const std::string& text);
    static ParseResult<Circuit> parse_string(const std::string& text);
    static ParseResult<Circuit> parse_file(const std::filesystem::path& path);

    static std::string to_json(const Circuit& circuit, bool include_positions);

    // The "simulation" block of a document; type errors leave as the JSON
    // library's exceptions.
    static ParseResult<SimulationOptions> parse_options(const std::string& text);
    static ParseResult<SimulationOptions> parse_simulation_options(
        const std::filesystem::path& path);
};

}  // namespace kelvor
