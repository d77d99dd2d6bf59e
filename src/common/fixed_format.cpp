/*
 * Formats doubles in fixed notation through std::to_chars, which ignores the process locale.
 * format_fixed gives six decimals, format_fixed_exact widens to the fewest digits that round-trip
 * when six lose the value, and format_argument spells any NaN as nan.
 */
#include "fixed_format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kelvor::detail {

std::string format_fixed(double value) {
    // DBL_MAX has 309 integer digits; sign, point and six decimals fit too.
    char text[330];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::string(text, end.ptr);
}

std::string format_fixed_exact(double value) {
    std::string six = format_fixed(value);
    double back = 0.0;
    const auto read = std::from_chars(six.data(), six.data() + six.size(), back);
    // Infinities and NaN keep the six-decimal text, since a NaN never compares equal to itself and
    // would otherwise always take the widening path.
    if (!std::isfinite(value) || (read.ec == std::errc() && back == value)) {
        return six;
    }
    char text[400];
    // Without a precision, fixed to_chars prints the fewest digits that read back as value.
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, end.ptr);
}

std::string format_argument(double value) {
    return std::isnan(value) ? "nan" : format_fixed(value);
}

}  // namespace kelvor::detail
