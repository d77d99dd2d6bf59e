#include "netlist_json.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace kelvor::netlist_detail {

const json* find_member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

double number_or(const json& object, const char* key, double fallback) {
    const json* member = find_member(object, key);
    return member ? member->get<double>() : fallback;
}

bool bool_or(const json& object, const char* key, bool fallback) {
    const json* member = find_member(object, key);
    return member ? member->get<bool>() : fallback;
}

int32_t to_int32(const json& value, const std::string& key) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v <= static_cast<uint64_t>(hi)) {
            return static_cast<int32_t>(v);
        }
    } else if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v >= lo && v <= hi) {
            return static_cast<int32_t>(v);
        }
    } else {
        // Throws the library's type error for anything but a number.
        const double t = std::trunc(value.get<double>());
        if (t >= static_cast<double>(lo) && t <= static_cast<double>(hi)) {
            return static_cast<int32_t>(t);
        }
    }
    throw std::out_of_range("Value of '" + key + "' is outside the 32-bit integer range");
}

std::optional<ParseError> parse_document(const std::string& text, json& root) {
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        return ParseError{std::string("JSON parse error: ") + e.what()};
    }
    return std::nullopt;
}

std::optional<ParseError> read_file(const std::filesystem::path& path, std::string& content) {
    ParseError cannot_open{"Cannot open file: " + path.string()};
    if (path.native().find('\0') != std::string::npos) {
        return cannot_open;
    }
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        return cannot_open;
    }
    content.clear();
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<size_t>(in.gcount()));
    }
    // A read error (a directory, an I/O failure) sets badbit rather than eof.
    if (in.bad() || !in.eof()) {
        return cannot_open;
    }
    return std::nullopt;
}

}  // namespace kelvor::netlist_detail
