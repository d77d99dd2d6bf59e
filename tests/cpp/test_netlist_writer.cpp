/*
 * Checks the JSON text that NetlistParser::to_json produces and how it reads back through
 * parse_json. It covers the exact layout of every component kind, number formatting, schematic
 * positions, UTF-8 names, exceptions for malformed components, and write-read-write round trips.
 * The helpers one, written and read_back build the expected text, call the writer and parse text
 * back. Each test builds its own Circuit, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "kelvor/netlist_parser.h"
#include "record_fields.h"

using namespace kelvor;

namespace {

// The document of a single component, as the writer lays it out.
std::string one(const std::string& body) {
    // The body must already carry the six-space indent of a component member and have no trailing
    // newline or comma. The writer indents two spaces per level, and the bodies below show that
    // members are sorted by key.
    return "{\n  \"components\": [\n    {\n" + body + "\n    }\n  ]\n}";
}

// positions defaults to true, so a stored position is written unless a test asks for it to be left
// out.
std::string written(const Circuit& c, bool positions = true) {
    return NetlistParser::to_json(c, positions);
}

Circuit read_back(const std::string& text) {
    // parse_json returns a variant that holds either a Circuit or a ParseError.
    auto result = NetlistParser::parse_json(text);
    // On a parse error the test records a non-fatal failure and returns an empty Circuit. The
    // caller then keeps running and its own comparisons fail, instead of std::get throwing
    // bad_variant_access.
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << error->message;
        return Circuit();
    }
    return std::get<Circuit>(std::move(result));
}

}  // namespace

TEST(NetlistWriter, EmptyCircuit) {
    // An empty circuit is written as an empty array on one line, not in the indented shape that
    // one() builds.
    EXPECT_EQ(written(Circuit()), "{\n  \"components\": []\n}");
}

// Each case writes a circuit with exactly one component and compares the whole document. Any
// change to key order, indentation or number text breaks the case.
TEST(NetlistWriter, ExactTextOfEachKind) {
    struct Case {
        // build is applied to a fresh Circuit for each case.
        std::function<void(Circuit&)> build;
        std::string body;
    };
    // For most kinds there is one case with default parameters and one with every field set, so
    // both the defaults and the field-to-key mapping are pinned.
    const Case cases[] = {
        {[](Circuit& c) { c.add_resistor("R1", "a", "0", 1000.0); },
         R"(      "n1": "a",
      "n2": "0",
      "name": "R1",
      "type": "resistor",
      "value": 1000.0)"},
        {[](Circuit& c) { c.add_capacitor("C1", "a", "0", 1e-6, 0.0); },
         R"(      "n1": "a",
      "n2": "0",
      "name": "C1",
      "type": "capacitor",
      "value": 1e-06)"},
        {[](Circuit& c) { c.add_capacitor("C1", "a", "0", 2.5e-6, 2.5); },
         R"(      "ic": 2.5,
      "n1": "a",
      "n2": "0",
      "name": "C1",
      "type": "capacitor",
      "value": 2.5e-06)"},
        {[](Circuit& c) {
             // The builders refuse a NaN ic; appended directly it is written null.
             c.add_component(Component{"L1", ComponentType::Inductor, {"a", "b"},
                                       InductorParams{1e-3, std::nan("")}});
         },
         R"(      "ic": null,
      "n1": "a",
      "n2": "b",
      "name": "L1",
      "type": "inductor",
      "value": 0.001)"},
        {[](Circuit& c) { c.add_voltage_source("V1", "in", "0", DCWaveform(5.0)); },
         R"(      "name": "V1",
      "nneg": "0",
      "npos": "in",
      "type": "voltage_source",
      "waveform": 5.0)"},
        {[](Circuit& c) {
             // Fields left at their defaults (v1, td, tf, pw) are still written, each as 0.0.
             PulseWaveform p;
             p.v2 = 12.0;
             p.tr = 1e-9;
             p.period = 1e-4;
             c.add_current_source("I1", "in", "0", p);
         },
         R"(      "name": "I1",
      "nneg": "0",
      "npos": "in",
      "type": "current_source",
      "waveform": {
        "period": 0.0001,
        "pw": 0.0,
        "td": 0.0,
        "tf": 0.0,
        "tr": 1e-09,
        "type": "pulse",
        "v1": 0.0,
        "v2": 12.0
      })"},
        {[](Circuit& c) {
             // A sine waveform writes its default damping, delay and offset as 0.0.
             SineWaveform s;
             s.amplitude = 325.0;
             s.frequency = 50.0;
             c.add_voltage_source("V1", "in", "0", s);
         },
         R"(      "name": "V1",
      "nneg": "0",
      "npos": "in",
      "type": "voltage_source",
      "waveform": {
        "amplitude": 325.0,
        "damping": 0.0,
        "delay": 0.0,
        "frequency": 50.0,
        "offset": 0.0,
        "type": "sin"
      })"},
        {[](Circuit& c) { c.add_voltage_source("V1", "in", "0", PWLWaveform{}); },
         R"(      "name": "V1",
      "nneg": "0",
      "npos": "in",
      "type": "voltage_source",
      "waveform": {
        "points": [],
        "type": "pwl"
      })"},
        {[](Circuit& c) {
             // Each PWL point is written as a nested two-element array. An empty list is written
             // as "points": [] on one line.
             c.add_voltage_source("V1", "in", "0", PWLWaveform{{{0.0, 0.0}, {1e-3, 5.0}}});
         },
         R"(      "name": "V1",
      "nneg": "0",
      "npos": "in",
      "type": "voltage_source",
      "waveform": {
        "points": [
          [
            0.0,
            0.0
          ],
          [
            0.001,
            5.0
          ]
        ],
        "type": "pwl"
      })"},
        {[](Circuit& c) {
             // Unset PWM fields keep their defaults, and the expected text shows them: duty 0.5,
             // frequency 10000.0, v_on 5.0 and v_off 0.0.
             PWMWaveform w;
             w.complementary = true;
             w.dead_time = 1e-7;
             c.add_voltage_source("V1", "in", "0", w);
         },
         R"(      "name": "V1",
      "nneg": "0",
      "npos": "in",
      "type": "voltage_source",
      "waveform": {
        "complementary": true,
        "dead_time": 1e-07,
        "duty": 0.5,
        "frequency": 10000.0,
        "phase": 0.0,
        "type": "pwm",
        "v_off": 0.0,
        "v_on": 5.0
      })"},
        {[](Circuit& c) { c.add_diode("D1", "a", "k"); },
         R"(      "anode": "a",
      "bv": 100.0,
      "cathode": "k",
      "cj0": 0.0,
      "ibv": 1e-10,
      "ideal": true,
      "is": 1e-14,
      "m": 0.5,
      "n": 1.0,
      "name": "D1",
      "rs": 0.0,
      "tt": 0.0,
      "type": "diode",
      "vj": 0.7,
      "vt": 0.026)"},
        // Every field distinct, so that no key carries another field's value.
        {[](Circuit& c) {
             // The positional initializer maps, as the expected keys show, to is 2.5e-9, n 1.75,
             // rs 0.042, vt 0.0258, ideal false, cj0 1.5e-11, vj 0.65, m 0.33, tt 3e-6, bv 1000.0
             // and ibv 5e-6.
             c.add_diode("D2", "a", "k",
                         DiodeParams{2.5e-9, 1.75, 0.042, 0.0258, false, 1.5e-11, 0.65, 0.33, 3e-6,
                                     1000.0, 5e-6});
         },
         R"(      "anode": "a",
      "bv": 1000.0,
      "cathode": "k",
      "cj0": 1.5e-11,
      "ibv": 5e-06,
      "ideal": false,
      "is": 2.5e-09,
      "m": 0.33,
      "n": 1.75,
      "name": "D2",
      "rs": 0.042,
      "tt": 3e-06,
      "type": "diode",
      "vj": 0.65,
      "vt": 0.0258)"},
        {[](Circuit& c) { c.add_switch("S1", "a", "b", "c", "0"); },
         R"(      "ctrl_neg": "0",
      "ctrl_pos": "c",
      "initial_state": false,
      "n1": "a",
      "n2": "b",
      "name": "S1",
      "roff": 1000000000.0,
      "ron": 0.001,
      "type": "switch",
      "vth": 0.5)"},
        {[](Circuit& c) {
             // Only type and rds_on change. Setting PMOS is written as "pmos": true, not as a type
             // string.
             MOSFETParams p;
             p.type = MOSFETType::PMOS;
             p.rds_on = 0.044;
             c.add_mosfet("M1", "d", "g", "s", p);
         },
         R"(      "body_diode": false,
      "cds": 0.0,
      "cgd": 0.0,
      "cgs": 0.0,
      "drain": "d",
      "gate": "g",
      "is_body": 1e-14,
      "kp": 2e-05,
      "l": 1e-05,
      "lambda": 0.0,
      "n_body": 1.0,
      "name": "M1",
      "pmos": true,
      "rds_off": 1000000000.0,
      "rds_on": 0.044,
      "source": "s",
      "type": "mosfet",
      "vth": 2.0,
      "w": 0.0001)"},
        {[](Circuit& c) {
             // In field order these are NMOS, vth 4.0, kp 0.5, lambda 0.01, w 2.0, l 3.0,
             // body_diode true, is_body 1e-10, n_body 1.3, cgs, cgd, cds, rds_on 0.0175 and
             // rds_off 1e8. The last one is written as 100000000.0.
             c.add_mosfet("M2", "d", "g", "s",
                          MOSFETParams{MOSFETType::NMOS, 4.0, 0.5, 0.01, 2.0, 3.0, true, 1e-10, 1.3,
                                       2.5e-9, 3e-10, 5e-10, 0.0175, 1e8});
         },
         R"(      "body_diode": true,
      "cds": 5e-10,
      "cgd": 3e-10,
      "cgs": 2.5e-09,
      "drain": "d",
      "gate": "g",
      "is_body": 1e-10,
      "kp": 0.5,
      "l": 3.0,
      "lambda": 0.01,
      "n_body": 1.3,
      "name": "M2",
      "pmos": false,
      "rds_off": 100000000.0,
      "rds_on": 0.0175,
      "source": "s",
      "type": "mosfet",
      "vth": 4.0,
      "w": 2.0)"},
        {[](Circuit& c) { c.add_igbt("Q1", "c", "g", "e"); },
         R"(      "body_diode": true,
      "cies": 0.0,
      "collector": "c",
      "emitter": "e",
      "gate": "g",
      "is_diode": 1e-12,
      "n_diode": 1.0,
      "name": "Q1",
      "rce_off": 1000000000.0,
      "rce_on": 0.01,
      "tf": 0.0,
      "tr": 0.0,
      "type": "igbt",
      "vce_sat": 2.0,
      "vf_diode": 0.7,
      "vth": 5.0)"},
        {[](Circuit& c) {
             // In order these are vth 5.5, vce_sat 1.5, rce_on 0.02, rce_off 1e8, tf 1.5e-7, tr
             // 5e-8, cies 2.6e-9, body_diode false, is_diode 1e-11, n_diode 1.2 and vf_diode 1.7.
             c.add_igbt("Q2", "c", "g", "e",
                        IGBTParams{5.5, 1.5, 0.02, 1e8, 1.5e-7, 5e-8, 2.6e-9, false, 1e-11, 1.2,
                                   1.7});
         },
         R"(      "body_diode": false,
      "cies": 2.6e-09,
      "collector": "c",
      "emitter": "e",
      "gate": "g",
      "is_diode": 1e-11,
      "n_diode": 1.2,
      "name": "Q2",
      "rce_off": 100000000.0,
      "rce_on": 0.02,
      "tf": 1.5e-07,
      "tr": 5e-08,
      "type": "igbt",
      "vce_sat": 1.5,
      "vf_diode": 1.7,
      "vth": 5.5)"},
        {[](Circuit& c) { c.add_transformer("T1", "p", "0", "s", "0"); },
         R"(      "ll1": 0.0,
      "ll2": 0.0,
      "lm": 0.001,
      "name": "T1",
      "p1": "p",
      "p2": "0",
      "s1": "s",
      "s2": "0",
      "turns_ratio": 1.0,
      "type": "transformer")"},
        {[](Circuit& c) {
             // The fields are turns_ratio 4.0, lm 2e-3, ll1 1e-6 and ll2 2.5e-6.
             c.add_transformer("T2", "p", "0", "s", "0",
                               TransformerParams{4.0, 2e-3, 1e-6, 2.5e-6});
         },
         R"(      "ll1": 1e-06,
      "ll2": 2.5e-06,
      "lm": 0.002,
      "name": "T2",
      "p1": "p",
      "p2": "0",
      "s1": "s",
      "s2": "0",
      "turns_ratio": 4.0,
      "type": "transformer")"},
        {[](Circuit& c) {
             // A kind the writer has no layout for keeps only its name and "type": "unknown". Its
             // nodes and parameters are dropped, even though a params value is present.
             c.add_component(Component{"E1", ComponentType::VCVS, {"a", "b"}, ResistorParams{}});
         },
         R"(      "name": "E1",
      "type": "unknown")"},
    };
    // EXPECT_EQ is non-fatal, so every case runs even after an earlier one fails.
    for (const auto& c : cases) {
        Circuit circuit;
        c.build(circuit);
        EXPECT_EQ(written(circuit), one(c.body));
    }
}

// The cases fix the number style. Integral values get ".0", and 1e-4 stays decimal while 1e-6
// switches to a two-digit exponent. 1e9 stays positional while 1e15 becomes 1e+15. NaN becomes
// null, and infinities become quoted strings.
TEST(NetlistWriter, NumberFormats) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {1000.0, "1000.0"},
        {1e9, "1000000000.0"},
        {0.001, "0.001"},
        {1e-4, "0.0001"},
        {1e-6, "1e-06"},
        {2.5e-6, "2.5e-06"},
        {1e15, "1e+15"},
        {123456.789, "123456.789"},
        {-4.7e-12, "-4.7e-12"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        // JSON has no infinity.
        {std::numeric_limits<double>::infinity(), "\"inf\""},
        {-std::numeric_limits<double>::infinity(), "\"-inf\""},
    };
    for (const auto& c : cases) {
        // Appended directly: the builders refuse a source that is not finite.
        Circuit circuit;
        // A DC waveform is written as a bare number, and it is the last member of its object, so
        // no comma follows it.
        circuit.add_component(Component{"V1", ComponentType::VoltageSource, {"a", "0"},
                                        VoltageSourceParams{DCWaveform(c.value)}});
        const std::string text = written(circuit);
        // The trailing newline anchors the match to the whole value. For example, "0.0" cannot
        // pass by matching the start of "0.001".
        EXPECT_NE(text.find(std::string("\"waveform\": ") + c.text + "\n"), std::string::npos)
            << text;
    }
}

TEST(NetlistWriter, Positions) {
    Circuit c;
    c.add_resistor("R1", "a", "0", 1.0);
    c.add_resistor("R2", "a", "0", 1.0);
    // The position object is written between "name" and "type" by key order, with orientation as
    // an integer.
    c.set_position("R1", SchematicPosition{100.0, -50.5, 90, true});
    // A position stored for a name no component has is kept by the circuit but never written.
    c.set_position("ghost", SchematicPosition{1.0, 1.0, 0, false});

    const std::string with = written(c, true);
    EXPECT_NE(with.find(R"(      "position": {
        "mirrored": true,
        "orientation": 90,
        "x": 100.0,
        "y": -50.5
      },
      "type": "resistor")"),
              std::string::npos)
        << with;
    // find equal to rfind means "position" occurs exactly once, since the check above proved it
    // occurs at all.
    EXPECT_EQ(with.find("position"), with.rfind("position"));  // R2 and ghost get none
    EXPECT_EQ(with.find("ghost"), std::string::npos);
    // With positions turned off, even R1's stored position is left out.
    EXPECT_EQ(written(c, false).find("position"), std::string::npos);

    // Components sharing a name each carry the position stored under it.
    Circuit twins;
    // The builders accept a second component with the same name.
    twins.add_resistor("R1", "a", "0", 1.0);
    twins.add_resistor("R1", "b", "0", 2.0);
    twins.set_position("R1", SchematicPosition{3.0, 4.0, 180, false});
    const std::string text = written(twins);
    // The first and last matches differ, so the stored position was written at least twice, once
    // for each R1.
    EXPECT_NE(text.find("\"orientation\": 180"), text.rfind("\"orientation\": 180"));
}

TEST(NetlistWriter, Utf8IsCopiedAndInvalidUtf8Throws) {
    Circuit c;
    // Multi-byte UTF-8 in names and node names is copied byte for byte, not escaped.
    c.add_resistor("R\xc3\xa9", "n\xce\xa9", "0", 1.0);
    const std::string text = written(c);
    EXPECT_NE(text.find("\"name\": \"R\xc3\xa9\""), std::string::npos);
    EXPECT_NE(text.find("\"n1\": \"n\xce\xa9\""), std::string::npos);

    Circuit bad;
    // A lone 0xff byte is not valid UTF-8, so the serializer throws json::type_error instead of
    // writing it.
    bad.add_resistor("R\xff", "a", "0", 1.0);
    EXPECT_THROW(written(bad), json::type_error);
}

TEST(NetlistWriter, BrokenComponentsThrowInsteadOfCrashing) {
    Circuit mismatched;
    // The params do not match the declared type, so the writer's access to the resistor's params
    // throws bad_variant_access.
    mismatched.add_component(Component{"R1", ComponentType::Resistor, {"a", "0"}, DiodeParams{}});
    EXPECT_THROW(written(mismatched), std::bad_variant_access);

    Circuit short_nodes;
    // A switch given two nodes instead of four makes the writer throw out_of_range when it reaches
    // the control nodes.
    short_nodes.add_component(
        Component{"S1", ComponentType::Switch, {"a", "b"}, SwitchParams{}});
    EXPECT_THROW(written(short_nodes), std::out_of_range);
}

// Components go in at indices 0 V1, 1 VG, 2 I1, 3 R1, 4 C1, 5 L1, 6 D1, 7 S1, 8 M1, 9 Q1 and 10
// T1. The index checks below rely on the reader keeping that order.
TEST(NetlistWriter, RoundTripKeepsWhatTheFormatHolds) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(12.0));
    PWMWaveform pwm;
    pwm.v_off = -1.0;
    pwm.v_on = 15.0;
    pwm.frequency = 2e5;
    pwm.duty = 0.37;
    pwm.dead_time = 5e-8;
    pwm.phase = 0.25;
    pwm.complementary = true;
    c.add_voltage_source("VG", "g", "0", pwm);
    SineWaveform sine;
    sine.offset = 1.0;
    sine.amplitude = 2.0;
    sine.frequency = 60.0;
    sine.delay = 1e-3;
    sine.damping = 5.0;
    c.add_current_source("I1", "in", "x", sine);
    c.add_resistor("R1", "in", "x", 4.7e3);
    c.add_capacitor("C1", "x", "0", 1e-6, 3.3);
    c.add_inductor("L1", "x", "y", 1e-3, 0.0);
    DiodeParams dp;
    dp.is = 1e-9;
    dp.n = 1.8;
    dp.ideal = false;
    dp.rs = 0.5;
    c.add_diode("D1", "y", "in", dp);
    SwitchParams sp;
    sp.ron = 0.01;
    sp.initial_state = true;
    // The node order is n1, n2, ctrl_pos, ctrl_neg, so "gnd" is a separate control node and not
    // ground.
    c.add_switch("S1", "y", "0", "g", "gnd", sp);
    MOSFETParams mp;
    mp.type = MOSFETType::PMOS;
    mp.vth = -2.0;
    mp.rds_on = 0.1;
    mp.kp = 3.0;
    c.add_mosfet("M1", "in", "g", "y", mp);
    IGBTParams ip;
    ip.vce_sat = 1.7;
    c.add_igbt("Q1", "in", "g", "0", ip);
    TransformerParams tp;
    tp.turns_ratio = 10.0;
    tp.lm = 5e-3;
    tp.ll1 = 1e-6;
    c.add_transformer("T1", "in", "0", "sec", "0", tp);
    c.set_position("M1", SchematicPosition{1.5, 2.5, 270, true});
    c.set_position("T1", SchematicPosition{-3.0, 0.0, 0, false});

    const std::string text = written(c);
    const Circuit back = read_back(text);
    // Writing the read-back circuit must reproduce the exact text, so the writer and the reader
    // agree on every written field.
    EXPECT_EQ(written(back), text);
    // circuit_difference returns an empty string when it finds no difference between the two
    // circuits.
    EXPECT_EQ(kelvor_test::circuit_difference(c, back), "");
    // Equal node names and branch counts mean the reader rebuilds the same nodes in the same order
    // as the builders did.
    EXPECT_EQ(back.node_names(), c.node_names());
    EXPECT_EQ(back.branch_count(), c.branch_count());
    ASSERT_EQ(back.components().size(), c.components().size());
    for (size_t i = 0; i < c.components().size(); ++i) {
        EXPECT_EQ(back.components()[i].name, c.components()[i].name);
        EXPECT_EQ(back.components()[i].type, c.components()[i].type);
        EXPECT_EQ(back.components()[i].nodes, c.components()[i].nodes);
    }
    const auto& pwm_back =
        std::get<PWMWaveform>(std::get<VoltageSourceParams>(back.components()[1].params).waveform);
    EXPECT_EQ(pwm_back.v_off, -1.0);
    EXPECT_EQ(pwm_back.v_on, 15.0);
    EXPECT_EQ(pwm_back.frequency, 2e5);
    EXPECT_EQ(pwm_back.duty, 0.37);
    EXPECT_EQ(pwm_back.dead_time, 5e-8);
    EXPECT_EQ(pwm_back.phase, 0.25);
    EXPECT_TRUE(pwm_back.complementary);
    EXPECT_EQ(std::get<SineWaveform>(
                  std::get<CurrentSourceParams>(back.components()[2].params).waveform)
                  .damping,
              5.0);
    EXPECT_EQ(std::get<CapacitorParams>(back.components()[4].params).ic, 3.3);
    const auto& d = std::get<DiodeParams>(back.components()[6].params);
    EXPECT_EQ(d.n, 1.8);
    EXPECT_FALSE(d.ideal);
    EXPECT_EQ(d.rs, 0.5);
    const auto& m = std::get<MOSFETParams>(back.components()[8].params);
    EXPECT_EQ(m.type, MOSFETType::PMOS);
    EXPECT_EQ(m.vth, -2.0);
    EXPECT_EQ(m.kp, 3.0);
    EXPECT_EQ(std::get<IGBTParams>(back.components()[9].params).vce_sat, 1.7);
    const auto& t = std::get<TransformerParams>(back.components()[10].params);
    EXPECT_EQ(t.turns_ratio, 10.0);
    EXPECT_EQ(t.lm, 5e-3);
    EXPECT_EQ(t.ll1, 1e-6);
    EXPECT_EQ(back.get_position("M1")->orientation, 270);
    EXPECT_TRUE(back.get_position("M1")->mirrored);
    EXPECT_EQ(back.get_position("T1")->x, -3.0);
    // R1 never had a position, and reading back must not give it one.
    EXPECT_FALSE(back.has_position("R1"));
}

TEST(NetlistWriter, RoundTripLosses) {
    // The builders refuse an empty node name; appended directly, an empty
    // control node reads back as ground.
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    // The fourth node, ctrl_neg, is empty. It is written as an empty string and comes back as "0",
    // so this round trip does not preserve it.
    c.add_component(Component{"S1", ComponentType::Switch, {"a", "0", "a", ""}, SwitchParams{}});
    const Circuit back = read_back(written(c));
    EXPECT_EQ(back.components()[1].nodes[3], "0");

    // The builders refuse a NaN source; appended directly it is written null.
    Circuit nan;
    nan.add_component(Component{"V1", ComponentType::VoltageSource, {"a", "0"},
                                VoltageSourceParams{DCWaveform(std::nan(""))}});
    // A NaN level is written as null, which the reader rejects.
    auto result = NetlistParser::parse_json(written(nan));
    // Index 1 is the ParseError alternative of the result variant.
    ASSERT_EQ(result.index(), 1u);
    EXPECT_EQ(std::get<ParseError>(result).message,
              "Waveform must be a number, string, or object");
}

// An open resistor or switch and a single pulse were written null, which the
// reader refused: one open resistor made the file unloadable. Every infinity
// the builders accept is written as a string and reads back as itself.
TEST(NetlistWriter, InfinitiesReadBackAsThemselves) {
    // Each infinite field below is one the builders accept.
    const double inf = std::numeric_limits<double>::infinity();
    Circuit c;
    PulseWaveform once;
    once.v2 = 5.0;
    once.pw = 1e-3;
    once.period = inf;
    c.add_voltage_source("V1", "a", "0", once);
    c.add_resistor("R1", "a", "b", inf);
    SwitchParams sp;
    sp.roff = inf;
    c.add_switch("S1", "b", "0", "a", "0", sp);
    SwitchParams negative;
    // The -inf value checks that the sign survives as "-inf".
    negative.roff = -inf;  // the builders do not judge roff's sign
    c.add_switch("S2", "b", "0", "a", "0", negative);
    DiodeParams dp;
    dp.rs = inf;
    dp.bv = inf;
    c.add_diode("D1", "b", "0", dp);
    MOSFETParams mp;
    mp.rds_on = inf;
    mp.rds_off = inf;
    c.add_mosfet("M1", "b", "a", "0", mp);
    IGBTParams qp;
    qp.rce_off = inf;
    c.add_igbt("Q1", "b", "a", "0", qp);

    const std::string text = written(c);
    // "roff" is listed twice because S1 and S2 carry opposite infinities.
    for (const char* member :
         {R"("period": "inf")", R"("value": "inf")", R"("roff": "inf")", R"("roff": "-inf")",
          R"("rs": "inf")", R"("bv": "inf")", R"("rds_on": "inf")", R"("rds_off": "inf")",
          R"("rce_off": "inf")"}) {
        EXPECT_NE(text.find(member), std::string::npos) << member << "\n" << text;
    }
    // No member of this circuit is written as null, so nothing here depends on the reader
    // accepting null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    const Circuit back = read_back(text);
    EXPECT_EQ(kelvor_test::circuit_difference(c, back), "");
    EXPECT_EQ(written(back), text);
    // Index 1 is R1 and index 3 is S2, following insertion order.
    EXPECT_EQ(std::get<ResistorParams>(back.components()[1].params).resistance, inf);
    EXPECT_EQ(std::get<SwitchParams>(back.components()[3].params).roff, -inf);
}
