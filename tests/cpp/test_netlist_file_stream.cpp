// parse_file parses from the stream: garbage fails at its first bad byte, with
// the texts of parse_string for the same bytes, and a long file reads across
// the reader's blocks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "kelvor/netlist_parser.h"

using namespace kelvor;

namespace {

// Makes a fresh directory from a mkdtemp pattern under the system temp path and removes it with
// all its contents on destruction, so each test has its own.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvor-stream-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        std::ofstream(path / name, std::ios::binary) << content;
        return path / name;
    }
};

// Reduces a result to one comparable string: the error message at variant index 1, or the fixed
// word circuit for any parsed circuit, so two successes compare equal.
std::string message_of(const ParseResult<Circuit>& r) {
    return r.index() == 1 ? std::get<ParseError>(r).message : "circuit";
}

const std::string kSource =
    R"({"type": "V", "name": "V1", "n1": "in", "n2": "0", "waveform": 1})";

class SameBytes : public ::testing::TestWithParam<std::string> {};

// parse_file on a file holding the parameter's bytes must give exactly the message that
// parse_string gives for the same bytes.
TEST_P(SameBytes, FileAndTextGiveTheSameAnswer) {
    TempDir dir;
    const auto file = dir.write("doc.json", GetParam());
    EXPECT_EQ(message_of(NetlistParser::parse_file(file)),
              message_of(NetlistParser::parse_string(GetParam())));
}

// Inputs cover empty text, truncation, a trailing comma, trailing garbage, NUL bytes, invalid
// UTF-8, valid documents with and without trailing whitespace, a non-array components member and
// an overflowing number.
INSTANTIATE_TEST_SUITE_P(
    Texts, SameBytes,
    ::testing::Values(std::string(), std::string("{"), std::string(R"({"components": [],})"),
                      std::string(R"({"components": [)" + kSource + "]} trailing"),
                      std::string("\0\0\0", 3), std::string("\xff\xfe"),
                      std::string(R"({"components": [)" + kSource + "]}"),
                      std::string(R"({"components": [)" + kSource + "]}\n\t  "),
                      std::string(R"({"components": {}})"), std::string("[1e999]")));

// A document longer than several read blocks.
TEST(NetlistFileStream, LongFileReadsWhole) {
    // 4001 components: the source plus 4000 resistors, whose text runs past four 64 KiB blocks, as
    // the next assertion checks.
    std::string text = R"({"components": [)" + kSource;
    for (int i = 0; i < 4000; ++i) {
        text += R"(, {"type": "R", "name": "R)" + std::to_string(i) +
                R"(", "n1": "in", "n2": "0", "value": "4.7k"})";
    }
    text += "]}";
    ASSERT_GT(text.size(), 4u * 65536u);
    TempDir dir;
    const auto result = NetlistParser::parse_file(dir.write("long.json", text));
    ASSERT_EQ(result.index(), 0u) << message_of(result);
    EXPECT_EQ(std::get<Circuit>(result).components().size(), 4001u);
}

// The writer keeps the pipe open after its garbage: a reader that waited for
// the end of the file would still be waiting when the writer gives up.
TEST(NetlistFileStream, GarbageFailsAtItsFirstBadByte) {
    TempDir dir;
    const auto fifo = dir.path / "pipe";
    // A named pipe lets the writer hold the stream open after its bytes, which a regular file
    // cannot do.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::promise<void> parsed;
    auto parsed_future = parsed.get_future();
    // Opening the pipe blocks until parse_file opens it for reading. The writer then sends an
    // unterminated document and waits up to five seconds for the parse to finish before closing,
    // returning false on a short write or a late parse.
    auto writer = std::async(std::launch::async, [&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) {
            return false;
        }
        const std::string garbage = R"({"components": [x)";
        const bool wrote = write(fd, garbage.data(), garbage.size()) ==
                           static_cast<ssize_t>(garbage.size());
        const bool in_time =
            parsed_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        close(fd);
        return wrote && in_time;
    });
    const auto result = NetlistParser::parse_file(fifo);
    // The writer is signalled only after parse_file returns, so a true result shows the reader
    // stopped before the pipe was closed.
    parsed.set_value();
    EXPECT_TRUE(writer.get()) << "the reader waited for the end of the stream";
    EXPECT_EQ(message_of(result).rfind("JSON parse error: ", 0), 0u) << message_of(result);
    // The stream failure must carry the same text as parsing the same bytes from a string.
    EXPECT_EQ(message_of(result), message_of(NetlistParser::parse_string(R"({"components": [x)")));
}

}  // namespace
