/*
 * Tests the assembler's diode, switch, MOSFET and IGBT models by stamping a single device at
 * chosen node voltages and comparing Jacobian entries and the residual with closed-form values. It
 * then runs small circuits through the Newton solver and the Simulator to check physical outcomes.
 * Most suites read a device's terminal current straight from F = J x - b via linearise(), with
 * terminals kept off ground so every stamp lands in the matrix. The diode capacitance tests check
 * charge: companion current times dt must equal the charge found by numeric integration or in
 * closed form. Switch tests drive check_switch_events, which only reports a pending change, and
 * update_switch_states, which applies it and records the time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "kelvor/device_presets.h"
#include "kelvor/simulator.h"
#include "shared_circuits.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

// The nonlinear system of a circuit at x, and its residual F = J x - b.
struct Linearised {
    SpMat J;
    VectorXd b;
    // For a device linearised at x, F[k] equals the current the device draws out of node k at x.
    // The suites below read device currents from it.
    VectorXd F;
};

// assemble_nonlinear fills J and b at x, and residual then forms F from them. Callers need nothing
// else to read both tangents and currents.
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
    // The conductance dI/dV expected on the anode diagonal, with its negative on the off-diagonal.
    double tangent;
    friend void PrintTo(const DiodeCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<DiodeCase> diode_cases() {
    // e40 is the exponent cap. With is = 1e-14 and n vt = 0.026, as these cases take for
    // exponential(), the cap falls at 40 x 0.026 = 1.04 V. i_lim and g_lim are the current and
    // slope there.
    const double e40 = std::exp(40.0);
    const double g_lim = 1e-14 / 0.026 * e40;
    const double i_lim = 1e-14 * (e40 - 1.0);
    const double e06 = std::exp(0.6 / 0.026);
    const double e2 = std::exp(0.9 / (2 * 0.025));
    // A default DiodeParams acts as two conductances: 1000 S above 0 V and 1e-9 S at or below it.
    // So 1e-9 V forward carries 1e-6 A, and -5 V carries -5e-9 A.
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
    // The current tolerance scales with g times the node voltages, about 2 V, because F comes from
    // products of g with those voltages. The 1e-300 keeps the bound positive when everything is
    // tiny.
    const double tol = 1e-12 * (std::abs(dc.current) + g * std::abs(dc.v) + g * 2.0) + 1e-300;
    EXPECT_NEAR(l.F[0], dc.current, tol);
    // The cathode carries the same current with opposite sign.
    EXPECT_NEAR(l.F[1], -dc.current, tol);
}

INSTANTIATE_TEST_SUITE_P(Devices, DiodeModel, ::testing::ValuesIn(diode_cases()),
                         [](const auto& info) { return info.param.name; });

// The cathode is on ground, so only the anode row exists and stamp_diode emits just the anode
// diagonal.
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
    // 5 V lies above the 1.04 V cap, so the slope is held at is / vt x e^40 = 1e-14 / 0.026 x
    // e^40, about 90532.8 S.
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
    double capacitance;  // 0: no conductance
    friend void PrintTo(const CapacitanceCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<CapacitanceCase> capacitance_cases() {
    DiodeParams junction;
    junction.cj0 = 2e-12;
    junction.vj = 0.7;
    junction.m = 0.5;
    // With m = 1 the reverse capacitance is cj0 / (1 - V/vj), with no power.
    DiodeParams abrupt_log = junction;
    abrupt_log.m = 1.0;
    DiodeParams diffusion = exponential();
    diffusion.tt = 1e-9;
    DiodeParams ideal_diffusion;
    ideal_diffusion.tt = 1e-9;
    DiodeParams both = diffusion;
    both.cj0 = 2e-12;
    // Reverse bias gives cj0 / (1 - V/vj)^m. From 0 V to 0.9 vj the capacitance is the line cj0 (1
    // + m V/vj). Above that it stays at its value at 0.9 vj, which is 0.63 V for vj = 0.7.
    // Diffusion capacitance is tt times the exponential slope, capped at the 40 n vt limit. At -30
    // V, exp(-30/0.026) underflows to zero, so with cj0 = 0 nothing is stamped.
    return {
        {"junction_reverse", junction, -1.0, 2e-12 / std::pow(1.0 + 1.0 / 0.7, 0.5)},
        {"junction_reverse_m_1", abrupt_log, -1.0, 2e-12 / (1.0 + 1.0 / 0.7)},
        {"junction_forward_linear", junction, 0.5, 2e-12 + (0.5 * 2e-12 / 0.7) * 0.5},
        {"junction_held_above_0_9_vj", junction, 1.0, 2e-12 + (0.5 * 2e-12 / 0.7) * 0.63},
        {"diffusion", diffusion, 0.6, 1e-9 * (1e-14 / 0.026) * std::exp(0.6 / 0.026)},
        {"diffusion_above_the_exponent_limit", diffusion, 1.5,
         1e-9 * (1e-14 / 0.026) * std::exp(40.0)},
        {"junction_plus_diffusion", both, -0.2,
         2e-12 / std::pow(1.0 + 0.2 / 0.7, 0.5) +
             1e-9 * (1e-14 / 0.026) * std::exp(-0.2 / 0.026)},
        {"ideal_has_no_diffusion", ideal_diffusion, 0.6, 0.0},
        {"no_capacitance", DiodeParams{}, 0.6, 0.0},
        {"diffusion_vanishes_in_deep_reverse", diffusion, -30.0, 0.0},
    };
}

// The capacitance the assembler holds at V: the conductance of the companion
// at x = x_prev, times dt.
double held_capacitance(MNAAssembler& a, const Component& d, double v) {
    // Both nodes are unknowns here, so the anode diagonal comes first among the triplets. With
    // x_prev equal to x and dt = 1, the conductance C/dt is C itself. No triplets means zero
    // capacitance.
    VectorXd x(2);
    x << v, 0.0;
    MNAAssembler::Triplets t;
    VectorXd b = VectorXd::Zero(2);
    a.stamp_diode_capacitance(t, b, d, x, x, 1.0);
    return t.empty() ? 0.0 : t[0].value();
}

// The integral of the held capacitance from v0 to v1: composite Simpson on
// pieces split where the capacitance has a kink or the exponent its limit.
double integrated_capacitance(MNAAssembler& a, const Component& d, double v0, double v1) {
    const auto& p = std::get<DiodeParams>(d.params);
    std::vector<double> cuts = {v0, v1};
    // The pieces split at 0, 0.9 vj and the exponent cap, where the capacitance has a kink.
    // Simpson then sees a smooth function on each piece, and only cuts strictly inside the
    // interval are added.
    for (double k : {0.0, 0.9 * p.vj, 40.0 * p.n * p.vt}) {
        if (k > std::min(v0, v1) && k < std::max(v0, v1)) {
            cuts.push_back(k);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    double sum = 0.0;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        // Simpson's rule needs an even number of intervals. Interior points take weight 4 at odd i
        // and 2 at even i.
        const int n = 40000;
        const double h = (cuts[k + 1] - cuts[k]) / n;
        double piece = held_capacitance(a, d, cuts[k]) + held_capacitance(a, d, cuts[k + 1]);
        for (int i = 1; i < n; ++i) {
            piece += (i % 2 ? 4.0 : 2.0) * held_capacitance(a, d, cuts[k] + i * h);
        }
        sum += piece * h / 3.0;
    }
    // The pieces are integrated upward after sorting, so a downward swing flips the sign.
    return v1 >= v0 ? sum : -sum;
}

class DiodeCapacitance : public ::testing::TestWithParam<CapacitanceCase> {};

// Linearised at x, the companion's conductance is C(V)/dt, and the current it
// carries at x moves the charge between the two voltages, the integral of
// that capacitance.
TEST_P(DiodeCapacitance, ChargeCompanionAtX) {
    const CapacitanceCase& cc = GetParam();
    Circuit c;
    // The builders refuse m = 1, which the engine still carries for a diode
    // appended as given; the resistor only names the nodes.
    c.add_resistor("Rnodes", "a", "k", 1.0);
    // The diode is added after the resistor, so it is components()[1].
    c.add_component({"D1", ComponentType::Diode, {"a", "k"}, cc.params});
    MNAAssembler a(c);
    const Component& d = c.components()[1];
    VectorXd x(2);
    x << cc.v, 0.0;
    VectorXd x_prev(2);
    // The previous diode voltage is 0.25 - (-0.5) = 0.75 V, the same start the charge integral
    // below uses.
    x_prev << 0.25, -0.5;
    MNAAssembler::Triplets t;
    VectorXd b = VectorXd::Zero(2);
    const double dt = 1e-9;
    a.stamp_diode_capacitance(t, b, d, x, x_prev, dt);
    const double moved = integrated_capacitance(a, d, 0.75, cc.v);
    if (cc.capacitance == 0.0) {
        EXPECT_TRUE(t.empty());
    } else {
        const double geq = cc.capacitance / dt;
        // Both nodes are unknowns, so the companion emits four entries: anode diagonal +geq first,
        // then the anode-cathode entry -geq.
        ASSERT_EQ(t.size(), 4u);
        EXPECT_NEAR(t[0].value(), geq, 1e-12 * geq);
        EXPECT_NEAR(t[1].value(), -geq, 1e-12 * geq);
    }
    SpMat J(2, 2);
    J.setFromTriplets(t.begin(), t.end());
    VectorXd F;
    MNAAssembler::residual(J, x, b, F);
    // When the swing moves almost no charge, the tolerance falls back to a millionth of the
    // capacitance at 0.75 V so the bound never collapses to zero.
    const double scale = std::max(std::abs(moved), held_capacitance(a, d, 0.75) * 1e-6);
    // The companion current times dt is the charge moved over the step.
    EXPECT_NEAR(F[0] * dt, moved, 1e-9 * scale + 1e-30);
    EXPECT_EQ(F[1], -F[0]);
    // Without a swing it is the capacitance held over the step.
    MNAAssembler::Triplets held;
    VectorXd b_held = VectorXd::Zero(2);
    // The conductance depends only on x, so it must match the stamp above. b must then equal geq
    // V, so the companion carries no current when there is no swing.
    a.stamp_diode_capacitance(held, b_held, d, x, x, dt);
    ASSERT_EQ(held.size(), t.size());
    for (size_t k = 0; k < t.size(); ++k) {
        EXPECT_EQ(held[k].value(), t[k].value());
    }
    EXPECT_DOUBLE_EQ(b_held[0], cc.capacitance / dt * cc.v);
}

INSTANTIATE_TEST_SUITE_P(Devices, DiodeCapacitance, ::testing::ValuesIn(capacitance_cases()),
                         [](const auto& info) { return info.param.name; });

// Q(V) = Qj + Qd in closed form below the exponent limit.
double closed_form_charge(const DiodeParams& p, double v) {
    double qj = 0.0;
    if (v < 0) {
        // Reverse charge is the integral of cj0 / r^m from 0 to v. That gives cj0 vj (1 - r^(1-m))
        // / (1 - m), or the log form when m = 1.
        const double r = 1.0 - v / p.vj;
        qj = p.m == 1.0 ? -p.cj0 * p.vj * std::log(r)
                        : p.cj0 * p.vj * (1.0 - std::pow(r, 1.0 - p.m)) / (1.0 - p.m);
    } else {
        // Forward charge integrates the linear capacitance up to u = min(v, 0.9 vj), then the
        // value held at u beyond it. At v = 1.0 and vj = 0.7, u = 0.63 V.
        const double u = std::min(v, 0.9 * p.vj);
        qj = p.cj0 * u + p.m * p.cj0 * u * u / (2.0 * p.vj) +
             p.cj0 * (1.0 + p.m * u / p.vj) * (v - u);
    }
    if (p.ideal) {
        return qj;
    }
    // Diffusion charge is tt times the diode current, valid only below the 40 n vt cap. Every
    // swing below starts and ends under that cap for its own n and vt.
    return qj + p.tt * p.is * (std::exp(v / (p.n * p.vt)) - 1.0);
}

struct SwingCase {
    std::string name;
    DiodeParams params;
    double v_start;
    double v_end;
    friend void PrintTo(const SwingCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<SwingCase> swing_cases() {
    DiodeParams junction = exponential();
    junction.cj0 = 5e-11;
    junction.vj = 0.7;
    junction.m = 0.5;
    DiodeParams graded = junction;
    graded.m = 0.33;
    DiodeParams abrupt_log = junction;
    abrupt_log.m = 1.0;
    DiodeParams ideal = junction;
    ideal.ideal = true;
    ideal.tt = 1e-6;  // an ideal diode stores no diffusion charge
    return {
        {"mur860_forward_to_reverse", devices::diode_MUR860(), 1.0, -20.0},
        {"1n4007_forward_to_reverse", devices::diode_1N4007(), 0.9, -12.0},
        {"power_law_m_0_5", junction, -1.0, -10.0},
        {"power_law_m_0_33", graded, -0.5, -30.0},
        {"power_law_m_1", abrupt_log, -10.0, -1.0},
        {"forward_line_to_reverse", junction, 0.6, -2.0},
        {"ideal_keeps_its_junction_charge", ideal, 0.65, -5.0},
    };
}

class DiodeChargeStep : public ::testing::TestWithParam<SwingCase> {};

// One step of a source across the diode from V_start to V_end: the charge its
// capacitive current moves (the source current less the junction current,
// times dt) is Q(V_end) - Q(V_start).
TEST_P(DiodeChargeStep, MovesTheClosedFormCharge) {
    const SwingCase& sc = GetParam();
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(sc.v_end));
    c.add_component({"D1", ComponentType::Diode, {"a", "0"}, sc.params});  // m = 1 as given
    Simulator sim(c);
    VectorXd x_prev = VectorXd::Zero(2);
    // Unknown 0 is node a and unknown 1 is the source's branch current, which starts at zero.
    x_prev[0] = sc.v_start;
    // dt is a power of two, so multiplying and dividing by it adds no rounding to the charge
    // compared at 1e-12.
    const double dt = std::ldexp(1.0, -26);
    const NewtonResult r = sim.step(dt, dt, x_prev);
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    // The source fixes node a exactly, so the junction current below is evaluated at the same
    // voltage the step solved.
    ASSERT_EQ(r.solution[0], sc.v_end);
    const DiodeParams& p = sc.params;
    // The ideal branch repeats the two-conductance model of a default diode; otherwise the
    // exponential current at v_end is used.
    const double junction_current = p.ideal ? (sc.v_end > 0 ? 1000.0 : 1e-9) * sc.v_end
                                            : p.is * (std::exp(sc.v_end / (p.n * p.vt)) - 1.0);
    // The source's branch current is the negative of what it feeds into node a. The diode's
    // capacitive current is therefore minus the branch current, less the junction current.
    const double moved = -(r.solution[1] + junction_current) * dt;
    const double expected = closed_form_charge(p, sc.v_end) - closed_form_charge(p, sc.v_start);
    EXPECT_NEAR(moved, expected, 1e-12 * std::abs(expected));
}

INSTANTIATE_TEST_SUITE_P(Devices, DiodeChargeStep, ::testing::ValuesIn(swing_cases()),
                         [](const auto& info) { return info.param.name; });

// A reverse-biased junction charged through a resistor in coarse steps: the
// charge the resistor delivers over the run is the junction's charge at the
// end, 2 cj0 vj (sqrt(1 + V/vj) - 1), up to the leakage it lets through. The
// source steps to 10 V within the first step, from a start at 0 V.
TEST(DevicesPhysics, JunctionChargedThroughResistorStoresItsCharge) {
    Circuit c;
    PulseWaveform step;
    step.v1 = 0.0;
    step.v2 = 10.0;
    // A 1 ps rise with a 1 s width and 2 s period holds the source at 10 V for the whole run.
    step.tr = 1e-12;
    step.pw = 1.0;
    step.period = 2.0;
    c.add_voltage_source("V1", "in", "0", step);
    c.add_resistor("R1", "in", "k", 1e3);
    const DiodeParams p = devices::diode_C3D10065A();
    // Anode on ground and cathode at k, so the junction is reverse-biased as k charges up.
    c.add_diode("D1", "0", "k", p);
    Simulator sim(c, fixed_step(2e-8, 4e-7));
    const SimulationResult r = sim.run_transient();
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    const int k = c.node_index("k");
    double delivered = 0.0;  // through R1, less the junction's leakage
    // Each interval is weighted with the voltage at its end, the point at which each step is
    // solved.
    for (size_t i = 1; i < r.time.size(); ++i) {
        const double v = r.data[i][k];
        // Leakage is the diode current at V = -v, flowing from k to ground, and is taken off the
        // resistor current.
        const double leak = -p.is * (std::exp(-v / (p.n * p.vt)) - 1.0);
        delivered += ((10.0 - v) / 1e3 - leak) * (r.time[i] - r.time[i - 1]);
    }
    const double v_end = r.data.back()[k];
    EXPECT_GT(v_end, 9.0);
    // This closed form is the integral of cj0 / sqrt(1 + V/vj) from 0, which holds for this
    // preset's m = 0.5.
    EXPECT_NEAR(delivered, 2.0 * p.cj0 * p.vj * (std::sqrt(1.0 + v_end / p.vj) - 1.0),
                1e-9 * delivered);
}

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
    // The tolerance leaves no room for the diode's own 1e-9 S, so this assembly is expected to
    // hold only the companion conductance C(-1)/dt.
    EXPECT_NEAR(J.coeff(0, 0), geq, 1e-12 * geq);
    // b carries geq times the previous voltage, here geq x (-1).
    EXPECT_NEAR(b[0], -geq, 1e-12 * geq);
}

// A half-wave rectifier charges its capacitor to the peak less one forward drop.
TEST(DevicesPhysics, HalfWaveRectifierPeak) {
    const Circuit c = half_wave_rectifier();
    MNAAssembler a(c);
    NewtonSolver newton;
    double peak = 0.0;
    // 2000 steps of 1e-6 each. The callback keeps the largest value of unknown 1 seen over the
    // run.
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
    // In DC the switch is on and the inductor is a short, so sw sits at 48 V and the current is 48
    // / 10 = 4.8 A.
    NewtonResult r = newton.solve(VectorXd::Zero(a.num_unknowns()), dc);
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    const int sw = c.node_index("sw");
    const int il = a.branch_index().at("L1");
    EXPECT_NEAR(r.solution[sw], 48.0, 0.01);
    EXPECT_NEAR(r.solution[il], 4.8, 0.01);

    // The switch is forced open, then prepare_transient sets up one 1e-7 step from the DC solution
    // before the solve.
    a.find_switch_state("S1")->is_on = false;
    StepNewtonSystem step(a);
    a.prepare_transient(r.solution, a.initial_magnetizing_currents(), 1e-7, 1e-7);
    const NewtonResult s = newton.solve(r.solution, step);
    ASSERT_EQ(s.status, SolverStatus::Success) << s.message;
    // The iteration bound checks that commutation into the diode converges quickly, not just
    // eventually.
    EXPECT_LT(s.iterations, 30);
    // The inductor sees about -(48 + 0.9) V for the step: L di = v dt.
    EXPECT_NEAR(s.solution[il], r.solution[il] - 48.9 * 1e-7 / 100e-6, 1e-3);
    // The diode clamps sw one forward drop below ground while it carries close to 4.75 A.
    EXPECT_LT(s.solution[sw], -0.6);
    EXPECT_GT(s.solution[sw], -1.0);
}

// ---- Switch ----

Circuit switch_circuit(const SwitchParams& p) {
    // A 1 V source feeds the switch into a 1 ohm load; the control node is driven by its own
    // source, 0 V by default.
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
    // -1 marks a switch that has never changed state.
    EXPECT_EQ(s->turn_on_time, -1.0);
    EXPECT_EQ(s->turn_off_time, -1.0);

    VectorXd x = VectorXd::Zero(a.num_unknowns());
    const int ctl = c.node_index("ctl");
    x[ctl] = 0.5;  // exactly at the threshold: open
    EXPECT_TRUE(a.check_switch_events(x));
    // A second call still reports the event, so checking alone does not change state; only
    // update_switch_states flips it and stamps the time.
    EXPECT_TRUE(a.check_switch_events(x));
    EXPECT_TRUE(s->is_on);
    EXPECT_EQ(s->turn_off_time, -1.0);
    a.update_switch_states(x, 1e-3);
    EXPECT_FALSE(s->is_on);
    EXPECT_EQ(s->turn_off_time, 1e-3);
    EXPECT_EQ(s->control_voltage, 0.5);
    // Once applied, the same voltage no longer produces an event.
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
    // A NaN control leaves the switch on while control_voltage still records the NaN.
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
    // Off by default: roff = 1e6 gives 1e-6 S between a and b.
    EXPECT_DOUBLE_EQ(J.coeff(na, nb), -1e-6);
    a.find_switch_state("S1")->is_on = true;
    a.assemble_dc(J, b);
    EXPECT_DOUBLE_EQ(J.coeff(na, nb), -100.0);
    // ron = 0.01 gives 100 S, plus R1's 1 S on node b.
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
    // Once closed, the divider of 0.5 ohm and 1 ohm puts 3 x 1 / 1.5 = 2 V on b.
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
    // Both switches look up the state named S, so both write to state 0. The first sees 0 V on
    // control, the second 1 V on ctl, and the later write stands, leaving state 1 untouched.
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
    // beta is written as kp x W/L, the values these cases assume for a default MOSFETParams.
    const double beta = 2e-5 * 1e-4 / 1e-5;
    const double lam = 0.01;
    // Triode at vov = 3 and vds = 1 gives beta (3 x 1 - 1/2). Saturation at vov = 3 gives beta / 2
    // x 9. Each is then scaled by 1 + lambda vds: 1.01 at 1 V and 1.1 at 10 V.
    const double i0_tri = beta * (3.0 * 1.0 - 0.5);
    const double i0_sat = beta / 2.0 * 9.0;
    const MOSFETType N = MOSFETType::NMOS;
    const MOSFETType P = MOSFETType::PMOS;
    // Switch-level cases expect vds / rds_on with gds = 1 / rds_on when on, and 1e-9 S when off.
    // PMOS cases with vth of +4 and -4 behave the same, so the threshold is compared by magnitude.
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
    // The source sits at 3 V, so drain, gate and source are all unknowns and every stamp appears.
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
    // The current tolerance allows for rounding in conductances times node voltages up to about 40
    // V.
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
        // The expected value takes is = 1e-14 and n vt = 0.026 for the body diode, and its sign
        // shows which way the diode points.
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
    // With cgd = 0 nothing is stamped for it. geq = C/dt gives 1e-9/1e-6 = 1e-3 for cgs and
    // 4e-9/1e-6 = 4e-3 for cds.
    ASSERT_EQ(t.size(), 8u);  // cgs and cds, four entries each
    EXPECT_EQ(t[0].row(), 1);
    EXPECT_EQ(t[0].col(), 1);
    EXPECT_DOUBLE_EQ(t[0].value(), 1e-3);
    EXPECT_EQ(t[4].row(), 0);
    EXPECT_DOUBLE_EQ(t[4].value(), 4e-3);
    // b holds geq times the previous voltage: vgs = 4 - 1 = 3 on the gate, vds = 10 - 1 = 9 on the
    // drain, and minus both on the source.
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
    // The singular gate row stops the DC solve after its first iteration.
    EXPECT_EQ(r.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.message, "Matrix is singular or near-singular");
    int steps = 0;
    // In a time step cgs adds a gate-to-ground conductance, so all three steps complete.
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
    // These cases expect (vce - 2) / 0.01 once vge reaches 5 V and vce exceeds 2 V, in place of
    // the 1e-9 S off-state leakage. For example, vce = 3 gives 100 A at 100 S. Everywhere else the
    // device is 1e-9 S, so vce = 2 gives 2e-9 A.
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
    // The emitter sits at -2 V, so no terminal is on ground.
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
    // Walks the stored entries of outer index 1, the gate. Each must be an explicit zero.
    for (SpMat::InnerIterator it(l.J, 1); it; ++it) {
        EXPECT_EQ(it.value(), 0.0);
        ++gate_entries;
    }
    EXPECT_EQ(gate_entries, 2);
    // The diode current uses is = 1e-12 and vt = 0.026 at 0.7 V forward.
    const double i_diode = 1e-12 * (std::exp(0.7 / 0.026) - 1.0);
    // The off-state 1e-9 S channel still conducts at vce = -0.7, alongside the diode.
    const double off_state = 1e-9 * -0.7;
    EXPECT_NEAR(l.F[0], off_state - i_diode, 1e-9 * i_diode);
    EXPECT_NEAR(l.F[2], i_diode - off_state, 1e-9 * i_diode);
}

}  // namespace
