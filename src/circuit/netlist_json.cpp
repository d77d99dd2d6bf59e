#include "netlist_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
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

std::optional<double> infinity_of(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    double sign = 1.0;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        sign = text.front() == '-' ? -1.0 : 1.0;
        text.remove_prefix(1);
    }
    if (text.size() != 3) {
        return std::nullopt;
    }
    for (size_t i = 0; i < 3; ++i) {
        const char c = text[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != "inf"[i]) {
            return std::nullopt;
        }
    }
    return sign * std::numeric_limits<double>::infinity();
}

double number_field(const json& value) {
    if (value.is_string()) {
        if (const auto infinity = infinity_of(value.get_ref<const std::string&>())) {
            return *infinity;
        }
    }
    return value.get<double>();
}

double number_field_or(const json& object, const char* key, double fallback) {
    const json* member = find_member(object, key);
    return member ? number_field(*member) : fallback;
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

namespace {

ParseError json_error(const json::exception& e) {
    return ParseError{std::string("JSON parse error: ") + e.what()};
}

}  // namespace

std::optional<ParseError> parse_document(const std::string& text, json& root) {
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        return json_error(e);
    }
    return std::nullopt;
}

namespace {

// A file handed to the JSON parser a block at a time, so that parsing stops at
// the first bad byte instead of after reading the whole file into memory (a
// device such as /dev/zero never ends, a pipe may stay open). Each block is
// what one read() returns, so bytes are parsed as soon as they arrive. The
// parser takes the end of the bytes for the end of the document; a read error
// is remembered so that it is not mistaken for one.
class FileBytes {
public:
    explicit FileBytes(int fd) : fd_(fd) {}

    // True when no byte is left; reads the next block when the last is used up.
    bool at_end() {
        while (pos_ == len_ && !done_) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            pos_ = 0;
            len_ = n > 0 ? static_cast<size_t>(n) : 0;
            done_ = n <= 0;
            failed_ = n < 0;
        }
        return pos_ == len_;
    }
    const char& current() const { return buffer_[pos_]; }
    void advance() { ++pos_; }
    bool failed() const { return failed_; }

private:
    int fd_;
    char buffer_[1 << 16];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool done_ = false;
    bool failed_ = false;
};

// The single-pass iterator the parser reads through; a null source is the end.
class FileByteIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    FileByteIterator() = default;
    explicit FileByteIterator(FileBytes* bytes) : bytes_(bytes) {}

    reference operator*() const { return bytes_->current(); }
    FileByteIterator& operator++() {
        bytes_->advance();
        return *this;
    }
    bool operator==(const FileByteIterator& other) const { return at_end() == other.at_end(); }
    bool operator!=(const FileByteIterator& other) const { return !(*this == other); }

private:
    bool at_end() const { return bytes_ == nullptr || bytes_->at_end(); }
    FileBytes* bytes_ = nullptr;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// The document of a file, or the reader's error: "Cannot open file: " when it
// cannot be opened or read (a directory opens on Linux but cannot be read; a
// path with an embedded NUL would open a truncated path), else the JSON
// library's error exactly as for the same bytes given as text.
std::optional<ParseError> parse_document_file(const std::filesystem::path& path, json& root) {
    const ParseError cannot_open{"Cannot open file: " + path.string()};
    if (path.native().find('\0') != std::string::npos) {
        return cannot_open;
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return cannot_open;
    }
    const auto bytes = std::make_unique<FileBytes>(file.get());
    try {
        root = json::parse(FileByteIterator(bytes.get()), FileByteIterator());
    } catch (const json::exception& e) {
        if (bytes->failed()) {
            return cannot_open;
        }
        return json_error(e);
    }
    if (bytes->failed()) {
        return cannot_open;
    }
    return std::nullopt;
}

}  // namespace kelvor::netlist_detail
