#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvor/netlist_parser.h"
#include "netlist_json.h"

namespace kelvor {

namespace {

using netlist_detail::find_member;
using netlist_detail::number_field;
using netlist_detail::number_field_or;

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A number as read: its value and the characters that made it, without a
// leading plus sign.
struct Number {
    double value;
    std::string_view digits;
};

// The characters [first, last) of the number set, read as one decimal number
// without std::stod's dependence on the process locale (a GUI host may have
// called setlocale). Characters that begin no number throw "stod" as
// std::stod does; a number that ends before the characters do ("1..5",
// "1-2", "1e3e2") is refused naming `text`: std::stod would read its longest
// prefix, a value off by orders of magnitude. A magnitude a double cannot
// hold, subnormals included, is std::stod's range error.
Number read_number(const char* first, const char* last, const std::string& text) {
    const char* p = first;
    if (p != last && *p == '+') {
        ++p;  // from_chars takes no plus sign; strtod takes one, but not two signs.
        if (p != last && (*p == '+' || *p == '-')) {
            throw std::invalid_argument("stod");
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(p, last, value);
    if (ec == std::errc::invalid_argument) {
        throw std::invalid_argument("stod");
    }
    if (end != last) {
        throw std::invalid_argument("Malformed number in value string: " + text);
    }
    if (ec == std::errc::result_out_of_range || (value != 0.0 && std::fabs(value) < DBL_MIN)) {
        throw std::out_of_range("stod");
    }
    return {value, std::string_view(p, static_cast<size_t>(end - p))};
}

// The double nearest the decimal number * 10^power. The power is added to the
// number's own decimal exponent and the text converted once, so "100u" reads
// as "100e-6" does; multiplying by a factor would round twice (100 * 1e-6 is
// 9.999999999999999e-05). A result a double cannot hold, or only as a
// subnormal, is refused, as an unscaled number already is.
double scaled(const Number& number, int power, const std::string& text) {
    // Saturating, far past any exponent a double needs: the text's own
    // exponent may have any number of digits.
    constexpr long long kExponentLimit = 1000000000000000LL;
    const size_t e = number.digits.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        size_t i = e + 1;
        const bool negative = number.digits[i] == '-';
        if (number.digits[i] == '-' || number.digits[i] == '+') {
            ++i;
        }
        for (; i < number.digits.size(); ++i) {
            exponent = std::min(exponent * 10 + (number.digits[i] - '0'), kExponentLimit);
        }
        exponent = negative ? -exponent : exponent;
    }
    const std::string decimal = std::string(number.digits.substr(0, e)) + "e" +
                                std::to_string(exponent + power);
    double value = 0.0;
    const std::errc ec = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value).ec;
    if (ec != std::errc() || (value != 0.0 && std::fabs(value) < DBL_MIN)) {
        throw std::invalid_argument("Scaled value out of range: " + text);
    }
    return value;
}

struct ScaleWord {
    const char* word;
    int power;  // of ten
};

// Longest words first, so that "meg" wins over "m" and "milli" over "m".
// Front ends display and write micro as the micro sign U+00B5 or the Greek
// mu U+03BC; both are read, as their UTF-8 bytes, like "u".
constexpr ScaleWord kScaleWords[] = {
    {"femto", -15}, {"micro", -6}, {"milli", -3}, {"pico", -12}, {"nano", -9},
    {"kilo", 3},    {"mega", 6},   {"giga", 9},   {"tera", 12},  {"meg", 6},
    {"\xC2\xB5", -6}, {"\xCE\xBC", -6},
    {"f", -15},     {"p", -12},    {"n", -9},     {"u", -6},     {"m", -3},
    {"k", 3},       {"g", 9},      {"t", 12},
};

// The units a value may carry, lower-cased: after a scale word ("100nF",
// "10kohm") or alone ("10V"). Front ends show ohms as the ohm sign U+2126 or
// the Greek capital omega U+03A9, written here as their UTF-8 bytes. Any other
// letters are refused: "1kk" or "10kx" is a typo, not a unit.
constexpr const char* kUnits[] = {
    "f", "h", "v", "a", "w", "j", "s", "hz", "ohm", "ohms", "\xE2\x84\xA6", "\xCE\xA9",
};

bool is_unit(std::string_view text) {
    for (const char* unit : kUnits) {
        if (text == unit) {
            return true;
        }
    }
    return false;
}

// The power of ten of a lower-cased suffix: a scale word, optionally followed
// by a unit ("nf", "kohm", "k" + ohm sign), or 0 for a unit alone ("v").
// Anything else ("k5", ",7k", " k", "kk") is no value.
std::optional<int> suffix_power(std::string_view suffix) {
    for (const auto& row : kScaleWords) {
        const std::string_view word(row.word);
        if (suffix.substr(0, word.size()) == word) {
            const std::string_view unit = suffix.substr(word.size());
            if (unit.empty() || is_unit(unit)) {
                return row.power;
            }
        }
    }
    if (is_unit(suffix)) {
        return 0;
    }
    return std::nullopt;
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
        pwl.points.emplace_back(number_field(pair[0]), number_field(pair[1]));
    }
    return pwl;
}

}  // namespace

double NetlistParser::parse_value_with_suffix(const std::string& text) {
    // Blanks around a value are common in form fields.
    size_t first = 0;
    size_t last = text.size();
    while (first < last && is_blank(text[first])) {
        ++first;
    }
    while (last > first && is_blank(text[last - 1])) {
        --last;
    }
    if (first == last) {
        throw std::invalid_argument("Empty value string");
    }
    // An open resistor is written as "inf".
    if (const auto infinity = netlist_detail::infinity_of(text)) {
        return *infinity;
    }
    size_t number_end = first;
    while (number_end < last && is_number_char(text[number_end])) {
        ++number_end;
    }
    const Number number = read_number(text.data() + first, text.data() + number_end, text);
    if (number_end == last) {
        return number.value;
    }
    std::string suffix = text.substr(number_end, last - number_end);
    for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const std::optional<int> power = suffix_power(suffix);
    if (!power) {
        throw std::invalid_argument("Unknown suffix in value string: " + text);
    }
    return *power == 0 ? number.value : scaled(number, *power, text);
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
        w.v1 = number_field_or(node, "v1", 0.0);
        w.v2 = number_field_or(node, "v2", 1.0);
        w.td = number_field_or(node, "td", 0.0);
        w.tr = number_field_or(node, "tr", 1e-9);
        w.tf = number_field_or(node, "tf", 1e-9);
        w.pw = number_field_or(node, "pw", 5e-4);
        w.period = number_field_or(node, "period", 1e-3);
        return w;
    }
    if (kind == "sin" || kind == "sine") {
        SineWaveform w;
        w.offset = number_field_or(node, "offset", 0.0);
        w.amplitude = number_field_or(node, "amplitude", 1.0);
        w.frequency = number_field_or(node, "frequency", 1000.0);
        w.delay = number_field_or(node, "delay", 0.0);
        w.damping = number_field_or(node, "damping", 0.0);
        return w;
    }
    if (kind == "pwl") {
        return parse_pwl(node);
    }
    if (kind == "pwm") {
        PWMWaveform w;
        w.v_off = number_field_or(node, "v_off", 0.0);
        w.v_on = number_field_or(node, "v_on", 5.0);
        w.frequency = number_field_or(node, "frequency", 10000.0);
        w.duty = number_field_or(node, "duty", 0.5);
        w.dead_time = number_field_or(node, "dead_time", 0.0);
        w.phase = number_field_or(node, "phase", 0.0);
        w.complementary = netlist_detail::bool_or(node, "complementary", false);
        return w;
    }
    return ParseError{"Unknown waveform type: " + kind};
}

}  // namespace kelvor
