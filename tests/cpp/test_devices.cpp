#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "shared_circuits.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

// The nonlinear system of a circuit at x, and its residual F = J x - b.
struct Linearised {
    SpMat J;
    VectorXd b;
    VectorXd F;
};

Linearised linearise(MNAAssembler& a, const VectorXd& x) {
    Linearised l;
    a.assemble_nonlinear(l.J, l.b, x);
    MNAAssembler::residual(l.J, x, l.b, l.F);
    return l;
}

// ---- Diode ----

struct DiodeCase {
    std::string name;
    DiodeParams params;
    double v;
    double current;  // carried by J x - b
    double tangent;
    friend void PrintTo(const DiodeCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<DiodeCase> diode_cases() {
    const double e40 = std::exp(40.0);
    const double g_lim = 1e-14 / 0.026 * e40;
    const double i_lim = 1e-14 * (e40 - 1.0);
    const double e06 = std::exp(0.6 / 0.026);
    const double e2 = std::exp(0.9 / (2 * 0.025));
    return {
        {"ideal_at_zero_is_off", DiodeParams{}, 0.0, 0.0, 1e-9},
        {"ideal_just_forward_is_on", DiodeParams{}, 1e-9, 1e-6, 1000.0},
        {"ideal_reverse", DiodeParams{}, -5.0, -5e-9, 1e-9},
        {"exponential_forward", exponential(), 0.6, 1e-14 * (e06 - 1.0), 1e-14 / 0.026 * e06},
        {"exponential_other_emission", exponential(1e-12, 2.0, 0.025), 0.9, 1e-12 * (e2 - 1.0),
         1e-12 / 0.05 * e2},
        {"exponential_at_limit", exponential(), 1.04, i_lim, g_lim},
        // Above the limit the current continues along the limit tangent.
        {"exponential_above_limit", exponential(), 5.0, i_lim + g_lim * (5.0 - 1.04), g_lim},
        {"exponential_deep_reverse_has_floor_tangent", exponential(), -10.0,
         1e-14 * (std::exp(-10.0 / 0.026) - 1.0), 1e-12},
    };
}

class DiodeModel : public ::testing::TestWithParam<DiodeCase> {};

TEST_P(DiodeModel, CurrentAndTangent) {
    const DiodeCase& dc = GetParam();
    Circuit c;
    c.add_diode("D1", "a", "k", dc.params);
    MNAAssembler a(c);
    ASSERT_TRUE(a.has_nonlinear());
    VectorXd x(2);
    x << 2.0 + dc.v, 2.0;  // neither terminal on ground
    const Linearised l = linearise(a, x);
    const double g = dc.tangent;
    EXPECT_NEAR(l.J.coeff(0, 0), g, 1e-12 * g);
    EXPECT_NEAR(l.J.coeff(0, 1), -g, 1e-12 * g);
    EXPECT_NEAR(l.J.coeff(1, 1), g, 1e-12 * g);
    const double tol = 1e-12 * (std::abs(dc.current) + g * std::abs(dc.v) + g * 2.0) + 1e-300;
    EXPECT_NEAR(l.F[0], dc.current, tol);
    EXPECT_NEAR(l.F[1], -dc.current, tol);
}

INSTANTIATE_TEST_SUITE_P(Devices, DiodeModel, ::testing::ValuesIn(diode_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Devices, DiodeLimitValuesAndEquivalentCurrent) {
    Circuit c;
    c.add_diode("D1", "a", "0", exponential());
    MNAAssembler a(c);
    MNAAssembler::Triplets t;
    VectorXd b = VectorXd::Zero(1);
    VectorXd x(1);
    x << 5.0;
    a.stamp_diode(t, b, c.components()[0], x);
    ASSERT_EQ(t.size(), 1u);
    const double g = t[0].value();
    EXPECT_NEAR(g, 90532.8, 0.1);
    const double i_lim = 1e-14 * (std::exp(40.0) - 1.0);
    EXPECT_NEAR(i_lim, 2353.85, 0.01);
    // b[a] = -ieq with ieq = i(Vlim) - g Vlim.
    EXPECT_NEAR(-b[0], i_lim - g * 1.04, 1e-9 * i_lim);
}

struct CapacitanceCase {
    std::string name;
    DiodeParams params;
    double v;
    double capacitance;  // 0: no stamp
    friend void PrintTo(const CapacitanceCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<CapacitanceCase> capacitance_cases() {
    DiodeParams junction;
    junction.cj0 = 2e-12;
    junction.vj = 0.7;
    junction.m = 0.5;
    DiodeParams diffusion = exponential();
    diffusion.tt = 1e-9;
    DiodeParams ideal_diffusion;
    ideal_diffusion.tt = 1e-9;
    DiodeParams both = diffusion;
    both.cj0 = 2e-12;
    return {
        {"junction_reverse", junction, -1.0, 2e-12 / std::pow(1.0 + 1.0 / 0.7, 0.5)},
        {"junction_forward_linear", junction, 0.5, 2e-12 + (0.5 * 2e-12 / 0.7) * 0.5},
        {"junction_held_above_0_9_vj", junction, 1.0, 2e-12 + (0.5 * 2e-12 / 0.7) * 0.63},
        {"diffusion", diffusion, 0.6, 1e-9 * (1e-14 / 0.026) * std::exp(0.6 / 0.026)},
        {"junction_plus_diffusion", both, -0.2,
         2e-12 / std::pow(1.0 + 0.2 / 0.7, 0.5) +
             1e-9 * (1e-14 / 0.026) * std::exp(-0.2 / 0.026)},
        {"ideal_has_no_diffusion", ideal_diffusion, 0.6, 0.0},
        {"no_capacitance", DiodeParams{}, 0.6, 0.0},
        {"diffusion_vanishes_in_deep_reverse", diffusion, -30.0, 0.0},
    };
}

class DiodeCapacitance : public ::testing::TestWithParam<CapacitanceCase> {};

TEST_P(DiodeCapacitance, CompanionOfTheCapacitanceAtX) {
    const CapacitanceCase& cc = GetParam();
    Circuit c;
    c.add_diode("D1", "a", "k", cc.params);
    MNAAssembler a(c);
    VectorXd x(2);
    x << cc.v, 0.0;
    VectorXd x_prev(2);
    x_prev << 0.25, -0.5;
    MNAAssembler::Triplets t;
    VectorXd b = VectorXd::Zero(2);
    const double dt = 1e-9;
    a.stamp_diode_capacitance(t, b, c.components()[0], x, x_prev, dt);
    if (cc.capacitance == 0.0) {
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(b, VectorXd::Zero(2));
        return;
    }
    const double geq = cc.capacitance / dt;
    ASSERT_EQ(t.size(), 4u);
    EXPECT_NEAR(t[0].value(), geq, 1e-12 * geq);
    EXPECT_NEAR(t[1].value(), -geq, 1e-12 * geq);
    EXPECT_NEAR(b[0], geq * 0.75, 1e-12 * geq);
    EXPECT_NEAR(b[1], -geq * 0.75, 1e-12 * geq);
}

INSTANTIATE_TEST_SUITE_P(Devices, DiodeCapacitance, ::testing::ValuesIn(capacitance_cases()),
                         [](const auto& info) { return info.param.name; });

// The transient assembly holds the capacitance of the previous state.
TEST(Devices, TransientAssemblyEvaluatesDiodeCapacitanceAtPreviousState) {
    Circuit c;
    DiodeParams p;
    p.cj0 = 1e-12;
    c.add_diode("D1", "a", "0", p);
    MNAAssembler a(c);
    VectorXd x_prev(1);
    x_prev << -1.0;
    SpMat J;
    VectorXd b;
    a.assemble_transient(J, b, x_prev, 1e-9);
    const double geq = 1e-12 / std::pow(1.0 + 1.0 / 0.7, 0.5) / 1e-9;
    EXPECT_NEAR(J.coeff(0, 0), geq, 1e-12 * geq);
    EXPECT_NEAR(b[0], -geq, 1e-12 * geq);
}

// A half-wave rectifier charges its capacitor to the peak less one forward drop.
TEST(DevicesPhysics, HalfWaveRectifierPeak) {
    const Circuit c = half_wave_rectifier();
    MNAAssembler a(c);
    NewtonSolver newton;
    double peak = 0.0;
    run_fixed_steps(a, newton, 1e-6, 2000, [&](double, const VectorXd& x) {
        peak = std::max(peak, x[1]);
    });
    EXPECT_GT(peak, 10.0 - 0.85);
    EXPECT_LT(peak, 10.0 - 0.5);
}

// An inductor current commutating from an opening switch into an exponential
// freewheeling diode: the step converges and the diode clamps the node.
TEST(DevicesPhysics, FreewheelingDiodeTakesInductorCurrentAtTurnOff) {
    Circuit c;
    c.add_voltage_source("Vin", "in", "0", DCWaveform(48.0));
    c.add_voltage_source("Vg", "g", "0", DCWaveform(5.0));
    SwitchParams sp;
    sp.ron = 1e-3;
    c.add_switch("S1", "in", "sw", "g", "0", sp);
    c.add_diode("D1", "0", "sw", exponential());
    c.add_inductor("L1", "sw", "out", 100e-6);
    c.add_capacitor("C1", "out", "0", 100e-6);
    c.add_resistor("R1", "out", "0", 10.0);
    MNAAssembler a(c);
    NewtonSolver newton;
    DCNewtonSystem dc(a);
    NewtonResult r = newton.solve(VectorXd::Zero(a.num_unknowns()), dc);
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    const int sw = c.node_index("sw");
    const int il = a.branch_index().at("L1");
    EXPECT_NEAR(r.solution[sw], 48.0, 0.01);
    EXPECT_NEAR(r.solution[il], 4.8, 0.01);

    a.find_switch_state("S1")->is_on = false;
    StepNewtonSystem step(a);
    a.prepare_transient(r.solution, a.initial_magnetizing_currents(), 1e-7, 1e-7);
    const NewtonResult s = newton.solve(r.solution, step);
    ASSERT_EQ(s.status, SolverStatus::Success) << s.message;
    EXPECT_LT(s.iterations, 30);
    // The inductor sees about -(48 + 0.9) V for the step: L di = v dt.
    EXPECT_NEAR(s.solution[il], r.solution[il] - 48.9 * 1e-7 / 100e-6, 1e-3);
    EXPECT_LT(s.solution[sw], -0.6);
    EXPECT_GT(s.solution[sw], -1.0);
}

// ---- Switch ----

Circuit switch_circuit(const SwitchParams& p) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_voltage_source("Vc", "ctl", "0", DCWaveform(0.0));
    c.add_switch("S1", "a", "b", "ctl", "0", p);
    c.add_resistor("R1", "b", "0", 1.0);
    return c;
}

TEST(Devices, SwitchThresholdAndTimes) {
    SwitchParams p;
    p.vth = 0.5;
    p.initial_state = true;
    const Circuit c = switch_circuit(p);
    MNAAssembler a(c);
    SwitchState* s = a.find_switch_state("S1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(a.find_switch_state("S2"), nullptr);
    EXPECT_EQ(s->name, "S1");
    EXPECT_TRUE(s->is_on);
    EXPECT_EQ(s->control_voltage, 0.0);
    EXPECT_EQ(s->turn_on_time, -1.0);
    EXPECT_EQ(s->turn_off_time, -1.0);

    VectorXd x = VectorXd::Zero(a.num_unknowns());
    const int ctl = c.node_index("ctl");
    x[ctl] = 0.5;  // exactly at the threshold: open
    EXPECT_TRUE(a.check_switch_events(x));
    EXPECT_TRUE(a.check_switch_events(x));
    EXPECT_TRUE(s->is_on);
    EXPECT_EQ(s->turn_off_time, -1.0);
    a.update_switch_states(x, 1e-3);
    EXPECT_FALSE(s->is_on);
    EXPECT_EQ(s->turn_off_time, 1e-3);
    EXPECT_EQ(s->control_voltage, 0.5);
    EXPECT_FALSE(a.check_switch_events(x));

    x[ctl] = 0.500001;
    EXPECT_TRUE(a.check_switch_events(x));
    a.update_switch_states(x, 2e-3);
    EXPECT_TRUE(s->is_on);
    EXPECT_EQ(s->turn_on_time, 2e-3);
    EXPECT_EQ(s->turn_off_time, 1e-3);
    a.update_switch_states(x, 3e-3);  // no change, no new time
    EXPECT_EQ(s->turn_on_time, 2e-3);

    x[ctl] = std::numeric_limits<double>::quiet_NaN();
    a.update_switch_states(x, 4e-3);
    EXPECT_TRUE(s->is_on);
    EXPECT_TRUE(std::isnan(s->control_voltage));
    EXPECT_TRUE(a.check_switch_events(x));  // NaN > vth is false, which differs from on
}

TEST(Devices, SwitchConductanceFollowsState) {
    SwitchParams p;
    p.ron = 0.01;
    p.roff = 1e6;
    const Circuit c = switch_circuit(p);
    MNAAssembler a(c);
    SpMat J;
    VectorXd b;
    a.assemble_dc(J, b);
    const int na = c.node_index("a");
    const int nb = c.node_index("b");
    EXPECT_DOUBLE_EQ(J.coeff(na, nb), -1e-6);
    a.find_switch_state("S1")->is_on = true;
    a.assemble_dc(J, b);
    EXPECT_DOUBLE_EQ(J.coeff(na, nb), -100.0);
    EXPECT_DOUBLE_EQ(J.coeff(nb, nb), 100.0 + 1.0);
    EXPECT_EQ(J.coeff(nb, c.node_index("ctl")), 0.0);  // control terminals take no part
}

// Switches open and close while the DC Newton iterates.
TEST(Devices, DCOperatingPointClosesDrivenSwitch) {
    SwitchParams p;
    p.ron = 0.5;
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(3.0));
    c.add_voltage_source("Vc", "ctl", "0", DCWaveform(5.0));
    c.add_switch("S1", "a", "b", "ctl", "0", p);
    c.add_resistor("R1", "b", "0", 1.0);
    MNAAssembler a(c);
    NewtonSolver newton;
    DCNewtonSystem dc(a);
    const NewtonResult r = newton.solve(VectorXd::Zero(a.num_unknowns()), dc);
    ASSERT_EQ(r.status, SolverStatus::Success);
    EXPECT_TRUE(a.find_switch_state("S1")->is_on);
    EXPECT_NEAR(r.solution[c.node_index("b")], 2.0, 1e-12);
}

// Two switches with one name share the first state, looked up by name.
TEST(Devices, DuplicateSwitchNamesShareTheFirstState) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_voltage_source("Vc", "ctl", "0", DCWaveform(0.0));
    c.add_switch("S", "a", "b", "0", "0");
    c.add_switch("S", "a", "b", "ctl", "0");
    c.add_resistor("R1", "b", "0", 1.0);
    MNAAssembler a(c);
    ASSERT_EQ(a.switch_states().size(), 2u);
    VectorXd x = VectorXd::Zero(a.num_unknowns());
    x[c.node_index("ctl")] = 1.0;
    a.update_switch_states(x, 5.0);
    EXPECT_TRUE(a.switch_states()[0].is_on);  // the second switch's control won last
    EXPECT_FALSE(a.switch_states()[1].is_on);
    EXPECT_EQ(a.find_switch_state("S"), &a.switch_states()[0]);
}

// ---- MOSFET ----

struct MosfetCase {
    std::string name;
    MOSFETParams params;
    double vgs;
    double vds;
    double id;
    double gm;
    double gds;
    friend void PrintTo(const MosfetCase& c, std::ostream* os) { *os << c.name; }
};

MOSFETParams square_law(MOSFETType type, double vth, double lambda) {
    MOSFETParams p;
    p.type = type;
    p.vth = vth;
    p.lambda = lambda;
    return p;
}

MOSFETParams switch_level(MOSFETType type, double vth, double rds_on) {
    MOSFETParams p;
    p.type = type;
    p.vth = vth;
    p.rds_on = rds_on;
    return p;
}

std::vector<MosfetCase> mosfet_cases() {
    const double beta = 2e-5 * 1e-4 / 1e-5;
    const double lam = 0.01;
    const double i0_tri = beta * (3.0 * 1.0 - 0.5);
    const double i0_sat = beta / 2.0 * 9.0;
    const MOSFETType N = MOSFETType::NMOS;
    const MOSFETType P = MOSFETType::PMOS;
    return {
        {"nmos_cut_off", square_law(N, 2, lam), 1.0, 5.0, 0.0, 0.0, 1e-12},
        {"nmos_triode", square_law(N, 2, lam), 5.0, 1.0, i0_tri * 1.01, beta * 1.0 * 1.01,
         lam * i0_tri + beta * 2.0 * 1.01},
        {"nmos_saturation", square_law(N, 2, lam), 5.0, 10.0, i0_sat * 1.1, beta * 3.0 * 1.1,
         lam * i0_sat},
        {"nmos_saturation_without_lambda_floors_gds", square_law(N, 2, 0.0), 5.0, 10.0, i0_sat,
         beta * 3.0, 1e-12},
        {"nmos_negative_threshold_conducts_at_zero_gate", switch_level(N, -1.0, 0.1), 0.0, 1.0,
         10.0, 0.0, 10.0},
        // Source to drain: a PMOS current is negative.
        {"pmos_saturation", square_law(P, 2, lam), -5.0, -10.0, -i0_sat * 1.1, beta * 3.0 * 1.1,
         lam * i0_sat},
        {"pmos_positive_threshold_on", switch_level(P, 4.0, 0.1), -4.5, -1.0, -10.0, 0.0, 10.0},
        {"pmos_negative_threshold_on", switch_level(P, -4.0, 0.1), -4.5, -1.0, -10.0, 0.0, 10.0},
        {"pmos_positive_threshold_off", switch_level(P, 4.0, 0.1), -3.5, -1.0, -1e-9, 0.0, 1e-9},
        {"pmos_negative_threshold_off", switch_level(P, -4.0, 0.1), -3.5, -1.0, -1e-9, 0.0, 1e-9},
        {"pmos_negative_threshold_off_at_zero_gate", switch_level(P, -4.0, 0.1), 0.0, -1.0, -1e-9,
         0.0, 1e-9},
        {"pmos_square_law_magnitude_threshold", square_law(P, -2, lam), -5.0, -10.0,
         -i0_sat * 1.1, beta * 3.0 * 1.1, lam * i0_sat},
        {"switch_level_on_small_vds", switch_level(N, 2.0, 0.044), 5.0, 0.1, 0.1 / 0.044, 0.0,
         1.0 / 0.044},
        {"switch_level_on_large_vds", switch_level(N, 2.0, 0.044), 5.0, 30.0, 30.0 / 0.044, 0.0,
         1.0 / 0.044},
        {"switch_level_off", switch_level(N, 2.0, 0.044), 2.0, 30.0, 30.0 / 1e9, 0.0, 1e-9},
    };
}

class MosfetModel : public ::testing::TestWithParam<MosfetCase> {};

TEST_P(MosfetModel, CurrentAndTangents) {
    const MosfetCase& mc = GetParam();
    Circuit c;
    c.add_mosfet("M1", "d", "g", "s", mc.params);
    MNAAssembler a(c);
    const double vs = 3.0;
    VectorXd x(3);
    x << vs + mc.vds, vs + mc.vgs, vs;
    const Linearised l = linearise(a, x);
    auto near = [](double got, double want) {
        EXPECT_NEAR(got, want, 1e-12 * std::abs(want) + 1e-15);
    };
    near(l.J.coeff(0, 0), mc.gds);
    near(l.J.coeff(0, 1), mc.gm);
    near(l.J.coeff(0, 2), -mc.gds - mc.gm);
    near(l.J.coeff(2, 2), mc.gds + mc.gm);
    near(l.J.coeff(2, 1), -mc.gm);
    near(l.J.coeff(2, 0), -mc.gds);
    const double tol = 1e-12 * (std::abs(mc.id) + (mc.gds + mc.gm) * 40.0) + 1e-15;
    EXPECT_NEAR(l.F[0], mc.id, tol);
    EXPECT_NEAR(l.F[2], -mc.id, tol);
    EXPECT_EQ(l.F[1], 0.0);
    for (int col = 0; col < 3; ++col) {
        EXPECT_EQ(l.J.coeff(1, col), 0.0);  // the gate draws no current
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, MosfetModel, ::testing::ValuesIn(mosfet_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Devices, MosfetBodyDiodeOrientation) {
    const double vt = 0.026;
    const double i_body = 1e-14 * (std::exp(0.7 / vt) - 1.0);
    for (MOSFETType type : {MOSFETType::NMOS, MOSFETType::PMOS}) {
        MOSFETParams p = square_law(type, 2.0, 0.0);
        p.body_diode = true;
        Circuit c;
        c.add_mosfet("M1", "d", "g", "s", p);
        MNAAssembler a(c);
        // Forward-bias the body diode by 0.7 V with the channel cut off.
        const double vd = type == MOSFETType::NMOS ? -0.7 : 0.7;
        VectorXd x(3);
        x << vd, 0.0, 0.0;
        const Linearised l = linearise(a, x);
        // The cut-off channel carries Id = 0 at x; all of it is diode current.
        const double expected_drain = type == MOSFETType::NMOS ? -i_body : i_body;
        EXPECT_NEAR(l.F[0], expected_drain, 1e-9 * i_body);
        EXPECT_NEAR(l.F[2], -expected_drain, 1e-9 * i_body);
    }
}

TEST(Devices, MosfetCapacitancesAtPreviousState) {
    MOSFETParams p;
    p.cgs = 1e-9;
    p.cgd = 0.0;
    p.cds = 4e-9;
    Circuit c;
    c.add_mosfet("M1", "d", "g", "s", p);
    MNAAssembler a(c);
    VectorXd x_prev(3);
    x_prev << 10.0, 4.0, 1.0;
    MNAAssembler::Triplets t;
    VectorXd b = VectorXd::Zero(3);
    a.stamp_mosfet_capacitances(t, b, c.components()[0], x_prev, 1e-6);
    ASSERT_EQ(t.size(), 8u);  // cgs and cds, four entries each
    EXPECT_EQ(t[0].row(), 1);
    EXPECT_EQ(t[0].col(), 1);
    EXPECT_DOUBLE_EQ(t[0].value(), 1e-3);
    EXPECT_EQ(t[4].row(), 0);
    EXPECT_DOUBLE_EQ(t[4].value(), 4e-3);
    EXPECT_DOUBLE_EQ(b[1], 1e-3 * 3.0);
    EXPECT_DOUBLE_EQ(b[0], 4e-3 * 9.0);
    EXPECT_DOUBLE_EQ(b[2], -1e-3 * 3.0 - 4e-3 * 9.0);
}

// A gate driven by nothing but MOSFET gates leaves the DC matrix singular;
// a gate capacitance fills its row in a time step.
TEST(Devices, FloatingGateIsSingularInDCOnly) {
    MOSFETParams p = switch_level(MOSFETType::NMOS, 2.0, 0.1);
    p.cgs = 1e-9;
    Circuit c;
    c.add_voltage_source("V1", "d", "0", DCWaveform(5.0));
    c.add_mosfet("M1", "d", "g", "0", p);
    MNAAssembler a(c);
    NewtonSolver newton;
    DCNewtonSystem dc(a);
    const NewtonResult r = newton.solve(VectorXd::Zero(a.num_unknowns()), dc);
    EXPECT_EQ(r.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.message, "Matrix is singular or near-singular");
    int steps = 0;
    run_fixed_steps(a, newton, 1e-6, 3, [&](double, const VectorXd&) { ++steps; });
    EXPECT_EQ(steps, 3);
}

// ---- IGBT ----

struct IgbtCase {
    std::string name;
    double vge;
    double vce;
    double current;
    double conductance;
    friend void PrintTo(const IgbtCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<IgbtCase> igbt_cases() {
    return {
        {"on_above_saturation", 15.0, 3.0, 100.0, 100.0},
        {"on_at_threshold", 5.0, 3.0, 100.0, 100.0},
        // At or below vce_sat only the off-state current flows.
        {"on_below_saturation", 15.0, 1.0, 1e-9, 1e-9},
        {"on_at_saturation", 15.0, 2.0, 2e-9, 1e-9},
        {"on_just_above_saturation", 15.0, 2.0 + 1e-6, 1e-4, 100.0},
        {"on_reverse", 15.0, -1.0, -1e-9, 1e-9},
        {"off", 4.9, 3.0, 3e-9, 1e-9},
    };
}

class IgbtModel : public ::testing::TestWithParam<IgbtCase> {};

TEST_P(IgbtModel, CurrentAndConductance) {
    const IgbtCase& ic = GetParam();
    IGBTParams p;
    p.body_diode = false;
    Circuit c;
    c.add_igbt("Q1", "c", "g", "e", p);
    MNAAssembler a(c);
    const double ve = -2.0;
    VectorXd x(3);
    x << ve + ic.vce, ve + ic.vge, ve;
    const Linearised l = linearise(a, x);
    const double G = ic.conductance;
    EXPECT_NEAR(l.J.coeff(0, 0), G, 1e-12 * G);
    EXPECT_NEAR(l.J.coeff(0, 2), -G, 1e-12 * G);
    EXPECT_NEAR(l.J.coeff(2, 2), G, 1e-12 * G);
    EXPECT_NEAR(l.J.coeff(2, 0), -G, 1e-12 * G);
    const double tol = 1e-12 * (std::abs(ic.current) + G * 20.0) + 1e-18;
    EXPECT_NEAR(l.F[0], ic.current, tol);
    EXPECT_NEAR(l.F[2], -ic.current, tol);
    EXPECT_EQ(l.F[1], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Devices, IgbtModel, ::testing::ValuesIn(igbt_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Devices, IgbtGateEntriesAndAntiParallelDiode) {
    Circuit c;
    c.add_igbt("Q1", "c", "g", "e");  // default: anti-parallel diode present
    MNAAssembler a(c);
    VectorXd x(3);
    x << -0.7, 0.0, 0.0;  // emitter above collector: the diode conducts
    const Linearised l = linearise(a, x);
    // Zero-valued gate entries belong to the pattern.
    int gate_entries = 0;
    for (SpMat::InnerIterator it(l.J, 1); it; ++it) {
        EXPECT_EQ(it.value(), 0.0);
        ++gate_entries;
    }
    EXPECT_EQ(gate_entries, 2);
    const double i_diode = 1e-12 * (std::exp(0.7 / 0.026) - 1.0);
    const double off_state = 1e-9 * -0.7;
    EXPECT_NEAR(l.F[0], off_state - i_diode, 1e-9 * i_diode);
    EXPECT_NEAR(l.F[2], i_diode - off_state, 1e-9 * i_diode);
}

}  // namespace
