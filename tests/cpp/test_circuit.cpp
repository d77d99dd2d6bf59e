/*
 * Tests Circuit and its parameter records: defaults and derived values of waveforms and device
 * parameters, the numbering of nodes and branches, and the signal names built from that numbering.
 * Most cases check what each builder refuses before registering anything. The refusal tests assert
 * the exact exception text through expect_throw_text, then assert that the node list, branch count
 * and component list are as before the call. Further cases cover which names count as ground, the
 * wording of validate's messages and warnings, schematic positions, and that a copied circuit is
 * independent of the original.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvor/circuit.h"

using namespace kelvor;

namespace {

// Passes only if f throws E with exactly this text. If f returns, FAIL records a fatal failure and
// leaves the helper; an exception of another type propagates out of it.
template <typename E, typename F>
void expect_throw_text(F&& f, const std::string& text) {
    try {
        f();
        FAIL() << "expected exception with text: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace

TEST(Records, DefaultsAndComputedValues) {
    PWMWaveform pwm;
    // The defaults give a 1e-4 s period with half of it on. The later checks match period = 1 /
    // frequency and t_on = duty * period: zero frequency gives +inf, and zero duty times that
    // infinity gives NaN.
    EXPECT_DOUBLE_EQ(pwm.period(), 1e-4);
    EXPECT_DOUBLE_EQ(pwm.t_on(), 5e-5);
    pwm.frequency = 0.0;
    EXPECT_TRUE(std::isinf(pwm.period()) && pwm.period() > 0);
    pwm.duty = 0.0;
    EXPECT_TRUE(std::isnan(pwm.t_on()));

    MOSFETParams mp;
    EXPECT_DOUBLE_EQ(mp.kp_effective(), 2e-4);
    // With l = 0 the effective transconductance is no longer finite.
    mp.l = 0.0;
    EXPECT_FALSE(std::isfinite(mp.kp_effective()));

    EXPECT_TRUE(DiodeParams().ideal);
    EXPECT_TRUE(IGBTParams().body_diode);
    EXPECT_FALSE(MOSFETParams().body_diode);
    EXPECT_EQ(TransformerParams().lm, 1e-3);
    PulseWaveform p;
    EXPECT_EQ(p.v1 + p.v2 + p.td + p.tr + p.tf + p.pw + p.period, 0.0);
    // The numeric enum values are pinned just like the variant indices below.
    EXPECT_EQ(static_cast<int>(ComponentType::Transformer), 13);
    EXPECT_EQ(static_cast<int>(ComponentType::IGBT), 12);

    // Variant alternative indices are part of the contract.
    EXPECT_EQ(ComponentParams(TransformerParams{}).index(), 9u);
    EXPECT_EQ(ComponentParams(DiodeParams{}).index(), 5u);
    EXPECT_EQ(Waveform(PWMWaveform{}).index(), 4u);
}

TEST(Circuit, EmptyCircuit) {
    Circuit c;
    EXPECT_EQ(c.node_count(), 0);
    EXPECT_EQ(c.branch_count(), 0);
    EXPECT_EQ(c.total_variables(), 0);
    EXPECT_TRUE(c.node_names().empty());
    // err is preset, so the test shows that validate overwrites it on failure.
    std::string err = "unchanged";
    EXPECT_FALSE(c.validate(err));
    EXPECT_EQ(err, "Circuit has no components");
}

TEST(Circuit, NumberingAndSignalNames) {
    Circuit c;
    c.add_resistor("R1", "a", "b", 1000.0);
    c.add_voltage_source("V1", "b", "0", DCWaveform(5.0));
    // Nodes are numbered in first-seen order and ground "0" takes no index. Branches follow the
    // nodes, so I(V1) is unknown 2; indices past the end or below zero fall back to "x[i]".
    EXPECT_EQ(c.node_index("a"), 0);
    EXPECT_EQ(c.node_index("b"), 1);
    EXPECT_EQ(c.total_variables(), 3);
    EXPECT_EQ(c.signal_name(0), "V(a)");
    EXPECT_EQ(c.signal_name(1), "V(b)");
    EXPECT_EQ(c.signal_name(2), "I(V1)");
    EXPECT_EQ(c.signal_name(3), "x[3]");
    EXPECT_EQ(c.signal_name(-1), "x[-1]");
    // On success validate leaves its message argument untouched.
    std::string err = "keep";
    EXPECT_TRUE(c.validate(err));
    EXPECT_EQ(err, "keep");
    ASSERT_NE(c.find_component("V1"), nullptr);
    EXPECT_EQ(c.find_component("V1")->type, ComponentType::VoltageSource);
    EXPECT_EQ(c.find_component("nope"), nullptr);
}

TEST(Circuit, ValueTestsLeaveCircuitUnchanged) {
    Circuit c;
    expect_throw_text<std::invalid_argument>([&] { c.add_resistor("R1", "x", "0", 0.0); },
                                             "Resistor R1: resistance must be positive");
    expect_throw_text<std::invalid_argument>([&] { c.add_capacitor("C1", "x", "0", -1.0, 0.0); },
                                             "Capacitor C1: capacitance must be positive");
    expect_throw_text<std::invalid_argument>([&] { c.add_inductor("L1", "x", "0", 0.0, 0.0); },
                                             "Inductor L1: inductance must be positive");
    // Each refused builder leaves no node, branch or component behind, even though x was named
    // before the value was checked.
    EXPECT_EQ(c.node_count(), 0);
    EXPECT_EQ(c.branch_count(), 0);
    EXPECT_TRUE(c.components().empty());

    // Infinite resistance and a negative initial voltage are accepted, and the ic is stored as
    // given.
    c.add_resistor("R3", "x", "0", std::numeric_limits<double>::infinity());
    c.add_capacitor("C2", "x", "0", 1e-6, -5.0);
    EXPECT_EQ(c.components().size(), 2u);
    EXPECT_EQ(std::get<CapacitorParams>(c.components()[1].params).ic, -5.0);
}

// NaN passes `0 >= value`; accepted, it made the run fail with a singular
// matrix or a Newton error naming no component. The builders refuse it like
// a value <= 0, naming the value, and leave the circuit unchanged.
TEST(Circuit, NaNValuesAreRefusedNamingTheValue) {
    // The sign bit of NaN does not show in the message: copysign(nan, -1) still reads "not nan".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::function<void(Circuit&)> add;
        const char* message;
    };
    const Case cases[] = {
        {[&](Circuit& c) { c.add_resistor("R1", "x", "y", nan); },
         "Resistor R1: resistance must be positive, not nan"},
        {[&](Circuit& c) { c.add_resistor("R2", "x", "y", std::copysign(nan, -1.0)); },
         "Resistor R2: resistance must be positive, not nan"},
        {[&](Circuit& c) { c.add_capacitor("C1", "x", "y", nan, 0.0); },
         "Capacitor C1: capacitance must be positive, not nan"},
        {[&](Circuit& c) { c.add_inductor("L1", "x", "y", nan, 0.0); },
         "Inductor L1: inductance must be positive, not nan"},
    };
    // Each case starts from an empty circuit, which must stay empty after the refusal.
    for (const Case& k : cases) {
        Circuit c;
        expect_throw_text<std::invalid_argument>([&] { k.add(c); }, k.message);
        EXPECT_EQ(c.node_count(), 0) << k.message;
        EXPECT_EQ(c.branch_count(), 0) << k.message;
        EXPECT_TRUE(c.components().empty()) << k.message;
    }
}

// The diode and MOSFET fields that Python cannot set arrive from a preset, the
// netlist reader or a C++ caller; they are held to the same limits as the
// rest, by name, before anything is registered. An infinite rs, bv or
// rds_off is accepted, and so is a cj0 or tt of 0 (no capacitance); a
// negative one, or a grading coefficient outside [0, 1), ran as nonsense.
TEST(Circuit, DeviceFieldsWithoutPythonAttributesAreRefusedByName) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Builds a case that sets one field of default parameters through a member pointer, so each
    // row varies a single value.
    const auto diode = [](double DiodeParams::*field, double value) {
        return [=](Circuit& c) {
            DiodeParams p;
            p.*field = value;
            c.add_diode("D1", "x", "y", p);
        };
    };
    const auto mosfet = [](double MOSFETParams::*field, double value) {
        return [=](Circuit& c) {
            MOSFETParams p;
            // Every MOSFET case runs with body_diode on, the setting under which is_body and
            // n_body are refused here.
            p.body_diode = true;
            p.*field = value;
            c.add_mosfet("M1", "x", "g", "y", p);
        };
    };
    struct Case {
        std::function<void(Circuit&)> add;
        const char* message;  // empty when accepted
    };
    // Among the diode fields, -inf, like any negative, gets the bare rule, while NaN adds ", not
    // nan" to it. The MOSFET capacitances report any non-finite value as "must be finite" followed
    // by the value.
    const Case cases[] = {
        {diode(&DiodeParams::cj0, inf), "Diode D1: cj0 must be finite, not inf"},
        {diode(&DiodeParams::cj0, nan), "Diode D1: cj0 must be non-negative, not nan"},
        {diode(&DiodeParams::cj0, -1e-12), "Diode D1: cj0 must be non-negative"},
        {diode(&DiodeParams::cj0, -inf), "Diode D1: cj0 must be non-negative"},
        {diode(&DiodeParams::vj, 0.0), "Diode D1: vj must be positive"},
        {diode(&DiodeParams::vj, -0.7), "Diode D1: vj must be positive"},
        {diode(&DiodeParams::vj, nan), "Diode D1: vj must be positive, not nan"},
        {diode(&DiodeParams::vj, inf), "Diode D1: vj must be finite, not inf"},
        {diode(&DiodeParams::m, -inf), "Diode D1: m must be in [0, 1)"},
        {diode(&DiodeParams::m, -0.1), "Diode D1: m must be in [0, 1)"},
        {diode(&DiodeParams::m, 1.0), "Diode D1: m must be in [0, 1)"},
        {diode(&DiodeParams::m, 2.0), "Diode D1: m must be in [0, 1)"},
        {diode(&DiodeParams::m, inf), "Diode D1: m must be in [0, 1)"},
        {diode(&DiodeParams::m, nan), "Diode D1: m must be in [0, 1), not nan"},
        {diode(&DiodeParams::tt, inf), "Diode D1: tt must be finite, not inf"},
        {diode(&DiodeParams::tt, -1e-9), "Diode D1: tt must be non-negative"},
        {diode(&DiodeParams::rs, -0.01), "Diode D1: rs must be non-negative"},
        {diode(&DiodeParams::rs, -inf), "Diode D1: rs must be non-negative"},
        {diode(&DiodeParams::rs, nan), "Diode D1: rs must be non-negative, not nan"},
        {diode(&DiodeParams::bv, nan), "Diode D1: bv must be non-negative, not nan"},
        {diode(&DiodeParams::bv, -100.0), "Diode D1: bv must be non-negative"},
        {diode(&DiodeParams::bv, -inf), "Diode D1: bv must be non-negative"},
        {diode(&DiodeParams::ibv, inf), "Diode D1: ibv must be finite, not inf"},
        {diode(&DiodeParams::ibv, -1e-10), "Diode D1: ibv must be non-negative"},
        {mosfet(&MOSFETParams::is_body, nan), "MOSFET M1: is_body must be finite, not nan"},
        {mosfet(&MOSFETParams::n_body, 0.0), "MOSFET M1: n_body must be positive"},
        {mosfet(&MOSFETParams::n_body, inf), "MOSFET M1: n_body must be finite, not inf"},
        {mosfet(&MOSFETParams::cgs, inf), "MOSFET M1: cgs must be finite, not inf"},
        {mosfet(&MOSFETParams::cgd, nan), "MOSFET M1: cgd must be finite, not nan"},
        {mosfet(&MOSFETParams::cds, -inf), "MOSFET M1: cds must be finite, not -inf"},
        {mosfet(&MOSFETParams::rds_off, nan), "MOSFET M1: rds_off must be a number, not nan"},
        // The first field refused, in record order.
        {[&](Circuit& c) {
             DiodeParams p;
             p.is = nan;
             p.n = 0.0;
             c.add_diode("D1", "x", "y", p);
         },
         "Diode D1: is must be finite, not nan"},
        {diode(&DiodeParams::bv, inf), ""},
        {diode(&DiodeParams::bv, 0.0), ""},
        {diode(&DiodeParams::rs, inf), ""},
        {diode(&DiodeParams::rs, -0.0), ""},
        {diode(&DiodeParams::cj0, 0.0), ""},
        {diode(&DiodeParams::tt, 0.0), ""},
        {diode(&DiodeParams::ibv, 0.0), ""},
        {diode(&DiodeParams::m, 0.0), ""},
        {diode(&DiodeParams::m, std::nextafter(1.0, 0.0)), ""},
        {mosfet(&MOSFETParams::rds_off, inf), ""},
    };
    for (const Case& k : cases) {
        Circuit c;
        // R1 comes first, so a refusal can be seen to leave node a, no branch and one component.
        c.add_resistor("R1", "a", "0", 1.0);
        // An empty message marks an accepted case, which adds a second component. -0.0 for rs
        // passes because it compares equal to zero, and m one step below 1 lies inside [0, 1).
        if (*k.message == '\0') {
            k.add(c);
            EXPECT_EQ(c.components().size(), 2u);
            continue;
        }
        expect_throw_text<std::invalid_argument>([&] { k.add(c); }, k.message);
        // Only node a remains: the refused builder registered neither x nor y.
        EXPECT_EQ(c.node_names(), std::vector<std::string>{"a"}) << k.message;
        EXPECT_EQ(c.branch_count(), 0) << k.message;
        EXPECT_EQ(c.components().size(), 1u) << k.message;
    }
}

// An empty node name was registered as a node and written as "", which the
// reader takes for a missing terminal: the file could not be read back. Each
// builder refuses it naming the component and the terminal, before anything
// changes.
TEST(Circuit, EmptyNodeNamesAreRefusedNamingTheTerminal) {
    // e is the empty name, passed to each terminal in turn.
    const std::string e;
    struct Case {
        std::function<void(Circuit&)> add;
        const char* message;
    };
    // When several terminals are empty the first is reported, as with L1, where both are empty and
    // n1 is named.
    const Case cases[] = {
        {[&](Circuit& c) { c.add_resistor("R1", e, "b", 1.0); },
         "Resistor R1: n1 node name must not be empty"},
        {[&](Circuit& c) { c.add_resistor("R1", "a", e, 0.0); },  // before the value
         "Resistor R1: n2 node name must not be empty"},
        {[&](Circuit& c) { c.add_capacitor("C1", "a", e, 1e-6, 0.0); },
         "Capacitor C1: n2 node name must not be empty"},
        {[&](Circuit& c) { c.add_inductor("L1", e, e, 1e-3, 0.0); },
         "Inductor L1: n1 node name must not be empty"},
        {[&](Circuit& c) { c.add_voltage_source("V1", e, "b", DCWaveform(1.0)); },
         "Voltage source V1: npos node name must not be empty"},
        {[&](Circuit& c) { c.add_current_source("I1", "a", e, DCWaveform(1.0)); },
         "Current source I1: nneg node name must not be empty"},
        {[&](Circuit& c) { c.add_diode("D1", e, "b"); },
         "Diode D1: anode node name must not be empty"},
        {[&](Circuit& c) { c.add_diode("D1", "a", e); },
         "Diode D1: cathode node name must not be empty"},
        {[&](Circuit& c) { c.add_switch("S1", e, "b", "g", "0"); },
         "Switch S1: n1 node name must not be empty"},
        {[&](Circuit& c) { c.add_switch("S1", "a", e, "g", "0"); },
         "Switch S1: n2 node name must not be empty"},
        {[&](Circuit& c) { c.add_switch("S1", "a", "b", e, "0"); },
         "Switch S1: ctrl_pos node name must not be empty"},
        {[&](Circuit& c) { c.add_switch("S1", "a", "b", "g", e); },
         "Switch S1: ctrl_neg node name must not be empty"},
        {[&](Circuit& c) { c.add_mosfet("M1", e, "g", "b"); },
         "MOSFET M1: drain node name must not be empty"},
        {[&](Circuit& c) { c.add_mosfet("M1", "a", e, "b"); },
         "MOSFET M1: gate node name must not be empty"},
        {[&](Circuit& c) { c.add_mosfet("M1", "a", "g", e); },
         "MOSFET M1: source node name must not be empty"},
        {[&](Circuit& c) { c.add_igbt("Q1", e, "g", "b"); },
         "IGBT Q1: collector node name must not be empty"},
        {[&](Circuit& c) { c.add_igbt("Q1", "a", e, "b"); },
         "IGBT Q1: gate node name must not be empty"},
        {[&](Circuit& c) { c.add_igbt("Q1", "a", "g", e); },
         "IGBT Q1: emitter node name must not be empty"},
        {[&](Circuit& c) { c.add_transformer("T1", e, "b", "s", "0"); },
         "Transformer T1: p1 node name must not be empty"},
        {[&](Circuit& c) { c.add_transformer("T1", "a", e, "s", "0"); },
         "Transformer T1: p2 node name must not be empty"},
        {[&](Circuit& c) { c.add_transformer("T1", "a", "b", e, "0"); },
         "Transformer T1: s1 node name must not be empty"},
        {[&](Circuit& c) { c.add_transformer("T1", "a", "b", "s", e); },
         "Transformer T1: s2 node name must not be empty"},
        // The component's name comes first.
        {[&](Circuit& c) { c.add_resistor(e, e, "b", 1.0); }, "Component name must not be empty"},
    };
    for (const Case& k : cases) {
        Circuit c;
        // L0 gives one node and one branch, so a refusal must leave exactly those.
        c.add_inductor("L0", "x", "0", 1e-3, 0.0);
        expect_throw_text<std::invalid_argument>([&] { k.add(c); }, k.message);
        EXPECT_EQ(c.node_names(), std::vector<std::string>{"x"}) << k.message;
        EXPECT_EQ(c.branch_count(), 1) << k.message;
        EXPECT_EQ(c.components().size(), 1u) << k.message;
    }
}

TEST(Circuit, SwitchAndTransformerRegistration) {
    Circuit c;
    c.add_switch("S1", "a", "b", "c", "0");
    EXPECT_EQ(c.node_index("a"), 0);
    EXPECT_EQ(c.node_index("b"), 1);
    EXPECT_EQ(c.node_index("c"), 2);
    // The switch stores four terminals, control nodes included, and registers them like the
    // others; "0" gets no index.
    EXPECT_EQ(c.components()[0].nodes.size(), 4u);

    Circuit t;
    t.add_inductor("L1", "p", "0", 1e-3, 0.0);
    t.add_transformer("T1", "p", "0", "s", "0");
    // One branch for L1 and two for the transformer, named with the suffixes _p and _s, in that
    // order after the nodes.
    EXPECT_EQ(t.branch_count(), 3);
    const int n = t.node_count();
    EXPECT_EQ(t.signal_name(n), "I(L1)");
    EXPECT_EQ(t.signal_name(n + 1), "I(T1_p)");
    EXPECT_EQ(t.signal_name(n + 2), "I(T1_s)");
}

TEST(Circuit, DuplicateBranchNames) {
    Circuit c;
    c.add_inductor("L1", "a", "b", 1e-3, 0.0);
    c.add_inductor("L1", "b", "0", 1e-3, 0.0);
    const int n = c.node_count();
    EXPECT_EQ(c.branch_count(), 2);
    // Both inductors keep a branch, but the name belongs to the later one, so the first branch's
    // signal falls back to "x[n]".
    EXPECT_EQ(c.signal_name(n), "x[" + std::to_string(n) + "]");
    EXPECT_EQ(c.signal_name(n + 1), "I(L1)");
    EXPECT_EQ(c.components().size(), 2u);
}

TEST(Circuit, GroundNamesAndLookupErrors) {
    Circuit c;
    c.add_resistor("R1", "Gnd", "GND", 1.0);
    c.add_resistor("R2", "gnd", " 0", 1.0);
    EXPECT_EQ(c.node_index("Gnd"), 0);
    // Ground matching is exact: "GND", "gnd" and "0" are ground and look up as -1, while "Gnd", "
    // 0" and "GROUND" are ordinary nodes.
    EXPECT_EQ(c.node_index("GND"), -1);
    EXPECT_EQ(c.node_index("0"), -1);
    EXPECT_EQ(c.node_index(" 0"), 1);
    EXPECT_FALSE(Circuit::is_ground(" 0"));
    EXPECT_FALSE(Circuit::is_ground("GROUND"));
    // An unknown name throws runtime_error; an index outside the two nodes throws out_of_range.
    expect_throw_text<std::runtime_error>([&] { c.node_index("zz"); }, "Unknown node: zz");
    expect_throw_text<std::out_of_range>([&] { c.node_name(-1); }, "Node index out of range");
    expect_throw_text<std::out_of_range>([&] { c.node_name(2); }, "Node index out of range");
    EXPECT_EQ(c.node_name(0), "Gnd");
}

TEST(Circuit, ValidateOrder) {
    std::string err;
    Circuit no_source;
    no_source.add_resistor("R1", "a", "0", 1.0);
    // R1 reaches ground but nothing drives it.
    EXPECT_FALSE(no_source.validate(err));
    EXPECT_EQ(err, "Circuit has no sources");

    Circuit no_ground;
    no_ground.add_resistor("R1", "a", "b", 1.0);
    no_ground.add_current_source("I1", "a", "b", DCWaveform(1.0));
    EXPECT_FALSE(no_ground.validate(err));
    EXPECT_EQ(err, "Circuit has no ground connection");

    // Ground reached only through a switch's control terminal counts as a ground connection.
    Circuit ctrl_ground;
    ctrl_ground.add_voltage_source("V1", "a", "b", DCWaveform(1.0));
    ctrl_ground.add_switch("S1", "a", "b", "c", "0");
    EXPECT_TRUE(ctrl_ground.validate(err));
}

// A circuit without sources that an initial condition moves (an LC tank with a
// charged capacitor) runs with use_ic, and was written, but could not be read
// back: "Circuit has no sources". It passes with a warning in the message.
TEST(Circuit, ValidateWarnsOfACircuitThatOnlyInitialConditionsMove) {
    const char* warning = "Circuit has no sources: it runs only with use_ic";
    struct Case {
        const char* name;
        std::function<void(Circuit&)> build;
        bool valid;
        const char* message;  // nullptr: left as it was
    };
    // A nonzero ic on a capacitor or an inductor lets a sourceless circuit pass with the warning.
    // -0.0 counts as zero, and a missing ground still fails with its own message. A 0 A source
    // still counts as a source and leaves the message alone, and an ic held in a record of another
    // kind is ignored.
    const Case cases[] = {
        {"charged_tank",
         [](Circuit& c) {
             c.add_capacitor("C1", "a", "0", 1e-6, 1.0);
             c.add_inductor("L1", "a", "0", 1e-3, 0.0);
         },
         true, warning},
        {"inductor_current",
         [](Circuit& c) {
             c.add_inductor("L1", "a", "b", 1e-3, -2.0);
             c.add_resistor("R1", "b", "0", 1.0);
         },
         true, warning},
        {"every_ic_zero",
         [](Circuit& c) {
             c.add_capacitor("C1", "a", "0", 1e-6, -0.0);
             c.add_inductor("L1", "a", "0", 1e-3, 0.0);
         },
         false, "Circuit has no sources"},
        {"no_ground_still_fails",
         [](Circuit& c) {
             c.add_capacitor("C1", "a", "b", 1e-6, 1.0);
             c.add_inductor("L1", "a", "b", 1e-3, 0.0);
         },
         false, "Circuit has no ground connection"},
        {"with_a_source_no_warning",
         [](Circuit& c) {
             c.add_current_source("I1", "a", "0", DCWaveform(0.0));
             c.add_capacitor("C1", "a", "0", 1e-6, 1.0);
         },
         true, nullptr},
        // Only the records the kinds hold count.
        {"record_of_another_kind",
         [](Circuit& c) {
             c.add_component(
                 Component{"X1", ComponentType::Resistor, {"a", "0"}, CapacitorParams{1e-6, 1.0}});
         },
         false, "Circuit has no sources"},
    };
    for (const Case& k : cases) {
        Circuit c;
        k.build(c);
        // The message starts as "before", so the nullptr cases show it is left untouched.
        std::string message = "before";
        EXPECT_EQ(c.validate(message), k.valid) << k.name;
        EXPECT_EQ(message, k.message ? k.message : "before") << k.name;
    }
}

TEST(Circuit, PositionsAndCopies) {
    Circuit c;
    EXPECT_FALSE(c.get_position("R1").has_value());
    // A position may be stored for a name that has no component.
    c.set_position("ghost", SchematicPosition{1.0, 2.0, 90, true});
    EXPECT_TRUE(c.has_position("ghost"));
    EXPECT_EQ(c.get_position("ghost")->orientation, 90);
    // Writing back all_positions keeps the single entry.
    c.set_all_positions(c.all_positions());
    EXPECT_EQ(c.all_positions().size(), 1u);

    // The copy is independent: its new component and its cleared positions leave c with no nodes,
    // no components and its ghost position.
    Circuit copy = c;
    copy.add_resistor("R1", "a", "0", 5.0);
    copy.clear_positions();
    EXPECT_EQ(c.node_count(), 0);
    EXPECT_TRUE(c.components().empty());
    EXPECT_TRUE(c.has_position("ghost"));
    EXPECT_EQ(copy.node_count(), 1);
}
