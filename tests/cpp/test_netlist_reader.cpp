/*
 * Tests the netlist reader end to end: JSON text goes through NetlistParser::parse_json,
 * parse_string or parse_file and comes out as either a Circuit or a ParseError. Helpers wrap a
 * component list into a document, parse it expecting success or failure, and read typed parameter
 * records from the circuit. The cases pin exact error texts, which fault wins when several are
 * present, every parameter key and default, node naming, schematic positions, file opening and
 * behaviour on deeply nested JSON. Most lists start with a grounded voltage source, so the
 * circuit-level checks pass and only the component under test can fail.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelvor/netlist_parser.h"
#include "record_fields.h"

using namespace kelvor;

namespace {

// A voltage source to ground, so that the circuit passes validation.
const std::string kSource = R"({"type": "V", "name": "VS", "n1": "vs", "n2": "0"})";

// Wraps comma-separated component objects into a document with a components array; callers supply
// the objects as valid JSON.
std::string doc(const std::string& components) {
    return R"({"components": [)" + components + "]}";
}

// Returns the parsed circuit, or records a failure with the message and input and returns an empty
// Circuit so the test continues.
Circuit parse_ok(const std::string& text) {
    auto result = NetlistParser::parse_json(text);
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->message << "\nin: " << text;
        return Circuit();
    }
    return std::get<Circuit>(std::move(result));
}

// Expects a ParseError; a success records a failure and yields a default ParseError. Exceptions
// from parse_json are not caught here.
ParseError parse_error(const std::string& text) {
    auto result = NetlistParser::parse_json(text);
    if (result.index() != 1) {
        ADD_FAILURE() << "expected an error for: " << text;
        return {};
    }
    return std::get<ParseError>(result);
}

// Every error checked through this helper carries no position, so line and column must both be -1.
std::string error_message(const std::string& text) {
    const ParseError error = parse_error(text);
    EXPECT_EQ(error.line, -1);
    EXPECT_EQ(error.column, -1);
    return error.message;
}

// Reads component i's parameters as type P; at() throws on a bad index, and std::get throws
// bad_variant_access if the component holds another parameter type.
template <typename P>
const P& params(const Circuit& c, size_t i) {
    return std::get<P>(c.components().at(i).params);
}

// Names the directory from the process id and the current test's name so concurrent tests do not
// collide; removal uses the error_code overload, so cleanup never throws.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("kelvor_netlist_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const auto file = path / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

}  // namespace

// Faults in the document as a whole: a missing or non-array components member, an empty array, a
// non-object entry, a missing or empty type or name, an unknown type (Resistor fails while
// resistor is accepted), then the circuit checks for sources and for ground.
TEST(NetlistReader, DocumentLevelErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"{}", "Missing or invalid 'components' array"},
        {R"({"components": {}})", "Missing or invalid 'components' array"},
        {"[]", "Missing or invalid 'components' array"},
        {"5", "Missing or invalid 'components' array"},
        {R"({"components": []})", "Circuit has no components"},
        {doc("5"), "Component must be an object"},
        {doc(R"({"name": "R1"})"), "Component must have 'type' and 'name'"},
        {doc(R"({"type": "R", "name": ""})"), "Component must have 'type' and 'name'"},
        {doc(R"({"type": "igbtx", "name": "Q1"})"), "Unknown component type: igbtx"},
        {doc(R"({"type": "Resistor", "name": "R1"})"), "Unknown component type: Resistor"},
        {doc(R"({"type": "R", "name": "R1", "n1": "in", "n2": "0", "value": 1})"),
         "Circuit has no sources"},
        {doc(R"({"type": "I", "name": "I1", "n1": "a", "n2": "b"})"),
         "Circuit has no ground connection"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message(c.text), c.message) << c.text;
    }
}

TEST(NetlistReader, JsonErrorsIncludingRefusedNumbers) {
    // Built by appending so the NUL byte stays inside the std::string; a string literal would end
    // at it.
    std::string with_nul = R"({"components":)";
    with_nul += '\0';
    with_nul += "[]}";
    const std::vector<std::string> texts = {
        "", "{", R"({"components": [],})", "{} x", "/* c */ {}", R"({"components": 1e999})",
        "{\"a\": \"\xff\"}", with_nul};
    for (const std::string& text : texts) {
        const std::string message = error_message(text);
        EXPECT_EQ(message.rfind("JSON parse error: [json.exception.", 0), 0u) << message;
    }
    // 1e999 overflows a double, and the library's message quotes the offending text.
    EXPECT_NE(error_message("[1e999]").find("number overflow parsing '1e999'"), std::string::npos);
}

// A ParseError built from a message alone prints just the message; with a line and column, even 0
// and 0, the position is prefixed, so zero does not count as unset.
TEST(NetlistReader, FormatParseError) {
    EXPECT_EQ(format_parse_error(ParseError{"boom"}), "boom");
    EXPECT_EQ(format_parse_error(ParseError{"boom", 3, 7}), "Line 3, Col 7: boom");
    EXPECT_EQ(format_parse_error(ParseError{"boom", 0, 0}), "Line 0, Col 0: boom");
}

// Each case names the component's kind and the keys it lacks. Sources accept npos and nneg, a
// switch needs ctrl_pos, and the MOSFET text names drain, gate and source although d, g and s are
// also accepted.
TEST(NetlistReader, MissingNodesAndValues) {
    struct Case {
        std::string component;
        std::string message;
    };
    const Case cases[] = {
        {R"({"type": "R", "name": "R1", "n1": "a", "value": 1})", "Resistor R1 requires 'n1' and 'n2'"},
        {R"({"type": "capacitor", "name": "C1", "n2": "a"})", "Capacitor C1 requires 'n1' and 'n2'"},
        {R"({"type": "L", "name": "L1", "n1": "", "n2": "a"})", "Inductor L1 requires 'n1' and 'n2'"},
        {R"({"type": "R", "name": "R1", "n1": "a", "n2": "0"})", "Resistor R1 requires 'value'"},
        {R"({"type": "C", "name": "C1", "n1": "a", "n2": "0", "ic": 1})", "Capacitor C1 requires 'value'"},
        {R"({"type": "inductor", "name": "L1", "n1": "a", "n2": "0"})", "Inductor L1 requires 'value'"},
        {R"({"type": "V", "name": "V1", "npos": "a"})", "Voltage source V1 requires nodes"},
        {R"({"type": "isource", "name": "I1", "nneg": "a"})", "Current source I1 requires nodes"},
        {R"({"type": "D", "name": "D1", "anode": "a"})", "Diode D1 requires 'anode' and 'cathode'"},
        {R"({"type": "S", "name": "S1", "n1": "a", "n2": "b"})",
         "Switch S1 requires 'n1', 'n2', and 'ctrl_pos'"},
        {R"({"type": "nmos", "name": "M1", "d": "a", "g": "b"})",
         "MOSFET M1 requires 'drain', 'gate', and 'source'"},
        {R"({"type": "igbt", "name": "Q1", "collector": "a", "emitter": "0"})",
         "IGBT Q1 requires 'collector', 'gate', and 'emitter'"},
        {R"({"type": "T", "name": "T1", "p1": "a", "p2": "0", "s1": "b"})",
         "Transformer T1 requires 'p1', 'p2', 's1', 's2'"},
        // Booleans, null, objects and arrays as node values name no node.
        {R"({"type": "R", "name": "R1", "n1": true, "n2": null, "value": 1})",
         "Resistor R1 requires 'n1' and 'n2'"},
        {R"({"type": "R", "name": "R1", "n1": ["a"], "n2": {"x": 1}, "value": 1})",
         "Resistor R1 requires 'n1' and 'n2'"},
    };
    for (const auto& c : cases) {
        // Each component follows kSource, so the circuit-level checks would pass if the component
        // itself parsed.
        EXPECT_EQ(error_message(doc(kSource + ", " + c.component)), c.message) << c.component;
    }
}

// Faults found inside a component's own parse are prefixed with Error parsing component and its
// name. The inner text is the reader's own check, the bare word stod for value strings that do not
// parse or overflow, or the JSON library's type_error text. Numeric nodes and orientation outside
// int range name the offending key.
TEST(NetlistReader, GuardedErrorsNameTheComponent) {
    struct Case {
        std::string component;
        std::string message;
    };
    const Case cases[] = {
        {R"({"type": "R", "name": "R1", "n1": "a", "n2": "0", "value": 0})",
         "Error parsing component R1: Resistor R1: resistance must be positive"},
        {R"({"type": "C", "name": "C1", "n1": "a", "n2": "0", "value": ""})",
         "Error parsing component C1: Empty value string"},
        {R"({"type": "L", "name": "L1", "n1": "a", "n2": "0", "value": "abc"})",
         "Error parsing component L1: stod"},
        {R"({"type": "L", "name": "L1", "n1": "a", "n2": "0", "value": "1e999"})",
         "Error parsing component L1: stod"},
        {R"({"type": "M", "name": "M1", "d": "a", "g": "b", "s": "0", "vth": "2"})",
         "Error parsing component M1: [json.exception.type_error.302] type must be number, but is "
         "string"},
        {R"({"type": "D", "name": "D1", "n1": "a", "n2": "0", "ideal": 1})",
         "Error parsing component D1: [json.exception.type_error.302] type must be boolean, but "
         "is number"},
        {R"({"type": "D", "name": "D1", "n1": "a", "n2": "0", "rs": "0.1"})",
         "Error parsing component D1: [json.exception.type_error.302] type must be number, but is "
         "string"},
        {R"({"type": "D", "name": "D1", "n1": "a", "n2": "0", "tt": true})",
         "Error parsing component D1: [json.exception.type_error.302] type must be number, but is "
         "boolean"},
        {R"({"type": "igbt", "name": "Q1", "collector": "a", "gate": "g", "emitter": "0",
             "body_diode": 0})",
         "Error parsing component Q1: [json.exception.type_error.302] type must be boolean, but "
         "is number"},
        {R"({"type": "igbt", "name": "Q1", "collector": "a", "gate": "g", "emitter": "0",
             "cies": null})",
         "Error parsing component Q1: [json.exception.type_error.302] type must be number, but is "
         "null"},
        {R"({"type": "T", "name": "T1", "p1": "a", "p2": "0", "s1": "s", "s2": "0", "ll2": [1]})",
         "Error parsing component T1: [json.exception.type_error.302] type must be number, but is "
         "array"},
        {R"({"type": "V", "name": "V2", "n1": "a", "n2": "0", "waveform": {"v2": "x", "type": "pulse"}})",
         "Error parsing component V2: [json.exception.type_error.302] type must be number, but is "
         "string"},
        {R"({"type": "V", "name": "V2", "n1": "a", "n2": "0", "waveform": "x5"})",
         "Error parsing component V2: stod"},
        {R"({"type": "R", "name": "R1", "n1": "a", "n2": "0", "value": 1, "position": {"x": "1"}})",
         "Error parsing component R1: [json.exception.type_error.302] type must be number, but is "
         "string"},
        // Numbers that fit no 32-bit int name no node and give no orientation.
        {R"({"type": "R", "name": "R1", "n1": 1e300, "n2": "0", "value": 1})",
         "Error parsing component R1: Value of 'n1' is outside the 32-bit integer range"},
        {R"({"type": "R", "name": "R1", "n1": "a", "n2": 2147483648, "value": 1})",
         "Error parsing component R1: Value of 'n2' is outside the 32-bit integer range"},
        {R"({"type": "V", "name": "V1", "npos": -2147483649, "nneg": "0"})",
         "Error parsing component V1: Value of 'npos' is outside the 32-bit integer range"},
        {R"({"type": "R", "name": "R1", "n1": "a", "n2": "0", "value": 1,
             "position": {"orientation": -1e300}})",
         "Error parsing component R1: Value of 'orientation' is outside the 32-bit integer range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message(doc(kSource + ", " + c.component)), c.message) << c.component;
    }
}

// Waveform errors arrive without the component-name prefix that value and type errors get.
TEST(NetlistReader, WaveformErrorsPassUnchanged) {
    EXPECT_EQ(error_message(doc(R"({"type": "V", "name": "V1", "n1": "a", "n2": "0",
                                     "waveform": {"type": "tri"}})")),
              "Unknown waveform type: tri");
    EXPECT_EQ(error_message(doc(R"({"type": "I", "name": "I1", "n1": "a", "n2": "0",
                                     "waveform": null})")),
              "Waveform must be a number, string, or object");
}

// A type or name that is not a string throws json::type_error out of parse_json instead of
// becoming a ParseError.
TEST(NetlistReader, NonStringTypeOrNameEscapes) {
    EXPECT_THROW(NetlistParser::parse_json(doc(R"({"type": 5, "name": "X"})")), json::type_error);
    EXPECT_THROW(NetlistParser::parse_json(doc(R"({"name": ["X"]})")), json::type_error);
}

// Components are read in order and the first fault ends the parse, so W1's unknown type hides the
// later faults in R2, R3 and R4.
TEST(NetlistReader, FirstErrorWins) {
    const std::string text = doc(kSource + R"(,
        {"type": "wire", "name": "W1"},
        {"type": "R", "name": "R2", "n1": "a", "n2": "0", "value": 0},
        {"type": "R", "name": "R3", "value": 1},
        {"type": "R", "name": "R4"})");
    EXPECT_EQ(error_message(text), "Unknown component type: wire");
    // Within a component: the nodes are checked before the value is read.
    EXPECT_EQ(error_message(doc(R"({"type": "R", "name": "R1", "n1": "a", "value": 0})")),
              "Resistor R1 requires 'n1' and 'n2'");
    // The value test comes before a faulty position.
    EXPECT_EQ(error_message(doc(kSource + R"(, {"type": "R", "name": "R1", "n1": "a", "n2": "0",
                                                "value": -1, "position": {"y": null}})")),
              "Error parsing component R1: Resistor R1: resistance must be positive");
}

TEST(NetlistReader, KindsNodesAndDefaults) {
    // Nineteen components covering the accepted type spellings, numeric node values, unit-suffixed
    // value strings and default parameters.
    const Circuit c = parse_ok(doc(R"(
        {"type": "resistor", "name": "R1", "n1": "in", "n2": 0, "value": "4.7k"},
        {"type": "R", "name": "R2", "n1": 2, "n2": 3.7, "value": 10},
        {"type": "C", "name": "C1", "n1": "in", "n2": "gnd", "value": "100nF"},
        {"type": "capacitor", "name": "C2", "n1": "in", "n2": "GND", "value": 1e-6, "ic": 2},
        {"type": "L", "name": "L1", "n1": "in", "n2": "x", "value": "1.5mH", "ic": -0.5},
        {"type": "vsource", "name": "V1", "n1": "in", "n2": "0"},
        {"type": "current_source", "name": "I1", "npos": "x", "n1": "ignored", "n2": "0",
         "waveform": "2m"},
        {"type": "diode", "name": "D1", "n1": "in", "cathode": "x"},
        {"type": "D", "name": "D2", "anode": "x", "cathode": "in", "is": 1e-9, "n": 2,
         "ideal": false},
        {"type": "switch", "name": "S1", "n1": "in", "n2": "x", "ctrl": "g"},
        {"type": "S", "name": "S2", "n1": "in", "n2": "x", "ctrl_pos": "g", "ctrl_neg": "h",
         "ron": 0.1, "roff": 1e6, "vth": 2.5, "initial_state": true},
        {"type": "pmos", "name": "M1", "d": "in", "g": "g", "s": "x", "pmos": false},
        {"type": "M", "name": "M2", "drain": "in", "gate": "g", "source": "0", "pmos": true,
         "kp": 0.5, "lambda": 0.01, "rds_on": 0.02, "body_diode": true, "cgs": 1e-9},
        {"type": "nmos", "name": "M3", "drain": "in", "gate": "g", "source": "0", "pmos": true},
        {"type": "mosfet", "name": "M4", "drain": "in", "gate": "g", "source": "0"},
        {"type": "T", "name": "T1", "p1": "in", "p2": "0", "s1": "s", "s2": "0"},
        {"type": "transformer", "name": "T2", "p1": "in", "p2": "0", "s1": "s", "s2": "0",
         "turns_ratio": 4, "lm": 2e-3, "ll1": 1e-6, "ll2": 2e-6},
        {"type": "igbt", "name": "Q1", "collector": "in", "gate": "g", "emitter": "0",
         "vce_sat": 1.5},
        {"type": "R", "name": "R1", "n1": "-0.9", "n2": -0.9, "value": 1}
    )"));
    // Components keep document order, so index i is the i-th object above.
    ASSERT_EQ(c.components().size(), 19u);
    EXPECT_EQ(params<ResistorParams>(c, 0).resistance, 4700.0);
    EXPECT_EQ(c.components()[0].nodes, (std::vector<std::string>{"in", "0"}));
    // Numeric nodes become the text of their truncated integer: 2 gives "2" and 3.7 gives "3".
    EXPECT_EQ(c.components()[1].nodes, (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(params<ResistorParams>(c, 1).resistance, 10.0);
    // 100nF reads as 1e-7; EXPECT_DOUBLE_EQ allows for rounding in the suffix scaling.
    EXPECT_DOUBLE_EQ(params<CapacitorParams>(c, 2).capacitance, 1e-7);
    EXPECT_EQ(params<CapacitorParams>(c, 2).ic, 0.0);
    EXPECT_EQ(params<CapacitorParams>(c, 3).ic, 2.0);
    EXPECT_DOUBLE_EQ(params<InductorParams>(c, 4).inductance, 1.5e-3);
    EXPECT_EQ(params<InductorParams>(c, 4).ic, -0.5);
    // A voltage source without a waveform is DC 0.
    EXPECT_EQ(std::get<DCWaveform>(params<VoltageSourceParams>(c, 5).waveform).value, 0.0);
    // With npos present, n1 is ignored; the negative node comes from n2 here because no nneg is
    // given, and "2m" is DC 2e-3.
    EXPECT_EQ(c.components()[6].nodes, (std::vector<std::string>{"x", "0"}));
    EXPECT_DOUBLE_EQ(std::get<DCWaveform>(params<CurrentSourceParams>(c, 6).waveform).value, 2e-3);

    // D1 mixes n1 for the anode with cathode; without keys a diode is ideal, with is 1e-14, n 1,
    // vt 0.026 and bv 100.
    const auto& d1 = params<DiodeParams>(c, 7);
    EXPECT_EQ(c.components()[7].nodes, (std::vector<std::string>{"in", "x"}));
    EXPECT_EQ(d1.is, 1e-14);
    EXPECT_EQ(d1.n, 1.0);
    EXPECT_TRUE(d1.ideal);
    EXPECT_EQ(d1.vt, 0.026);
    EXPECT_EQ(d1.bv, 100.0);
    const auto& d2 = params<DiodeParams>(c, 8);
    EXPECT_EQ(d2.is, 1e-9);
    EXPECT_EQ(d2.n, 2.0);
    EXPECT_FALSE(d2.ideal);

    // A switch's nodes are n1, n2, ctrl_pos and ctrl_neg; ctrl is read as the positive control,
    // and the missing negative control becomes ground "0".
    EXPECT_EQ(c.components()[9].nodes, (std::vector<std::string>{"in", "x", "g", "0"}));
    const auto& s1 = params<SwitchParams>(c, 9);
    EXPECT_EQ(s1.ron, 1e-3);
    EXPECT_EQ(s1.roff, 1e9);
    EXPECT_EQ(s1.vth, 0.5);
    EXPECT_FALSE(s1.initial_state);
    EXPECT_EQ(c.components()[10].nodes, (std::vector<std::string>{"in", "x", "g", "h"}));
    const auto& s2 = params<SwitchParams>(c, 10);
    EXPECT_EQ(s2.ron, 0.1);
    EXPECT_EQ(s2.roff, 1e6);
    EXPECT_EQ(s2.vth, 2.5);
    EXPECT_TRUE(s2.initial_state);

    // PMOS results when the type is spelled pmos, even with the pmos flag false, or when the flag
    // is true, as for M3 spelled nmos; M4 with neither is NMOS.
    EXPECT_EQ(params<MOSFETParams>(c, 11).type, MOSFETType::PMOS);
    // d, g and s are read as drain, gate and source.
    EXPECT_EQ(c.components()[11].nodes, (std::vector<std::string>{"in", "g", "x"}));
    const auto& m2 = params<MOSFETParams>(c, 12);
    EXPECT_EQ(m2.type, MOSFETType::PMOS);
    EXPECT_EQ(m2.kp, 0.5);
    EXPECT_EQ(m2.lambda, 0.01);
    EXPECT_EQ(m2.rds_on, 0.02);
    EXPECT_TRUE(m2.body_diode);
    EXPECT_EQ(m2.cgs, 1e-9);
    EXPECT_EQ(m2.w, 1e-4);
    EXPECT_EQ(m2.rds_off, 1e9);
    EXPECT_EQ(params<MOSFETParams>(c, 13).type, MOSFETType::PMOS);
    const auto& m4 = params<MOSFETParams>(c, 14);
    EXPECT_EQ(m4.type, MOSFETType::NMOS);
    EXPECT_EQ(m4.vth, 2.0);
    EXPECT_EQ(m4.kp, 2e-5);
    EXPECT_FALSE(m4.body_diode);

    // Without keys a transformer has turns ratio 1 and zero magnetising and leakage inductance.
    const auto& t1 = params<TransformerParams>(c, 15);
    EXPECT_EQ(t1.turns_ratio, 1.0);
    EXPECT_EQ(t1.lm, 0.0);  // no magnetising branch unless given
    EXPECT_EQ(t1.ll1, 0.0);
    const auto& t2 = params<TransformerParams>(c, 16);
    EXPECT_EQ(t2.turns_ratio, 4.0);
    EXPECT_EQ(t2.lm, 2e-3);
    EXPECT_EQ(t2.ll1, 1e-6);
    EXPECT_EQ(t2.ll2, 2e-6);

    // IGBT nodes are ordered collector, gate, emitter, and its body diode is on by default, unlike
    // the MOSFET's.
    EXPECT_EQ(c.components()[17].type, ComponentType::IGBT);
    EXPECT_EQ(c.components()[17].nodes, (std::vector<std::string>{"in", "g", "0"}));
    const auto& q1 = params<IGBTParams>(c, 17);
    EXPECT_EQ(q1.vth, 5.0);
    EXPECT_EQ(q1.vce_sat, 1.5);
    EXPECT_EQ(q1.rce_on, 0.01);
    EXPECT_EQ(q1.rce_off, 1e9);
    EXPECT_TRUE(q1.body_diode);

    // A duplicate name is kept; -0.9 is cut toward zero, so it names ground.
    EXPECT_EQ(c.components()[18].name, "R1");
    // The string "-0.9" is kept as written, while gnd and GND, like 0, are ground and so are
    // absent from node_names below.
    EXPECT_EQ(c.components()[18].nodes, (std::vector<std::string>{"-0.9", "0"}));

    // Node numbering follows first use in the document.
    EXPECT_EQ(c.node_names(), (std::vector<std::string>{"in", "2", "3", "x", "g", "h", "s",
                                                        "-0.9"}));
    // Branches: L1, V1, T1 (two), T2 (two).
    EXPECT_EQ(c.branch_count(), 6);
}

namespace {

// Each parameter key is the name of the record field it fills (a MOSFET's
// "type" is carried by "pmos"). Values are distinct, so that no key fills
// another field; flags are 0 or 1.
struct KeyCase {
    std::string component;  // type, name and nodes
    // Field names in record order; given and absent are indexed the same way.
    const std::vector<std::string>* fields;
    std::vector<double> given;   // one per field
    std::vector<double> absent;  // what each field holds when no key is given
    // Extracts the parameter record of the component at index 1, the one after kSource, as doubles
    // in field order.
    std::function<std::vector<double>(const Circuit&)> read;
};

// Builds a reader for parameter type P at index 1 through kelvor_test::fields, so flags compare as
// 0 or 1 with the given values.
template <typename P>
std::function<std::vector<double>(const Circuit&)> fields_of() {
    return [](const Circuit& c) { return kelvor_test::fields(params<P>(c, 1)); };
}

// Appends one key per field to the component text: the MOSFET's type field becomes the pmos flag,
// the three boolean fields become true or false, and every other field is written with value_text;
// the closing brace comes last.
std::string with_keys(const KeyCase& k) {
    static const std::set<std::string> flags = {"ideal", "initial_state", "body_diode"};
    std::string object = k.component;
    for (size_t i = 0; i < k.fields->size(); ++i) {
        const std::string& field = (*k.fields)[i];
        const bool on = k.given[i] != 0.0;
        if (field == "type") {
            object += std::string(R"(, "pmos": )") + (on ? "true" : "false");
        } else if (flags.count(field)) {
            object += ", \"" + field + "\": " + (on ? "true" : "false");
        } else {
            object += ", \"" + field + "\": " + kelvor_test::value_text(k.given[i]);
        }
    }
    return object + "}";
}

}  // namespace

// For each kind, every key is given once and the record must equal the given values; with no keys
// it must equal a default-constructed record, except the transformer, whose absent values are
// listed as 1, 0, 0, 0.
TEST(NetlistReader, EveryParameterKeyFillsItsField) {
    using namespace kelvor_test;
    const std::vector<double> lm_absent = {1.0, 0.0, 0.0, 0.0};  // no magnetising branch
    const KeyCase cases[] = {
        {R"({"type": "D", "name": "D1", "anode": "a", "cathode": "0")", &kDiodeFields,
         {2.5e-9, 1.75, 0.042, 0.0258, 0, 1.5e-11, 0.65, 0.33, 3e-6, 1000.0, 5e-6},
         fields(DiodeParams()), fields_of<DiodeParams>()},
        {R"({"type": "S", "name": "S1", "n1": "a", "n2": "0", "ctrl_pos": "a")", &kSwitchFields,
         {0.1, 1e6, 3.0, 1}, fields(SwitchParams()), fields_of<SwitchParams>()},
        {R"({"type": "M", "name": "M1", "drain": "a", "gate": "g", "source": "0")",
         &kMosfetFields,
         {1, -4.0, 0.5, 0.01, 2.0, 3.0, 1, 1e-10, 1.3, 2.5e-9, 3e-10, 5e-10, 0.0175, 1e8},
         fields(MOSFETParams()), fields_of<MOSFETParams>()},
        {R"({"type": "igbt", "name": "Q1", "collector": "a", "gate": "g", "emitter": "0")",
         &kIgbtFields, {5.5, 1.5, 0.02, 1e8, 1.5e-7, 5e-8, 2.6e-9, 0, 1e-11, 1.2, 1.7},
         fields(IGBTParams()), fields_of<IGBTParams>()},
        {R"({"type": "T", "name": "T1", "p1": "a", "p2": "0", "s1": "s", "s2": "0")",
         &kTransformerFields, {4.0, 2e-3, 1e-6, 2.5e-6}, lm_absent,
         fields_of<TransformerParams>()},
    };
    // Both parses put kSource first, so the component under test sits at index 1 as fields_of
    // expects.
    for (const auto& k : cases) {
        const std::string given = with_keys(k);
        EXPECT_EQ(k.read(parse_ok(doc(kSource + ", " + given))), k.given) << given;
        EXPECT_EQ(k.read(parse_ok(doc(kSource + ", " + k.component + "}"))), k.absent)
            << k.component;
    }
}

// R1 sets all four position keys; a non-object position and a missing one give no position, an
// empty object gives an all-zero position, and 270.9 truncates to 270.
TEST(NetlistReader, Positions) {
    const Circuit c = parse_ok(doc(kSource + R"(,
        {"type": "R", "name": "R1", "n1": "vs", "n2": "0", "value": 1,
         "position": {"x": 10, "y": 20.5, "orientation": 90, "mirrored": true}},
        {"type": "R", "name": "R2", "n1": "vs", "n2": "0", "value": 1, "position": 5},
        {"type": "R", "name": "R3", "n1": "vs", "n2": "0", "value": 1,
         "position": {"orientation": 270.9}},
        {"type": "R", "name": "R4", "n1": "vs", "n2": "0", "value": 1, "position": {}})"));
    ASSERT_TRUE(c.has_position("R1"));
    const SchematicPosition p = *c.get_position("R1");
    EXPECT_EQ(p.x, 10.0);
    EXPECT_EQ(p.y, 20.5);
    EXPECT_EQ(p.orientation, 90);
    EXPECT_TRUE(p.mirrored);
    EXPECT_FALSE(c.has_position("R2"));
    EXPECT_EQ(c.get_position("R3")->orientation, 270);
    const SchematicPosition zero = *c.get_position("R4");
    EXPECT_EQ(zero.x, 0.0);
    EXPECT_EQ(zero.orientation, 0);
    EXPECT_FALSE(zero.mirrored);
    EXPECT_FALSE(c.has_position("VS"));
}

// Only components is read here; the simulation and title members leave the circuit unchanged.
TEST(NetlistReader, OtherRootMembersAreIgnored) {
    const Circuit c = parse_ok(R"({"simulation": {"tstop": 1}, "title": "x", "components": [)" +
                               kSource + "]}");
    EXPECT_EQ(c.components().size(), 1u);
    EXPECT_EQ(c.node_names(), (std::vector<std::string>{"vs"}));
}

// parse_string must give the same error text as parse_json for the same document.
TEST(NetlistReader, ParseStringIsParseJson) {
    const std::string text = doc(kSource + R"(, {"type": "R", "name": "R1", "value": 1})");
    EXPECT_EQ(std::get<ParseError>(NetlistParser::parse_string(text)).message,
              std::get<ParseError>(NetlistParser::parse_json(text)).message);
}

// A good file parses; a syntax error keeps the JSON parse error prefix; a missing file reports
// Cannot open file with its path and no line.
TEST(NetlistReader, Files) {
    TempDir dir;
    const auto good = dir.write("good.json", doc(kSource));
    auto result = NetlistParser::parse_file(good);
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<Circuit>(result).components().size(), 1u);

    EXPECT_EQ(std::get<ParseError>(NetlistParser::parse_file(dir.write("bad.json", "{"))).message
                  .rfind("JSON parse error: ", 0),
              0u);

    const auto missing = dir.path / "missing.json";
    const ParseError e1 = std::get<ParseError>(NetlistParser::parse_file(missing));
    EXPECT_EQ(e1.message, "Cannot open file: " + missing.string());
    EXPECT_EQ(e1.line, -1);

    // A directory opens on Linux but cannot be read.
    EXPECT_EQ(std::get<ParseError>(NetlistParser::parse_file(dir.path)).message,
              "Cannot open file: " + dir.path.string());

    // A path with an embedded NUL must not open the file its prefix names.
    const std::string with_nul = good.string() + std::string(1, '\0') + "x";
    // The message quotes the whole path including the NUL, so the failure is reported for the path
    // as given, not its prefix.
    EXPECT_EQ(std::get<ParseError>(NetlistParser::parse_file(std::filesystem::path(with_nul)))
                  .message,
              "Cannot open file: " + with_nul);
}

namespace {

// depth opening brackets followed by as many closing ones, a valid array nested depth levels deep.
std::string nested_arrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// depth nested single-member objects around the number 1.
std::string nested_objects(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) {
        s += R"({"a":)";
    }
    return s + "1" + std::string(depth, '}');
}

// Nesting depth used for every deep case below, in both arrays and objects.
constexpr size_t kDeep = 200000;

}  // namespace

// The JSON library copies and compares recursively; a deeply nested member must
// never reach such an operation (ctest runs each test in a process of its own,
// so an overflow fails only this test).
TEST(NetlistReader, DeepNestingNeverOverflows) {
    const std::string deep = nested_arrays(kDeep);
    const std::string deep_obj = nested_objects(kDeep);

    // Ignored places read normally.
    for (const std::string& d : {deep, deep_obj}) {
        // Deep values in an unknown root member and an unknown component key are skipped, and R1
        // still has no position.
        const Circuit c = parse_ok(R"({"extra": )" + d + R"(, "components": [)" + kSource +
                                   R"(, {"type": "R", "name": "R1", "n1": "vs", "n2": "0",
                                         "value": 1, "notes": )" + d + "}]}");
        EXPECT_EQ(c.components().size(), 2u);
        EXPECT_FALSE(c.has_position("R1"));
    }

    // A deep object as waveform is a DC object without "value": DC 0.
    EXPECT_EQ(parse_ok(doc(kSource + R"(, {"type": "V", "name": "V1", "n1": "a", "n2": "0",
                                          "waveform": )" + deep_obj + "}"))
                  .components()
                  .size(),
              2u);

    // Deep values where the reader does look: as a waveform, a waveform field, a waveform type,
    // pwl points or a point, a node, a value and a position coordinate. Each must come back as a
    // ParseError.
    const std::string where[] = {
        R"({"type": "V", "name": "V1", "n1": "a", "n2": "0", "waveform": )" + deep + "}",
        R"({"type": "V", "name": "V1", "n1": "a", "n2": "0", "waveform": {"type": "pulse", "v1": )" +
            deep + "}}",
        R"({"type": "V", "name": "V1", "n1": "a", "n2": "0", "waveform": {"type": )" + deep_obj +
            "}}",
        R"({"type": "V", "name": "V1", "n1": "a", "n2": "0", "waveform": {"type": "pwl", "points": )" +
            deep + "}}",
        R"({"type": "V", "name": "V1", "n1": "a", "n2": "0", "waveform": {"type": "pwl", "points": [[)" +
            deep + ", 1]]}}",
        R"({"type": "R", "name": "R1", "n1": )" + deep + R"(, "n2": "0", "value": 1})",
        R"({"type": "R", "name": "R1", "n1": "a", "n2": "0", "value": )" + deep + "}",
        R"({"type": "R", "name": "R1", "n1": "a", "n2": "0", "value": 1, "position": {"x": )" +
            deep_obj + "}}",
    };
    for (const auto& component : where) {
        const auto result = NetlistParser::parse_json(doc(kSource + ", " + component));
        EXPECT_EQ(result.index(), 1u);
    }
    // A deep array as the type escapes as type_error, like any type that is not a string.
    EXPECT_THROW(NetlistParser::parse_json(doc(R"({"type": )" + deep + R"(, "name": "X"})")),
                 json::type_error);
    // Unterminated nesting is a syntax error.
    EXPECT_EQ(error_message(std::string(kDeep, '[')).rfind("JSON parse error: ", 0), 0u);
}
