/*
 * Checks SimulationOptions defaults and NetlistParser's options reader, which copies recognised
 * keys of a document's simulation object into a default record. Documents without an object member
 * named exactly simulation give defaults. Values are returned without range checks, wrong JSON
 * types escape as the library's type_error, and a maxiter beyond int range throws out_of_range.
 * Malformed JSON becomes a ParseError with no position, and file reading reports unopenable paths
 * and stops at the first bad byte of an endless device.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvor/netlist_parser.h"

using namespace kelvor;

namespace {

// Parses text expecting success; on a ParseError it records a non-fatal failure and returns a
// default record so the test goes on. Thrown exceptions pass through.
SimulationOptions options_of(const std::string& text) {
    auto result = NetlistParser::parse_options(text);
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->message;
        return {};
    }
    return std::get<SimulationOptions>(result);
}

// Compares only the fields the reader sets against a default-constructed record; damping_factor
// and the streaming and progress fields are not checked here.
void expect_defaults(const SimulationOptions& o) {
    const SimulationOptions d;
    EXPECT_EQ(o.tstart, d.tstart);
    EXPECT_EQ(o.tstop, d.tstop);
    EXPECT_EQ(o.dt, d.dt);
    EXPECT_EQ(o.dtmin, d.dtmin);
    EXPECT_EQ(o.dtmax, d.dtmax);
    EXPECT_EQ(o.abstol, d.abstol);
    EXPECT_EQ(o.reltol, d.reltol);
    EXPECT_EQ(o.max_newton_iterations, d.max_newton_iterations);
    EXPECT_EQ(o.use_ic, d.use_ic);
    EXPECT_TRUE(o.output_signals.empty());
}

}  // namespace

// Pins every default value, so any change to a SimulationOptions default must be mirrored here.
TEST(SimulationOptionsRecord, Defaults) {
    const SimulationOptions o;
    EXPECT_EQ(o.tstart, 0.0);
    EXPECT_EQ(o.tstop, 1.0);
    EXPECT_EQ(o.dt, 1e-6);
    EXPECT_EQ(o.dtmin, 1e-15);
    EXPECT_EQ(o.dtmax, 1e-3);
    EXPECT_EQ(o.abstol, 1e-12);
    EXPECT_EQ(o.reltol, 1e-3);
    EXPECT_EQ(o.max_newton_iterations, 50);
    EXPECT_EQ(o.damping_factor, 1.0);
    EXPECT_FALSE(o.use_ic);
    EXPECT_EQ(o.integration_method, IntegrationMethod::BackwardEuler);
    EXPECT_FALSE(o.adaptive_timestep);
    EXPECT_EQ(o.lte_rtol, 1e-3);
    EXPECT_EQ(o.lte_atol, 1e-9);
    EXPECT_TRUE(o.output_signals.empty());
    EXPECT_EQ(o.streaming_decimation, 1);
    EXPECT_FALSE(o.streaming_rolling_buffer);
    EXPECT_EQ(o.streaming_max_points, 100000);
    EXPECT_EQ(o.progress_min_interval_ms, 100.0);
    EXPECT_EQ(o.progress_min_steps, 100);
    EXPECT_FALSE(o.progress_include_memory);
}

// Arrays, scalars, strings, a document with only components, and a capitalised Simulation key all
// give defaults, because the key match is case-sensitive.
TEST(OptionsReader, DocumentsWithoutSettingsGiveDefaults) {
    for (const char* text : {"{}", "[1, 2]", "3", R"("x")", R"({"components": []})",
                             R"({"Simulation": {"tstop": 5}})"}) {
        expect_defaults(options_of(text));
    }
}

TEST(OptionsReader, ReadsEveryKey) {
    // maxiter 20.9 truncates to 20; method and damping_factor are present, but integration_method
    // is not checked and damping_factor stays at its default.
    const SimulationOptions o = options_of(R"j({"components": [], "simulation": {
        "tstart": 1, "tstop": 0.01, "dt": 1e-7, "dtmin": 1e-14, "dtmax": 1e-4,
        "abstol": 1e-9, "reltol": 1e-4, "maxiter": 20.9, "uic": true,
        "outputs": ["V(out)", "I(L1)"], "method": "trap", "damping_factor": 0.5}})j");
    EXPECT_EQ(o.tstart, 1.0);
    EXPECT_EQ(o.tstop, 0.01);
    EXPECT_EQ(o.dt, 1e-7);
    EXPECT_EQ(o.dtmin, 1e-14);
    EXPECT_EQ(o.dtmax, 1e-4);
    EXPECT_EQ(o.abstol, 1e-9);
    EXPECT_EQ(o.reltol, 1e-4);
    EXPECT_EQ(o.max_newton_iterations, 20);
    EXPECT_TRUE(o.use_ic);
    EXPECT_EQ(o.output_signals, (std::vector<std::string>{"V(out)", "I(L1)"}));
    EXPECT_EQ(o.damping_factor, 1.0);  // not an options key

    // Missing keys keep their defaults, so a partial object changes only tstop and dt.
    const SimulationOptions partial = options_of(R"({"simulation": {"tstop": 0.01, "dt": 1e-7}})");
    EXPECT_EQ(partial.tstop, 0.01);
    EXPECT_EQ(partial.dt, 1e-7);
    EXPECT_EQ(partial.tstart, 0.0);
    EXPECT_EQ(partial.max_newton_iterations, 50);

    // Values are returned as read.
    const SimulationOptions odd =
        options_of(R"({"simulation": {"dt": -1, "maxiter": 0, "tstart": 2, "tstop": 1}})");
    // Negative dt, zero maxiter and tstart after tstop are all accepted; -7.9 truncates toward
    // zero to -7, not down to -8.
    EXPECT_EQ(odd.dt, -1.0);
    EXPECT_EQ(odd.max_newton_iterations, 0);
    EXPECT_EQ(options_of(R"({"simulation": {"maxiter": -7.9}})").max_newton_iterations, -7);
}

// An outputs value that is a string or an object leaves output_signals empty instead of throwing,
// unlike wrong types on the other keys.
TEST(OptionsReader, OutputsThatAreNoArrayAreIgnored) {
    EXPECT_TRUE(options_of(R"j({"simulation": {"outputs": "V(out)"}})j").output_signals.empty());
    EXPECT_TRUE(options_of(R"({"simulation": {"outputs": {"a": 1}}})").output_signals.empty());
}

TEST(OptionsReader, WrongTypesThrowTheLibrarysErrors) {
    // A wrong scalar type, a non-string entry in outputs, or a simulation member that is an array
    // or a number each throw json::type_error rather than return a ParseError.
    for (const char* text :
         {R"({"simulation": {"uic": 1}})", R"({"simulation": {"tstop": "1"}})",
          R"({"simulation": {"maxiter": true}})", R"({"simulation": {"outputs": ["a", 5]}})",
          R"({"simulation": [1]})", R"({"simulation": 5})"}) {
        EXPECT_THROW(NetlistParser::parse_options(text), json::type_error) << text;
    }
    // A number as the simulation member fails in the library's value() call; the exact message is
    // pinned.
    try {
        NetlistParser::parse_options(R"({"simulation": 5})");
    } catch (const json::type_error& e) {
        EXPECT_STREQ(e.what(), "[json.exception.type_error.306] cannot use value() with number");
    }
}

TEST(OptionsReader, MaxiterOutsideIntRangeIsRefused) {
    // 1e300, 2^32 + 50 and one below INT32_MIN must throw std::out_of_range naming maxiter;
    // ADD_FAILURE runs only when nothing is thrown.
    for (const char* text : {R"({"simulation": {"maxiter": 1e300}})",
                             R"({"simulation": {"maxiter": 4294967346}})",
                             R"({"simulation": {"maxiter": -2147483649}})"}) {
        try {
            NetlistParser::parse_options(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Value of 'maxiter' is outside the 32-bit integer range");
        }
    }
    // The limits themselves pass: 2147483647.9 truncates to INT32_MAX, and -2147483648 is
    // INT32_MIN, written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
    EXPECT_EQ(options_of(R"({"simulation": {"maxiter": 2147483647.9}})").max_newton_iterations,
              2147483647);
    EXPECT_EQ(options_of(R"({"simulation": {"maxiter": -2147483648}})").max_newton_iterations,
              -2147483647 - 1);
}

TEST(OptionsReader, ParseErrors) {
    // Empty text, a truncated object and the overflowing 1e999 all fail as JSON syntax, and such
    // errors carry no position, so line and column stay -1.
    for (const char* text : {"", "{", R"({"simulation": {"tstop": 1e999}})"}) {
        const ParseError e = std::get<ParseError>(NetlistParser::parse_options(text));
        EXPECT_EQ(e.message.rfind("JSON parse error: ", 0), 0u) << e.message;
        EXPECT_EQ(e.line, -1);
        EXPECT_EQ(e.column, -1);
    }
}

TEST(OptionsReader, DeepNestingNeverOverflows) {
    // 200000 nested arrays in an ignored root member or an unknown simulation key are skipped; in
    // outputs, tstop or as simulation itself they throw type_error, and neither case may overflow
    // the stack.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    expect_defaults(options_of(R"({"other": )" + deep + R"(, "simulation": {"x": )" + deep + "}}"));
    EXPECT_THROW(NetlistParser::parse_options(R"({"simulation": {"outputs": [)" + deep + "]}}"),
                 json::type_error);
    EXPECT_THROW(NetlistParser::parse_options(R"({"simulation": {"tstop": )" + deep + "}}"),
                 json::type_error);
    EXPECT_THROW(NetlistParser::parse_options(R"({"simulation": )" + deep + "}"),
                 json::type_error);
}

TEST(OptionsReader, Files) {
    // The process id in the directory name keeps concurrent runs from sharing the file.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kelvor_options_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "run.json";
    std::ofstream(file) << R"({"simulation": {"tstop": 0.5, "uic": true}})";

    const auto result = NetlistParser::parse_simulation_options(file);
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<SimulationOptions>(result).tstop, 0.5);
    EXPECT_TRUE(std::get<SimulationOptions>(result).use_ic);

    const auto missing = dir / "none.json";
    // A missing file and a directory both report Cannot open file followed by the path as given.
    EXPECT_EQ(std::get<ParseError>(NetlistParser::parse_simulation_options(missing)).message,
              "Cannot open file: " + missing.string());
    EXPECT_EQ(std::get<ParseError>(NetlistParser::parse_simulation_options(dir)).message,
              "Cannot open file: " + dir.string());
    std::filesystem::remove_all(dir);
}

// A device that never ends fails at its first byte instead of being read
// into memory whole.
TEST(OptionsReader, EndlessFileFailsAtItsFirstByte) {
    // /dev/zero yields NUL bytes without end, so the reader must fail at the first one with a JSON
    // parse error instead of loading the whole stream.
    const auto result = NetlistParser::parse_simulation_options("/dev/zero");
    ASSERT_EQ(result.index(), 1u);
    EXPECT_EQ(std::get<ParseError>(result).message.rfind("JSON parse error: ", 0), 0u)
        << std::get<ParseError>(result).message;
}
