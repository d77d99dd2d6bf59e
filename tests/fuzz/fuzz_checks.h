#pragma once

// The properties the fuzz targets check on one input. Each returns an empty
// string when the input was handled soundly, else what went wrong; an
// exception the reader is not meant to throw escapes. The libFuzzer entry
// points abort on a problem, and the C++ tests run the same checks over the
// seed corpus and every input that ever failed them.

#include <string>
#include <string_view>

namespace kelvor::fuzz {

// The netlist reader, then writer -> reader -> writer: a circuit the reader
// accepts is written and read back as the same circuit (every component
// field, the node numbering and the positions written), and written again to
// the same text.
std::string check_netlist_round_trip(std::string_view input);

// The SI value reader: zero, a normal number or an infinity, or its two
// documented exceptions.
std::string check_value_reader(std::string_view input);

// The options reader: options, a ParseError, or the JSON library's type
// errors (and the range error of "maxiter") that it lets escape.
std::string check_options_reader(std::string_view input);

}  // namespace kelvor::fuzz
