#include "fixed_format.h"

#include <charconv>
#include <cmath>

namespace kelvor::detail {

std::string format_fixed(double value) {
    // DBL_MAX has 309 integer digits; sign, point and six decimals fit too.
    char text[330];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::string(text, end.ptr);
}

std::string format_argument(double value) {
    return std::isnan(value) ? "nan" : format_fixed(value);
}

}  // namespace kelvor::detail
