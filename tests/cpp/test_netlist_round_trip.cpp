// A written netlist reads back as the same circuit: every field of every
// record the builders make, the node numbering and the positions; and the
// circuit read back simulates exactly as the one written.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "kelvor/device_presets.h"
#include "kelvor/netlist_parser.h"
#include "kelvor/simulator.h"
#include "record_fields.h"

using namespace kelvor;
using kelvor_test::circuit_difference;

namespace {

Circuit read_back(const std::string& text) {
    auto result = NetlistParser::parse_json(text);
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << error->message << "\n" << text;
        return Circuit();
    }
    return std::get<Circuit>(std::move(result));
}

// Writes, reads back and writes again; the records read back must equal the
// circuit's field by field, and the second text the first.
Circuit expect_round_trip(const Circuit& c, bool positions = true) {
    const std::string text = NetlistParser::to_json(c, positions);
    Circuit back = read_back(text);
    EXPECT_EQ(circuit_difference(c, back, positions), "") << text;
    EXPECT_EQ(NetlistParser::to_json(back, positions), text);
    return back;
}

// Random records from a fixed seed. Values take every bit of the mantissa and
// exponents over the whole finite range, subnormals included, so that they
// are unlikely to equal a default and test the shortest-digits form of every
// magnitude. Flags take their non-default value in odd rounds; the fields that
// the builders accept infinite are infinite in every third.
class RandomCircuit {
public:
    explicit RandomCircuit(int round) : rng_(0x6b656c766f72ULL + static_cast<uint64_t>(round)),
                                        flip_(round % 2 == 1), infinite_(round % 3 == 2) {}

    double value() {
        const double mantissa = 1.0 + std::ldexp(static_cast<double>(rng_() >> 12), -52);
        const int exponent = static_cast<int>(rng_() % 2098) - 1074;
        const double v = std::ldexp(mantissa, exponent);
        return (rng_() & 1) ? -v : v;
    }
    // A value the builders accept for a resistance, capacitance or inductance,
    // a diode's (or body diode's) n, vt or vj, or a diode's rs, cj0, tt, bv
    // or ibv.
    double positive() { return std::fabs(value()); }
    // A field accepted as +inf (a resistance, a diode's rs or bv), or as
    // either infinity (roff, rds_on, rds_off, rce_off, a pulse's period).
    double open_positive() { return infinite_ ? kInf : positive(); }
    double open_number() { return infinite_ ? ((rng_() & 1) ? -kInf : kInf) : value(); }
    // A grading coefficient, in [0, 1).
    double fraction() { return std::ldexp(static_cast<double>(rng_() >> 11), -53); }
    bool flag(bool default_value) { return flip_ ? !default_value : default_value; }
    int32_t integer() { return static_cast<int32_t>(static_cast<uint32_t>(rng_())); }
    size_t count(size_t below) { return static_cast<size_t>(rng_() % below); }

    Waveform waveform(size_t alternative) {
        switch (alternative) {
            case 0:
                return DCWaveform(value());
            case 1:
                return PulseWaveform{value(), value(), value(), value(),
                                     value(), value(), open_number()};
            case 2:
                return SineWaveform{value(), value(), value(), value(), value()};
            case 3: {
                PWLWaveform w;
                for (size_t n = count(4); n > 0; --n) {
                    w.points.emplace_back(value(), value());
                }
                return w;
            }
            default: {
                PWMWaveform w;
                w.v_off = value();
                w.v_on = value();
                w.frequency = value();
                w.duty = value();
                w.dead_time = value();
                w.phase = value();
                w.complementary = flag(false);
                return w;
            }
        }
    }

    DiodeParams diode() {
        DiodeParams p;
        p.is = value();
        p.n = positive();
        p.rs = open_positive();
        p.vt = positive();
        p.ideal = flag(p.ideal);
        p.cj0 = positive();
        p.vj = positive();
        p.m = fraction();
        p.tt = positive();
        p.bv = open_positive();
        p.ibv = positive();
        return p;
    }

    SwitchParams switch_params() {
        SwitchParams p;
        p.ron = value();
        p.roff = open_number();
        p.vth = value();
        p.initial_state = flag(p.initial_state);
        return p;
    }

    MOSFETParams mosfet() {
        MOSFETParams p;
        p.type = flag(false) ? MOSFETType::PMOS : MOSFETType::NMOS;
        p.vth = value();
        p.kp = value();
        p.lambda = value();
        p.w = value();
        p.l = value();
        p.body_diode = flag(p.body_diode);
        p.is_body = value();
        p.n_body = positive();
        p.cgs = value();
        p.cgd = value();
        p.cds = value();
        p.rds_on = open_number();
        p.rds_off = open_number();
        return p;
    }

    IGBTParams igbt() {
        IGBTParams p;
        p.vth = value();
        p.vce_sat = value();
        p.rce_on = value();
        p.rce_off = open_number();
        p.tf = value();
        p.tr = value();
        p.cies = value();
        p.body_diode = flag(p.body_diode);
        p.is_diode = value();
        p.n_diode = positive();
        p.vf_diode = value();
        return p;
    }

    TransformerParams transformer() { return TransformerParams{value(), value(), value(), value()}; }

    SchematicPosition position() {
        return SchematicPosition{value(), value(), integer(), flag(false)};
    }

    // One component of every kind the builders make, sources with every
    // waveform, between nodes that need not be distinct, some with positions.
    Circuit circuit() {
        const std::vector<std::string> nodes = {"0", "in", "out", "gnd", "n\xce\xa9", "7", "GND"};
        const auto node = [&] { return nodes[count(nodes.size())]; };
        Circuit c;
        c.add_resistor("R1", "in", "0", positive());  // a ground, whatever the rest
        c.add_resistor("R2", node(), node(), open_positive());
        c.add_capacitor("C1", node(), node(), positive(), value());
        c.add_capacitor("C2", node(), node(), positive(), 0.0);  // "ic" not written
        c.add_inductor("L1", node(), node(), positive(), value());
        for (size_t w = 0; w < 5; ++w) {
            c.add_voltage_source("V" + std::to_string(w), node(), node(), waveform(w));
            c.add_current_source("I" + std::to_string(w), node(), node(), waveform(w));
        }
        c.add_diode("D1", node(), node(), diode());
        c.add_switch("S1", node(), node(), node(), node(), switch_params());
        c.add_mosfet("M1", node(), node(), node(), mosfet());
        c.add_igbt("Q1", node(), node(), node(), igbt());
        c.add_transformer("T1", node(), node(), node(), node(), transformer());
        for (const Component& component : c.components()) {
            if (rng_() % 3 == 0) {
                c.set_position(component.name, position());
            }
        }
        return c;
    }

private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng_;
    bool flip_;
    bool infinite_;
};

}  // namespace

TEST(NetlistRoundTrip, EveryKindWithRandomParameters) {
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Circuit c = RandomCircuit(round).circuit();
        expect_round_trip(c, true);
        expect_round_trip(c, false);
    }
}

// The diode, MOSFET and IGBT records carry fields that no Python attribute
// shows; every preset fills them all.
TEST(NetlistRoundTrip, EveryDevicePreset) {
    using namespace kelvor::devices;
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    int n = 0;
    const auto name = [&n](const char* prefix) { return prefix + std::to_string(++n); };
    for (auto preset : {diode_1N4007, diode_1N4148, diode_1N5819, diode_MUR860, diode_C3D10065A}) {
        c.add_diode(name("D"), "a", "b", preset());
    }
    for (auto preset :
         {mosfet_IRF540N, mosfet_IRFZ44N, mosfet_IRF9540, mosfet_BSC0902NS, mosfet_EPC2001C}) {
        c.add_mosfet(name("M"), "a", "g", "b", preset());
    }
    for (auto preset : {igbt_IRG4PC40UD, igbt_IRG4BC30KD, igbt_IKW40N120H3}) {
        c.add_igbt(name("Q"), "a", "g", "b", preset());
    }
    for (auto preset : {switch_ideal, switch_relay, switch_ssr}) {
        c.add_switch(name("S"), "a", "b", "g", "0", preset());
    }
    const Circuit back = expect_round_trip(c);

    // Spot checks against the preset tables, independent of the comparison helper.
    const auto& d = std::get<DiodeParams>(back.components()[4].params);
    EXPECT_EQ(d.tt, 5e-8);
    EXPECT_EQ(d.bv, 600.0);
    const auto& m = std::get<MOSFETParams>(back.components()[8].params);
    EXPECT_EQ(m.type, MOSFETType::PMOS);
    EXPECT_EQ(m.cds, 3.5e-10);
    EXPECT_EQ(m.w, 1.0);
    const auto& q = std::get<IGBTParams>(back.components()[11].params);
    EXPECT_EQ(q.tf, 1.5e-7);
    EXPECT_EQ(q.vf_diode, 1.5);
}

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Everything a run yields, compared bit for bit.
void expect_same_run(const Circuit& original, const Circuit& back, const SimulationOptions& o) {
    Simulator first(original, o);
    Simulator second(back, o);
    const SimulationResult a = first.run_transient();
    const SimulationResult b = second.run_transient();
    ASSERT_EQ(a.final_status, SolverStatus::Success) << a.error_message;
    ASSERT_EQ(b.final_status, SolverStatus::Success) << b.error_message;
    EXPECT_EQ(a.signal_names, b.signal_names);
    EXPECT_EQ(a.total_steps, b.total_steps);
    EXPECT_EQ(a.newton_iterations_total, b.newton_iterations_total);
    ASSERT_EQ(a.time.size(), b.time.size());
    ASSERT_EQ(a.data.size(), b.data.size());
    for (size_t i = 0; i < a.time.size(); ++i) {
        ASSERT_TRUE(same_bits(a.time[i], b.time[i])) << "point " << i;
        ASSERT_EQ(a.data[i].size(), b.data[i].size());
        for (Eigen::Index j = 0; j < a.data[i].size(); ++j) {
            ASSERT_TRUE(same_bits(a.data[i][j], b.data[i][j]))
                << a.signal_names[static_cast<size_t>(j)] << " at point " << i << ": "
                << a.data[i][j] << " != " << b.data[i][j];
        }
    }
    ASSERT_EQ(a.events.size(), b.events.size());
    for (size_t i = 0; i < a.events.size(); ++i) {
        EXPECT_TRUE(same_bits(a.events[i].time, b.events[i].time));
        EXPECT_EQ(a.events[i].component, b.events[i].component);
    }
    const PowerLosses& la = first.power_losses();
    const PowerLosses& lb = second.power_losses();
    EXPECT_TRUE(same_bits(la.conduction_loss, lb.conduction_loss));
    EXPECT_TRUE(same_bits(la.turn_on_loss, lb.turn_on_loss));
    EXPECT_TRUE(same_bits(la.turn_off_loss, lb.turn_off_loss));
    EXPECT_TRUE(same_bits(la.reverse_recovery_loss, lb.reverse_recovery_loss));
    EXPECT_EQ(la.conduction_by_component, lb.conduction_by_component);
    EXPECT_EQ(la.switching_by_component, lb.switching_by_component);
}

}  // namespace

// A 48 V buck converter of presets, starting from zero and switched at
// 100 kHz: the MOSFET's capacitances and body diode and the diode's junction
// capacitance and series resistance shape every switching edge.
TEST(NetlistRoundTrip, PresetBuckConverterRunsTheSame) {
    Circuit c;
    c.add_voltage_source("Vin", "in", "0", DCWaveform(48.0));
    PWMWaveform gate;
    gate.v_on = 12.0;
    gate.frequency = 1e5;
    c.add_voltage_source("Vg", "g", "sw", gate);
    c.add_mosfet("M1", "in", "g", "sw", devices::mosfet_IRF540N());
    c.add_diode("D1", "0", "sw", devices::diode_C3D10065A());
    c.add_inductor("L1", "sw", "out", 100e-6);
    c.add_capacitor("C1", "out", "0", 100e-6);
    c.add_resistor("Rload", "out", "0", 10.0);

    SimulationOptions o;
    o.tstop = 2e-5;
    o.dt = 1e-8;
    o.dtmax = 1e-7;
    o.use_ic = true;
    expect_same_run(c, expect_round_trip(c), o);
}

// An IGBT preset switching the primary of a transformer with leakage, its
// secondary rectified by a preset diode.
TEST(NetlistRoundTrip, IgbtAndTransformerCircuitRunsTheSame) {
    Circuit c;
    c.add_voltage_source("Vin", "in", "0", DCWaveform(300.0));
    PWMWaveform gate;
    gate.v_on = 15.0;
    gate.frequency = 2e4;
    c.add_voltage_source("Vg", "g", "0", gate);
    c.add_transformer("T1", "in", "c", "s", "0", TransformerParams{2.0, 1e-3, 2e-6, 3e-6});
    c.add_igbt("Q1", "c", "g", "0", devices::igbt_IRG4PC40UD());
    c.add_resistor("Rs", "s", "a", 1.0);
    c.add_diode("D1", "a", "out", devices::diode_MUR860());
    c.add_capacitor("C1", "out", "0", 10e-6);
    c.add_resistor("Rload", "out", "0", 50.0);

    SimulationOptions o;
    o.tstop = 1e-4;
    o.dt = 1e-8;
    o.dtmax = 1e-7;
    o.use_ic = true;
    expect_same_run(c, expect_round_trip(c), o);
}
