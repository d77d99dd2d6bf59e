#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kelvor/netlist_parser.h"

using namespace kelvor;

namespace {

double value_of(const char* text) { return NetlistParser::parse_value_with_suffix(text); }

Waveform waveform_of(const json& node) {
    auto result = NetlistParser::parse_waveform(node);
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->message;
        return DCWaveform(std::nan(""));
    }
    return std::get<Waveform>(result);
}

ParseError waveform_error(const json& node) {
    auto result = NetlistParser::parse_waveform(node);
    if (result.index() != 1) {
        ADD_FAILURE() << "expected a ParseError for " << node.dump();
        return {};
    }
    return std::get<ParseError>(result);
}

}  // namespace

// Front ends display and write micro as the micro sign (U+00B5) or the Greek
// mu (U+03BC); both are scale words of 1e-6 read like "u": alone, or before a
// unit of ASCII letters. Read as bytes, they were an unknown suffix: 4.7µF
// gave a 4.7 F capacitor.
TEST(SiValues, MicroSignAndGreekMuAreMicro) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"1\xC2\xB5", 1e-6},
        {"4.7\xC2\xB5" "F", 4.7e-6},
        {"10\xC2\xB5" "A", 1e-5},
        {"2.2\xC2\xB5" "H", 2.2e-6},
        {"-1e3\xC2\xB5", -1e-3},
        {"1\xCE\xBC", 1e-6},
        {"4.7\xCE\xBC" "F", 4.7e-6},
        {"3\xCE\xBC" "ohm", 3e-6},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(value_of(c.text), c.expected) << c.text;
    }
    EXPECT_THROW(value_of("\xC2\xB5" "1"), std::invalid_argument);
}

// Front ends show ohms as the ohm sign (U+2126) or the Greek capital omega
// (U+03A9). After a scale word, or alone, either is a unit like "ohm": 10kΩ
// read as 10.
TEST(SiValues, OhmSignsAreUnits) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"10k\xE2\x84\xA6", 1e4},
        {"10k\xCE\xA9", 1e4},
        {"4.7k\xE2\x84\xA6", 4.7e3},
        {"4.7K\xCE\xA9", 4.7e3},
        {"2.2MEG\xE2\x84\xA6", 2.2e6},
        {"100m\xCE\xA9", 0.1},  // milli, as "M" is
        {"1\xC2\xB5\xE2\x84\xA6", 1e-6},
        {"3\xCE\xBC\xCE\xA9", 3e-6},
        {"470\xE2\x84\xA6", 470.0},
        {"470\xCE\xA9", 470.0},
        {"-1.5\xCE\xA9", -1.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.text), c.expected) << c.text;
    }
}

// A suffix that is no scale word optionally followed by a unit, and no unit
// alone, is refused naming the text: it used to leave the number unscaled, so
// 1k5 read as 1 and 4,7k as 4.
TEST(SiValues, OtherSuffixesAreRefusedNamingTheText) {
    for (const char* text : {
             "1k5", "4,7k", "5 k", "10kx9", "3k1", "1k 5", "10 V", "1u5", "1k-", "2.2meg.5",
             "1\xC2\xB5" "5", "1\xC2\xB5 F", "1\xC2\xB5\xC2\xB5", "1u\xC2\xB5",
             "10k\xE2\x84\xA6\xE2\x84\xA6", "10\xE2\x84\xA6k", "10k\xCE\xA9" "5",
             "10kohm\xCE\xA9", "10\xCE\xA9" "ohm",
             "1\xC2", "1\xB5", "1\xCE\x9C", "1\xE2\x84",  // cut or other code points
             "1%", "1_k", " 1k5 "}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("Unknown suffix in value string: ") + text);
        }
    }
}

// The characters of the number set must make one decimal number: std::stod
// read the longest prefix, so 1..5k and 1-2k were 1000 and 1e3.5 was 1000.
// Refused naming the text as given; characters that begin no number keep
// std::stod's "stod".
TEST(SiValues, MalformedNumbersAreRefusedNamingTheText) {
    for (const char* text : {"1..5k", "1-2k", "4.7.1k", "1e3.5", "1e3e2", "1.2.3", "1e", "1e+",
                             "1ek", "1E-k", "2.2e-3.3", "1+", "-1-2", "+1.5.", "5e-3-", "1.5e3.0meg",
                             "  1..5k ", "-1e999.5"}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("Malformed number in value string: ") + text);
        }
    }
    // One number whole, however written.
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"1.", 1.0}, {".5", 0.5}, {"-.5e-3", -5e-4}, {"+1.5E+3", 1500.0}, {"1.e3k", 1e6},
        {"007", 7.0}, {"-0.0", -0.0}, {"2.5e-3k", 2.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.text), c.expected) << c.text;
    }
    for (const char* text : {"-", ".", "e5", "+-5", "--5", "-.e5", "+.", "-e"}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stod") << text;
        }
    }
}

// After a scale word only a unit may follow, and a unit alone is one of the
// same list, in any letter case: 1kk and 1kmeg read as 1e3, 2.2uu as 2.2e-6.
TEST(SiValues, UnitsAreTheListedOnesInAnyCase) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"100nF", 100e-9},  {"10kHz", 1e4},      {"1.5mH", 1.5e-3},     {"4.7k\xE2\x84\xA6", 4.7e3},
        {"10kohm", 1e4},    {"5MEGohm", 5e6},    {"2kV", 2e3},          {"3mA", 3e-3},
        {"1.5kW", 1.5e3},   {"2mJ", 2e-3},       {"10us", 1e-5},        {"4.7KOHMS", 4.7e3},
        {"2kHZ", 2e3},      {"3uf", 3e-6},       {"1k\xCE\xA9", 1e3},   {"7megHz", 7e6},
        {"2Gs", 2e9},       {"1fF", 1e-15},      {"1ns", 1e-9},         {"5MEGOhm", 5e6},
        // A unit alone leaves the number as written.
        {"10V", 10.0},      {"3.3V", 3.3},       {"2a", 2.0},           {"1H", 1.0},
        {"50Hz", 50.0},     {"1s", 1.0},         {"4J", 4.0},           {"60W", 60.0},
        {"470ohms", 470.0}, {"470Ohm", 470.0},   {"1\xE2\x84\xA6", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.text), c.expected) << c.text;
    }
    for (const char* text : {"1kk", "1kmeg", "2.2uu", "10kx", "1x", "1kfarad", "1mm", "1megk",
                             "1kohmm", "1k\xE2\x84\xA6s", "1volt", "1amp", "1sec", "1Hzs",
                             "1kHzHz", "1ohmk", "1uk", "10nFF", "1A\xCE\xA9"}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("Unknown suffix in value string: ") + text);
        }
    }
}

// Blanks around a value in a form field are ignored; "4.7k " read as 4.7.
TEST(SiValues, BlanksAtEitherEndAreIgnored) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"4.7k ", 4.7e3}, {" 4.7k", 4.7e3},   {"\t10k\n", 1e4},     {"  47  ", 47.0},
        {" 5", 5.0},      {"10V ", 10.0},     {" 100nF\r\n", 100e-9}, {"1k\xE2\x84\xA6 ", 1e3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.text), c.expected) << c.text;
    }
    for (const char* text : {" ", " \t\n"}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted blanks";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Empty value string");
        }
    }
}

// A scaled value a double cannot hold, or holds only as a subnormal, is
// refused as an unscaled one is: 1e308k read as +inf, which the writer wrote
// as null.
TEST(SiValues, ScaledValuesOutOfRangeAreRefused) {
    for (const char* text : {"1e308k", "-1e308k", "1e300tera", "1.7976931348623159e305k",
                             "1e-300f", "-2e-306milli", "1e-306m"}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("Scaled value out of range: ") + text);
        }
    }
    // The edges of the normal range are read.
    EXPECT_EQ(value_of("1.7976931348623157e305k"), DBL_MAX);
    EXPECT_EQ(value_of("-1.7976931348623157e296tera"), -DBL_MAX);
    EXPECT_EQ(value_of("2.2250738585072014e-305m"), DBL_MIN);
    EXPECT_EQ(value_of("0e99999999999999999999k"), 0.0);
}

// A scaled value is the double nearest the decimal written, as strtod reads
// it with the exponent moved: 100u was 9.999999999999999e-05, one rounding
// off 100e-6.
TEST(SiValues, ScaledValuesAreTheNearestDouble) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"100u", 100e-6},     {"100nF", 100e-9},         {"4.7k", 4.7e3},
        {"2.2MEG", 2.2e6},    {"-3.3m", -3.3e-3},        {"0.1p", 0.1e-12},
        {"3.3megohm", 3.3e6}, {"1e3k", 1e6},             {"1.2e-3k", 1.2},
        {"+.5e+2k", 50e3},    {"7e-0010u", 7e-16},       {"1.k", 1e3},
        {"-.5k", -500.0},     {"1.e3k", 1e6},            {"0.3femto", 0.3e-15},
        {"33n", 33e-9},       {"4.7\xC2\xB5" "F", 4.7e-6}, {"123456789.123456789m", 123456.789123456789},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.text), c.expected) << c.text;
    }
    EXPECT_TRUE(std::signbit(value_of("-0k")));
}

// JSON has no infinity: the writer writes an open resistor's value as "inf",
// which read as "stod" and made the file unreadable.
TEST(SiValues, InfinityAsTheWriterWritesIt) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"inf", inf}, {"+inf", inf}, {"-inf", -inf}, {"INF", inf}, {" Inf\t", inf}, {"-InF", -inf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.text), c.expected) << c.text;
    }
    for (const char* text : {"infk", "inf k", "1inf", "infinity", "in", "+-inf", "--inf", "nan",
                             "-nan", "infohm", "i nf"}) {
        EXPECT_THROW(value_of(text), std::invalid_argument) << text;
    }
}

TEST(SiValues, NumbersAndScaleWords) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"10k", 1e4},
        {"2.2MEG", 2.2e6},
        {"2.2Meg", 2.2e6},
        {"1M", 1e-3},
        {"-3.3m", -3.3e-3},
        {"47", 47.0},
        {"1e-3", 1e-3},
        {"1F", 1e-15},
        {"1e3k", 1e6},
        {"+.5", 0.5},
        {"4.7k", 4700.0},
        {"3tera", 3e12},
        {"5giga", 5e9},
        {"2milli", 2e-3},
        {"1mega", 1e6},
        {"7pico", 7e-12},
        {"7u", 7e-6},
        // A scale word followed by a unit of letters scales the number.
        {"100nF", 1e-7},
        {"10kohm", 1e4},
        {"1.5mH", 1.5e-3},
        {"3.3megohm", 3.3e6},
        {"2.5MHz", 2.5e-3},
        {"10uA", 1e-5},
        {"4GHz", 4e9},
        // A unit alone leaves the number unscaled.
        {"10V", 10.0},
        {"2.5Hz", 2.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(value_of(c.text), c.expected) << c.text;
    }
}

TEST(SiValues, FailuresThrowStodTexts) {
    try {
        value_of("");
        FAIL() << "empty text accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Empty value string");
    }
    for (const char* text : {"k", "ohm", " k", "-", "e5", "+-5", "--5", ".", "+", "\xE2\x84\xA6"}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stod") << text;
        }
    }
    // Magnitudes a double cannot hold, as strtod reports them (subnormals too).
    for (const char* text : {"1e999", "-1e999k", "1e-400", "1e-310"}) {
        try {
            value_of(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stod") << text;
        }
    }
}

TEST(SiValues, AgreeWithStodOnNumbers) {
    for (const char* text : {"1.7976931348623157e308", "2.2250738585072014e-308", "-0", "00012",
                             "1.", "-.5e-3", "123456789.123456789", "0e-999"}) {
        EXPECT_EQ(value_of(text), std::stod(text)) << text;
    }
}

TEST(SiValues, IgnoreProcessLocale) {
    const char* chosen = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    const double value = value_of("4.7k");
    auto parsed = NetlistParser::parse_json(
        R"({"components": [{"type": "V", "name": "V1", "n1": "a", "n2": "0",
                           "waveform": 2.5},
                          {"type": "R", "name": "R1", "n1": "a", "n2": "0", "value": 1.5}]})");
    std::string written;
    if (parsed.index() == 0) {
        written = NetlistParser::to_json(std::get<Circuit>(parsed), true);
    }
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(value, 4700.0) << chosen;
    ASSERT_EQ(parsed.index(), 0u);
    EXPECT_NE(written.find("\"value\": 1.5"), std::string::npos) << written;
    EXPECT_NE(written.find("\"waveform\": 2.5"), std::string::npos) << written;
}

TEST(WaveformReader, NumbersStringsAndDc) {
    EXPECT_EQ(std::get<DCWaveform>(waveform_of(json(5))).value, 5.0);
    EXPECT_EQ(std::get<DCWaveform>(waveform_of(json(-2.5))).value, -2.5);
    EXPECT_EQ(std::get<DCWaveform>(waveform_of(json(7u))).value, 7.0);
    EXPECT_EQ(std::get<DCWaveform>(waveform_of(json("5"))).value, 5.0);
    EXPECT_DOUBLE_EQ(std::get<DCWaveform>(waveform_of(json("10m"))).value, 0.01);
    EXPECT_EQ(std::get<DCWaveform>(waveform_of(json::object())).value, 0.0);
    EXPECT_EQ(std::get<DCWaveform>(waveform_of(json{{"value", "1k"}})).value, 1000.0);
    EXPECT_EQ(std::get<DCWaveform>(waveform_of(json{{"type", "dc"}, {"value", 3}})).value, 3.0);
}

TEST(WaveformReader, DefaultsOfEachKind) {
    const auto pulse = std::get<PulseWaveform>(waveform_of(json{{"type", "pulse"}}));
    EXPECT_EQ(pulse.v1, 0.0);
    EXPECT_EQ(pulse.v2, 1.0);
    EXPECT_EQ(pulse.td, 0.0);
    EXPECT_EQ(pulse.tr, 1e-9);
    EXPECT_EQ(pulse.tf, 1e-9);
    EXPECT_EQ(pulse.pw, 5e-4);
    EXPECT_EQ(pulse.period, 1e-3);

    for (const char* kind : {"sin", "sine"}) {
        const auto sine = std::get<SineWaveform>(waveform_of(json{{"type", kind}}));
        EXPECT_EQ(sine.offset, 0.0);
        EXPECT_EQ(sine.amplitude, 1.0);
        EXPECT_EQ(sine.frequency, 1000.0);
        EXPECT_EQ(sine.delay, 0.0);
        EXPECT_EQ(sine.damping, 0.0);
    }

    const auto pwm = std::get<PWMWaveform>(waveform_of(json{{"type", "pwm"}}));
    EXPECT_EQ(pwm.v_off, 0.0);
    EXPECT_EQ(pwm.v_on, 5.0);
    EXPECT_EQ(pwm.frequency, 10000.0);
    EXPECT_EQ(pwm.duty, 0.5);
    EXPECT_EQ(pwm.dead_time, 0.0);
    EXPECT_EQ(pwm.phase, 0.0);
    EXPECT_FALSE(pwm.complementary);
}

TEST(WaveformReader, GivenMembersAndPwlPoints) {
    const auto pulse = std::get<PulseWaveform>(waveform_of(json::parse(
        R"({"type": "pulse", "v1": -1, "v2": 12.5, "td": 1e-6, "tr": 2e-9, "tf": 3e-9,
            "pw": 4e-6, "period": 1e-5, "ignored": "x"})")));
    EXPECT_EQ(pulse.v1, -1.0);
    EXPECT_EQ(pulse.v2, 12.5);
    EXPECT_EQ(pulse.period, 1e-5);

    const auto pwm = std::get<PWMWaveform>(waveform_of(
        json::parse(R"({"type": "pwm", "duty": 0.25, "complementary": true, "phase": 0.5})")));
    EXPECT_EQ(pwm.duty, 0.25);
    EXPECT_TRUE(pwm.complementary);
    EXPECT_EQ(pwm.phase, 0.5);

    const auto pwl = std::get<PWLWaveform>(
        waveform_of(json::parse(R"({"type": "pwl", "points": [[0.002, 1], [0, 0], [0.001, 5]]})")));
    ASSERT_EQ(pwl.points.size(), 3u);  // document order, not sorted
    EXPECT_EQ(pwl.points[0], std::make_pair(0.002, 1.0));
    EXPECT_EQ(pwl.points[2], std::make_pair(0.001, 5.0));
    EXPECT_TRUE(std::get<PWLWaveform>(waveform_of(json::parse(R"({"type": "pwl", "points": []})")))
                    .points.empty());
}

TEST(WaveformReader, ErrorsAreParseErrors) {
    struct Case {
        const char* document;
        const char* message;
    };
    const Case cases[] = {
        {R"({"type": "square"})", "Unknown waveform type: square"},
        {R"({"type": "Sine"})", "Unknown waveform type: Sine"},
        {R"({"type": "DC"})", "Unknown waveform type: DC"},
        {R"({"type": "pwl"})", "PWL waveform requires 'points' array"},
        {R"({"type": "pwl", "points": {"a": 1}})", "PWL waveform requires 'points' array"},
        {R"({"type": "pwl", "points": [[0, 0], [1]]})", "PWL points must be [time, value] pairs"},
        {R"({"type": "pwl", "points": [[0, 0, 0]]})", "PWL points must be [time, value] pairs"},
        {R"({"type": "pwl", "points": [5]})", "PWL points must be [time, value] pairs"},
        {"true", "Waveform must be a number, string, or object"},
        {"null", "Waveform must be a number, string, or object"},
        {"[1, 2]", "Waveform must be a number, string, or object"},
    };
    for (const auto& c : cases) {
        const ParseError error = waveform_error(json::parse(c.document));
        EXPECT_EQ(error.message, c.message) << c.document;
        EXPECT_EQ(error.line, -1);
        EXPECT_EQ(error.column, -1);
    }
}

TEST(WaveformReader, WrongJsonTypesThrow) {
    for (const char* document :
         {R"({"type": "pulse", "v2": "5"})", R"({"type": 3})", R"({"value": true})",
          R"({"type": "pwm", "complementary": 1})", R"({"type": "pwl", "points": [[0, "1"]]})",
          R"({"type": "sin", "amplitude": "5m"})"}) {
        EXPECT_THROW(NetlistParser::parse_waveform(json::parse(document)), json::type_error)
            << document;
    }
    EXPECT_THROW(NetlistParser::parse_waveform(json("")), std::invalid_argument);
    EXPECT_THROW(NetlistParser::parse_waveform(json{{"value", "x"}}), std::invalid_argument);
}
