// Power-loss accounting: loss tables, switching and recovery energies,
// conduction per device kind, diode states, efficiency and energy balance.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/simulator.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

// ---- Tables ----

TEST(LossTables, BilinearInterpolationWithClampedQueries) {
    SwitchingLossTable t;
    t.voltages = {100.0, 300.0};
    t.currents = {10.0, 20.0, 40.0};
    // Value (a, b) at b * |voltages| + a.
    t.eon = {1.0, 3.0,    // 10 A
             2.0, 6.0,    // 20 A
             4.0, 12.0};  // 40 A
    t.eoff = t.eon;
    t.err = t.eon;
    EXPECT_DOUBLE_EQ(t.interpolate_eon(100.0, 10.0), 1.0);
    EXPECT_DOUBLE_EQ(t.interpolate_eon(300.0, 20.0), 6.0);
    EXPECT_DOUBLE_EQ(t.interpolate_eon(200.0, 10.0), 2.0);
    EXPECT_DOUBLE_EQ(t.interpolate_eon(200.0, 15.0), 0.25 * (1 + 3 + 2 + 6));
    EXPECT_DOUBLE_EQ(t.interpolate_eoff(300.0, 30.0), 9.0);
    EXPECT_DOUBLE_EQ(t.interpolate_err(150.0, 40.0), 6.0);
    // Outside the axes: the nearest edge.
    EXPECT_DOUBLE_EQ(t.interpolate_eon(1000.0, 1000.0), 12.0);
    EXPECT_DOUBLE_EQ(t.interpolate_eon(-5.0, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(t.interpolate_eon(200.0, 100.0), 8.0);

    SwitchingLossTable one;
    one.voltages = {400.0};
    one.currents = {50.0};
    one.eon = {7e-3};
    for (double v : {0.0, 400.0, 1e6}) {
        for (double i : {-3.0, 50.0, 99.0}) {
            EXPECT_EQ(one.interpolate_eon(v, i), 7e-3);
        }
    }
}

TEST(LossTables, EmptyOrMisSizedGridsYieldZero) {
    SwitchingLossTable t;
    EXPECT_EQ(t.interpolate_eon(1.0, 1.0), 0.0);
    t.voltages = {1.0, 2.0};
    t.currents = {1.0, 2.0};
    t.eon = {1.0, 2.0, 3.0};             // one short
    t.eoff = {1.0, 2.0, 3.0, 4.0, 5.0};  // one long
    EXPECT_EQ(t.interpolate_eon(2.0, 2.0), 0.0);
    EXPECT_EQ(t.interpolate_eoff(2.0, 2.0), 0.0);
    EXPECT_EQ(t.interpolate_err(2.0, 2.0), 0.0);
}

// ---- Switching and recovery energies ----

Circuit switch_and_diode(const DiodeParams& dp = DiodeParams(),
                         const SwitchParams& sp = SwitchParams()) {
    Circuit c;
    c.add_switch("S1", "a", "b", "ctl", "0", sp);
    c.add_diode("D1", "b", "0", dp);
    c.add_resistor("R1", "a", "0", 1.0);
    return c;
}

TEST(SwitchingLoss, FromTheSwitchOnResistanceWithoutATable) {
    SwitchParams sp;
    sp.ron = 0.01;
    const Circuit c = switch_and_diode(DiodeParams(), sp);
    Simulator sim(c);
    const Component& s1 = c.components()[0];
    const SwitchState& state = sim.assembler().switch_states()[0];
    EXPECT_DOUBLE_EQ(sim.calculate_switching_loss(s1, state, 100.0, 10.0, true), 5e-6);
    EXPECT_DOUBLE_EQ(sim.calculate_switching_loss(s1, state, -100.0, 20.0, false), 1e-5);
    const PowerLosses& l = sim.power_losses();
    EXPECT_DOUBLE_EQ(l.turn_on_loss, 5e-6);
    EXPECT_DOUBLE_EQ(l.turn_off_loss, 1e-5);
    EXPECT_DOUBLE_EQ(l.switching_by_component.at("S1"), 1.5e-5);
    EXPECT_EQ(l.reverse_recovery_loss, 0.0);

    // The formula needs switch parameters.
    EXPECT_THROW(sim.calculate_switching_loss(c.components()[1], state, 1.0, 1.0, true),
                 std::bad_variant_access);
}

TEST(SwitchingLoss, FromATableWhenOneIsStored) {
    const Circuit c = switch_and_diode();
    Simulator sim(c);
    SwitchingLossTable t;
    t.voltages = {0.0, 200.0};
    t.currents = {0.0, 20.0};
    t.eoff = {0.0, 2e-3, 2e-3, 4e-3};
    sim.set_switching_loss_table("S1", t);
    const Component& s1 = c.components()[0];
    const SwitchState& state = sim.assembler().switch_states()[0];
    EXPECT_DOUBLE_EQ(sim.calculate_switching_loss(s1, state, -100.0, -10.0, false), 2e-3);
    // No turn-on grid: nothing booked, but the component has its entry.
    EXPECT_EQ(sim.calculate_switching_loss(s1, state, 100.0, 10.0, true), 0.0);
    EXPECT_DOUBLE_EQ(sim.power_losses().switching_by_component.at("S1"), 2e-3);

    // A later table replaces the earlier one; a table makes any kind work.
    t.eoff = {1.0, 1.0, 1.0, 1.0};
    sim.set_switching_loss_table("S1", t);
    sim.set_switching_loss_table("R1", t);
    EXPECT_DOUBLE_EQ(sim.calculate_switching_loss(s1, state, 1.0, 1.0, false), 1.0);
    EXPECT_DOUBLE_EQ(sim.calculate_switching_loss(c.components()[2], state, 1.0, 1.0, false), 1.0);
    EXPECT_EQ(sim.loss_tables().size(), 2u);
}

TEST(RecoveryLoss, FromTransitTimeAndBreakdownVoltage) {
    DiodeParams dp;
    dp.tt = 5e-8;
    dp.bv = 600.0;
    const Circuit c = switch_and_diode(dp);
    Simulator sim(c);
    const Component& d1 = c.components()[1];
    EXPECT_DOUBLE_EQ(sim.calculate_reverse_recovery_loss(d1, 2.0, -1e9), 2.1e-5);
    EXPECT_DOUBLE_EQ(sim.power_losses().reverse_recovery_loss, 2.1e-5);
    EXPECT_DOUBLE_EQ(sim.power_losses().switching_by_component.at("D1"), 2.1e-5);
    // A rising current scales it by sqrt(slope / 1e8), at most 2.
    EXPECT_DOUBLE_EQ(sim.calculate_reverse_recovery_loss(d1, -2.0, 2.25e8), 2.1e-5 * 1.5);
    EXPECT_DOUBLE_EQ(sim.calculate_reverse_recovery_loss(d1, 2.0, 1e12), 2.1e-5 * 2.0);
    EXPECT_EQ(sim.power_losses().turn_on_loss + sim.power_losses().turn_off_loss, 0.0);

    // Not a diode.
    EXPECT_THROW(sim.calculate_reverse_recovery_loss(c.components()[0], 1.0, 0.0),
                 std::bad_variant_access);
}

TEST(RecoveryLoss, NoTransitTimeBooksNothing) {
    const Circuit c = switch_and_diode();  // tt 0
    Simulator sim(c);
    EXPECT_EQ(sim.calculate_reverse_recovery_loss(c.components()[1], 2.0, -1e9), 0.0);
    EXPECT_TRUE(sim.power_losses().switching_by_component.empty());
}

TEST(RecoveryLoss, TableRecoveryGridIsReadAtTheBreakdownVoltage) {
    DiodeParams dp;
    dp.bv = 300.0;
    dp.tt = 1e-7;
    const Circuit c = switch_and_diode(dp);
    Simulator sim(c);
    SwitchingLossTable t;
    t.voltages = {200.0, 400.0};
    t.currents = {0.0, 10.0};
    t.err = {0.0, 0.0, 1e-3, 3e-3};
    sim.set_switching_loss_table("D1", t);
    EXPECT_DOUBLE_EQ(sim.calculate_reverse_recovery_loss(c.components()[1], -5.0, 0.0),
                     0.5 * 0.5 * (1e-3 + 3e-3));
    // A grid of the wrong size counts as empty: the transit-time formula.
    t.err = {1.0};
    sim.set_switching_loss_table("D1", t);
    EXPECT_DOUBLE_EQ(sim.calculate_reverse_recovery_loss(c.components()[1], 2.0, -1.0),
                     2.0 * 1e-7 * 300.0 * 0.35);
}

// ---- Conduction ----

// Every loss-bearing kind between named nodes; no sources are needed to book
// losses from a given solution vector.
struct DeviceBench {
    Circuit c;
    VectorXd x;
    void set(const std::string& node, double v) { x[c.node_index(node)] = v; }
};

TEST(ConductionLoss, PerDeviceKind) {
    DeviceBench b;
    SwitchParams on;
    on.ron = 0.5;
    on.initial_state = true;
    b.c.add_switch("Son", "s1", "s2", "sc", "0", on);
    b.c.add_switch("Soff", "s1", "0", "sc", "0");
    b.c.add_diode("Dideal", "d1", "0");
    b.c.add_diode("Drev", "0", "d1");
    b.c.add_diode("Dexp", "e1", "0", exponential());
    MOSFETParams pmos;
    pmos.type = MOSFETType::PMOS;
    pmos.vth = -4.0;
    pmos.rds_on = 0.1;
    b.c.add_mosfet("Mp", "pd", "pg", "ps", pmos);
    pmos.vth = 4.0;  // the threshold's magnitude counts, whatever its sign
    b.c.add_mosfet("Mp2", "pd", "pg", "ps", pmos);
    MOSFETParams nmos;  // square law, saturation
    nmos.lambda = 0.01;
    b.c.add_mosfet("Mn", "nd", "ng", "0", nmos);
    IGBTParams ig;  // vth 5, vce_sat 2, rce_on 0.01
    b.c.add_igbt("Q1", "qc", "qg", "0", ig);
    b.c.add_igbt("Qsat", "qc2", "qg", "0", ig);
    b.c.add_resistor("R1", "s1", "0", 1.0);
    Simulator sim(b.c);
    b.x = VectorXd::Zero(b.c.total_variables());
    b.set("s1", 2.0);
    b.set("s2", 1.0);
    b.set("d1", 0.5);
    b.set("e1", 5.0);
    b.set("ps", 20.0);
    b.set("pg", 10.0);
    b.set("pd", 19.0);
    b.set("ng", 5.0);
    b.set("nd", 10.0);
    b.set("qg", 15.0);
    b.set("qc", 3.0);
    b.set("qc2", 2.0);  // at vce_sat: no conduction loss
    const double dt = 1e-6;
    sim.accumulate_conduction_losses(b.x, dt);

    const auto& by = sim.power_losses().conduction_by_component;
    EXPECT_DOUBLE_EQ(by.at("Son"), (1.0 / 0.5) * (1.0 / 0.5) * 0.5 * dt);
    EXPECT_EQ(by.count("Soff"), 0u);
    EXPECT_DOUBLE_EQ(by.at("Dideal"), 1000.0 * 0.25 * dt);
    EXPECT_EQ(by.at("Drev"), 0.0);
    // 5 V is past the exponent limit (1.04 V): the current continues along
    // the tangent at the limit, as the stamp's current does.
    const double e40 = std::exp(40.0);
    const double i_exp = 1e-14 * (e40 - 1.0) + (1e-14 / 0.026) * e40 * (5.0 - 1.04);
    EXPECT_NEAR(by.at("Dexp") / dt, i_exp * 5.0, 1e-9 * i_exp * 5.0);
    EXPECT_DOUBLE_EQ(by.at("Mp"), 10.0 * dt);
    EXPECT_DOUBLE_EQ(by.at("Mp2"), 10.0 * dt);
    const double beta = 2e-5 * 1e-4 / 1e-5;
    EXPECT_DOUBLE_EQ(by.at("Mn"), (1 + 0.01 * 10.0) * (0.5 * beta * 9.0) * 10.0 * dt);
    EXPECT_DOUBLE_EQ(by.at("Q1"), (100.0 * 100.0 * 0.01 + 2.0 * 100.0) * dt);
    EXPECT_EQ(by.at("Qsat"), 0.0);
    EXPECT_EQ(by.count("R1"), 0u);

    double sum = 0.0;
    for (const auto& entry : by) {
        sum += entry.second;
    }
    EXPECT_NEAR(sim.power_losses().conduction_loss, sum, 1e-12 * sum);
    EXPECT_EQ(sim.power_losses().switching_loss(), 0.0);
    EXPECT_THROW(sim.accumulate_conduction_losses(VectorXd::Zero(3), dt), std::invalid_argument);
}

TEST(ConductionLoss, IgbtGateAndCollectorThresholds) {
    Circuit c;
    c.add_igbt("Q1", "c", "g", "0");  // vth 5, vce_sat 2, rce_on 0.01
    struct Case {
        double vge;
        double vce;
        double power;
    };
    const double above = (1.0 / 0.01) * (1.0 / 0.01) * 0.01 + 2.0 * (1.0 / 0.01);
    for (const Case& k : {Case{15.0, 3.0, above}, Case{15.0, 1.0, 0.0}, Case{15.0, -1.0, 0.0},
                          Case{4.0, 3.0, 0.0}, Case{5.0, 3.0, above}}) {
        Simulator sim(c);
        VectorXd x = VectorXd::Zero(2);
        x[c.node_index("g")] = k.vge;
        x[c.node_index("c")] = k.vce;
        sim.accumulate_conduction_losses(x, 1.0);
        EXPECT_NEAR(sim.power_losses().conduction_loss, k.power, 1e-9)
            << "vge " << k.vge << " vce " << k.vce;
    }
}

TEST(ConductionLoss, MismatchedParametersThrow) {
    Circuit c;
    c.add_resistor("R1", "a", "0", 1.0);
    c.add_component(Component{"D1", ComponentType::Diode, {"a", "0"}, ResistorParams{1.0}});
    Simulator sim(c);
    EXPECT_THROW(sim.accumulate_conduction_losses(VectorXd::Zero(1), 1.0),
                 std::bad_variant_access);
}

// ---- Diode states ----

TEST(DiodeStates, TurnOffChargesRecoveryFromTheStoredCurrent) {
    DiodeParams dp;  // ideal
    dp.tt = 5e-8;
    dp.bv = 600.0;
    const Circuit c = switch_and_diode(dp);
    Simulator sim(c);
    VectorXd x = VectorXd::Zero(c.total_variables());
    const int b = c.node_index("b");
    x[b] = 0.002;  // 2 A forward
    sim.update_diode_states(x, x, 1e-6);
    ASSERT_EQ(sim.diode_states().count("D1"), 1u);
    EXPECT_DOUBLE_EQ(sim.diode_states().at("D1").current, 2.0);
    EXPECT_TRUE(sim.diode_states().at("D1").conducting);
    EXPECT_EQ(sim.power_losses().reverse_recovery_loss, 0.0);

    x[b] = -1.0;
    sim.update_diode_states(x, x, 1e-6);
    EXPECT_FALSE(sim.diode_states().at("D1").conducting);
    EXPECT_DOUBLE_EQ(sim.diode_states().at("D1").current, -1e-9);
    EXPECT_DOUBLE_EQ(sim.power_losses().reverse_recovery_loss, 2.1e-5);
    // Staying off charges nothing more.
    sim.update_diode_states(x, x, 1e-6);
    EXPECT_DOUBLE_EQ(sim.power_losses().reverse_recovery_loss, 2.1e-5);
}

// Diode states outlive a run: a diode conducting at the end of one run and
// off after the first step of the next is charged in the next.
TEST(DiodeStates, CarryOverIntoTheNextRun) {
    DiodeParams dp;
    dp.tt = 1e-7;
    dp.bv = 100.0;
    const Circuit c = diode_into_load(SineWaveform{0.0, 10.0, 1000.0, 0.0, 0.0}, 10.0, dp);
    Simulator sim(c, fixed_step(1e-6, 0.25e-3, true));  // ends at the crest
    ASSERT_EQ(sim.run_transient().final_status, SolverStatus::Success);
    const double i_end = sim.diode_states().at("D1").current;
    EXPECT_NEAR(i_end, 10.0 / 10.001, 1e-9);
    EXPECT_EQ(sim.power_losses().reverse_recovery_loss, 0.0);

    SimulationOptions o = fixed_step(1e-6, 0.5e-3 + 1e-6, true);
    o.tstart = 0.5e-3;  // one step into the negative half-wave
    sim.set_options(o);
    ASSERT_EQ(sim.run_transient().final_status, SolverStatus::Success);
    EXPECT_DOUBLE_EQ(sim.power_losses().reverse_recovery_loss, i_end * 1e-7 * 100.0 * 0.35);
}

TEST(DiodeStates, RectifierBooksRecoveryAtEveryTurnOff) {
    DiodeParams dp;
    dp.tt = 1e-7;
    const Circuit c = diode_into_load(SineWaveform{0.0, 10.0, 1000.0, 0.0, 0.0}, 10.0, dp);
    Simulator sim(c, fixed_step(1e-6, 3.2e-3, false));
    ASSERT_EQ(sim.run_transient().final_status, SolverStatus::Success);
    // Three turn-offs, each from a current near zero (the sine's crossing):
    // booked, but small against the peak's 1e-7 * 100 * 0.35 per ampere.
    const PowerLosses& l = sim.power_losses();
    EXPECT_GT(l.reverse_recovery_loss, 0.0);
    EXPECT_LT(l.reverse_recovery_loss, 3 * 1.0 * 1e-7 * 100.0 * 0.35);
    EXPECT_EQ(l.switching_by_component.at("D1"), l.reverse_recovery_loss);
    EXPECT_GT(l.conduction_by_component.at("D1"), 0.0);
}

// ---- Runs, efficiency and energy balance ----

TEST(RunLosses, EachRunStartsFromZero) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    c.add_voltage_source("Vc", "ctl", "0", DCWaveform(1.0));
    SwitchParams sp;
    sp.ron = 1.0;
    c.add_switch("S1", "in", "out", "ctl", "0", sp);
    c.add_resistor("R1", "out", "0", 9.0);
    Simulator sim(c, fixed_step(1e-5, 1e-3, false));
    const SimulationResult r = sim.run_transient();
    const PowerLosses first = sim.power_losses();
    EXPECT_NEAR(first.conduction_loss, 1.0 * 1e-3, 1e-12);
    sim.run_transient();
    EXPECT_EQ(sim.power_losses().conduction_loss, first.conduction_loss);
    EXPECT_EQ(sim.power_losses().conduction_by_component, first.conduction_by_component);

    // 10 W in, 1 W in the switch: 90 %.
    const EfficiencyResult e = sim.calculate_efficiency(r, {"out", "nope", "0"}, {"V1"});
    EXPECT_NEAR(e.input_energy, 10.0 * 1e-3, 1e-12);
    EXPECT_NEAR(e.loss_energy, 1e-3, 1e-12);
    EXPECT_NEAR(e.output_energy, 9e-3, 1e-12);
    EXPECT_NEAR(e.efficiency, 0.9, 1e-9);
    EXPECT_NEAR(e.average_input_power, 10.0, 1e-9);
    EXPECT_NEAR(e.average_output_power, 9.0, 1e-9);
    EXPECT_NEAR(e.average_loss_power, 1.0, 1e-9);
    // Names that are not voltage sources, or not components, add nothing.
    const EfficiencyResult same = sim.calculate_efficiency(r, {}, {"V1", "R1", "S1", "missing"});
    EXPECT_EQ(same.input_energy, e.input_energy);
}

TEST(RunLosses, EfficiencyEdgeCases) {
    // A 20 V source charges a 10 V one through a diode and a resistor.
    Circuit c;
    c.add_voltage_source("V20", "a", "0", DCWaveform(20.0));
    c.add_diode("D1", "a", "b", exponential());
    c.add_resistor("R1", "b", "c", 10.0);
    c.add_voltage_source("V10", "c", "0", DCWaveform(10.0));
    Simulator sim(c, fixed_step(1e-5, 1e-4, false));
    const SimulationResult r = sim.run_transient();
    ASSERT_GT(sim.power_losses().conduction_loss, 0.0);
    const EfficiencyResult absorbing = sim.calculate_efficiency(r, {}, {"V10"});
    EXPECT_EQ(absorbing.input_energy, 0.0);
    EXPECT_EQ(absorbing.efficiency, 0.0);
    EXPECT_EQ(absorbing.output_energy, -sim.power_losses().total_loss());

    SimulationResult short_run = r;
    short_run.time.resize(1);
    short_run.data.resize(1);
    const EfficiencyResult none = sim.calculate_efficiency(short_run, {}, {"V20"});
    EXPECT_EQ(none.input_energy, 0.0);
    EXPECT_EQ(none.loss_energy, 0.0);
    EXPECT_EQ(none.average_input_power, 0.0);

    // Stored vectors too short for the indices read 0.
    SimulationResult truncated = r;
    truncated.data.clear();
    for (size_t k = 0; k < r.data.size(); ++k) {
        truncated.data.push_back(VectorXd::Zero(1));
    }
    EXPECT_EQ(sim.calculate_efficiency(truncated, {}, {"V20"}).input_energy, 0.0);
}

// No storage elements: at every point the source's power is the diode's
// conduction power plus the resistor's, so the accounts must balance.
TEST(RunLosses, EnergyBalancesThroughAnExponentialDiode) {
    const Circuit c = diode_into_load(DCWaveform(10.0), 10.0);
    Simulator sim(c, fixed_step(1e-5, 1e-3, false));
    const SimulationResult r = sim.run_transient();
    ASSERT_EQ(r.final_status, SolverStatus::Success);
    const int out = c.node_index("out");
    double load = 0.0;
    for (size_t k = 1; k < r.num_points(); ++k) {
        load += r.data[k][out] * r.data[k][out] / 10.0 * (r.time[k] - r.time[k - 1]);
    }
    const EfficiencyResult e = sim.calculate_efficiency(r, {}, {"V1"});
    EXPECT_NEAR(e.output_energy, load, 1e-9 * e.input_energy);
    EXPECT_NEAR(e.efficiency, r.data.back()[out] / 10.0, 1e-9);
}

// A PWM-driven 1 ohm switch into 9 ohm: a tenth of the input is conducted
// away in the switch whatever the event timing, and each turn-off books
// 0.5 |v i| 1e-6 ron at 1 V and 1 A.
TEST(RunLosses, SwitchedLoadLosesATenthAndBooksEachTurnOff) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    PWMWaveform pwm;
    pwm.frequency = 100e3;
    pwm.duty = 0.3;
    c.add_voltage_source("Vg", "g", "0", pwm);
    SwitchParams sp;
    sp.ron = 1.0;
    c.add_switch("S1", "in", "out", "g", "0", sp);
    c.add_resistor("R1", "out", "0", 9.0);
    Simulator sim(c, fixed_step(1e-7, 1e-4, false));
    const SimulationResult r = sim.run_transient();
    ASSERT_EQ(r.final_status, SolverStatus::Success);
    const EfficiencyResult e = sim.calculate_efficiency(r, {}, {"V1"});
    const PowerLosses& l = sim.power_losses();
    EXPECT_NEAR(l.conduction_loss / e.input_energy, 0.1, 1e-6);
    int offs = 0;
    for (const SimulationEvent& ev : r.events) {
        if (ev.type == SimulationEventType::SwitchOpen) {
            ++offs;
            EXPECT_NEAR(ev.value1, 1.0, 1e-9);
            EXPECT_NEAR(ev.value2, 1.0, 1e-9);
        }
    }
    EXPECT_EQ(offs, 10);
    EXPECT_NEAR(l.turn_off_loss, offs * 0.5e-6, 1e-15);
    EXPECT_NEAR(l.switching_by_component.at("S1"), l.turn_on_loss + l.turn_off_loss, 1e-18);
    EXPECT_NEAR(e.loss_energy, l.total_loss(), 1e-18);
}

}  // namespace
