#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "kelvor/netlist_parser.h"

using namespace kelvor;

namespace {

// The document of a single component, as the writer lays it out.
std::string one(const std::string& body) {
    return "{\n  \"components\": [\n    {\n" + body + "\n    }\n  ]\n}";
}

std::string written(const Circuit& c, bool positions = true) {
    return NetlistParser::to_json(c, positions);
}

Circuit read_back(const std::string& text) {
    auto result = NetlistParser::parse_json(text);
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << error->message;
        return Circuit();
    }
    return std::get<Circuit>(std::move(result));
}

}  // namespace

TEST(NetlistWriter, EmptyCircuit) {
    EXPECT_EQ(written(Circuit()), "{\n  \"components\": []\n}");
}

TEST(NetlistWriter, ExactTextOfEachKind) {
    struct Case {
        std::function<void(Circuit&)> build;
        std::string body;
    };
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
             c.add_inductor("L1", "a", "b", 1e-3, std::numeric_limits<double>::quiet_NaN());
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
      "cathode": "k",
      "ideal": true,
      "is": 1e-14,
      "n": 1.0,
      "name": "D1",
      "type": "diode")"},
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
             MOSFETParams p;
             p.type = MOSFETType::PMOS;
             p.rds_on = 0.044;
             c.add_mosfet("M1", "d", "g", "s", p);
         },
         R"(      "drain": "d",
      "gate": "g",
      "name": "M1",
      "pmos": true,
      "rds_on": 0.044,
      "source": "s",
      "type": "mosfet",
      "vth": 2.0)"},
        {[](Circuit& c) { c.add_igbt("Q1", "c", "g", "e"); },
         R"(      "collector": "c",
      "emitter": "e",
      "gate": "g",
      "name": "Q1",
      "rce_on": 0.01,
      "type": "igbt",
      "vce_sat": 2.0,
      "vth": 5.0)"},
        {[](Circuit& c) { c.add_transformer("T1", "p", "0", "s", "0"); },
         R"(      "lm": 0.001,
      "name": "T1",
      "p1": "p",
      "p2": "0",
      "s1": "s",
      "s2": "0",
      "turns_ratio": 1.0,
      "type": "transformer")"},
        {[](Circuit& c) {
             c.add_component(Component{"E1", ComponentType::VCVS, {"a", "b"}, ResistorParams{}});
         },
         R"(      "name": "E1",
      "type": "unknown")"},
    };
    for (const auto& c : cases) {
        Circuit circuit;
        c.build(circuit);
        EXPECT_EQ(written(circuit), one(c.body));
    }
}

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
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        Circuit circuit;
        circuit.add_voltage_source("V1", "a", "0", DCWaveform(c.value));
        const std::string text = written(circuit);
        EXPECT_NE(text.find(std::string("\"waveform\": ") + c.text + "\n"), std::string::npos)
            << text;
    }
}

TEST(NetlistWriter, Positions) {
    Circuit c;
    c.add_resistor("R1", "a", "0", 1.0);
    c.add_resistor("R2", "a", "0", 1.0);
    c.set_position("R1", SchematicPosition{100.0, -50.5, 90, true});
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
    EXPECT_EQ(with.find("position"), with.rfind("position"));  // R2 and ghost get none
    EXPECT_EQ(with.find("ghost"), std::string::npos);
    EXPECT_EQ(written(c, false).find("position"), std::string::npos);

    // Components sharing a name each carry the position stored under it.
    Circuit twins;
    twins.add_resistor("R1", "a", "0", 1.0);
    twins.add_resistor("R1", "b", "0", 2.0);
    twins.set_position("R1", SchematicPosition{3.0, 4.0, 180, false});
    const std::string text = written(twins);
    EXPECT_NE(text.find("\"orientation\": 180"), text.rfind("\"orientation\": 180"));
}

TEST(NetlistWriter, Utf8IsCopiedAndInvalidUtf8Throws) {
    Circuit c;
    c.add_resistor("R\xc3\xa9", "n\xce\xa9", "0", 1.0);
    const std::string text = written(c);
    EXPECT_NE(text.find("\"name\": \"R\xc3\xa9\""), std::string::npos);
    EXPECT_NE(text.find("\"n1\": \"n\xce\xa9\""), std::string::npos);

    Circuit bad;
    bad.add_resistor("R\xff", "a", "0", 1.0);
    EXPECT_THROW(written(bad), json::type_error);
}

TEST(NetlistWriter, BrokenComponentsThrowInsteadOfCrashing) {
    Circuit mismatched;
    mismatched.add_component(Component{"R1", ComponentType::Resistor, {"a", "0"}, DiodeParams{}});
    EXPECT_THROW(written(mismatched), std::bad_variant_access);

    Circuit short_nodes;
    short_nodes.add_component(
        Component{"S1", ComponentType::Switch, {"a", "b"}, SwitchParams{}});
    EXPECT_THROW(written(short_nodes), std::out_of_range);
}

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
    dp.rs = 0.5;  // not written
    c.add_diode("D1", "y", "in", dp);
    SwitchParams sp;
    sp.ron = 0.01;
    sp.initial_state = true;
    c.add_switch("S1", "y", "0", "g", "gnd");
    MOSFETParams mp;
    mp.type = MOSFETType::PMOS;
    mp.vth = -2.0;
    mp.rds_on = 0.1;
    mp.kp = 3.0;  // not written
    c.add_mosfet("M1", "in", "g", "y", mp);
    IGBTParams ip;
    ip.vce_sat = 1.7;
    c.add_igbt("Q1", "in", "g", "0", ip);
    TransformerParams tp;
    tp.turns_ratio = 10.0;
    tp.lm = 5e-3;
    tp.ll1 = 1e-6;  // not written
    c.add_transformer("T1", "in", "0", "sec", "0", tp);
    c.set_position("M1", SchematicPosition{1.5, 2.5, 270, true});
    c.set_position("T1", SchematicPosition{-3.0, 0.0, 0, false});

    const std::string text = written(c);
    const Circuit back = read_back(text);
    EXPECT_EQ(written(back), text);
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
    EXPECT_EQ(d.rs, 0.0);
    const auto& m = std::get<MOSFETParams>(back.components()[8].params);
    EXPECT_EQ(m.type, MOSFETType::PMOS);
    EXPECT_EQ(m.vth, -2.0);
    EXPECT_EQ(m.kp, 2e-5);
    EXPECT_EQ(std::get<IGBTParams>(back.components()[9].params).vce_sat, 1.7);
    const auto& t = std::get<TransformerParams>(back.components()[10].params);
    EXPECT_EQ(t.turns_ratio, 10.0);
    EXPECT_EQ(t.lm, 5e-3);
    EXPECT_EQ(t.ll1, 0.0);
    EXPECT_EQ(back.get_position("M1")->orientation, 270);
    EXPECT_TRUE(back.get_position("M1")->mirrored);
    EXPECT_EQ(back.get_position("T1")->x, -3.0);
    EXPECT_FALSE(back.has_position("R1"));
}

TEST(NetlistWriter, RoundTripLosses) {
    // An empty control node reads back as ground; a NaN value as null is refused.
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_switch("S1", "a", "0", "a", "");
    const Circuit back = read_back(written(c));
    EXPECT_EQ(back.components()[1].nodes[3], "0");

    Circuit nan;
    nan.add_voltage_source("V1", "a", "0", DCWaveform(std::nan("")));
    auto result = NetlistParser::parse_json(written(nan));
    ASSERT_EQ(result.index(), 1u);
    EXPECT_EQ(std::get<ParseError>(result).message,
              "Waveform must be a number, string, or object");
}
