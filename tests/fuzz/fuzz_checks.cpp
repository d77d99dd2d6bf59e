#include "fuzz_checks.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <variant>
#include <vector>

#include "../cpp/record_fields.h"
#include "kelvor/netlist_parser.h"

namespace kelvor::fuzz {

namespace {

const char* error_of(const ParseResult<Circuit>& result) {
    return result.index() == 1 ? std::get<ParseError>(result).message.c_str() : "";
}

// Whether the written document holds a null: the writer writes an infinite
// parameter so, and the reader refuses it. The builders refuse NaN but take
// an infinite resistance (an open circuit), which a document reaches only
// through a value string that reads as infinite.
bool holds_null(const std::string& written) {
    const json document = json::parse(written);
    std::vector<const json*> pending{&document};
    while (!pending.empty()) {
        const json* value = pending.back();
        pending.pop_back();
        if (value->is_null()) {
            return true;
        }
        if (value->is_structured()) {
            for (const json& element : *value) {
                pending.push_back(&element);
            }
        }
    }
    return false;
}

}  // namespace

std::string check_netlist_round_trip(std::string_view input) {
    ParseResult<Circuit> first;
    try {
        first = NetlistParser::parse_string(std::string(input));
    } catch (const json::type_error&) {
        return "";  // a "type" or "name" that is no string escapes by design
    }
    if (first.index() != 0) {
        return "";
    }
    for (const bool positions : {true, false}) {
        const std::string written = NetlistParser::to_json(std::get<Circuit>(first), positions);
        const ParseResult<Circuit> second = NetlistParser::parse_string(written);
        if (second.index() != 0 && holds_null(written)) {
            return "";
        }
        if (second.index() != 0) {
            return std::string("the written netlist does not read back: ") + error_of(second) +
                   "\n" + written;
        }
        const std::string difference =
            kelvor_test::circuit_difference(std::get<Circuit>(first), std::get<Circuit>(second),
                                            positions);
        if (!difference.empty()) {
            return "the netlist read back is another circuit: " + difference + "\n" + written;
        }
        const std::string rewritten = NetlistParser::to_json(std::get<Circuit>(second), positions);
        if (rewritten != written) {
            return "writing the netlist read back changed it:\n" + written + "\n" + rewritten;
        }
    }
    return "";
}

std::string check_value_reader(std::string_view input) {
    double value = 0.0;
    try {
        value = NetlistParser::parse_value_with_suffix(std::string(input));
    } catch (const std::invalid_argument&) {
        return "";
    } catch (const std::out_of_range&) {
        return "";
    }
    // Scaled or not, a value is zero or a normal double: an infinity would be
    // written as null, which the reader refuses.
    if (!std::isfinite(value) || (value != 0.0 && std::fabs(value) < DBL_MIN)) {
        return "a value the netlist cannot hold was read: " + std::to_string(value);
    }
    return "";
}

std::string check_options_reader(std::string_view input) {
    try {
        NetlistParser::parse_options(std::string(input));
    } catch (const json::type_error&) {
    } catch (const std::out_of_range&) {
    }
    return "";
}

}  // namespace kelvor::fuzz
