#include "fixed_format.h"

#include <charconv>

namespace kelvor::detail {

std::string format_fixed(double value) {
    // DBL_MAX has 309 integer digits; sign, point and six decimals fit too.
    char text[330];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::string(text, end.ptr);
}

}  // namespace kelvor::detail
