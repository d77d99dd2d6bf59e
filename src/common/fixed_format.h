#pragma once

#include <string>

namespace kelvor::detail {

// A number as printf "%f" prints it in the C locale: fixed notation, six
// digits after the point. Engine messages carry numbers in this form; a GUI
// host may have called setlocale, so the process locale must not change it.
std::string format_fixed(double value);

// As format_fixed where those six decimals read back as the same double;
// otherwise the fewest fixed-notation digits that do. A time such as a
// failed run's must place the point at the run's own scale, where six
// decimals of a second may name nothing.
std::string format_fixed_exact(double value);

// A value named in a refusal: as format_fixed, except that every NaN reads
// "nan", as Python prints it; the sign bit of a NaN means nothing to a caller.
std::string format_argument(double value);

}  // namespace kelvor::detail
