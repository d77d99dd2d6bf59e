#include <cfloat>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvor/netlist_parser.h"
#include "netlist_json.h"

namespace kelvor {

namespace {

using netlist_detail::find_member;
using netlist_detail::number_or;

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// std::stod's reading of a number (the longest decimal prefix, a range error
// for magnitudes a double cannot hold, subnormals included), without its
// dependence on the process locale: a GUI host may have called setlocale.
double read_number(const char* first, const char* last) {
    const char* p = first;
    if (p != last && *p == '+') {
        ++p;  // from_chars takes no plus sign; strtod takes one, but not two signs.
        if (p != last && (*p == '+' || *p == '-')) {
            throw std::invalid_argument("stod");
        }
    }
    double value = 0.0;
    const std::errc ec = std::from_chars(p, last, value).ec;
    if (ec == std::errc::result_out_of_range) {
        throw std::out_of_range("stod");
    }
    if (ec != std::errc()) {
        throw std::invalid_argument("stod");
    }
    if (value != 0.0 && std::fabs(value) < DBL_MIN) {
        throw std::out_of_range("stod");
    }
    return value;
}

struct ScaleWord {
    const char* word;
    double factor;
};

// Longest words first, so that "meg" wins over "m" and "milli" over "m".
// Front ends display and write micro as the micro sign U+00B5 or the Greek
// mu U+03BC; both are read, as their UTF-8 bytes, like "u".
constexpr ScaleWord kScaleWords[] = {
    {"femto", 1e-15}, {"micro", 1e-6}, {"milli", 1e-3}, {"pico", 1e-12}, {"nano", 1e-9},
    {"kilo", 1e3},    {"mega", 1e6},   {"giga", 1e9},   {"tera", 1e12},  {"meg", 1e6},
    {"\xC2\xB5", 1e-6}, {"\xCE\xBC", 1e-6},
    {"f", 1e-15},     {"p", 1e-12},    {"n", 1e-9},     {"u", 1e-6},     {"m", 1e-3},
    {"k", 1e3},       {"g", 1e9},      {"t", 1e12},
};

// The factor of a lower-cased suffix: a scale word, optionally followed by a
// unit made of letters only ("nf", "kohm", "megohm"). Anything else leaves the
// number unscaled.
double suffix_factor(std::string_view suffix) {
    for (const auto& row : kScaleWords) {
        const std::string_view word(row.word);
        if (suffix.substr(0, word.size()) != word) {
            continue;
        }
        bool unit_only = true;
        for (size_t i = word.size(); i < suffix.size(); ++i) {
            unit_only = unit_only && is_ascii_letter(suffix[i]);
        }
        if (unit_only) {
            return row.factor;
        }
    }
    return 1.0;
}

ParseResult<Waveform> parse_pwl(const json& object) {
    const json* points = find_member(object, "points");
    if (points == nullptr || !points->is_array()) {
        return ParseError{"PWL waveform requires 'points' array"};
    }
    PWLWaveform pwl;
    pwl.points.reserve(points->size());
    for (const json& pair : *points) {
        if (!pair.is_array() || pair.size() != 2) {
            return ParseError{"PWL points must be [time, value] pairs"};
        }
        pwl.points.emplace_back(pair[0].get<double>(), pair[1].get<double>());
    }
    return pwl;
}

}  // namespace

double NetlistParser::parse_value_with_suffix(const std::string& text) {
    if (text.empty()) {
        throw std::invalid_argument("Empty value string");
    }
    size_t number_end = 0;
    while (number_end < text.size() && is_number_char(text[number_end])) {
        ++number_end;
    }
    const double number = read_number(text.data(), text.data() + number_end);
    if (number_end == text.size()) {
        return number;
    }
    std::string suffix = text.substr(number_end);
    for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return number * suffix_factor(suffix);
}

ParseResult<Waveform> NetlistParser::parse_waveform(const json& node) {
    if (node.is_number()) {
        return DCWaveform(node.get<double>());
    }
    if (node.is_string()) {
        return DCWaveform(parse_value_with_suffix(node.get_ref<const std::string&>()));
    }
    if (!node.is_object()) {
        return ParseError{"Waveform must be a number, string, or object"};
    }

    std::string kind = "dc";
    if (const json* type = find_member(node, "type")) {
        kind = type->get<std::string>();
    }

    if (kind == "dc") {
        const json* value = find_member(node, "value");
        if (value == nullptr) {
            return DCWaveform(0.0);
        }
        if (value->is_string()) {
            return DCWaveform(parse_value_with_suffix(value->get_ref<const std::string&>()));
        }
        return DCWaveform(value->get<double>());
    }
    if (kind == "pulse") {
        PulseWaveform w;
        w.v1 = number_or(node, "v1", 0.0);
        w.v2 = number_or(node, "v2", 1.0);
        w.td = number_or(node, "td", 0.0);
        w.tr = number_or(node, "tr", 1e-9);
        w.tf = number_or(node, "tf", 1e-9);
        w.pw = number_or(node, "pw", 5e-4);
        w.period = number_or(node, "period", 1e-3);
        return w;
    }
    if (kind == "sin" || kind == "sine") {
        SineWaveform w;
        w.offset = number_or(node, "offset", 0.0);
        w.amplitude = number_or(node, "amplitude", 1.0);
        w.frequency = number_or(node, "frequency", 1000.0);
        w.delay = number_or(node, "delay", 0.0);
        w.damping = number_or(node, "damping", 0.0);
        return w;
    }
    if (kind == "pwl") {
        return parse_pwl(node);
    }
    if (kind == "pwm") {
        PWMWaveform w;
        w.v_off = number_or(node, "v_off", 0.0);
        w.v_on = number_or(node, "v_on", 5.0);
        w.frequency = number_or(node, "frequency", 10000.0);
        w.duty = number_or(node, "duty", 0.5);
        w.dead_time = number_or(node, "dead_time", 0.0);
        w.phase = number_or(node, "phase", 0.0);
        w.complementary = netlist_detail::bool_or(node, "complementary", false);
        return w;
    }
    return ParseError{"Unknown waveform type: " + kind};
}

}  // namespace kelvor
