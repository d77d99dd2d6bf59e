/*
 * Exercises MNAAssembler on small circuits. It checks the entries and sparsity of the DC and
 * backward-Euler transient matrices and right-hand sides, solves them with LinearSolver or
 * NewtonSolver against hand-computed circuit values, and checks the exception each malformed
 * component or misuse raises. Expected sparsity is built as sets of (row, column) pairs by
 * positions, conductance_positions, incidence and merge, with ground passed as -1 and dropped.
 * Unknowns are numbered nodes first in registration order, then branch currents, which is why
 * branch indices such as 2 or 3 are written out. The last suite compares prepare_dc or
 * prepare_transient plus evaluate_system, bit for bit, against reference_dc_system and
 * reference_step_system on random states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/linear_solver.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

using Position = std::pair<int, int>;

// Collects every stored entry of J, so an explicitly stored zero counts as a position. Each outer
// index is walked with InnerIterator and row() and col() are read directly, which makes the set
// independent of the storage order.
std::set<Position> positions(const SpMat& J) {
    std::set<Position> out;
    for (int j = 0; j < J.outerSize(); ++j) {
        for (SpMat::InnerIterator it(J, j); it; ++it) {
            out.insert({static_cast<int>(it.row()), static_cast<int>(it.col())});
        }
    }
    return out;
}

// Positions of a two-terminal conductance stamp between node indices a and c, four entries at
// most. A ground index (-1) drops its row and column: conductance_positions(0, -1) gives only {0,
// 0}, and the set collapses duplicates when a equals c.
std::set<Position> conductance_positions(int a, int c) {
    std::set<Position> out;
    for (int r : {a, c}) {
        for (int k : {a, c}) {
            if (r >= 0 && k >= 0) {
                out.insert({r, k});
            }
        }
    }
    return out;
}

// Returns the solution whatever the status, so callers that expect a singular matrix pass status
// and ignore the vector.
VectorXd solve_linear(const SpMat& J, const VectorXd& b, SolverStatus* status = nullptr) {
    LinearSolver solver;
    LinearSolveResult r = solver.solve(J, b);
    if (status != nullptr) {
        *status = r.status;
    }
    return r.solution;
}

// Unknowns are V(in) = 0, V(out) = 1 and I(V1) = 2.
TEST(Assembler, DividerDCSystem) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(5.0));
    c.add_resistor("R1", "in", "out", 1000.0);
    c.add_resistor("R2", "out", "0", 2000.0);
    MNAAssembler a(c);
    EXPECT_EQ(a.num_unknowns(), 3);
    EXPECT_EQ(a.branch_index().at("V1"), 2);
    EXPECT_FALSE(a.has_nonlinear());

    SpMat J;
    VectorXd b;
    a.assemble_dc(J, b);
    Eigen::MatrixXd expected(3, 3);
    expected << 1 / 1000.0, -1 / 1000.0, 1,  //
        -1 / 1000.0, 1 / 1000.0 + 1 / 2000.0, 0,  //
        1, 0, 0;
    EXPECT_EQ(dense(J), expected);
    // Six stored entries means the zeros at (1, 2), (2, 1) and (2, 2) are not stored; the dense
    // comparison above is exact because each expected entry is the same double the stamps produce.
    EXPECT_EQ(J.nonZeros(), 6);
    // The branch row of V1 reads V(in) = 5, so 5 appears only in b[2].
    EXPECT_EQ(b, Eigen::Vector3d(0, 0, 5));

    const VectorXd x = solve_linear(J, b);
    // 5 V across 1 kOhm over 2 kOhm: 5 * 2000 / 3000 = 3.333 V at out.
    EXPECT_NEAR(x[1], 5.0 * 2000.0 / 3000.0, 1e-12);
    // The source delivers power, so its branch current is negative.
    EXPECT_NEAR(x[2], -5.0 / 3000.0, 1e-15);
}

// There is one unknown, V(n): a current source adds no branch. 1 A into 1 Ohm gives 1 V at the DC
// point reached from zero and after each of five fixed steps of 1 us.
TEST(Assembler, CurrentSourceFeedsResistorAtDCAndInEveryStep) {
    Circuit c;
    c.add_current_source("I1", "n", "0", DCWaveform(1.0));
    c.add_resistor("R1", "n", "0", 1.0);
    MNAAssembler a(c);
    NewtonSolver newton;
    DCNewtonSystem dc(a);
    const NewtonResult r = newton.solve(VectorXd::Zero(1), dc);
    ASSERT_EQ(r.status, SolverStatus::Success);
    EXPECT_NEAR(r.solution[0], 1.0, 1e-15);
    int steps = 0;
    run_fixed_steps(a, newton, 1e-6, 5, [&](double, const VectorXd& x) {
        EXPECT_NEAR(x[0], 1.0, 1e-15);
        ++steps;
    });
    EXPECT_EQ(steps, 5);
}

// Unknowns: V(a) = 0, V(b) = 1, I(V1) = 2, I(L1) = 3.
TEST(Assembler, InductorRowsInDCAndTransientSystems) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_inductor("L1", "a", "b", 2e-3);
    c.add_resistor("R1", "b", "0", 1.0);
    MNAAssembler a(c);
    const int k = a.branch_index().at("L1");
    ASSERT_EQ(k, 3);

    SpMat J;
    VectorXd b;
    a.assemble_dc(J, b);
    // At DC the inductor row states V(a) - V(b) = 0, a short, with no diagonal entry stored and
    // zero on the right.
    EXPECT_EQ(J.coeff(k, 0), 1.0);
    EXPECT_EQ(J.coeff(k, 1), -1.0);
    EXPECT_EQ(J.coeff(0, k), 1.0);
    EXPECT_EQ(J.coeff(1, k), -1.0);
    EXPECT_EQ(positions(J).count({k, k}), 0u);
    EXPECT_EQ(b[k], 0.0);

    VectorXd x_prev = VectorXd::Zero(4);
    x_prev[k] = 0.3;
    a.assemble_transient(J, b, x_prev, 1e-6);
    // Backward Euler puts -L/dt on the diagonal and -L/dt times the previous current in the rhs:
    // -2e-3 / 1e-6 = -2e3, and -2e3 * 0.3 = -600.
    EXPECT_DOUBLE_EQ(J.coeff(k, k), -2e3);
    EXPECT_DOUBLE_EQ(b[k], -2e3 * 0.3);
}

TEST(Assembler, TransformerDCSolution) {
    Circuit c;
    c.add_voltage_source("V1", "p", "0", DCWaveform(10.0));
    TransformerParams tp;
    tp.turns_ratio = 2.0;
    c.add_transformer("T1", "p", "0", "s", "0", tp);
    c.add_resistor("RL", "s", "0", 5.0);
    MNAAssembler a(c);
    SpMat J;
    VectorXd b;
    a.assemble_dc(J, b);
    const VectorXd x = solve_linear(J, b);
    const int ip = a.branch_index().at("T1_p");
    const int is = a.branch_index().at("T1_s");
    // With turns_ratio 2 the secondary sees 10 / 2 = 5 V. Across 5 Ohm that draws 1 A, so the
    // primary carries 0.5 A and the source branch reads -0.5 A.
    EXPECT_NEAR(x[c.node_index("s")], 5.0, 1e-12);
    // The secondary drives the load, so its winding current runs from s2 to s1.
    EXPECT_NEAR(x[is], -1.0, 1e-12);
    EXPECT_NEAR(x[ip], 0.5, 1e-12);
    EXPECT_NEAR(x[a.branch_index().at("V1")], -0.5, 1e-12);
}

TEST(Assembler, TransformerWithoutMagnetisingBranchIsTheDCTransformerInTransient) {
    Circuit c;
    c.add_voltage_source("V1", "p", "0", DCWaveform(10.0));
    TransformerParams tp;
    tp.lm = 0.0;
    c.add_transformer("T1", "p", "0", "s", "0", tp);
    c.add_resistor("RL", "s", "0", 5.0);
    MNAAssembler a(c);
    SpMat Jdc;
    SpMat Jtr;
    VectorXd bdc;
    VectorXd btr;
    a.assemble_dc(Jdc, bdc);
    // With lm = 0 no magnetising conductance appears, so the transient system must equal the DC
    // one entry for entry. This holds even with 3 in every slot of x_prev.
    a.assemble_transient(Jtr, btr, VectorXd::Constant(a.num_unknowns(), 3.0), 1e-6);
    EXPECT_TRUE(identical(Jdc, Jtr));
    EXPECT_TRUE(identical(bdc, btr));
}

// A 10 V source on the primary of a 1 mH transformer with an open secondary
// draws a magnetising current rising by 10 A/ms.
TEST(Assembler, MagnetisingCurrentRampsWithOpenSecondary) {
    Circuit c;
    c.add_voltage_source("V1", "p", "0", DCWaveform(10.0));
    TransformerParams tp;
    tp.lm = 1e-3;
    tp.turns_ratio = 3.0;
    c.add_transformer("T1", "p", "0", "s", "0", tp);
    MNAAssembler a(c);
    ASSERT_EQ(a.num_transformers(), 1);
    NewtonSolver newton;
    const int iv = a.branch_index().at("V1");
    const int ip = a.branch_index().at("T1_p");
    run_fixed_steps(a, newton, 1e-6, 200, [&](double t, const VectorXd& x) {
        // A constant 10 V on 1 mH ramps at 1e4 A/s, which backward Euler integrates exactly. So
        // the source branch matches -1e4 * t within 1e-9 at each of the 200 steps, while the open
        // secondary keeps the winding current at zero and s at 10 / 3 V.
        EXPECT_NEAR(x[iv], -10.0 / 1e-3 * t, 1e-9);
        EXPECT_NEAR(x[ip], 0.0, 1e-12);
        EXPECT_NEAR(x[c.node_index("s")], 10.0 / 3.0, 1e-12);
    });
}

TEST(Assembler, MagnetisingCurrentStateAdvanceAndTripletForm) {
    Circuit c;
    c.add_voltage_source("V1", "p", "0", DCWaveform(10.0));
    TransformerParams tp;
    tp.lm = 2e-3;
    c.add_transformer("T1", "p", "0", "s", "0", tp);
    TransformerParams none = tp;
    none.lm = -1.0;
    c.add_transformer("T2", "p", "0", "q", "0", none);
    c.add_resistor("R1", "q", "0", 1.0);
    MNAAssembler a(c);
    ASSERT_EQ(a.num_transformers(), 2);
    // The state starts at zero for both transformers; T2's lm of -1 leaves its entry at zero after
    // the advance too.
    VectorXd im = a.initial_magnetizing_currents();
    EXPECT_EQ(im, VectorXd::Zero(2));
    VectorXd x = VectorXd::Zero(a.num_unknowns());
    x[c.node_index("p")] = 4.0;
    a.advance_magnetizing_currents(im, x, 1e-6);
    // The advance adds dt / lm * V(p) = 1e-6 / 2e-3 * 4 = 2e-3 A to T1's state.
    EXPECT_DOUBLE_EQ(im[0], 1e-6 / 2e-3 * 4.0);
    EXPECT_EQ(im[1], 0.0);

    // The triplet form reads the state given by set_magnetizing_currents.
    im[0] = 0.25;
    a.set_magnetizing_currents(im);
    SpMat J;
    VectorXd b;
    a.assemble_transient(J, b, x, 1e-6);
    // The stored 0.25 A leaves node p as a history current, so b[p] = -0.25. dt / lm = 5e-4 S is
    // the magnetising conductance on p's diagonal; R1 sits on q and does not touch (0, 0).
    EXPECT_DOUBLE_EQ(b[c.node_index("p")], -0.25);
    EXPECT_DOUBLE_EQ(J.coeff(0, 0), 1e-6 / 2e-3);
    // A state vector whose length is not the transformer count (2 here) is refused.
    EXPECT_THROW(a.set_magnetizing_currents(VectorXd::Zero(1)), std::invalid_argument);
}

// Both inductors get a branch: nodes a = 0 and b = 1, I(V1) = 2, then 3 and 4. The name keeps only
// the later index, so branch 3 is never stamped and its empty row and column make the matrix
// singular.
TEST(Assembler, DuplicateBranchNameMapsToLaterIndexAndLeavesEarlierEmpty) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_inductor("L1", "a", "b", 1e-3);
    c.add_inductor("L1", "b", "0", 1e-3);
    MNAAssembler a(c);
    EXPECT_EQ(a.num_unknowns(), 5);
    EXPECT_EQ(a.branch_index().at("L1"), 4);
    SpMat J;
    VectorXd b;
    a.assemble_dc(J, b);
    for (const Position& p : positions(J)) {
        EXPECT_NE(p.first, 3);
        EXPECT_NE(p.second, 3);
    }
    SolverStatus status;
    solve_linear(J, b, &status);
    EXPECT_EQ(status, SolverStatus::SingularMatrix);
}

// "0", "gnd" and "GND" are all ground here, so Rg stamps nothing and Vg, with both terminals on
// ground, stamps only its right-hand side. The expected set holds R1's diagonal and V1's incidence
// with I(V1) at 1, while Vg's branch row stays empty and the matrix is singular.
TEST(Assembler, ComponentsBetweenGroundsStampNothing) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_resistor("R1", "a", "0", 1.0);
    c.add_resistor("Rg", "0", "gnd", 1.0);
    c.add_voltage_source("Vg", "GND", "0", DCWaveform(2.5));
    MNAAssembler a(c);
    SpMat J;
    VectorXd b;
    a.assemble_dc(J, b);
    const int kg = a.branch_index().at("Vg");
    EXPECT_EQ(positions(J), (std::set<Position>{{0, 0}, {0, 1}, {1, 0}}));
    EXPECT_EQ(b[kg], 2.5);
    SolverStatus status;
    solve_linear(J, b, &status);
    EXPECT_EQ(status, SolverStatus::SingularMatrix);
}

// Positions of each kind in the DC and transient matrices.
struct PatternCase {
    std::string name;
    std::function<void(Circuit&)> add;  // adds one component on nodes a, b, c
    std::function<std::set<Position>(const Circuit&, const MNAAssembler&)> dc;
    std::function<std::set<Position>(const Circuit&, const MNAAssembler&)> transient;
    // Lets gtest print a case by its name instead of its bytes.
    friend void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }
};

class KindPatterns : public ::testing::TestWithParam<PatternCase> {};

// Current sources from a, b and c to ground register those nodes as 0, 1 and 2 in that order and
// add nothing to the matrix. So the sets compared hold only the added component's entries.
TEST_P(KindPatterns, DCAndTransientPositions) {
    const PatternCase& pc = GetParam();
    Circuit c;
    c.add_current_source("Ia", "a", "0", DCWaveform(1.0));
    c.add_current_source("Ib", "b", "0", DCWaveform(1.0));
    c.add_current_source("Ic", "c", "0", DCWaveform(1.0));
    pc.add(c);
    MNAAssembler a(c);
    SpMat Jdc;
    SpMat Jtr;
    SpMat Jnl;
    VectorXd b;
    a.assemble_dc(Jdc, b);
    // The transient matrix is built with x_prev zero and dt = 1 us; b is overwritten and never
    // inspected.
    a.assemble_transient(Jtr, b, VectorXd::Zero(a.num_unknowns()), 1e-6);
    EXPECT_EQ(positions(Jdc), pc.dc(c, a));
    EXPECT_EQ(positions(Jtr), pc.transient(c, a));
}

// Expected set for kinds that put nothing into the linear matrix.
std::set<Position> none(const Circuit&, const MNAAssembler&) { return {}; }

// Entries that couple branch k to nodes n1 and n2, in both its row and its column, skipping a
// ground index of -1. For example, incidence(0, -1, 2) gives {0, 2} and {2, 0}.
std::set<Position> incidence(int n1, int n2, int k) {
    std::set<Position> out;
    for (int n : {n1, n2}) {
        if (n >= 0) {
            out.insert({n, k});
            out.insert({k, n});
        }
    }
    return out;
}

// Takes a by value, so the union is returned without touching the caller's set.
std::set<Position> merge(std::set<Position> a, const std::set<Position>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

std::vector<PatternCase> pattern_cases() {
    // a and b are nodes 0 and 1, the order in which the current sources of DCAndTransientPositions
    // register them.
    const int A = 0, B = 1;
    auto cond = [](int x, int y) {
        return [x, y](const Circuit&, const MNAAssembler&) { return conductance_positions(x, y); };
    };
    // Non-default device settings: a junction capacitance, MOSFET gate capacitances with cds at
    // zero, and a default TransformerParams whose lm gives a magnetising conductance in transient.
    DiodeParams with_cj0;
    with_cj0.cj0 = 1e-12;
    MOSFETParams caps;
    caps.cgs = 1e-9;
    caps.cgd = 2e-9;
    caps.cds = 0.0;
    TransformerParams lm;
    return {
        {"resistor", [](Circuit& c) { c.add_resistor("R", "a", "b", 1.0); }, cond(A, B), cond(A, B)},
        {"capacitor", [](Circuit& c) { c.add_capacitor("C", "a", "b", 1e-6); }, none, cond(A, B)},
        {"inductor", [](Circuit& c) { c.add_inductor("L", "a", "b", 1e-3); },
         [](const Circuit&, const MNAAssembler& m) {
             // At DC the inductor stamps incidence only; the transient set adds its diagonal,
             // which carries -L/dt.
             return incidence(0, 1, m.branch_index().at("L"));
         },
         [](const Circuit&, const MNAAssembler& m) {
             const int k = m.branch_index().at("L");
             return merge(incidence(0, 1, k), {{k, k}});
         }},
        {"voltage_source", [](Circuit& c) { c.add_voltage_source("V", "a", "0", DCWaveform(1)); },
         [](const Circuit&, const MNAAssembler& m) {
             // Only node a appears, since the source's negative terminal is ground.
             return incidence(0, -1, m.branch_index().at("V"));
         },
         [](const Circuit&, const MNAAssembler& m) {
             return incidence(0, -1, m.branch_index().at("V"));
         }},
        {"switch", [](Circuit& c) { c.add_switch("S", "a", "b", "c", "0"); }, cond(A, B),
         cond(A, B)},
        {"ideal_diode", [](Circuit& c) { c.add_diode("D", "a", "b"); }, none, none},
        {"diode_with_junction_capacitance",
         [with_cj0](Circuit& c) { c.add_diode("D", "a", "b", with_cj0); }, none, cond(A, B)},
        {"mosfet_with_capacitances", [caps](Circuit& c) { c.add_mosfet("M", "a", "b", "c", caps); },
         none,
         [](const Circuit&, const MNAAssembler&) {
             // cgs between gate (1) and source (2), cgd between gate and drain (0)
             return merge(conductance_positions(1, 2), conductance_positions(1, 0));
         }},
        {"igbt", [](Circuit& c) { c.add_igbt("Q", "a", "b", "c"); }, none, none},
        {"transformer", [lm](Circuit& c) { c.add_transformer("T", "a", "b", "c", "0", lm); },
         [](const Circuit&, const MNAAssembler& m) {
             // T sits on p1 = a, p2 = b, s1 = c and s2 = ground. The primary branch couples to
             // nodes 0 and 1, the secondary's to node 2, and the winding rows add (kp, 2), (ks,
             // kp) and (ks, ks).
             const int kp = m.branch_index().at("T_p");
             const int ks = m.branch_index().at("T_s");
             return std::set<Position>{{0, kp}, {1, kp}, {2, ks}, {kp, 0}, {kp, 1},
                                       {kp, 2}, {ks, kp}, {ks, ks}};
         },
         [](const Circuit&, const MNAAssembler& m) {
             const int kp = m.branch_index().at("T_p");
             const int ks = m.branch_index().at("T_s");
             // The transient set adds the magnetising conductance across the primary, nodes 0 and
             // 1.
             return merge(std::set<Position>{{0, kp}, {1, kp}, {2, ks}, {kp, 0}, {kp, 1},
                                             {kp, 2}, {ks, kp}, {ks, ks}},
                          conductance_positions(0, 1));
         }},
    };
}

// Each instance is named after its case, so a failing kind shows in the test name.
INSTANTIATE_TEST_SUITE_P(Assembler, KindPatterns, ::testing::ValuesIn(pattern_cases()),
                         [](const auto& info) { return info.param.name; });

// Unknowns are V(a) = 0, V(b) = 1 and I(V1) = 2.
TEST(Assembler, EvaluateSourcesReplacesVoltagesAndAddsCurrents) {
    Circuit c;
    PulseWaveform p;
    p.v1 = 1.0;
    p.v2 = 3.0;
    p.td = 1e-3;
    p.pw = 1.0;
    p.period = 2.0;
    c.add_voltage_source("V1", "a", "0", p);
    PWLWaveform ramp;
    ramp.points = {{0.0, 0.5}, {1.0, 1.5}};
    c.add_current_source("I1", "b", "a", ramp);
    c.add_capacitor("C1", "b", "0", 1e-6);
    c.add_resistor("R1", "a", "b", 1.0);
    MNAAssembler a(c);
    VectorXd x_prev = VectorXd::Zero(3);
    x_prev[1] = 2.0;
    SpMat J;
    VectorXd b;
    a.assemble_transient(J, b, x_prev, 1e-6);
    // Capacitor history is C / dt * V(b) from x_prev: 1e-6 / 1e-6 * 2 = 2, placed at b.
    const double history = 1e-6 / 1e-6 * 2.0;
    EXPECT_EQ(b[2], 1.0);  // the source at t = 0
    EXPECT_EQ(b[1], history);
    EXPECT_EQ(b[0], 0.0);  // current sources enter only through evaluate_sources
    // At t = 0.5 the pulse (td 1 ms, pw 1 s) is at v2 = 3, which replaces b[2]. The ramp gives 0.5
    // + 0.5 * 1 = 1 A, added at b and subtracted at a, the source's first and second terminals.
    a.evaluate_sources(b, 0.5);
    EXPECT_EQ(b[2], 3.0);
    EXPECT_DOUBLE_EQ(b[1], history + 1.0);
    EXPECT_DOUBLE_EQ(b[0], -1.0);
}

// Nodes are a = 0, b = 1 and s = 2. The public stamps are called one at a time on comps in
// insertion order, so comps[1] is C1, comps[2] I1 and comps[3] T1.
TEST(Assembler, PublicStampsFollowTheirTables) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(4.0));
    c.add_capacitor("C1", "a", "b", 2e-6);
    c.add_current_source("I1", "b", "a", DCWaveform(0.5));
    c.add_transformer("T1", "a", "b", "s", "0");
    MNAAssembler a(c);
    const auto& comps = c.components();
    MNAAssembler::Triplets t;
    VectorXd b = VectorXd::Zero(a.num_unknowns());
    VectorXd x_prev = VectorXd::Zero(a.num_unknowns());
    x_prev[0] = 3.0;
    x_prev[1] = 1.0;

    a.stamp_capacitor_transient(t, b, comps[1], x_prev, 1e-6);
    ASSERT_EQ(t.size(), 4u);
    // C / dt = 2e-6 / 1e-6 = 2 S, so the first triplets carry 2 and -2. The history current 2 * (3
    // - 1) = 4 goes into a, and -4 into b.
    EXPECT_DOUBLE_EQ(t[0].value(), 2.0);
    EXPECT_DOUBLE_EQ(t[1].value(), -2.0);
    EXPECT_DOUBLE_EQ(b[0], 4.0);
    EXPECT_DOUBLE_EQ(b[1], -4.0);

    a.stamp_current_source(b, comps[2], 0.0);
    // I1 from b to a adds 0.5 at b and subtracts it at a: -4 + 0.5 = -3.5 and 4 - 0.5 = 3.5.
    EXPECT_DOUBLE_EQ(b[1], -3.5);
    EXPECT_DOUBLE_EQ(b[0], 3.5);

    t.clear();
    const int kv = a.branch_index().at("V1");
    // The branch row gets the source's 4 V at t = 0, and only the entries on node a are emitted.
    a.stamp_voltage_source(t, b, comps[0], kv, 0.0);
    EXPECT_EQ(b[kv], 4.0);
    ASSERT_EQ(t.size(), 2u);  // ground entries are left out

    t.clear();
    const int kp = a.branch_index().at("T1_p");
    const int ks = a.branch_index().at("T1_s");
    TransformerParams tp;
    a.stamp_transformer_dc(t, b, comps[3], kp, ks);
    // Row kp reads V(p1) - V(p2) - n V(s1) = 0 and row ks reads n I(T1_p) + I(T1_s) = 0, with n
    // the default turns_ratio. The triplets are compared in emission order, so the stamp's order
    // is part of what is checked.
    const std::vector<std::tuple<int, int, double>> expected = {
        {0, kp, 1.0}, {1, kp, -1.0}, {2, ks, 1.0}, {kp, 0, 1.0}, {kp, 1, -1.0},
        {kp, 2, -tp.turns_ratio}, {ks, kp, tp.turns_ratio}, {ks, ks, 1.0}};
    ASSERT_EQ(t.size(), expected.size());
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].row(), std::get<0>(expected[i]));
        EXPECT_EQ(t[i].col(), std::get<1>(expected[i]));
        EXPECT_EQ(t[i].value(), std::get<2>(expected[i]));
    }
}

// Backward-Euler RC charge against its exponential, and against the exact
// backward-Euler recursion v_n = (v_{n-1} + h) / (1 + h), h = dt / RC.
TEST(AssemblerPhysics, RCChargeFollowsExponential) {
    const Circuit c = rc_circuit(1.0);
    MNAAssembler a(c);
    NewtonSolver newton;
    const double tau = 1e-3;
    const double dt = 1e-5;
    const double h = dt / tau;
    double v_be = 0.0;
    double worst = 0.0;
    run_fixed_steps(a, newton, dt, 300, [&](double t, const VectorXd& x) {
        // Advanced once per callback, so the recursion and the solver take the same number of
        // steps from 0 V.
        v_be = (v_be + h) / (1.0 + h);
        EXPECT_NEAR(x[1], v_be, 1e-12);
        worst = std::max(worst, std::abs(x[1] - (1.0 - std::exp(-t / tau))));
    });
    // Backward Euler's own global error, about e^-1 dt / (2 RC) at t = RC.
    EXPECT_LT(worst, 2.5e-3);
    // 300 steps reach 3 tau, and the error near t = tau comes to about 0.368 * 0.01 / 2 = 1.8e-3,
    // between the two bounds. The lower bound shows the comparison is against the exponential and
    // not the recursion.
    EXPECT_GT(worst, 1e-3);
}

// A step into a series LC rings at 1/(2 pi sqrt(LC)).
TEST(AssemblerPhysics, LCRingsAtItsPeriod) {
    const Circuit c = series_lc();
    MNAAssembler a(c);
    NewtonSolver newton;
    const double dt = 1e-7;
    std::vector<double> crossings;
    // prev starts at 0, which is not below zero, so the first sample cannot register a crossing.
    double prev = 0.0;
    double prev_t = 0.0;
    run_fixed_steps(a, newton, dt, 4200, [&](double t, const VectorXd& x) {
        const double v = x[1] - 1.0;
        if (prev < 0.0 && v >= 0.0) {
            // Linear interpolation between the previous sample and this one puts the crossing a
            // fraction -prev / (v - prev) of dt after prev_t.
            crossings.push_back(prev_t + dt * (-prev) / (v - prev));
        }
        prev = v;
        prev_t = t;
    });
    ASSERT_GE(crossings.size(), 2u);
    const double period = 2.0 * 3.141592653589793 * std::sqrt(1e-3 * 1e-6);
    // Two crossings in the same direction are one period apart; the tolerance is 0.1%.
    EXPECT_NEAR(crossings[1] - crossings[0], period, 1e-3 * period);
}

// Each malformed record is added with add_component, which the test expects to accept it. The
// error surfaces only when the assembler stamps the component.
TEST(AssemblerFailures, BadComponentsThrowWhenStamped) {
    Circuit base;
    base.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    base.add_resistor("R1", "a", "0", 1.0);

    struct Case {
        Component component;
        const char* what;
        int kind;  // 0 runtime_error, 1 out_of_range, 2 bad_variant_access
    };
    // zz is never registered as a node, so its lookup fails by name. R3 and Q1 have too few
    // terminals, and R4 and D1 carry a parameter record of another kind.
    const std::vector<Case> cases = {
        {{"R2", ComponentType::Resistor, {"a", "zz"}, ResistorParams{1.0}}, "Unknown node: zz", 0},
        {{"R3", ComponentType::Resistor, {"a"}, ResistorParams{1.0}}, nullptr, 1},
        {{"Q1", ComponentType::IGBT, {"a", "0"}, IGBTParams{}}, nullptr, 1},
        {{"R4", ComponentType::Resistor, {"a", "0"}, CapacitorParams{1.0, 0.0}}, nullptr, 2},
        {{"D1", ComponentType::Diode, {"a", "0"}, ResistorParams{1.0}}, nullptr, 2},
    };
    for (const Case& k : cases) {
        Circuit c = base;
        c.add_component(k.component);
        MNAAssembler a(c);  // nothing is thrown before the component is used
        SpMat J;
        VectorXd b;
        // DC and then nonlinear assembly, so devices stamped only in the nonlinear part, such as
        // the IGBT and the diode, are reached too.
        auto assemble_all = [&] {
            a.assemble_dc(J, b);
            a.assemble_nonlinear(J, b, VectorXd::Zero(a.num_unknowns()));
        };
        switch (k.kind) {
            case 0:
                try {
                    assemble_all();
                    ADD_FAILURE() << k.component.name;
                } catch (const std::runtime_error& e) {
                    // The message must match exactly, not only the type.
                    EXPECT_STREQ(e.what(), k.what);
                }
                // prepare_dc reaches the same component and fails the same way.
                EXPECT_THROW(a.prepare_dc(), std::runtime_error);
                break;
            case 1:
                EXPECT_THROW(assemble_all(), std::out_of_range) << k.component.name;
                EXPECT_THROW(a.prepare_dc(), std::out_of_range);
                break;
            default:
                EXPECT_THROW(assemble_all(), std::bad_variant_access) << k.component.name;
                break;
        }
    }

    Circuit bad_switch = base;
    bad_switch.add_component({"S1", ComponentType::Switch, {"a", "0", "a", "0"}, DiodeParams{}});
    // A switch with the wrong record fails as soon as the assembler is built, unlike the other
    // kinds.
    EXPECT_THROW(MNAAssembler{bad_switch}, std::bad_variant_access);

    Circuit short_switch = base;
    short_switch.add_component({"S2", ComponentType::Switch, {"a", "0", "a"}, SwitchParams{}});
    MNAAssembler s(short_switch);
    // A switch with three terminals passes construction but fails in both switch-state calls.
    EXPECT_THROW(s.update_switch_states(VectorXd::Zero(s.num_unknowns()), 0.0), std::out_of_range);
    EXPECT_THROW(s.check_switch_events(VectorXd::Zero(s.num_unknowns())), std::out_of_range);
}

// a is built on c and notices changes made to c afterwards.
TEST(AssemblerFailures, ChangedCircuitAndWrongSizes) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_resistor("R1", "a", "0", 1.0);
    MNAAssembler a(c);
    SpMat J;
    VectorXd b;
    // An x_prev of length 5 is refused against 2 unknowns.
    EXPECT_THROW(a.assemble_transient(J, b, VectorXd::Zero(5), 1e-6), std::invalid_argument);
    // evaluate_system before any prepare call is a logic error, whatever the size of x.
    EXPECT_THROW(a.evaluate_system(VectorXd::Zero(2), b), std::logic_error);
    a.prepare_dc();
    // After prepare_dc the size is checked: 3 is not 2.
    EXPECT_THROW(a.evaluate_system(VectorXd::Zero(3), b), std::invalid_argument);

    // Adding a node and a component after construction leaves a's numbering stale. Assembly and
    // prepare refuse with runtime_error, and stamping the new resistor directly raises
    // out_of_range.
    c.add_resistor("R2", "a", "new", 1.0);
    EXPECT_THROW(a.assemble_dc(J, b), std::runtime_error);
    EXPECT_THROW(a.prepare_dc(), std::runtime_error);
    MNAAssembler::Triplets t;
    EXPECT_THROW(a.stamp_resistor(t, b, c.components()[2]), std::out_of_range);
}

// A prepare that throws part-way leaves no system in use.
TEST(AssemblerFailures, FailedPrepareLeavesNothingActive) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
    c.add_resistor("R1", "a", "0", 1.0);
    c.add_component({"I1", ComponentType::CurrentSource, {"a", "0"}, ResistorParams{1.0}});
    MNAAssembler a(c);
    VectorXd F;
    const VectorXd zero = VectorXd::Zero(a.num_unknowns());
    EXPECT_THROW(a.prepare_transient(zero, a.initial_magnetizing_currents(), 1e-6, 1e-6),
                 std::bad_variant_access);
    // evaluate_system answers as if no prepare had run, after each failure.
    EXPECT_THROW(a.evaluate_system(zero, F), std::logic_error);
    EXPECT_THROW(a.prepare_dc(), std::bad_variant_access);
    EXPECT_THROW(a.evaluate_system(zero, F), std::logic_error);
}

TEST(Assembler, MovedAssemblerKeepsWorking) {
    Circuit c;
    c.add_voltage_source("V1", "a", "0", DCWaveform(2.0));
    c.add_resistor("R1", "a", "b", 1.0);
    c.add_diode("D1", "b", "0");
    MNAAssembler first(c);
    // The assembler is moved after prepare_dc, and the moved-to object must still solve through
    // DCNewtonSystem from a zero start.
    first.prepare_dc();
    MNAAssembler a(std::move(first));
    NewtonSolver newton;
    DCNewtonSystem dc(a);
    const NewtonResult r = newton.solve(VectorXd::Zero(a.num_unknowns()), dc);
    ASSERT_EQ(r.status, SolverStatus::Success);
    // 1 ohm in series with the conducting ideal diode, 1000 S.
    EXPECT_NEAR(r.solution[1], 2.0 / 1001.0, 1e-12);
}

// ---- The fast path equals the triplet-built systems bit for bit ----

class FastPathEquality : public ::testing::TestWithParam<CircuitCase> {};

// Sets is_on through find_switch_state, the mutable lookup, for each name listed by
// switch_states().
void set_all_switches(MNAAssembler& a, bool on) {
    for (const SwitchState& s : a.switch_states()) {
        a.find_switch_state(s.name)->is_on = on;
    }
}

// Three circuits. The first has linear parts with a transformer and a current-source ramp. The
// second has a switch, an ideal diode and exponential diodes with junction, transit-time and
// diffusion-only capacitance. The third has NMOS and PMOS MOSFETs with body diodes and
// capacitances beside an IGBT.
std::vector<CircuitCase> fast_cases() {
    return {
        {"rc_transformer_linear",
         [](Circuit& c) {
             c.add_voltage_source("V1", "in", "0", DCWaveform(3.0));
             c.add_resistor("R1", "in", "a", 10.0);
             c.add_capacitor("C1", "a", "0", 1e-6);
             c.add_inductor("L1", "a", "b", 1e-4);
             c.add_transformer("T1", "b", "0", "s", "0");
             c.add_resistor("R2", "s", "0", 4.0);
             c.add_current_source("I1", "0", "a", PWLWaveform{{{0, 0}, {1e-3, 2}}});
         }},
        {"buck_switch_diodes",
         [](Circuit& c) {
             c.add_voltage_source("Vin", "in", "0", DCWaveform(48.0));
             PWMWaveform g;
             g.frequency = 1e5;
             c.add_voltage_source("Vg", "g", "0", g);
             c.add_switch("S1", "in", "sw", "g", "0");
             c.add_diode("D1", "0", "sw");
             DiodeParams exp_d;
             exp_d.ideal = false;
             exp_d.cj0 = 1e-10;
             exp_d.tt = 1e-8;
             c.add_diode("D2", "0", "sw", exp_d);
             DiodeParams diffusion_only;
             diffusion_only.ideal = false;
             diffusion_only.tt = 1e-6;
             c.add_diode("D3", "out", "sw", diffusion_only);
             c.add_inductor("L1", "sw", "out", 1e-4);
             c.add_capacitor("C1", "out", "0", 1e-4);
             c.add_resistor("R1", "out", "0", 10.0);
         }},
        {"mosfets_igbt",
         [](Circuit& c) {
             c.add_voltage_source("V1", "d", "0", DCWaveform(12.0));
             c.add_voltage_source("Vg", "g", "0", SineWaveform{0, 10, 1e3, 0, 0});
             MOSFETParams n;
             n.body_diode = true;
             n.cgs = 1e-9;
             n.cgd = 2e-10;
             n.cds = 3e-10;
             n.lambda = 0.02;
             c.add_mosfet("M1", "d", "g", "s", n);
             MOSFETParams p;
             p.type = MOSFETType::PMOS;
             p.rds_on = 0.05;
             p.body_diode = true;
             c.add_mosfet("M2", "s", "g", "d", p);
             c.add_igbt("Q1", "d", "g", "s");
             c.add_resistor("R1", "s", "0", 2.0);
         }},
    };
}

TEST_P(FastPathEquality, JacobianRhsAndResidual) {
    Circuit c;
    GetParam().build(c);
    MNAAssembler a(c);
    const int n = a.num_unknowns();
    // A fixed seed keeps the random states, between -50 and 50, the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> volts(-50.0, 50.0);
    auto random_vector = [&] {
        VectorXd v(n);
        for (int i = 0; i < n; ++i) {
            v[i] = volts(rng);
        }
        return v;
    };
    SpMat Jref;
    VectorXd bref;
    VectorXd F;
    VectorXd Fref;

    for (int trial = 0; trial < 6; ++trial) {
        // Even trials run with every switch on, odd ones with every switch off.
        set_all_switches(a, (trial % 2) == 0);
        const VectorXd x = random_vector();
        a.prepare_dc();
        // evaluate_system fills system_matrix, system_rhs and F from the prepared system. The
        // reference rebuilds the matrix and rhs, residual forms Fref from them, and identical
        // demands bit-for-bit equality.
        a.evaluate_system(x, F);
        reference_dc_system(a, x, Jref, bref);
        MNAAssembler::residual(Jref, x, bref, Fref);
        EXPECT_TRUE(identical(a.system_matrix(), Jref)) << "DC trial " << trial;
        EXPECT_TRUE(identical(a.system_rhs(), bref)) << "DC trial " << trial;
        EXPECT_TRUE(identical(F, Fref)) << "DC trial " << trial;
    }

    // Steps with repeated and changed dt and switch states, so that kept
    // linear values and rebuilt ones are both exercised.
    const double dts[] = {1e-6, 1e-6, 2e-7, 2e-7, 1e-6, 1e-6};
    const bool switch_on[] = {false, false, false, true, true, false};
    for (int step = 0; step < 6; ++step) {
        set_all_switches(a, switch_on[step]);
        VectorXd x_prev = random_vector();
        // D3 exists only in the buck case; out - sw is -50 V at steps 2 and 3 and +0.4 V at steps
        // 4 and 5.
        if (c.find_component("D3") != nullptr && step >= 2) {
            // Deep reverse bias: the diffusion-only capacitance vanishes.
            x_prev[c.node_index("out")] = step < 4 ? -45.0 : 0.4;
            x_prev[c.node_index("sw")] = step < 4 ? 5.0 : 0.0;
        }
        // Each transformer's magnetizing current is 0.1 * step, and t advances by 10 us per step.
        VectorXd im = VectorXd::Constant(a.num_transformers(), 0.1 * step);
        const double t = 1e-5 * (step + 1);
        a.prepare_transient(x_prev, im, dts[step], t);
        // The state is set before evaluating, so the fast path and the reference read the same
        // magnetizing currents.
        a.set_magnetizing_currents(im);
        for (int it = 0; it < 3; ++it) {
            // The first iterate is x_prev itself; the others are random.
            const VectorXd x = it == 0 ? x_prev : random_vector();
            a.evaluate_system(x, F);
            reference_step_system(a, x, x_prev, dts[step], t, Jref, bref);
            MNAAssembler::residual(Jref, x, bref, Fref);
            EXPECT_TRUE(identical(a.system_matrix(), Jref)) << "step " << step << " it " << it;
            EXPECT_TRUE(identical(a.system_rhs(), bref)) << "step " << step << " it " << it;
            EXPECT_TRUE(identical(F, Fref)) << "step " << step << " it " << it;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Assembler, FastPathEquality, ::testing::ValuesIn(fast_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
