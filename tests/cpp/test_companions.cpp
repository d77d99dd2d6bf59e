/*
 * Checks the companion models that MNAAssembler uses to turn capacitors and inductors into a
 * linear system for the trapezoidal, GEAR2 and BDF2 methods, with backward Euler as the fallback.
 * A reference dense system is built by hand from the same formulas and compared with the sparse
 * assembly within a tolerance scaled to its largest entry. The stored-entry pattern must always
 * match the backward-Euler assembly. Other tests check that non-dynamic elements and fallback
 * cases are bit-identical to backward Euler, check the public stamps and their refusals on bad
 * input, and measure the convergence order by stepping sine-driven RL and RC circuits through
 * max_error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"
#include "kelvor/linear_solver.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

constexpr double kPi = 3.141592653589793;

// Collects the (row, col) of every stored entry, including any stored zeros, so comparing two
// results compares sparsity patterns and ignores values.
std::set<std::pair<int, int>> positions(const SpMat& J) {
    std::set<std::pair<int, int>> out;
    for (int j = 0; j < J.outerSize(); ++j) {
        for (SpMat::InnerIterator it(J, j); it; ++it) {
            out.insert({static_cast<int>(it.row()), static_cast<int>(it.col())});
        }
    }
    return out;
}

// Nodes in 0, a 1, b 2; branches V1 3, L1 4, L2 5. Each kind of dynamic
// element once between two nodes and once to ground.
const double C1 = 2e-6, C2 = 3e-6, L1 = 1e-3, L2 = 2e-3, R1 = 4.0;
// C1 is in parallel with L1 between a and b, and C2 with L2 from b to ground, so every stamp is
// exercised with both terminals live and with one grounded.
Circuit dynamic_circuit() {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(1.5));
    c.add_resistor("R1", "in", "a", R1);
    c.add_capacitor("C1", "a", "b", C1);
    c.add_capacitor("C2", "b", "0", C2);
    c.add_inductor("L1", "a", "b", L1);
    c.add_inductor("L2", "b", "0", L2);
    return c;
}

// Six entries to match the six unknowns. x_prev2 is filled even when has_prev2 is false, so cases
// can show that it is then ignored.
DynamicHistory sample_history(bool has_prev2, double dt_prev) {
    DynamicHistory h;
    h.x_prev = (VectorXd(6) << 1.0, 0.7, -0.2, 0.05, 0.3, -0.4).finished();
    h.x_prev2 = (VectorXd(6) << 0.9, 0.5, 0.1, 0.02, 0.25, -0.1).finished();
    h.t_prev = 3e-6;
    h.dt_prev = dt_prev;
    h.has_prev2 = has_prev2;
    return h;
}

// The system of dynamic_circuit() written out from the companion formulas.
struct DenseSystem {
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, 6);
    VectorXd b = VectorXd::Zero(6);

    // Index -1 stands for ground; any write with a ground row or column is dropped, so add(-1, 3,
    // 1.0) does nothing.
    void add(int r, int k, double v) {
        if (r >= 0 && k >= 0) {
            J(r, k) += v;
        }
    }
    // Four-entry two-terminal stamp; with c = -1 only J(a, a) += g survives.
    void conductance(int a, int c, double g) {
        add(a, a, g);
        add(a, c, -g);
        add(c, c, g);
        add(c, a, -g);
    }
    // Adds i at a and subtracts it at c, skipping either terminal if it is ground.
    void inject(int a, int c, double i) {
        if (a >= 0) {
            b[a] += i;
        }
        if (c >= 0) {
            b[c] -= i;
        }
    }
    // Couples branch k to its nodes: the branch current enters KCL with +1 at n1 and -1 at n2, and
    // row k reads v(n1) - v(n2).
    void incidence(int n1, int n2, int k) {
        add(n1, k, 1.0);
        add(k, n1, 1.0);
        add(n2, k, -1.0);
        add(k, n2, -1.0);
    }
};

// Ground reads as 0. For example, across(sample x_prev, 1, 2) = 0.7 - (-0.2) = 0.9.
double across(const VectorXd& x, int n1, int n2) {
    return (n1 >= 0 ? x[n1] : 0.0) - (n2 >= 0 ? x[n2] : 0.0);
}

// Trapezoidal and GEAR2 share one formula set. BDF2 without a second point, and every other value
// including out-of-range ones, takes the backward-Euler branch. V1 is row 3 with its DC value 1.5.
DenseSystem expected_system(IntegrationMethod method, const DynamicHistory& h, double dt) {
    DenseSystem s;
    s.incidence(0, -1, 3);
    s.b[3] = 1.5;
    s.conductance(0, 1, 1.0 / R1);
    const bool trapezoidal =
        method == IntegrationMethod::Trapezoidal || method == IntegrationMethod::GEAR2;
    const bool bdf2 = method == IntegrationMethod::BDF2 && h.has_prev2;
    struct Capacitor {
        int n1, n2;
        double c;
    };
    struct Inductor {
        int n1, n2, k;
        double l;
    };
    for (const auto& [n1, n2, c] : {Capacitor{1, 2, C1}, Capacitor{2, -1, C2}}) {
        const double v1 = across(h.x_prev, n1, n2);
        const double v2 = across(h.x_prev2, n1, n2);
        if (trapezoidal) {
            // The previous capacitor current is estimated from the last two points and zeroed when
            // there is no second point or dt_prev is 0. For C1 with dt_prev 2e-6: v1 = 0.9, v2 =
            // 0.4, ic = 2e-6*0.5/2e-6 = 0.5, so the injection is 4*0.9 + 0.5 = 4.1.
            const double ic = h.has_prev2 && h.dt_prev > 0 ? c * (v1 - v2) / h.dt_prev : 0.0;
            s.conductance(n1, n2, 2 * c / dt);
            s.inject(n1, n2, 2 * c / dt * v1 + ic);
        } else if (bdf2) {
            // Equal-step BDF2 coefficients 3/2, 2 and -1/2 times C/dt; dt_prev is never read here.
            s.conductance(n1, n2, 1.5 * c / dt);
            s.inject(n1, n2, 2 * c / dt * v1 - 0.5 * c / dt * v2);
        } else {
            s.conductance(n1, n2, c / dt);
            s.inject(n1, n2, c / dt * v1);
        }
    }
    for (const auto& [n1, n2, k, l] : {Inductor{1, 2, 4, L1}, Inductor{2, -1, 5, L2}}) {
        s.incidence(n1, n2, k);
        if (trapezoidal) {
            // The incidence leaves (k, k) empty, so assigning is safe. The row reads v - 2L/dt*i =
            // -2L/dt*i_prev - v_prev. For L1 (k = 4): b = -2000*0.3 - 0.9 = -600.9.
            s.J(k, k) = -2 * l / dt;
            s.b[k] = -2 * l / dt * h.x_prev[k] - across(h.x_prev, n1, n2);
        } else if (bdf2) {
            s.J(k, k) = -1.5 * l / dt;
            s.b[k] = 0.5 * l / dt * h.x_prev2[k] - 2 * l / dt * h.x_prev[k];
        } else {
            // The backward-Euler row reads v - L/dt*i = -L/dt*i_prev.
            s.J(k, k) = -l / dt;
            s.b[k] = -l / dt * h.x_prev[k];
        }
    }
    return s;
}

// The name is used as the test-name suffix and, through PrintTo, in failure messages.
struct CompanionCase {
    std::string name;
    IntegrationMethod method;
    bool has_prev2;
    double dt_prev;
    friend void PrintTo(const CompanionCase& c, std::ostream* os) { *os << c.name; }
};

class CompanionSystem : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(CompanionSystem, MatchesTheCompanionFormulas) {
    const CompanionCase& cc = GetParam();
    const Circuit c = dynamic_circuit();
    MNAAssembler a(c);
    ASSERT_EQ(a.num_unknowns(), 6);
    const double dt = 1e-6;
    const DynamicHistory h = sample_history(cc.has_prev2, cc.dt_prev);
    SpMat J;
    VectorXd b = VectorXd::Constant(2, 7.0);  // resized and cleared by the assembly
    a.assemble_transient(J, b, h, dt, cc.method);
    const DenseSystem e = expected_system(cc.method, h, dt);
    // The tolerances are relative to the largest entry. The L2 trapezoidal diagonal is 2*2e-3/1e-6
    // = 4000, so J may differ by at most 4e-11.
    const double jscale = e.J.cwiseAbs().maxCoeff();
    const double bscale = e.b.cwiseAbs().maxCoeff();
    EXPECT_LE((dense(J) - e.J).cwiseAbs().maxCoeff(), 1e-14 * jscale) << dense(J);
    ASSERT_EQ(b.size(), 6);
    EXPECT_LE((b - e.b).cwiseAbs().maxCoeff(), 1e-14 * bscale) << b.transpose();

    // Same positions as the backward-Euler assembly.
    SpMat Jbe;
    VectorXd bbe;
    // The overload that takes only x_prev is the backward-Euler assembly; the method must change
    // values but not the pattern.
    a.assemble_transient(Jbe, bbe, h.x_prev, dt);
    EXPECT_EQ(positions(J), positions(Jbe));
}

// A zero dt_prev exercises the guard on the previous-current term. A cast of 4 lies outside the
// named enumerators and is expected to follow the backward-Euler branch.
std::vector<CompanionCase> companion_cases() {
    using M = IntegrationMethod;
    return {
        {"trapezoidal", M::Trapezoidal, true, 2e-6},  // dt_prev differs from dt
        {"trapezoidal_without_history", M::Trapezoidal, false, 2e-6},
        {"trapezoidal_with_zero_dt_prev", M::Trapezoidal, true, 0.0},
        {"gear2", M::GEAR2, true, 2e-6},
        {"bdf2", M::BDF2, true, 5e-6},  // equal-step coefficients: dt_prev unused
        {"bdf2_without_history", M::BDF2, false, 1e-6},
        {"backward_euler", M::BackwardEuler, true, 1e-6},
        {"out_of_range", static_cast<M>(4), true, 1e-6},
    };
}

INSTANTIATE_TEST_SUITE_P(Companions, CompanionSystem, ::testing::ValuesIn(companion_cases()),
                         [](const auto& info) { return info.param.name; });

// Every element but capacitors and inductors as in the backward-Euler
// assembly; magnetising currents included.
Circuit every_kind(bool with_dynamic) {
    // The diode cj0 and the MOSFET capacitances are nonzero. Because the assembly without C1 and
    // L1 must stay identical, these capacitances cannot depend on the method.
    Circuit c;
    c.add_voltage_source("V1", "in", "0", SineWaveform{0.5, 1.0, 1e3, 0.0, 0.0});
    c.add_current_source("I1", "a", "0", DCWaveform(0.2));
    c.add_resistor("R1", "in", "a", 10.0);
    c.add_switch("S1", "a", "b", "in", "0");
    DiodeParams d;
    d.cj0 = 1e-12;
    c.add_diode("D1", "b", "0", d);
    MOSFETParams m;
    m.cgs = 1e-9;
    m.cgd = 2e-10;
    m.cds = 3e-10;
    c.add_mosfet("M1", "a", "in", "b", m);
    c.add_igbt("Q1", "a", "in", "0");
    c.add_transformer("T1", "a", "b", "s", "0");
    c.add_resistor("Rs", "s", "0", 5.0);
    if (with_dynamic) {
        c.add_capacitor("C1", "a", "b", 1e-6);
        c.add_inductor("L1", "b", "s", 1e-3);
    }
    return c;
}

using MethodValue = std::pair<std::string, IntegrationMethod>;

// -1 and 7 are outside the enumeration and must behave like backward Euler.
std::vector<MethodValue> all_methods() {
    return {{"backward_euler", IntegrationMethod::BackwardEuler},
            {"trapezoidal", IntegrationMethod::Trapezoidal},
            {"bdf2", IntegrationMethod::BDF2},
            {"gear2", IntegrationMethod::GEAR2},
            {"minus_one", static_cast<IntegrationMethod>(-1)},
            {"seven", static_cast<IntegrationMethod>(7)}};
}

class EveryMethod : public ::testing::TestWithParam<MethodValue> {};

// Deterministic ramps sized to whatever unknown count the circuit produces.
DynamicHistory random_history(int n) {
    DynamicHistory h;
    h.x_prev = VectorXd::LinSpaced(n, 0.3, -0.8);
    h.x_prev2 = VectorXd::LinSpaced(n, -0.1, 0.6);
    h.dt_prev = 1e-6;
    h.has_prev2 = true;
    return h;
}

TEST_P(EveryMethod, OtherElementsAsInTheBackwardEulerAssembly) {
    const IntegrationMethod method = GetParam().second;
    for (bool with_dynamic : {false, true}) {
        const Circuit c = every_kind(with_dynamic);
        MNAAssembler a(c);
        // One magnetising current for the single transformer. It is set before both assemblies, so
        // both see it.
        VectorXd im(1);
        im << 0.25;
        a.set_magnetizing_currents(im);
        const DynamicHistory h = random_history(a.num_unknowns());
        SpMat J, Jbe;
        VectorXd b, bbe;
        a.assemble_transient(J, b, h, 1e-6, method);
        a.assemble_transient(Jbe, bbe, h.x_prev, 1e-6);
        EXPECT_EQ(positions(J), positions(Jbe));
        // Without C1 and L1 nothing depends on the method, so values must match bit for bit. With
        // them, only the pattern is compared here.
        if (!with_dynamic) {
            EXPECT_TRUE(identical(J, Jbe));
            EXPECT_TRUE(identical(b, bbe));
        }
        // Sources replaced as in any transient system.
        a.evaluate_sources(b, 2.5e-4);
        a.evaluate_sources(bbe, 2.5e-4);
        const int kv = a.branch_index().at("V1");
        EXPECT_DOUBLE_EQ(b[kv], 1.5);
        EXPECT_EQ(b[kv], bbe[kv]);
    }
}

INSTANTIATE_TEST_SUITE_P(Companions, EveryMethod, ::testing::ValuesIn(all_methods()),
                         [](const auto& info) { return info.param.first; });

// Methods that are backward Euler give exactly its system: backward Euler
// itself, values outside the enumeration, BDF2 before a second point.
TEST(Companions, BackwardEulerCasesAreBitIdentical) {
    const Circuit c = every_kind(true);
    MNAAssembler a(c);
    DynamicHistory h = random_history(a.num_unknowns());
    SpMat Jbe;
    VectorXd bbe;
    a.assemble_transient(Jbe, bbe, h.x_prev, 1e-6);
    // 0 is the backward-Euler enumerator; the others are out of range.
    for (int m : {0, -1, 4, 7, 1000}) {
        SpMat J;
        VectorXd b;
        a.assemble_transient(J, b, h, 1e-6, static_cast<IntegrationMethod>(m));
        EXPECT_TRUE(identical(J, Jbe)) << m;
        EXPECT_TRUE(identical(b, bbe)) << m;
    }
    h.has_prev2 = false;
    // With has_prev2 true, a size mismatch would throw (see the refusal test), so this shows the
    // flag gates both the read and the check.
    h.x_prev2.resize(0);  // not read without a second point
    SpMat J;
    VectorXd b;
    a.assemble_transient(J, b, h, 1e-6, IntegrationMethod::BDF2);
    EXPECT_TRUE(identical(J, Jbe));
    EXPECT_TRUE(identical(b, bbe));
}

TEST(Companions, Gear2IsTheTrapezoidalSystem) {
    const Circuit c = every_kind(true);
    MNAAssembler a(c);
    const DynamicHistory h = random_history(a.num_unknowns());
    SpMat Jt, Jg;
    VectorXd bt, bg;
    a.assemble_transient(Jt, bt, h, 1e-6, IntegrationMethod::Trapezoidal);
    a.assemble_transient(Jg, bg, h, 1e-6, IntegrationMethod::GEAR2);
    EXPECT_TRUE(identical(Jt, Jg));
    EXPECT_TRUE(identical(bt, bg));
}

// The public stamps: entries, ground handling, and which right-hand side
// writes add and which set.
TEST(Companions, PublicStamps) {
    Circuit c;
    c.add_capacitor("C1", "a", "0", 2e-6);
    c.add_inductor("L1", "a", "b", 1e-3);
    c.add_resistor("R1", "b", "0", 1.0);
    MNAAssembler a(c);
    // The components come back in the order they were added: comps[0] is C1 and comps[1] is L1.
    // The 0.1 used at k below is the inductor current in x_prev.
    const auto& comps = c.components();
    const int k = a.branch_index().at("L1");
    const double dt = 1e-6;
    DynamicHistory h;
    h.x_prev = (VectorXd(3) << 2.0, 0.5, 0.1).finished();
    h.x_prev2 = (VectorXd(3) << 1.0, 0.0, 0.3).finished();
    h.dt_prev = dt;
    h.has_prev2 = true;

    // A voltage that rose linearly over a previous step of the same size.
    MNAAssembler::Triplets t;
    // Preset to 1.0 to show that the capacitor stamp adds to existing entries.
    VectorXd b = VectorXd::Constant(3, 1.0);
    a.stamp_capacitor_trapezoidal(t, b, comps[0], h, dt);
    ASSERT_EQ(t.size(), 1u);  // only (a, a): the other terminal is ground
    EXPECT_EQ(t[0].row(), 0);
    EXPECT_EQ(t[0].col(), 0);
    EXPECT_DOUBLE_EQ(t[0].value(), 2 * 2e-6 / dt);
    // 2C/dt = 4, so 4*2.0 = 8, and the previous current is 2e-6*(2.0 - 1.0)/1e-6 = 2, giving b[0]
    // = 1 + 8 + 2 = 11.
    EXPECT_DOUBLE_EQ(b[0], 1.0 + (2 * 2e-6 / dt) * 2.0 + 2e-6 * (2.0 - 1.0) / dt);

    t.clear();
    b.setConstant(1.0);
    a.stamp_capacitor_bdf2(t, b, comps[0], h, dt);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_DOUBLE_EQ(t[0].value(), 1.5 * 2e-6 / dt);
    // 1 + 4*2.0 - 1*1.0 = 8.
    EXPECT_DOUBLE_EQ(b[0], 1.0 + (2 * 2e-6 / dt) * 2.0 - (0.5 * 2e-6 / dt) * 1.0);

    t.clear();
    b.setConstant(99.0);
    // Preset to 99 to show that the branch row is assigned while node rows are left alone.
    a.stamp_inductor_trapezoidal(t, b, comps[1], k, h, dt);
    ASSERT_EQ(t.size(), 5u);  // four incidence entries, then (k, k)
    EXPECT_EQ(t[4].row(), k);
    EXPECT_EQ(t[4].col(), k);
    EXPECT_DOUBLE_EQ(t[4].value(), -2 * 1e-3 / dt);
    // -2000*0.1 - 1.5 = -201.5.
    EXPECT_DOUBLE_EQ(b[k], -(2 * 1e-3 / dt) * 0.1 - (2.0 - 0.5));  // set, not added
    EXPECT_EQ(b[0], 99.0);

    t.clear();
    b.setConstant(99.0);
    a.stamp_inductor_bdf2(t, b, comps[1], k, h, dt);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_DOUBLE_EQ(t[4].value(), -1.5 * 1e-3 / dt);
    // 500*0.3 - 2000*0.1 = 150 - 200 = -50.
    EXPECT_DOUBLE_EQ(b[k], (0.5 * 1e-3 / dt) * 0.3 - (2 * 1e-3 / dt) * 0.1);

    // Without a second point, the BDF2 inductor falls back to backward Euler (diagonal -1000, b[k]
    // = -100) and the trapezoidal capacitor drops its current term, giving 8.
    h.has_prev2 = false;
    t.clear();
    b.setConstant(99.0);
    a.stamp_inductor_bdf2(t, b, comps[1], k, h, dt);
    EXPECT_DOUBLE_EQ(t[4].value(), -1e-3 / dt);
    EXPECT_DOUBLE_EQ(b[k], -(1e-3 / dt) * 0.1);
    t.clear();
    b.setZero();
    a.stamp_capacitor_trapezoidal(t, b, comps[0], h, dt);
    EXPECT_DOUBLE_EQ(b[0], (2 * 2e-6 / dt) * 2.0);  // no previous-current term
}

TEST(Companions, ShortHistoriesAndChangedCircuitsAreRefused) {
    Circuit c = dynamic_circuit();
    MNAAssembler a(c);
    const auto& comps = c.components();
    SpMat J;
    VectorXd b;
    MNAAssembler::Triplets t;
    VectorXd bb = VectorXd::Zero(6);
    for (IntegrationMethod m : {IntegrationMethod::BackwardEuler, IntegrationMethod::Trapezoidal,
                                IntegrationMethod::BDF2}) {
        DynamicHistory h = sample_history(true, 1e-6);
        // A short x_prev is refused for every method, backward Euler included.
        h.x_prev.conservativeResize(5);
        EXPECT_THROW(a.assemble_transient(J, b, h, 1e-6, m), std::invalid_argument);
        h = sample_history(true, 1e-6);
        h.x_prev2.conservativeResize(3);
        EXPECT_THROW(a.assemble_transient(J, b, h, 1e-6, m), std::invalid_argument);
        // With has_prev2 false, the short x_prev2 is accepted.
        h.has_prev2 = false;
        EXPECT_NO_THROW(a.assemble_transient(J, b, h, 1e-6, m));
    }
    DynamicHistory h = sample_history(true, 1e-6);
    // In add order, comps[2] is C1 and comps[4] is L1. The individual stamps also check the
    // x_prev2 length when has_prev2 is set.
    h.x_prev2.resize(0);
    EXPECT_THROW(a.stamp_capacitor_trapezoidal(t, bb, comps[2], h, 1e-6), std::invalid_argument);
    EXPECT_THROW(a.stamp_capacitor_bdf2(t, bb, comps[2], h, 1e-6), std::invalid_argument);
    EXPECT_THROW(a.stamp_inductor_trapezoidal(t, bb, comps[4], 4, h, 1e-6),
                 std::invalid_argument);
    EXPECT_THROW(a.stamp_inductor_bdf2(t, bb, comps[4], 4, h, 1e-6), std::invalid_argument);
    h = sample_history(true, 1e-6);
    // A right-hand side shorter than the unknown count is refused.
    VectorXd short_b = VectorXd::Zero(2);
    EXPECT_THROW(a.stamp_capacitor_bdf2(t, short_b, comps[2], h, 1e-6), std::invalid_argument);
    // Branch index 6 is past the six unknowns. Handing a non-inductor to the inductor stamp
    // surfaces as std::bad_variant_access, which the standard library throws when the wrong
    // variant alternative is read.
    EXPECT_THROW(a.stamp_inductor_bdf2(t, bb, comps[4], 6, h, 1e-6), std::out_of_range);
    EXPECT_THROW(a.stamp_inductor_bdf2(t, bb, comps[0], 3, h, 1e-6), std::bad_variant_access);

    // The assembler was built before R9 was added, and assembly then refuses with runtime_error.
    c.add_resistor("R9", "a", "0", 1.0);
    EXPECT_THROW(a.assemble_transient(J, b, h, 1e-6, IntegrationMethod::BDF2),
                 std::runtime_error);
}

// ---- Orders, driving the history assembly by hand over fixed steps ----

// Largest error of unknown `index` against exact(t) over `steps` fixed steps
// of dt from a zero state, the history advanced after every step.
double max_error(const Circuit& c, IntegrationMethod method, double dt, int steps, int index,
                 const std::function<double(double)>& exact) {
    // Each step assembles from the history, overwrites the source entries for time t, solves, and
    // records the worst error against exact(t). On the first step has_prev2 is false, so BDF2
    // starts as backward Euler.
    MNAAssembler a(c);
    LinearSolver solver;
    DynamicHistory h;
    h.x_prev = VectorXd::Zero(a.num_unknowns());
    SpMat J;
    VectorXd b;
    double worst = 0.0;
    for (int n = 1; n <= steps; ++n) {
        const double t = n * dt;
        a.assemble_transient(J, b, h, dt, method);
        a.evaluate_sources(b, t);
        const LinearSolveResult r = solver.solve(J, b);
        EXPECT_EQ(r.status, SolverStatus::Success);
        worst = std::max(worst, std::abs(r.solution[index] - exact(t)));
        // x_prev2 must take the old x_prev before x_prev is overwritten; in the other order both
        // would hold the new solution.
        h.x_prev2 = h.x_prev;
        h.x_prev = r.solution;
        h.t_prev = t;
        h.dt_prev = dt;
        h.has_prev2 = true;
    }
    return worst;
}

// kW = 2π·500 ≈ 3141.6 rad/s.
const double kAmplitude = 1.0, kFrequency = 500.0, kW = 2 * kPi * kFrequency;

// x is the inductance or the capacitance, chosen by inductive.
Circuit sine_driven(bool inductive, double r, double x) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", SineWaveform{0.0, kAmplitude, kFrequency, 0.0, 0.0});
    c.add_resistor("R1", "in", "out", r);
    if (inductive) {
        c.add_inductor("L1", "out", "0", x);
    } else {
        c.add_capacitor("C1", "out", "0", x);
    }
    return c;
}

// L di/dt + R i = sin(wt), i(0) = 0, through the trapezoidal inductor.
TEST(CompanionPhysics, TrapezoidalRLIsSecondOrder) {
    const double r = 1.0, l = 1e-3;
    const Circuit c = sine_driven(true, r, l);
    const int k = MNAAssembler(c).branch_index().at("L1");
    // The decaying term cancels the steady-state value at t = 0: r*0 - wl + wl = 0, so i(0) = 0.
    auto exact = [&](double t) {
        const double wl = kW * l;
        return kAmplitude / (r * r + wl * wl) *
               (r * std::sin(kW * t) - wl * std::cos(kW * t) + wl * std::exp(-r * t / l));
    };
    // Both runs span 4 ms (400·1e-5 and 800·5e-6). Halving dt should cut a second-order error by
    // 4, and at equal dt the error must be below 5% of backward Euler's.
    const double coarse = max_error(c, IntegrationMethod::Trapezoidal, 1e-5, 400, k, exact);
    const double fine = max_error(c, IntegrationMethod::Trapezoidal, 5e-6, 800, k, exact);
    const double be = max_error(c, IntegrationMethod::BackwardEuler, 5e-6, 800, k, exact);
    EXPECT_NEAR(coarse / fine, 4.0, 0.3);
    EXPECT_LT(fine, 0.05 * be);
}

// RC dv/dt + v = sin(wt), v(0) = 0, through the BDF2 capacitor (whose first
// step is backward Euler).
TEST(CompanionPhysics, BDF2RCIsSecondOrder) {
    // rc = 1e-3 s, so wrc ≈ 3.14 and the transient decays over a few steps of the 4 ms window.
    const double r = 1e3, cap = 1e-6, rc = r * cap;
    const Circuit c = sine_driven(false, r, cap);
    auto exact = [&](double t) {
        const double wrc = kW * rc;
        return kAmplitude / (1 + wrc * wrc) *
               (std::sin(kW * t) - wrc * std::cos(kW * t) + wrc * std::exp(-t / rc));
    };
    // Index 1 is taken as the voltage of out, the capacitor's live node.
    const double coarse = max_error(c, IntegrationMethod::BDF2, 1e-5, 400, 1, exact);
    const double fine = max_error(c, IntegrationMethod::BDF2, 5e-6, 800, 1, exact);
    const double be = max_error(c, IntegrationMethod::BackwardEuler, 5e-6, 800, 1, exact);
    EXPECT_NEAR(coarse / fine, 4.0, 0.3);
    EXPECT_LT(fine, 0.05 * be);
}

}  // namespace
