#include "fuzz_checks.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <variant>

#include "../cpp/record_fields.h"
#include "kelvor/netlist_parser.h"

namespace kelvor::fuzz {

namespace {

const char* error_of(const ParseResult<Circuit>& result) {
    return result.index() == 1 ? std::get<ParseError>(result).message.c_str() : "";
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
        // Every value a circuit read can hold, infinities included, reads back.
        const ParseResult<Circuit> second = NetlistParser::parse_string(written);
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
    // Scaled or not, a value is zero, a normal double or an infinity ("inf"):
    // the writer writes each so that it reads back.
    if (std::isnan(value) || (value != 0.0 && std::fabs(value) < DBL_MIN)) {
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
