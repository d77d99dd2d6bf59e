/*
 * Tests validate_circuit by building small circuits and comparing every diagnostic it returns, in
 * order, against expected one-line descriptions. The parameterised table drives most cases: each
 * builds a circuit, validates it once, and compares both the described diagnostics and the
 * validity flag. Three further tests cover messages under a comma-decimal locale, a randomised
 * comparison of the topology checks with a plain reference (parallel sources, inductor loops,
 * low-resistance paths across sources), and repeated validation leaving the circuit untouched.
 * Throughout, "0", "GND" and "gnd" act as one ground node, while other capitalisations do not.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <locale>
#include <map>
#include <ostream>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelvor/circuit.h"
#include "kelvor/circuit_validation.h"

using namespace kelvor;

namespace {

// One line per diagnostic, everything a check sets: severity and code,
// component, node, message and related components.
std::string describe(const Diagnostic& d) {
    // Any severity other than Error or Warning falls through to 'I', which is how the ideal-switch
    // notices appear as I13 in the expected lists.
    const char severity = d.severity == DiagnosticSeverity::Error     ? 'E'
                          : d.severity == DiagnosticSeverity::Warning ? 'W'
                                                                      : 'I';
    // The format is the severity letter, the numeric code, the component in brackets, the node in
    // braces, then the message, e.g. "E4 [R1] {} ...". Empty fields still print their brackets,
    // which is why the expectations carry "[]" and "{}".
    std::string s = severity + std::to_string(static_cast<int>(d.code)) + " [" +
                    d.component_name + "] {" + d.node_name + "} " + d.message;
    // The parameter name is appended only when a check sets one; none of the expectations in this
    // file include a "<...>" part.
    if (!d.parameter_name.empty()) {
        s += " <" + d.parameter_name + ">";
    }
    // Related components follow as a comma-joined list without spaces, so V1 and V2 give "
    // (V1,V2)", matching the reference strings built further down.
    if (!d.related_components.empty()) {
        s += " (";
        for (size_t i = 0; i < d.related_components.size(); ++i) {
            // The parentheses around the conditional are needed: it yields a const char*, and only
            // adding the std::string on its right makes the result a string.
            s += (i ? "," : "") + d.related_components[i];
        }
        s += ")";
    }
    return s;
}

// Keeps the engine's diagnostic order, so an EXPECT_EQ on the result checks order as well as
// content.
std::vector<std::string> describe(const ValidationResult& r) {
    std::vector<std::string> out;
    for (const auto& d : r.diagnostics) {
        out.push_back(describe(d));
    }
    return out;
}

// A 1 V DC source; the value never matters to the checks tested here, only the two nodes it joins.
void dc(Circuit& c, const std::string& name, const std::string& a, const std::string& b) {
    c.add_voltage_source(name, a, b, DCWaveform(1.0));
}

// Only ron, roff and the initial state are set; every other switch field keeps its SwitchParams
// default.
SwitchParams switch_params(double ron, double roff, bool closed) {
    SwitchParams p;
    p.ron = ron;
    p.roff = roff;
    p.initial_state = closed;
    return p;
}

// One table row. The name becomes the gtest parameter name, so it must be unique and made of
// letters, digits and underscores; expected holds the described diagnostics in the order the
// engine emits them.
struct ValidationCase {
    std::string name;
    std::function<void(Circuit&)> build;
    bool valid;
    std::vector<std::string> expected;
    // Lets gtest print a failing case by its name rather than dumping the struct's bytes, which
    // the std::function member would otherwise force.
    friend void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

// The last check ties is_valid to has_errors, so warnings and notices alone must leave a circuit
// valid in every case.
TEST_P(Validation, DiagnosticsInOrder) {
    const ValidationCase& c = GetParam();
    Circuit circuit;
    c.build(circuit);
    const ValidationResult r = validate_circuit(circuit);
    EXPECT_EQ(describe(r), c.expected);
    EXPECT_EQ(r.is_valid, c.valid);
    EXPECT_EQ(r.is_valid, !r.has_errors());
}

// Prefix of the I13 notice; each expectation appends the switch's own name.
const std::string kIdeal = "Using ideal switch model for ";

// The final lambda names each instance after its case, so failures read as
// Steps/Validation.DiagnosticsInOrder/<name>.
INSTANTIATE_TEST_SUITE_P(
    Steps, Validation,
    ::testing::Values(
        ValidationCase{"empty_circuit_stops_at_once", [](Circuit&) {}, false,
                       {"E7 [] {} Circuit has no components"}},
        ValidationCase{"clean_circuit",
                       [](Circuit& c) {
                           // Every node has two connections and ground is present, so nothing is
                           // reported.
                           dc(c, "V1", "in", "0");
                           c.add_resistor("R1", "in", "out", 1e3);
                           c.add_capacitor("C1", "out", "0", 1e-6);
                       },
                       true,
                       {}},
        ValidationCase{"second_and_later_duplicates",
                       [](Circuit& c) {
                           // The first R1 is accepted and each later one is reported, so three
                           // resistors named R1 yield two E6 lines, not three.
                           dc(c, "V1", "a", "0");
                           for (int i = 0; i < 3; ++i) {
                               c.add_resistor("R1", "a", "0", 1e3);
                           }
                       },
                       false,
                       {"E6 [R1] {} Duplicate component name: R1",
                        "E6 [R1] {} Duplicate component name: R1"}},
        ValidationCase{"other_capitalisation_is_no_ground",
                       [](Circuit& c) {
                           // "Gnd" is not one of the ground spellings, so E0 fires, and both Gnd
                           // and b have a single connection each; node a has two (V1 and R1) and
                           // stays quiet.
                           dc(c, "V1", "a", "Gnd");
                           c.add_resistor("R1", "a", "b", 1e3);
                       },
                       false,
                       {"E0 [] {} Circuit has no ground node (0 or GND)",
                        "W8 [] {Gnd} Node 'Gnd' has only one connection (floating)",
                        "W8 [] {b} Node 'b' has only one connection (floating)"}},
        ValidationCase{"ground_spellings_are_never_floating",
                       [](Circuit& c) {
                           // GND and gnd each have only one connection here, yet no floating
                           // warning appears: any ground spelling is exempt from that check.
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "GND", 1e3);
                           c.add_resistor("R2", "a", "gnd", 1e3);
                       },
                       true,
                       {}},
        ValidationCase{"both_terminals_on_one_node_count_twice",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "0", 1e3);
                           // R2 has both terminals on b, which counts as two connections, so b is
                           // not reported as floating.
                           c.add_resistor("R2", "b", "b", 1e3);
                       },
                       true,
                       {}},
        ValidationCase{"floating_nodes_in_order_of_first_use",
                       [](Circuit& c) {
                           // The warnings follow the order in which m, a and k first appear, not
                           // alphabetical order.
                           dc(c, "V1", "z", "0");
                           c.add_resistor("R1", "z", "m", 1e3);
                           c.add_resistor("R2", "z", "a", 1e3);
                           c.add_resistor("R3", "z", "k", 1e3);
                       },
                       true,
                       {"W8 [] {m} Node 'm' has only one connection (floating)",
                        "W8 [] {a} Node 'a' has only one connection (floating)",
                        "W8 [] {k} Node 'k' has only one connection (floating)"}},
        ValidationCase{"tiny_resistor_range_before_short",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // 1e-12 ohm is below the lower limit, so the range error comes first,
                           // then the component's short warning, then the path warning across V1.
                           // With "%f" and six decimals the value prints as 0.000000. The range
                           // error does not drop R1 from the path search.
                           c.add_resistor("R1", "a", "0", 1e-12);
                       },
                       false,
                       {"E4 [R1] {} Resistance must be >= 0.000000 ohm",
                        "W9 [R1] {} Component R1 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [V1] {} Very low resistance path (0.000000 ohm) across voltage "
                        "source V1"}},
        ValidationCase{"huge_resistor",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // 2e15 exceeds the upper limit, which "%f" prints as
                           // 1000000000000000.000000; a single diagnostic results.
                           c.add_resistor("R1", "a", "0", 2e15);
                       },
                       false,
                       {"E4 [R1] {} Resistance must be <= 1000000000000000.000000 ohm"}},
        // An open resistor is beyond the catalogue's range but no fault, as
        // the builders take it; validation reported it as an error.
        ValidationCase{"open_resistor",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "b", INFINITY);
                           // R2 gives node b its second connection, so no floating warning
                           // obscures the open resistor.
                           c.add_resistor("R2", "b", "0", 1e3);
                       },
                       true,
                       {}},
        ValidationCase{"negative_infinite_resistance_appended_directly",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // Appended without a builder, -INFINITY trips both the lower range
                           // limit and the positivity check, in that order.
                           c.add_component(Component{"R1", ComponentType::Resistor, {"a", "0"},
                                                     ResistorParams{-INFINITY}});
                       },
                       false,
                       {"E4 [R1] {} Resistance must be >= 0.000000 ohm",
                        "E4 [R1] {} Resistance must be positive"}},
        // The builders refuse NaN; appended directly it is reported, not
        // left to fail the run naming no component.
        ValidationCase{"nan_values_appended_directly",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // Node b collects R1, C1 and L1, so it is not floating; each NaN value
                           // is named in its message as "not nan".
                           c.add_component(Component{"R1", ComponentType::Resistor, {"a", "b"},
                                                     ResistorParams{std::nan("")}});
                           c.add_component(Component{"C1", ComponentType::Capacitor, {"b", "0"},
                                                     CapacitorParams{std::nan(""), 0.0}});
                           c.add_component(Component{"L1", ComponentType::Inductor, {"b", "0"},
                                                     InductorParams{std::nan(""), 0.0}});
                       },
                       false,
                       {"E4 [R1] {} Resistance must be positive, not nan",
                        "E4 [C1] {} Capacitance must be positive, not nan",
                        "E4 [L1] {} Inductance must be positive, not nan"}},
        // What the builders refuse beyond a value <= 0, appended directly,
        // is reported by field; a field that a check of its record reports
        // is not reported twice, and what the builders accept passes.
        ValidationCase{"builder_limits_appended_directly",
                       [](Circuit& c) {
                           // Each field set below is beyond what the builders take; the
                           // expectations show which message each kind of bad value draws.
                           const double nan = std::nan("");
                           const double inf = INFINITY;
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "0", 1e3);
                           const auto append = [&c](const char* name, ComponentType type,
                                                    ComponentParams params) {
                               // Four node entries satisfy every kind appended here, including the
                               // switch and transformer, which the builders give four nodes.
                               c.add_component(Component{name, type, {"a", "0", "a", "0"},
                                                         std::move(params)});
                           };
                           // The infinite capacitance draws the catalogue's upper-limit message,
                           // not a finiteness one, while the NaN initial condition draws "must be
                           // finite".
                           append("C1", ComponentType::Capacitor, CapacitorParams{inf, nan});
                           // The second point's time is infinite, reported as points[1] using the
                           // point's index in the list.
                           PWLWaveform pwl{{{0.0, 1.0}, {inf, 2.0}}};
                           append("I1", ComponentType::CurrentSource, CurrentSourceParams{pwl});
                           PulseWaveform pulse;
                           pulse.period = nan;
                           append("I2", ComponentType::CurrentSource, CurrentSourceParams{pulse});
                           // n = NaN and vt = 0 are reported as not positive, vj = inf as not
                           // finite; bv = inf draws nothing, so an infinite breakdown voltage is
                           // accepted.
                           DiodeParams d;
                           d.n = nan;
                           d.vt = 0.0;
                           d.vj = inf;
                           d.bv = inf;
                           append("D1", ComponentType::Diode, d);
                           // n = 0 draws only the record check's "Ideality factor (n)" message;
                           // the field check does not repeat it.
                           DiodeParams d0;
                           d0.n = 0.0;
                           append("D2", ComponentType::Diode, d0);
                           // The NaN vth is reported after the ideal-switch notice; the infinite
                           // roff is accepted.
                           SwitchParams sw;
                           sw.vth = nan;
                           sw.roff = inf;
                           append("S1", ComponentType::Switch, sw);
                           // cgs = -inf is reported as not finite; rds_off = inf is accepted and
                           // never counts as a short.
                           MOSFETParams m;
                           m.cgs = -inf;
                           m.rds_off = inf;
                           append("M1", ComponentType::MOSFET, m);
                           IGBTParams q;
                           q.n_diode = -1.0;
                           append("Q1", ComponentType::IGBT, q);
                           // A NaN ratio draws the field's finiteness message and not the record's
                           // "Turns ratio must be positive".
                           TransformerParams t;
                           t.turns_ratio = nan;
                           append("T1", ComponentType::Transformer, t);
                       },
                       false,
                       {"E4 [C1] {} Capacitance must be <= 1000.000000 F",
                        "E4 [C1] {} ic must be finite, not nan",
                        "E4 [I1] {} points[1] time must be finite, not inf",
                        "E4 [I2] {} period must be a number, not nan",
                        "E4 [D1] {} n must be positive, not nan",
                        "E4 [D1] {} vt must be positive",
                        "E4 [D1] {} vj must be finite, not inf",
                        "E4 [D2] {} Ideality factor (n) must be positive",
                        "I13 [S1] {} " + kIdeal + "S1",
                        "E4 [S1] {} vth must be finite, not nan",
                        "E4 [M1] {} cgs must be finite, not -inf",
                        "E4 [Q1] {} n_diode must be positive",
                        "E4 [T1] {} turns_ratio must be finite, not nan"}},
        // A diode's junction fields out of range ran as nonsense; appended
        // directly they are reported by field, in record order.
        ValidationCase{"diode_fields_out_of_range_appended_directly",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // Each negative field and m = 1.5 is reported once, in the order the
                           // fields sit in the record.
                           DiodeParams d;
                           d.rs = -INFINITY;
                           d.cj0 = -1e-12;
                           d.m = 1.5;
                           d.tt = -1e-9;
                           d.bv = -100.0;
                           d.ibv = -1e-10;
                           c.add_component(Component{"D1", ComponentType::Diode, {"a", "0"}, d});
                           // rs and bv may be infinite and m may sit just below 1, so D2 draws
                           // nothing.
                           DiodeParams open;
                           open.rs = INFINITY;
                           open.bv = INFINITY;
                           open.m = 0.99;
                           c.add_component(Component{"D2", ComponentType::Diode, {"a", "0"}, open});
                       },
                       false,
                       {"E4 [D1] {} rs must be non-negative", "E4 [D1] {} cj0 must be non-negative",
                        "E4 [D1] {} m must be in [0, 1)", "E4 [D1] {} tt must be non-negative",
                        "E4 [D1] {} bv must be non-negative",
                        "E4 [D1] {} ibv must be non-negative"}},
        ValidationCase{"capacitor_and_inductor_ranges",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "b", 1e3);
                           // The builders accept 2000 F and 1e-16 H; validation reports them
                           // against the upper capacitance limit and the lower inductance limit.
                           c.add_capacitor("C1", "b", "0", 2000);
                           c.add_inductor("L1", "b", "0", 1e-16);
                       },
                       false,
                       {"E4 [C1] {} Capacitance must be <= 1000.000000 F",
                        "E4 [L1] {} Inductance must be >= 0.000000 H"}},
        ValidationCase{"switch_info_before_its_parameters",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "b", 1e3);
                           // ron equal to roff only warns, because the warning needs ron < roff
                           // and it is not an error. The ideal-switch notice comes before the
                           // switch's parameter findings, and the control node ctl has one
                           // connection.
                           c.add_switch("S1", "b", "0", "ctl", "0", switch_params(1, 1, false));
                       },
                       true,
                       {"I13 [S1] {} " + kIdeal + "S1",
                        "W4 [S1] {} On-resistance should be less than off-resistance",
                        "W8 [] {ctl} Node 'ctl' has only one connection (floating)"}},
        ValidationCase{"switch_parameter_errors",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // ron = 0 and roff = -1 are each errors; the W4 also fires, since 0 is
                           // not less than -1.
                           c.add_switch("S1", "a", "0", "a", "0", switch_params(0, -1, false));
                       },
                       false,
                       {"I13 [S1] {} " + kIdeal + "S1",
                        "E4 [S1] {} On-resistance (Ron) must be positive",
                        "E4 [S1] {} Off-resistance (Roff) must be positive",
                        "W4 [S1] {} On-resistance should be less than off-resistance"}},
        ValidationCase{"switch_judged_by_its_initial_state",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // The short check uses the resistance of the initial state: S1 is
                           // closed, so ron = 1e-7 is flagged (prints 0.000000). S2 is open with
                           // roff = 1e9, so it is not flagged. S3 is open with roff = 8e-7, which
                           // is flagged and rounds to 0.000001.
                           c.add_switch("S1", "a", "b", "a", "0", switch_params(1e-7, 1e9, true));
                           c.add_switch("S2", "b", "0", "a", "0", switch_params(1e-7, 1e9, false));
                           // All three notices precede the short warnings, and no path warning
                           // appears across V1, so the source-path search does not pass through
                           // switches.
                           c.add_switch("S3", "b", "0", "a", "0", switch_params(1e-8, 8e-7, false));
                       },
                       true,
                       {"I13 [S1] {} " + kIdeal + "S1", "I13 [S2] {} " + kIdeal + "S2",
                        "I13 [S3] {} " + kIdeal + "S3",
                        "W9 [S1] {} Component S1 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [S3] {} Component S3 has very low resistance (0.000001 ohm) - "
                        "potential short circuit"}},
        ValidationCase{"mosfet_checks",
                       [](Circuit& c) {
                           dc(c, "V1", "d", "0");
                           MOSFETParams pmos;
                           pmos.type = MOSFETType::PMOS;
                           pmos.vth = -4;
                           // A negative threshold on a PMOS draws nothing, and M2's zero threshold
                           // draws nothing either.
                           c.add_mosfet("M1", "d", "d", "0", pmos);
                           MOSFETParams zero;
                           zero.vth = 0;
                           c.add_mosfet("M2", "d", "d", "0", zero);
                           // M3 keeps the default type, which the message calls NMOS, so vth = -1
                           // only warns. Zero kp is an error, and zero w and l share a single
                           // message.
                           MOSFETParams bad;
                           bad.vth = -1;
                           bad.kp = 0;
                           bad.w = 0;
                           bad.l = 0;
                           bad.rds_on = 0;  // stands for 1e6 ohm: no short
                           c.add_mosfet("M3", "d", "d", "0", bad);
                           MOSFETParams tiny;
                           tiny.rds_on = 1e-7;
                           // rds_on = 1e-7 is below the 1e-6 short threshold, so M4 is flagged;
                           // the W9 comes after all parameter findings.
                           c.add_mosfet("M4", "d", "d", "0", tiny);
                       },
                       false,
                       {"W4 [M3] {} NMOS threshold voltage is typically positive",
                        "E4 [M3] {} Transconductance (Kp) must be positive",
                        "E4 [M3] {} Channel width and length must be positive",
                        "W9 [M4] {} Component M4 has very low resistance (0.000000 ohm) - "
                        "potential short circuit"}},
        ValidationCase{"diode_igbt_transformer_checks",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           DiodeParams d;
                           // Is = 0 and n = -1 each draw their own error.
                           d.is = 0;
                           d.n = -1;  // refused by the builder
                           c.add_component(Component{"D1", ComponentType::Diode, {"a", "0"}, d});
                           IGBTParams q;
                           // For the IGBT a zero threshold is an error, unlike the MOSFET's
                           // warning. Its rce_on = 1e-7 short warning is listed after every E4
                           // line, including the transformer's.
                           q.vth = 0;
                           q.vce_sat = -1;
                           q.rce_on = 1e-7;
                           c.add_igbt("Q1", "a", "a", "0", q);
                           TransformerParams t;
                           t.turns_ratio = 0;
                           t.ll2 = -1;
                           c.add_transformer("T1", "a", "0", "a", "0", t);
                       },
                       false,
                       {"E4 [D1] {} Saturation current (Is) must be positive",
                        "E4 [D1] {} Ideality factor (n) must be positive",
                        "E4 [Q1] {} Gate threshold voltage must be positive",
                        "E4 [Q1] {} Saturation voltage cannot be negative",
                        "E4 [T1] {} Turns ratio must be positive",
                        "E4 [T1] {} Inductances cannot be negative",
                        "W9 [Q1] {} Component Q1 has very low resistance (0.000000 ohm) - "
                        "potential short circuit"}},
        ValidationCase{"catalogue_limits_of_other_kinds_not_applied",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           DiodeParams d;
                           // The catalogue limits are applied to resistors, capacitors and
                           // inductors only, so these diode and MOSFET values pass.
                           d.is = 1e-5;  // beyond the editor's range, yet valid
                           d.n = 5;
                           c.add_diode("D1", "a", "0", d);
                           MOSFETParams m;
                           m.l = 1.0;
                           c.add_mosfet("M1", "a", "a", "0", m);
                       },
                       true,
                       {}},
        // Without sources only an initial condition moves a circuit, and
        // only under use_ic: a warning, no error. Without one, nothing is
        // said, as before.
        ValidationCase{"sourceless_tank_runs_only_with_use_ic",
                       [](Circuit& c) {
                           // The capacitor's initial 1.0 is the only thing that moves this
                           // circuit, so W11 is raised and the circuit stays valid.
                           c.add_capacitor("C1", "a", "0", 1e-6, 1.0);
                           c.add_inductor("L1", "a", "0", 1e-3, 0.0);
                       },
                       true,
                       {"W11 [] {} Circuit has no sources: it runs only with use_ic"}},
        ValidationCase{"sourceless_inductor_current_after_the_ground_error",
                       [](Circuit& c) {
                           // Neither node is ground, so E0 leads; the inductor's initial current
                           // then raises W11 after it.
                           c.add_inductor("L1", "a", "b", 1e-3, 2.0);
                           c.add_resistor("R1", "a", "b", 1.0);
                       },
                       false,
                       {"E0 [] {} Circuit has no ground node (0 or GND)",
                        "W11 [] {} Circuit has no sources: it runs only with use_ic"}},
        ValidationCase{"sourceless_without_initial_conditions",
                       [](Circuit& c) {
                           // With both initial conditions at zero, a circuit without sources draws
                           // nothing.
                           c.add_capacitor("C1", "a", "0", 1e-6, 0.0);
                           c.add_inductor("L1", "a", "0", 1e-3, 0.0);
                       },
                       true,
                       {}},
        ValidationCase{"initial_condition_beside_a_source",
                       [](Circuit& c) {
                           // A current source counts as a source, so the initial condition draws
                           // no W11.
                           c.add_current_source("I1", "a", "0", DCWaveform(1e-3));
                           c.add_capacitor("C1", "a", "0", 1e-6, 1.0);
                           c.add_resistor("R1", "a", "0", 1e3);
                       },
                       true,
                       {}},
        ValidationCase{"parallel_sources_either_way_round",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // V2 joins the same nodes as V1 in reverse, which still counts as
                           // parallel. V3 shares only node a, and with no inductor present no loop
                           // check runs.
                           dc(c, "V2", "0", "a");
                           dc(c, "V3", "a", "b");
                           c.add_resistor("R1", "b", "0", 1e3);
                       },
                       false,
                       {"E1 [] {} Voltage sources V1 and V2 form a loop (parallel connection) "
                        "(V1,V2)"}},
        ValidationCase{"every_parallel_pair",
                       [](Circuit& c) {
                           // Pairs are checked with the earlier source first, in order of
                           // addition: V1 with V2 and V3, V4 with V5, then V2 with V3, giving four
                           // lines.
                           dc(c, "V1", "a", "0");
                           dc(c, "V4", "b", "0");
                           dc(c, "V2", "a", "0");
                           dc(c, "V5", "0", "b");
                           dc(c, "V3", "0", "a");
                       },
                       false,
                       {"E1 [] {} Voltage sources V1 and V2 form a loop (parallel connection) "
                        "(V1,V2)",
                        "E1 [] {} Voltage sources V1 and V3 form a loop (parallel connection) "
                        "(V1,V3)",
                        "E1 [] {} Voltage sources V4 and V5 form a loop (parallel connection) "
                        "(V4,V5)",
                        "E1 [] {} Voltage sources V2 and V3 form a loop (parallel connection) "
                        "(V2,V3)"}},
        ValidationCase{"inductor_across_source",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // The related list names the sources in the loop, then the inductor
                           // itself.
                           c.add_inductor("L1", "a", "0", 1e-3);
                       },
                       false,
                       {"E2 [L1] {} Inductor L1 forms a loop with voltage sources/inductors (no "
                        "series resistance) (V1,L1)"}},
        ValidationCase{"inductor_loop_without_sources_is_not_checked",
                       [](Circuit& c) {
                           // Two parallel inductors beside a current source are not reported,
                           // because the loop check runs only when a voltage source is present.
                           c.add_current_source("I1", "a", "0", DCWaveform(1.0));
                           c.add_inductor("L1", "a", "0", 1e-3);
                           c.add_inductor("L2", "a", "0", 1e-3);
                       },
                       true,
                       {}},
        ValidationCase{"inductor_on_one_node",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "b", 1e3);
                           c.add_resistor("R2", "b", "0", 1e3);
                           // An inductor on a single node loops by itself. No source touches b's
                           // group, so only L1 is named.
                           c.add_inductor("L1", "b", "b", 1e-3);
                       },
                       false,
                       {"E2 [L1] {} Inductor L1 forms a loop with voltage sources/inductors (no "
                        "series resistance) (L1)"}},
        ValidationCase{"loops_through_earlier_inductors",
                       [](Circuit& c) {
                           // Traced through the grouping: the sources join {0,e,a} and {c,d}. L1
                           // joins x to the first group, and L2 then closes on it, naming V3 and
                           // V1. L3 closes {c,d}, naming V2. L4 merges the two groups, so L5
                           // closes on all three sources, listed in the order they were added.
                           dc(c, "V3", "0", "e");
                           dc(c, "V2", "c", "d");
                           dc(c, "V1", "a", "0");
                           c.add_inductor("L1", "a", "x", 1e-3);
                           c.add_inductor("L2", "x", "e", 1e-3);
                           c.add_inductor("L3", "d", "c", 1e-3);
                           c.add_inductor("L4", "c", "a", 1e-3);
                           c.add_inductor("L5", "0", "d", 1e-3);
                       },
                       false,
                       {"E2 [L2] {} Inductor L2 forms a loop with voltage sources/inductors (no "
                        "series resistance) (V3,V1,L2)",
                        "E2 [L3] {} Inductor L3 forms a loop with voltage sources/inductors (no "
                        "series resistance) (V2,L3)",
                        "E2 [L5] {} Inductor L5 forms a loop with voltage sources/inductors (no "
                        "series resistance) (V3,V2,V1,L5)"}},
        ValidationCase{"series_path_below_threshold",
                       [](Circuit& c) {
                           // Each 4e-7 resistor is flagged on its own, and their series sum of
                           // 8e-7 is below 1e-6, so the path across V1 is flagged too and prints
                           // as 0.000001.
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "m", 4e-7);
                           c.add_resistor("R2", "m", "0", 4e-7);
                       },
                       true,
                       {
                        "W9 [R1] {} Component R1 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [R2] {} Component R2 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [V1] {} Very low resistance path (0.000001 ohm) across voltage "
                        "source V1"}},
        ValidationCase{"least_path_wins",
                       [](Circuit& c) {
                           // The least path is reported: R2 plus R3 give 4e-8, beating R1's direct
                           // 9e-7, so the path prints 0.000000.
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "0", 9e-7);
                           c.add_resistor("R2", "a", "m", 2e-8);
                           c.add_resistor("R3", "m", "0", 2e-8);
                       },
                       true,
                       {
                        "W9 [R1] {} Component R1 has very low resistance (0.000001 ohm) - "
                        "potential short circuit",
                        "W9 [R2] {} Component R2 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [R3] {} Component R3 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [V1] {} Very low resistance path (0.000000 ohm) across voltage "
                        "source V1"}},
        ValidationCase{"path_at_threshold_is_not_low",
                       [](Circuit& c) {
                           // R3 at exactly 1e-6 is neither a low component nor a low path, so both
                           // comparisons are strict.
                           dc(c, "V1", "a", "0");
                           c.add_resistor("R1", "a", "m", 1e-3);
                           c.add_resistor("R2", "m", "0", 1e-3);
                           c.add_resistor("R3", "a", "0", 1e-6);
                       },
                       true,
                       {}},
        ValidationCase{"source_on_one_node_has_a_zero_path",
                       [](Circuit& c) {
                           // With both terminals on a, the start and end nodes coincide at
                           // distance 0, so a zero path is reported.
                           dc(c, "V1", "a", "a");
                           c.add_resistor("R1", "a", "0", 1e3);
                       },
                       true,
                       {"W9 [V1] {} Very low resistance path (0.000000 ohm) across voltage "
                        "source V1"}},
        ValidationCase{"ground_spellings_are_one_node_in_topology",
                       [](Circuit& c) {
                           // With the spellings joined, V2 parallels V1. L1 closes a loop over one
                           // group holding all four sources, since V3 and V4 also reach ground. V3
                           // sees R1 plus R2 = 4e-7 to ground, and V4 spans 0 to GND at zero
                           // distance. V1 and V2 have no resistor path from a to ground.
                           dc(c, "V1", "a", "0");
                           dc(c, "V2", "GND", "a");
                           c.add_inductor("L1", "a", "gnd", 1e-3);
                           dc(c, "V3", "b", "gnd");
                           c.add_resistor("R1", "b", "m", 2e-7);
                           c.add_resistor("R2", "m", "GND", 2e-7);
                           dc(c, "V4", "0", "GND");
                       },
                       false,
                       {
                        "E1 [] {} Voltage sources V1 and V2 form a loop (parallel connection) "
                        "(V1,V2)",
                        "E2 [L1] {} Inductor L1 forms a loop with voltage sources/inductors (no "
                        "series resistance) (V1,V2,V3,V4,L1)",
                        "W9 [R1] {} Component R1 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [R2] {} Component R2 has very low resistance (0.000000 ohm) - "
                        "potential short circuit",
                        "W9 [V3] {} Very low resistance path (0.000000 ohm) across voltage "
                        "source V3",
                        "W9 [V4] {} Very low resistance path (0.000000 ohm) across voltage "
                        "source V4"}},
        ValidationCase{"short_components_are_passed_over",
                       [](Circuit& c) {
                           // Components with fewer than two nodes are left out of the topology and
                           // path checks. R1's value check still flags its 1e-7 ohm.
                           c.add_component(Component{"V1", ComponentType::VoltageSource, {"a"},
                                                     VoltageSourceParams{}});
                           c.add_component(Component{"V2", ComponentType::VoltageSource, {},
                                                     VoltageSourceParams{}});
                           c.add_component(Component{"L1", ComponentType::Inductor, {"a"},
                                                     InductorParams{1e-3, 0}});
                           c.add_component(
                               Component{"R1", ComponentType::Resistor, {"a"}, ResistorParams{1e-7}});
                           c.add_resistor("R2", "a", "0", 1e3);
                       },
                       true,
                       {
                        "W9 [R1] {} Component R1 has very low resistance (0.000000 ohm) - "
                        "potential short circuit"}},
        ValidationCase{"type_without_entry_or_matching_record",
                       [](Circuit& c) {
                           dc(c, "V1", "a", "0");
                           // X1 and X2 draw nothing. X3, a capacitor holding a resistor record, is
                           // reported by naming the record's field.
                           c.add_component(Component{"X1", static_cast<ComponentType>(20),
                                                     {"a", "0"}, ResistorParams{-1}});
                           c.add_component(Component{"X2", ComponentType::Resistor, {"a", "0"},
                                                     DiodeParams{}});
                           c.add_component(Component{"X3", ComponentType::Capacitor, {"a", "0"},
                                                     ResistorParams{5}});
                       },
                       false,
                       {"E4 [X3] {} Unknown parameter: resistance"}}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

// Numbers in messages read as the C locale's "%f" whatever locale the host set.
TEST(Validation, MessagesIgnoreTheProcessLocale) {
    // The facet uses a comma as the decimal point and a dot to group every three digits, so any
    // stream-based formatting would show in the messages.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
        char do_thousands_sep() const override { return '.'; }
    };
    // The facet is installed as the global C++ locale on top of the classic one; the returned
    // locale is kept so it can be restored afterwards.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    const char* c_locale = nullptr;
    // Tries several C library locales with a comma decimal point. setlocale returns nullptr for
    // any that are not installed, and if none is, only the C++ facet is exercised.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if ((c_locale = std::setlocale(LC_ALL, name)) != nullptr) {
            break;
        }
    }
    Circuit circuit;
    dc(circuit, "V1", "a", "0");
    // Each of the three values forces a "%f" number into a message: an upper limit, the
    // capacitance limit and two low-resistance values.
    circuit.add_resistor("R1", "a", "0", 2e15);
    circuit.add_capacitor("C1", "a", "0", 1234.5);
    circuit.add_resistor("R2", "a", "0", 9e-7);
    const ValidationResult r = validate_circuit(circuit);
    // Both locales are restored before the assertion, so later tests and gtest's own output run
    // under the usual settings even when this test fails.
    std::setlocale(LC_ALL, "C");
    std::locale::global(previous);
    // On failure, the streamed text names which C locale was in effect.
    EXPECT_EQ(describe(r),
              (std::vector<std::string>{
                  "E4 [R1] {} Resistance must be <= 1000000000000000.000000 ohm",
                  "E4 [C1] {} Capacitance must be <= 1000.000000 F",
                  "W9 [R2] {} Component R2 has very low resistance (0.000001 ohm) - potential "
                  "short circuit",
                  "W9 [V1] {} Very low resistance path (0.000001 ohm) across voltage source V1"}))
        << (c_locale ? c_locale : "C locale with a comma facet only");
}

// The same checks written plainly: every pair of sources, a
// union-find keyed by name, and a queue search per source with the
// ground spellings joined. The engine's grouped and pruned forms must agree.
std::string joined(const std::string& n) {
    // Maps every ground spelling to "0", so the reference treats them as one node, as the engine
    // does.
    return Circuit::is_ground(n) ? std::string("0") : n;
}

// Emits the expected E1, E2 and path W9 lines in the engine's order: all parallel pairs, then
// inductor loops in order of addition, then path warnings per source in order of addition. Each
// component is read through nodes[0] and nodes[1], which the random circuits always supply.
std::vector<std::string> reference_topology(const Circuit& circuit) {
    std::vector<const Component*> sources;
    std::vector<const Component*> inductors;
    for (const auto& c : circuit.components()) {
        if (c.type == ComponentType::VoltageSource) {
            sources.push_back(&c);
        } else if (c.type == ComponentType::Inductor) {
            inductors.push_back(&c);
        }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < sources.size(); ++i) {
        for (size_t j = i + 1; j < sources.size(); ++j) {
            const auto a0 = joined(sources[i]->nodes[0]), a1 = joined(sources[i]->nodes[1]);
            const auto b0 = joined(sources[j]->nodes[0]), b1 = joined(sources[j]->nodes[1]);
            // Two sources are parallel when they join the same pair of nodes, either way round.
            if ((a0 == b0 && a1 == b1) || (a0 == b1 && a1 == b0)) {
                out.push_back("E1 [] {} Voltage sources " + sources[i]->name + " and " +
                              sources[j]->name + " form a loop (parallel connection) (" +
                              sources[i]->name + "," + sources[j]->name + ")");
            }
        }
    }
    // Inductor loops are looked for only when both sources and inductors exist, matching the
    // inductor-only case above.
    if (!sources.empty() && !inductors.empty()) {
        std::map<std::string, std::string> parent;
        std::map<std::string, int> rank;
        // Nodes are inserted on first lookup, and each lookup compresses the path to the root. The
        // lambda is held in a std::function so it can call itself.
        std::function<std::string(const std::string&)> find = [&](const std::string& x) {
            if (!parent.count(x)) {
                parent[x] = x;
                rank[x] = 0;
            }
            if (parent[x] != x) {
                parent[x] = find(parent[x]);
            }
            return parent[x];
        };
        // Union by rank keeps the trees shallow; for ties the root of a wins and gains a rank.
        auto unite = [&](const std::string& a, const std::string& b) {
            const std::string ra = find(a), rb = find(b);
            if (ra == rb) {
                return;
            }
            if (rank[ra] < rank[rb]) {
                parent[ra] = rb;
            } else if (rank[rb] < rank[ra]) {
                parent[rb] = ra;
            } else {
                parent[rb] = ra;
                ++rank[ra];
            }
        };
        // All sources are joined before any inductor is checked, so an inductor sees every source
        // no matter the order of addition, but only the inductors added before it.
        for (const auto* s : sources) {
            unite(joined(s->nodes[0]), joined(s->nodes[1]));
        }
        for (const auto* l : inductors) {
            const auto n0 = joined(l->nodes[0]), n1 = joined(l->nodes[1]);
            // An inductor whose two ends already share a group closes a loop through sources and
            // earlier inductors.
            if (find(n1) == find(n0)) {
                std::string line = "E2 [" + l->name + "] {} Inductor " + l->name +
                                   " forms a loop with voltage sources/inductors (no series "
                                   "resistance) (";
                // A source belongs to the loop when its group matches either end's group. Both
                // ends share one group here, and a source's two nodes share one too, so testing
                // nodes[0] suffices.
                for (const auto* s : sources) {
                    const auto r = find(joined(s->nodes[0]));
                    if (r == find(n0) || r == find(n1)) {
                        line += s->name + ",";
                    }
                }
                out.push_back(line + l->name + ")");
            }
            // The inductor is joined only after its own check; joining first would make every
            // inductor report itself.
            unite(n0, n1);
        }
    }
    // Only resistors with r > 0 become edges, so zero, negative and NaN resistances, for which the
    // comparison is false, leave no path.
    std::map<std::string, std::vector<std::pair<std::string, double>>> graph;
    for (const auto& c : circuit.components()) {
        if (c.type == ComponentType::Resistor) {
            const double r = std::get<ResistorParams>(c.params).resistance;
            if (r > 0) {
                graph[joined(c.nodes[0])].push_back({joined(c.nodes[1]), r});
                graph[joined(c.nodes[1])].push_back({joined(c.nodes[0]), r});
            }
        }
    }
    // A FIFO search that requeues a node whenever its distance drops. When the queue empties, dist
    // holds the least sum of resistances from the source's first node.
    for (const auto* s : sources) {
        std::map<std::string, double> dist;
        std::queue<std::string> queue;
        dist[joined(s->nodes[0])] = 0;
        queue.push(joined(s->nodes[0]));
        while (!queue.empty()) {
            const std::string v = queue.front();
            queue.pop();
            for (const auto& [w, r] : graph[v]) {
                const double d = dist[v] + r;
                if (!dist.count(w) || dist[w] > d) {
                    dist[w] = d;
                    queue.push(w);
                }
            }
        }
        auto found = dist.find(joined(s->nodes[1]));
        // The strict comparison with 1e-6 matches the at-threshold case, and "%f" matches the
        // engine's six-decimal form.
        if (found != dist.end() && found->second < 1e-6) {
            char value[64];
            std::snprintf(value, sizeof value, "%f", found->second);
            out.push_back("W9 [" + s->name + "] {} Very low resistance path (" + value +
                          " ohm) across voltage source " + s->name);
        }
    }
    return out;
}

TEST(Validation, TopologyChecksAgreeWithPlainSearches) {
    // A fixed seed makes every trial reproducible, so a failing trial number identifies the same
    // circuit on each run.
    std::mt19937 rng(20240611);
    // Three ground spellings in the pool exercise the joining on both sides of the comparison.
    const std::vector<std::string> nodes = {"0", "GND", "gnd", "a", "b", "c", "d", "e", "f"};
    // The values straddle the 1e-6 threshold: most are below it alone, while sums such as 4.5e-7 +
    // 8e-7 cross it, and 1e3 never counts as low.
    const std::vector<double> resistances = {1e-8, 1e-7, 3e-7, 4.5e-7, 8e-7, 2e-6, 1e3};
    // Draws uniformly from 0 to n - 1; every caller passes n of at least 1.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    size_t findings = 0;
    for (int trial = 0; trial < 400; ++trial) {
        Circuit circuit;
        // Draws between 2 and 15 components per circuit.
        const size_t count = 2 + pick(14);
        for (size_t k = 0; k < count; ++k) {
            const std::string n0 = nodes[pick(nodes.size())], n1 = nodes[pick(nodes.size())];
            // The index k makes every name unique across all three kinds, so duplicate-name errors
            // never enter the comparison.
            const std::string name = std::to_string(k);
            switch (pick(3)) {
                case 0:
                    dc(circuit, "V" + name, n0, n1);
                    break;
                case 1:
                    circuit.add_inductor("L" + name, n0, n1, 1e-3);
                    break;
                default:
                    circuit.add_resistor("R" + name, n0, n1, resistances[pick(resistances.size())]);
                    break;
            }
        }
        std::vector<std::string> got;
        for (const auto& d : validate_circuit(circuit).diagnostics) {
            // The path warnings share their W9 code with the per-component short warnings, so they
            // are picked out by a message prefix; rfind at position 0 tests for that prefix.
            const bool path = d.message.rfind("Very low resistance path", 0) == 0;
            if (d.code == DiagnosticCode::E_VOLTAGE_SOURCE_LOOP ||
                d.code == DiagnosticCode::E_INDUCTOR_LOOP || path) {
                got.push_back(describe(d));
            }
        }
        const auto want = reference_topology(circuit);
        findings += want.size();
        // ASSERT stops at the first disagreeing trial and names it, rather than flooding the
        // output with later ones.
        ASSERT_EQ(got, want) << "trial " << trial;
    }
    // More than 400 findings over 400 trials, more than one per circuit on average, shows the
    // agreement is not met merely by both sides being empty.
    EXPECT_GT(findings, 400u);  // the random circuits do exercise the checks
}

// The circuit mixes ground spellings, a parallel pair, an inductor loop and a tiny resistor, so
// every grouping step runs. Two validations must describe identically, and the node names and
// component count must match what was there before.
TEST(Validation, LeavesTheCircuitUnchanged) {
    Circuit circuit;
    dc(circuit, "V1", "a", "0");
    dc(circuit, "V2", "a", "GND");
    circuit.add_inductor("L1", "a", "0", 1e-3);
    circuit.add_resistor("R1", "a", "b", 1e-9);
    const auto nodes = circuit.node_names();
    const auto first = describe(validate_circuit(circuit));
    EXPECT_EQ(describe(validate_circuit(circuit)), first);
    EXPECT_EQ(circuit.node_names(), nodes);
    EXPECT_EQ(circuit.components().size(), 4u);
}

}  // namespace
