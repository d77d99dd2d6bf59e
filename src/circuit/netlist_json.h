#pragma once

// Helpers shared by the netlist, waveform and options readers.
//
// Members are always reached through find() and const references: copying or
// comparing a parsed subtree recurses over it, and a hostile document may nest
// hundreds of thousands of levels deep. Parsing and destruction in the JSON
// library are iterative, so they are safe at any depth.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor/netlist_parser.h"

namespace kelvor::netlist_detail {

// The member `key` of `object`, or null when it has none (or is no object).
const json* find_member(const json& object, const char* key);

// A present member must have the JSON type; the library's type error otherwise.
double number_or(const json& object, const char* key, double fallback);
bool bool_or(const json& object, const char* key, bool fallback);

// JSON has no infinity: the writer writes an infinite value as the string
// "inf" or "-inf". These read such a string (in any letter case, "+inf" too,
// blanks around it ignored) as the infinity, and give nothing for any other.
std::optional<double> infinity_of(std::string_view text);

// A number of a component or waveform field: a JSON number, or a string that
// infinity_of reads. Any other value throws the library's type error.
double number_field(const json& value);
double number_field_or(const json& object, const char* key, double fallback);

// A JSON number cut toward zero to a 32-bit int. A value outside that range
// throws std::out_of_range naming `key`; a value that is no number throws the
// library's type error.
int32_t to_int32(const json& value, const std::string& key);

// Parses strict JSON into `root`. Every error of the library (syntax, and
// numbers it refuses such as 1e999) becomes "JSON parse error: " + its text.
std::optional<ParseError> parse_document(const std::string& text, json& root);

// Parses the file at `path` into `root` from the stream, so that parsing stops
// at the first bad byte (a device such as /dev/zero never ends). Errors as
// parse_document's, or "Cannot open file: " when the file cannot be opened or
// read (a directory opens but cannot be read; a path with an embedded NUL
// would open a truncated path).
std::optional<ParseError> parse_document_file(const std::filesystem::path& path, json& root);

}  // namespace kelvor::netlist_detail
