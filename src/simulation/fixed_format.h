#pragma once

#include <string>

namespace kelvor::detail {

// A number as printf "%f" prints it in the C locale: fixed notation, six
// digits after the point. Engine messages carry numbers in this form; a GUI
// host may have called setlocale, so the process locale must not change it.
std::string format_fixed(double value);

}  // namespace kelvor::detail
