/*
 * Tests the linear and Newton solvers and the matrix keys that let factorisations be reused.
 * LinearSolver caches pattern analyses and factors, uses a dense LU up to kDenseMaxSize unknowns,
 * and above that, or when the dense LU refuses a matrix, uses Eigen's SparseLU with COLAMD. Its
 * answers are compared with a plain SparseLU, either bit for bit or within a tolerance.
 * NewtonSolver tests trace its damped line search, rounding floor, messages and callback contract.
 * They also check that its NewtonSystem fast path gives exactly the same results as the callback
 * form. Test matrices come from hand-written triplets or from circuit step systems built with
 * reference_step_system.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <random>

#include <Eigen/SparseLU>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/linear_solver.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

// setFromTriplets sums duplicate (row, col) entries, and an explicit 0.0 triplet still creates a
// stored entry, which the stored-zero cases rely on.
SpMat sparse(int n, const std::vector<Eigen::Triplet<double, int>>& t) {
    SpMat A(n, n);
    A.setFromTriplets(t.begin(), t.end());
    return A;
}

// ---- LinearSolver ----

TEST(LinearSolver, SolvesDiagonalSystem) {
    // A fresh solver has no analysis. The two-argument solve analyses, factorises and solves in
    // one call; 2/2 and 4/4 are exact, so plain equality holds.
    LinearSolver solver;
    EXPECT_FALSE(solver.pattern_analyzed());
    const LinearSolveResult r = solver.solve(sparse(2, {{0, 0, 2.0}, {1, 1, 4.0}}),
                                             Eigen::Vector2d(2.0, 4.0));
    EXPECT_EQ(r.status, SolverStatus::Success);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.solution, Eigen::Vector2d(1.0, 1.0));
    EXPECT_TRUE(solver.pattern_analyzed());
    EXPECT_TRUE(solver.factorized());
    EXPECT_FALSE(solver.singular());
}

// Every failure here comes back as SingularMatrix with an empty solution. Only a mismatch in shape
// (non-square matrix, wrong-length right side) throws.
TEST(LinearSolver, FailuresAreStatusesNeverExceptions) {
    LinearSolver solver;
    LinearSolveResult r = solver.solve(Eigen::Vector2d(1.0, 1.0));
    EXPECT_EQ(r.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.message, "Matrix not factorized");
    EXPECT_EQ(r.solution.size(), 0);

    // A node reached only through capacitors: an empty row and column.
    const SpMat empty_row = sparse(3, {{0, 0, 1.0}, {0, 2, -1.0}, {2, 0, -1.0}, {2, 2, 2.0}});
    // Row and column 1 hold no entries at all, so the factorisation fails as singular.
    r = solver.solve(empty_row, Eigen::Vector3d(1.0, 1.0, 1.0));
    EXPECT_EQ(r.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.message, "Matrix is singular or near-singular");
    EXPECT_EQ(r.solution.size(), 0);
    EXPECT_TRUE(solver.singular());

    // An earlier success does not survive a failed factorisation.
    const SpMat good = sparse(2, {{0, 0, 2.0}, {1, 1, 4.0}});
    ASSERT_EQ(solver.solve(good, Eigen::Vector2d(2.0, 4.0)).status, SolverStatus::Success);
    // A zero pivot makes factorize return false and discards the factors of the earlier good
    // matrix, so the next solve(b) reports that nothing is factorised.
    EXPECT_FALSE(solver.factorize(sparse(2, {{0, 0, 1.0}, {1, 1, 0.0}})));
    r = solver.solve(Eigen::Vector2d(2.0, 4.0));
    EXPECT_EQ(r.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.message, "Matrix not factorized");

    EXPECT_THROW(solver.factorize(SpMat(2, 3)), std::invalid_argument);
    ASSERT_TRUE(solver.factorize(good));
    EXPECT_THROW(solver.solve(Eigen::Vector3d(1, 2, 3)), std::invalid_argument);
}

// The 0 by 0 system succeeds with an empty solution. insert() leaves A uncompressed, and the
// solver accepts it: 4x = 4 gives x = 1, then x + 2y = 3 gives y = 1.
TEST(LinearSolver, EmptySystemAndUncompressedInput) {
    LinearSolver solver;
    const LinearSolveResult r = solver.solve(SpMat(0, 0), VectorXd(0));
    EXPECT_EQ(r.status, SolverStatus::Success);
    EXPECT_EQ(r.solution.size(), 0);

    SpMat A(2, 2);
    A.insert(0, 0) = 4.0;
    A.insert(1, 0) = 1.0;
    A.insert(1, 1) = 2.0;
    ASSERT_FALSE(A.isCompressed());
    const LinearSolveResult u = solver.solve(A, Eigen::Vector2d(4.0, 3.0));
    EXPECT_EQ(u.status, SolverStatus::Success);
    EXPECT_NEAR(u.solution[0], 1.0, 1e-15);
    EXPECT_NEAR(u.solution[1], 1.0, 1e-15);
}

// analyze_pattern keeps the pattern but drops any factors, so a solve needs a new factorize first.
// For the lower-triangular A, 2x = 2 and x + 4y = 5 give (1, 1).
TEST(LinearSolver, AnalyzePatternDropsFactors) {
    LinearSolver solver;
    const SpMat A = sparse(2, {{0, 0, 2.0}, {1, 0, 1.0}, {1, 1, 4.0}});
    solver.analyze_pattern(A);
    EXPECT_TRUE(solver.pattern_analyzed());
    EXPECT_FALSE(solver.factorized());
    EXPECT_EQ(solver.solve(Eigen::Vector2d(1, 1)).message, "Matrix not factorized");
    ASSERT_TRUE(solver.factorize(A));
    EXPECT_EQ(solver.solve(Eigen::Vector2d(2.0, 5.0)).solution, Eigen::Vector2d(1.0, 1.0));
}

// The DC and transient systems of one circuit differ in pattern: solves that
// alternate between them keep one analysis each and give the answers of a
// fresh solver.
TEST(LinearSolver, AlternatingPatternsKeepTheirAnalyses) {
    // The inductor's branch and the capacitor make the DC and transient matrices differ in their
    // nonzero entries, which the ASSERT below requires.
    Circuit c = rc_circuit(1.0);
    c.add_inductor("L1", "out", "x", 1e-3);
    c.add_resistor("R2", "x", "0", 50.0);
    MNAAssembler a(c);
    SpMat Jdc;
    SpMat Jtr;
    VectorXd bdc;
    VectorXd btr;
    a.assemble_dc(Jdc, bdc);
    // A non-zero previous state gives the transient right side its history terms, so the two
    // systems differ in b as well as in J.
    VectorXd x_prev = VectorXd::LinSpaced(a.num_unknowns(), 0.1, 0.9);
    a.assemble_transient(Jtr, btr, x_prev, 1e-6);
    a.evaluate_sources(btr, 1e-6);
    ASSERT_NE(Jdc.nonZeros(), Jtr.nonZeros());

    LinearSolver shared;
    // Six solves over three rounds, alternating the two patterns. One analysis and one
    // factorisation per pattern is expected, and every solution is compared bit for bit with a
    // solver that saw only that matrix.
    for (int round = 0; round < 3; ++round) {
        LinearSolver fresh_dc;
        LinearSolver fresh_tr;
        EXPECT_TRUE(identical(shared.solve(Jdc, bdc).solution, fresh_dc.solve(Jdc, bdc).solution));
        EXPECT_TRUE(identical(shared.solve(Jtr, btr).solution, fresh_tr.solve(Jtr, btr).solution));
    }
    EXPECT_EQ(shared.analysis_count(), 2);
    EXPECT_EQ(shared.factorization_count(), 2);  // identical matrices are not refactorised

    // A new value in a kept pattern is factorised again; a new pattern of the
    // same dimension gets an analysis of its own.
    SpMat changed = Jtr;
    // One stored value changed in place: same pattern, so the factorisation count rises to 3 while
    // the analysis count stays 2.
    changed.valuePtr()[0] *= 2.0;
    LinearSolver fresh;
    EXPECT_TRUE(identical(shared.solve(changed, btr).solution, fresh.solve(changed, btr).solution));
    EXPECT_EQ(shared.factorization_count(), 3);
    const int n = a.num_unknowns();
    std::vector<Eigen::Triplet<double, int>> diag;
    // A diagonal matrix of the same size but a new pattern. (i + 1) x_i = 1 gives 1/n in the last
    // entry, and the analysis count reaches 3.
    for (int i = 0; i < n; ++i) {
        diag.emplace_back(i, i, i + 1.0);
    }
    const LinearSolveResult d = shared.solve(sparse(n, diag), VectorXd::Ones(n));
    EXPECT_NEAR(d.solution[n - 1], 1.0 / n, 1e-15);
    EXPECT_EQ(shared.analysis_count(), 3);

    // reset forgets the analyses but not the counters, so the next solve counts a fourth analysis.
    shared.reset();
    EXPECT_FALSE(shared.pattern_analyzed());
    EXPECT_EQ(shared.solve(Jdc, bdc).status, SolverStatus::Success);
    EXPECT_EQ(shared.analysis_count(), 4);
}

// More patterns than the solver keeps analyses for: still the right answers.
TEST(LinearSolver, ManyPatternsInTurn) {
    // The six matrices differ only in where their single off-diagonal entry sits, and each round
    // cycles through all six. Since b = A x_true, the error norm measures only the solve's
    // accuracy.
    LinearSolver solver;
    for (int round = 0; round < 3; ++round) {
        for (int p = 0; p < 6; ++p) {
            std::vector<Eigen::Triplet<double, int>> t;
            for (int i = 0; i < 6; ++i) {
                t.emplace_back(i, i, 2.0 + i);
            }
            t.emplace_back(p, (p + 1) % 6, 1.0);
            const SpMat A = sparse(6, t);
            const VectorXd x_true = VectorXd::LinSpaced(6, 1.0, 6.0);
            const LinearSolveResult r = solver.solve(A, A * x_true);
            ASSERT_EQ(r.status, SolverStatus::Success);
            EXPECT_LT((r.solution - x_true).norm(), 1e-13);
        }
    }
}

// Above the dense size the solver's factorisation is Eigen's SparseLU with
// COLAMD: its solutions equal those of a default-configured SparseLU bit for
// bit.
TEST(LinearSolver, SolutionsEqualPlainSparseLU) {
    // A fixed seed makes the random matrices the same on every run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The first size is one above the dense limit, so these solves are expected on the SparseLU
    // path.
    for (int n : {LinearSolver::kDenseMaxSize + 1, 40, 119, 130, 400}) {
        for (int rep = 0; rep < 4; ++rep) {
            std::vector<Eigen::Triplet<double, int>> t;
            for (int i = 0; i < n; ++i) {
                t.emplace_back(i, i, 0.5 + std::abs(u(rng)));
            }
            // 3n random entries, with duplicates summed, can make A singular. The test then only
            // requires that the solver and SparseLU agree on whether it succeeded.
            for (int k = 0; k < 3 * n; ++k) {
                t.emplace_back(static_cast<int>(rng() % n), static_cast<int>(rng() % n),
                               4.0 * u(rng));
            }
            const SpMat A = sparse(n, t);
            VectorXd b(n);
            for (int i = 0; i < n; ++i) {
                b[i] = u(rng);
            }
            Eigen::SparseLU<SpMat, Eigen::COLAMDOrdering<int>> plain;
            plain.analyzePattern(A);
            plain.factorize(A);
            LinearSolver solver;
            const LinearSolveResult r = solver.solve(A, b);
            // Agreement on success or failure is asserted first; the solutions are compared only
            // when both succeed.
            ASSERT_EQ(plain.info() == Eigen::Success, r.status == SolverStatus::Success);
            if (r.status == SolverStatus::Success) {
                const VectorXd expected = plain.solve(b);
                EXPECT_TRUE(identical(r.solution, expected)) << "n = " << n;
            }
        }
    }
}

// ---- Dense factorisation of small systems ----

// What the sparse path computes: a default-configured SparseLU with COLAMD.
struct PlainSparse {
    // On failure ok stays false and x stays empty; the callers check ok before reading x.
    bool ok = false;
    VectorXd x;
};

PlainSparse plain_sparse_solve(const SpMat& A, const VectorXd& b) {
    Eigen::SparseLU<SpMat, Eigen::COLAMDOrdering<int>> lu;
    lu.analyzePattern(A);
    lu.factorize(A);
    PlainSparse out;
    out.ok = lu.info() == Eigen::Success;
    if (out.ok) {
        out.x = lu.solve(b);
    }
    return out;
}

// The infinity-norm distance scaled by the reference's infinity norm; the tests allow 1e-12 or
// 1e-14.
double relative_difference(const VectorXd& x, const VectorXd& reference) {
    return (x - reference).lpNorm<Eigen::Infinity>() / reference.lpNorm<Eigen::Infinity>();
}

// The step matrix of a circuit at the state x (also the previous state),
// with every switch set to switches_on.
SpMat step_matrix(const Circuit& c, const std::vector<std::pair<std::string, double>>& volts,
                  bool switches_on, double dt = 1e-7) {
    // All switches are forced to switches_on. x is zero except at the named nodes, and the same x
    // serves as both current and previous state, at time dt with step dt.
    MNAAssembler a(c);
    for (const SwitchState& s : a.switch_states()) {
        a.find_switch_state(s.name)->is_on = switches_on;
    }
    VectorXd x = VectorXd::Zero(a.num_unknowns());
    for (const auto& [node, v] : volts) {
        x[c.node_index(node)] = v;
    }
    SpMat J;
    VectorXd b;
    reference_step_system(a, x, x, dt, dt, J, b);
    return J;
}

// The benchmark's buck converter: 48 V, milliohm switch, exponential diode.
Circuit buck_converter() {
    Circuit c;
    c.add_voltage_source("Vin", "in", "0", DCWaveform(48.0));
    PWMWaveform g;
    g.frequency = 1e5;
    c.add_voltage_source("Vpwm", "gate", "0", g);
    SwitchParams sp;
    sp.ron = 1e-3;
    sp.roff = 1e9;
    c.add_switch("S1", "in", "sw", "gate", "0", sp);
    c.add_diode("D1", "0", "sw", exponential());
    c.add_inductor("L1", "sw", "out", 1e-4);
    c.add_capacitor("C1", "out", "0", 1e-4);
    c.add_resistor("Rload", "out", "0", 10.0);
    return c;
}

// A floating sine source into a bridge of exponential diodes.
Circuit diode_bridge() {
    Circuit c;
    c.add_voltage_source("Vs", "a", "b", SineWaveform{0.0, 10.0, 50.0, 0.0, 0.0});
    c.add_diode("D1", "a", "out", exponential());
    c.add_diode("D2", "b", "out", exponential());
    c.add_diode("D3", "0", "a", exponential());
    c.add_diode("D4", "0", "b", exponential());
    c.add_capacitor("C1", "out", "0", 1e-3);
    c.add_resistor("Rload", "out", "0", 100.0);
    return c;
}

// A transformer, a MOSFET with a body diode and gate capacitance, and an exponential rectifier
// diode, giving a mixed step matrix small enough for the dense path.
Circuit forward_converter() {
    Circuit c;
    c.add_voltage_source("V1", "vdd", "0", DCWaveform(12.0));
    c.add_voltage_source("Vg", "g", "0", DCWaveform(6.0));
    TransformerParams tp;
    tp.turns_ratio = 2.0;
    c.add_transformer("T1", "vdd", "d", "s", "0", tp);
    MOSFETParams m;
    m.body_diode = true;
    m.cgs = 1e-10;
    c.add_mosfet("M1", "d", "g", "0", m);
    c.add_resistor("Rd", "d", "0", 1e3);
    c.add_diode("D1", "s", "out", exponential());
    c.add_capacitor("C1", "out", "0", 1e-7);
    c.add_resistor("RL", "out", "0", 100.0);
    return c;
}

// An RC ladder whose transient matrix has n unknowns.
SpMat ladder_matrix(int n) {
    Circuit c;
    c.add_voltage_source("V1", "n0", "0", DCWaveform(1.0));
    for (int k = 1; k <= n - 2; ++k) {
        const std::string a = "n" + std::to_string(k - 1);
        const std::string b = "n" + std::to_string(k);
        c.add_resistor("R" + std::to_string(k), a, b, 1e3 * (1.0 + 0.1 * k));
        c.add_capacitor("C" + std::to_string(k), b, "0", 1e-9);
    }
    return step_matrix(c, {}, false, 1e-6);
}

// The matrix is built inside a function, so each circuit is assembled only when its test runs.
// PrintTo makes gtest print a case by its name.
struct SystemCase {
    std::string name;
    std::function<SpMat()> matrix;
    friend void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }
};

// Each case must stay within kDenseMaxSize unknowns; the parameterised test asserts this before
// solving.
std::vector<SystemCase> small_systems() {
    return {
        {"diagonal", [] { return sparse(2, {{0, 0, 2.0}, {1, 1, 4.0}}); }},
        // Zeros on the diagonal: only row exchanges make it factorisable.
        {"zero_diagonal_needs_row_swaps",
         [] {
             // Rows 0 and 1 have zero diagonals: the pivot for column 0 must come from row 1 or 2.
             return sparse(3, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 2, 2.0}, {2, 0, 2.0}, {2, 1, 3.0},
                               {2, 2, 0.0}});
         }},
        {"small_leading_pivot", [] { return sparse(2, {{0, 0, 1e-9}, {0, 1, 1.0}, {1, 0, 1.0},
                                                       {1, 1, 1.0}}); }},
        {"dense_unsymmetric",
         [] {
             std::vector<Eigen::Triplet<double, int>> t;
             for (int i = 0; i < 5; ++i) {
                 for (int j = 0; j < 5; ++j) {
                     t.emplace_back(i, j, std::sin(1.0 + 7 * i + 3 * j) + (i == j ? 3.0 : 0.0));
                 }
             }
             return sparse(5, t);
         }},
        {"buck_switch_on_diode_off",
         [] { return step_matrix(buck_converter(), {{"in", 48}, {"sw", 47.9}, {"out", 24}}, true); }},
        {"buck_switch_off_diode_on",
         [] { return step_matrix(buck_converter(), {{"in", 48}, {"sw", -0.7}, {"out", 24}}, false); }},
        {"bridge_conducting",
         [] { return step_matrix(diode_bridge(), {{"a", 9.4}, {"b", -0.7}, {"out", 8.0}}, false, 1e-5); }},
        {"forward_converter",
         [] { return step_matrix(forward_converter(), {{"vdd", 12}, {"g", 6}, {"d", 0.2}, {"s", -5.9},
                                                       {"out", 5.0}}, false); }},
        {"ladder_at_the_dense_limit", [] { return ladder_matrix(LinearSolver::kDenseMaxSize); }},
    };
}

class DenseSparseAgreement : public ::testing::TestWithParam<SystemCase> {};

// Every small case is expected to take the dense path exactly once and to succeed. The dense LU
// may round differently from SparseLU, so the match is within 1e-12 rather than bit for bit.
TEST_P(DenseSparseAgreement, SameSolution) {
    const SpMat A = GetParam().matrix();
    ASSERT_LE(A.cols(), LinearSolver::kDenseMaxSize);
    // A right side with negative, zero-crossing and positive entries, with length taken from the
    // matrix.
    const VectorXd b = VectorXd::LinSpaced(A.cols(), -1.0, 2.0);
    LinearSolver solver;
    const LinearSolveResult r = solver.solve(A, b);
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    EXPECT_EQ(solver.dense_factorization_count(), 1);
    const PlainSparse reference = plain_sparse_solve(A, b);
    ASSERT_TRUE(reference.ok);
    EXPECT_LE(relative_difference(r.solution, reference.x), 1e-12);
    // Solving again from the kept dense factors gives the same vector.
    EXPECT_TRUE(identical(solver.solve(b).solution, r.solution));
}

// Test names come from param.name, so each case name must be a valid gtest name: letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(LinearSolver, DenseSparseAgreement, ::testing::ValuesIn(small_systems()),
                         [](const auto& info) { return info.param.name; });

// Every matrix the dense factorisation refuses goes to SparseLU, which decides:
// the outcome, status, text and (on success) the solution are SparseLU's.
class HandedToSparse : public ::testing::TestWithParam<SystemCase> {};

// None of these matrices is factorised densely. Whatever SparseLU does with them, success or
// failure, the solver must report it exactly.
TEST_P(HandedToSparse, OutcomeIsSparseLUs) {
    const SpMat A = GetParam().matrix();
    const VectorXd b = VectorXd::LinSpaced(A.cols(), 1.0, 2.0);
    LinearSolver solver;
    const LinearSolveResult r = solver.solve(A, b);
    EXPECT_EQ(solver.dense_factorization_count(), 0);
    const PlainSparse reference = plain_sparse_solve(A, b);
    if (reference.ok) {
        EXPECT_EQ(r.status, SolverStatus::Success);
        EXPECT_EQ(r.message, "");
        EXPECT_TRUE(identical(r.solution, reference.x));
    } else {
        EXPECT_EQ(r.status, SolverStatus::SingularMatrix);
        EXPECT_EQ(r.message, "Matrix is singular or near-singular");
        EXPECT_EQ(r.solution.size(), 0);
        EXPECT_TRUE(solver.singular());
        // After a failed factorisation no factors remain, so solving again from the right side
        // alone is refused.
        EXPECT_EQ(solver.solve(b).message, "Matrix not factorized");
    }
}

INSTANTIATE_TEST_SUITE_P(
    LinearSolver, HandedToSparse,
    ::testing::ValuesIn(std::vector<SystemCase>{
        // A node reached only through capacitors in the DC system.
        {"structurally_singular_empty_row_and_column",
         [] { return sparse(3, {{0, 0, 1.0}, {0, 2, -1.0}, {2, 0, -1.0}, {2, 2, 2.0}}); }},
        {"stored_zero_on_the_diagonal", [] { return sparse(2, {{0, 0, 1.0}, {1, 1, 0.0}}); }},
        {"numerically_singular", [] { return sparse(2, {{0, 0, 1.0}, {0, 1, 2.0}, {1, 0, 2.0},
                                                        {1, 1, 4.0}}); }},
        {"singular_circuit_two_sources_in_parallel",
         [] {
             // Both sources fix the voltage of "a", so their two rows are alike and the step
             // matrix is singular.
             Circuit c;
             c.add_voltage_source("V1", "a", "0", DCWaveform(1.0));
             c.add_voltage_source("V2", "a", "0", DCWaveform(2.0));
             c.add_resistor("R1", "a", "0", 1.0);
             return step_matrix(c, {}, false);
         }},
        // Solvable, but with a pivot far below its column: SparseLU's answer.
        {"near_singular", [] { return sparse(2, {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0},
                                                 {1, 1, 1.0 + 1e-15}}); }},
        {"not_a_number", [] { return sparse(2, {{0, 0, 1.0}, {1, 0, std::nan("")}, {1, 1, 1.0}}); }},
        {"infinite", [] { return sparse(2, {{0, 0, 1.0}, {0, 1, HUGE_VAL}, {1, 1, 1.0}}); }},
    }),
    [](const auto& info) { return info.param.name; });

// A 0 by 0 system succeeds without any factorisation, dense or sparse, being counted.
TEST(LinearSolver, EmptySystemSucceedsWithoutFactors) {
    LinearSolver solver;
    const LinearSolveResult r = solver.solve(SpMat(0, 0), VectorXd(0));
    EXPECT_EQ(r.status, SolverStatus::Success);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.solution.size(), 0);
    EXPECT_EQ(solver.dense_factorization_count(), 0);
}

// Dense up to the limit, SparseLU from one unknown above it; the two agree.
TEST(LinearSolver, DenseUpToTheLimitSparseAbove) {
    // The three sizes sit on both sides of the limit: one below, at, and one above.
    for (int n : {LinearSolver::kDenseMaxSize - 1, LinearSolver::kDenseMaxSize,
                  LinearSolver::kDenseMaxSize + 1}) {
        const SpMat A = ladder_matrix(n);
        ASSERT_EQ(A.cols(), n);
        const VectorXd b = VectorXd::LinSpaced(n, 1.0, 2.0);
        LinearSolver solver;
        const LinearSolveResult r = solver.solve(A, b);
        ASSERT_EQ(r.status, SolverStatus::Success) << n;
        const bool dense = n <= LinearSolver::kDenseMaxSize;
        EXPECT_EQ(solver.dense_factorization_count(), dense ? 1 : 0) << n;
        const PlainSparse reference = plain_sparse_solve(A, b);
        // Dense results need only agree within 1e-12. Above the limit the solver is SparseLU
        // itself, so bit equality is required.
        if (dense) {
            EXPECT_LE(relative_difference(r.solution, reference.x), 1e-12) << n;
        } else {
            EXPECT_TRUE(identical(r.solution, reference.x)) << n;
        }
    }
}

// A key the caller names its values by replaces the value comparison: an
// unchanged key is not refactorised, a new version is.
TEST(LinearSolver, MatrixKeysStandForTheValues) {
    // Run at one dense size and one sparse size. Under an unchanged key, the solver keeps its
    // factors even though the values have doubled, so x equals the first solution exactly. Version
    // 2 forces a refactorisation, and doubling A halves x; the pattern is the same, so only one
    // analysis is counted.
    for (int n : {3, LinearSolver::kDenseMaxSize + 5}) {
        const SpMat A = ladder_matrix(n);
        const VectorXd b = VectorXd::LinSpaced(n, 1.0, 2.0);
        const MatrixKey key{new_matrix_source(), 1};
        LinearSolver solver;
        VectorXd x;
        std::string message;
        ASSERT_EQ(solver.solve(A, b, x, message, key), SolverStatus::Success);
        EXPECT_EQ(solver.factorization_count(), 1);
        const VectorXd first = x;
        SpMat doubled = A * 2.0;
        // Same key: the kept factors are used, whatever the values now are.
        ASSERT_EQ(solver.solve(doubled, b, x, message, key), SolverStatus::Success);
        EXPECT_EQ(solver.factorization_count(), 1);
        EXPECT_TRUE(identical(x, first));
        ASSERT_EQ(solver.solve(doubled, b, x, message, MatrixKey{key.source, 2}),
                  SolverStatus::Success);
        EXPECT_EQ(solver.factorization_count(), 2);
        EXPECT_LE(relative_difference(x, 0.5 * first), 1e-14);
        EXPECT_EQ(solver.analysis_count(), 1);
    }
    // Each call hands out a new source, so keys from different owners never compare equal.
    EXPECT_NE(new_matrix_source(), new_matrix_source());
}

// ---- NewtonSolver ----

// F(x) = A x - b with a well-conditioned A.
struct LinearProblem {
    // A tridiagonal matrix with 4 on the diagonal and -1 beside it. b = A·(1, 1, 1): 4 - 1 = 3, -1
    // + 4 - 1 = 2, -1 + 4 = 3.
    SpMat A = sparse(3, {{0, 0, 4.0},
                         {0, 1, -1.0},
                         {1, 0, -1.0},
                         {1, 1, 4.0},
                         {1, 2, -1.0},
                         {2, 1, -1.0},
                         {2, 2, 4.0}});
    VectorXd b = Eigen::Vector3d(3.0, 2.0, 3.0);  // solution (1, 1, 1)
    int calls = 0;
    NewtonSolver::ResidualFunction f() {
        // The lambda captures this, so the LinearProblem must outlive every solve that uses it;
        // calls counts each evaluation.
        return [this](const VectorXd& x, VectorXd& F, SpMat& J) {
            ++calls;
            F = A * x - b;
            J = A;
        };
    }
};

// With no iterations allowed, f is never called: the result is x0, residual 0, and a message that
// prints the residual with six decimals.
TEST(NewtonSolver, ZeroIterationLimit) {
    NewtonSolver newton;
    newton.max_iterations = 0;
    LinearProblem p;
    const VectorXd x0 = Eigen::Vector3d(5, 6, 7);
    const NewtonResult r = newton.solve(x0, p.f());
    EXPECT_EQ(r.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.final_residual, 0.0);
    EXPECT_EQ(r.solution, x0);
    EXPECT_EQ(r.message,
              "Newton iteration did not converge after 0 iterations. Final residual: 0.000000");
    EXPECT_EQ(p.calls, 0);
    // An empty function is never called when nothing iterates.
    EXPECT_EQ(newton.solve(x0, NewtonSolver::ResidualFunction()).iterations, 0);
}

// The first full Newton step lands on (1, 1, 1). Its trial evaluation is accepted, and the second
// iteration's evaluation passes the convergence test, so that iteration is counted.
TEST(NewtonSolver, LinearProblemConvergesInTwoIterations) {
    NewtonSolver newton;
    LinearProblem p;
    const NewtonResult r = newton.solve(VectorXd::Zero(3), p.f());
    EXPECT_EQ(r.status, SolverStatus::Success);
    EXPECT_EQ(r.iterations, 2);
    EXPECT_EQ(r.message, "");
    EXPECT_LT(r.final_residual, 1e-12);
    EXPECT_LT((r.solution - VectorXd::Ones(3)).norm(), 1e-14);
    EXPECT_EQ(p.calls, 3);  // two iterations and one trial point

    // A start that already satisfies the test: one iteration, x0 unchanged.
    const NewtonResult again = newton.solve(r.solution, p.f());
    EXPECT_EQ(again.iterations, 1);
    EXPECT_TRUE(identical(again.solution, r.solution));
}

// A circuit with no unknowns (everything on ground): the empty residual
// passes at once.
TEST(NewtonSolver, EmptySystemConvergesAtOnce) {
    // The ASSERT is the premise: with zero unknowns, the length-0 residual passes at the first
    // iteration and run_fixed_steps returns an empty vector.
    Circuit c;
    c.add_current_source("I1", "0", "gnd", DCWaveform(1.0));
    c.add_resistor("R1", "0", "GND", 1.0);
    c.add_component({"E1", ComponentType::VCVS, {"a", "b"}, ResistorParams{1.0}});
    MNAAssembler a(c);
    ASSERT_EQ(a.num_unknowns(), 0);
    NewtonSolver newton;
    DCNewtonSystem dc(a);
    const NewtonResult r = newton.solve(VectorXd(0), dc);
    EXPECT_EQ(r.status, SolverStatus::Success);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.final_residual, 0.0);
    EXPECT_EQ(run_fixed_steps(a, newton, 1e-6, 2).size(), 0);
}

// A linear problem with a fixed factor of 0.5 halves the error on each update. After 3 iterations
// the error is 0.125·e0, and the residual recorded is that of 0.25·e0.
TEST(NewtonSolver, FixedDampingHalvesTheError) {
    NewtonSolver newton;
    newton.adaptive_damping = false;
    newton.damping = 0.5;
    newton.max_iterations = 3;
    LinearProblem p;
    const VectorXd x0 = Eigen::Vector3d(3.0, -1.0, 5.0);
    const NewtonResult r = newton.solve(x0, p.f());
    EXPECT_EQ(r.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(p.calls, 3);  // no trial points without the line search
    const VectorXd e0 = x0 - VectorXd::Ones(3);
    EXPECT_LT((r.solution - VectorXd::Ones(3) - 0.125 * e0).norm(), 1e-14);
    // The final residual belongs to the iterate before the last update.
    EXPECT_NEAR(r.final_residual, (p.A * (0.25 * e0)).norm(), 1e-13);
}

// The residual stays constant, so Newton never converges. The message uses fixed six-decimal
// notation, so 3e-9 prints as 0.000000.
TEST(NewtonSolver, NonConvergenceMessagePrintsResidualFixed) {
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
             {2.5e-3, "0.002500"}, {3e-9, "0.000000"}, {12345.5, "12345.500000"}}) {
        NewtonSolver newton;
        newton.max_iterations = 3;
        // A constant residual: every trial equals r, so the step is taken.
        auto f = [value = value](const VectorXd&, VectorXd& F, SpMat& J) {
            F = VectorXd::Constant(1, value);
            J = sparse(1, {{0, 0, 1.0}});
        };
        const NewtonResult r = newton.solve(VectorXd::Zero(1), f);
        EXPECT_EQ(r.status, SolverStatus::MaxIterationsReached);
        EXPECT_EQ(r.iterations, 3);
        EXPECT_EQ(r.message,
                  "Newton iteration did not converge after 3 iterations. Final residual: " + text);
    }
}

// Column 1 of J is empty, so the first factorisation fails. Solve returns after one evaluation
// with x0 unchanged and the linear solver's message.
TEST(NewtonSolver, SingularJacobianReturnsAtOnce) {
    NewtonSolver newton;
    const VectorXd x0 = Eigen::Vector2d(1.0, 2.0);
    int calls = 0;
    const NewtonResult r = newton.solve(x0, [&](const VectorXd&, VectorXd& F, SpMat& J) {
        ++calls;
        F = Eigen::Vector2d(1.0, 1.0);
        J = sparse(2, {{0, 0, 1.0}, {1, 0, 1.0}});
    });
    EXPECT_EQ(r.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.message, "Matrix is singular or near-singular");
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.solution, x0);
    EXPECT_EQ(calls, 1);
}

// When every trial raises the residual, the step shrinks seven times and is
// taken anyway; the factor then grows by 1.5 for the next iteration.
TEST(NewtonSolver, LineSearchTakesSmallestStepAndGrowsBack) {
    // Trace: at x = 0, F = -1 and J = 1, so dx = 1. The trials at alpha = 1, 1/2, ..., 1/128 all
    // give F = 10, which is above 1, so the smallest is taken: 9 evaluations. Iteration 2
    // evaluates at 0.0078125 (F = 10, dx = -10) and tries alpha = 0.01171875, giving -0.109375. F
    // is still 10 there, not higher, so that trial is accepted, for 11 evaluations in all.
    NewtonSolver newton;
    newton.max_iterations = 2;
    std::vector<double> evaluated;
    auto f = [&](const VectorXd& x, VectorXd& F, SpMat& J) {
        evaluated.push_back(x[0]);
        F = VectorXd::Constant(1, x[0] == 0.0 ? -1.0 : 10.0);
        J = sparse(1, {{0, 0, 1.0}});
    };
    const NewtonResult r = newton.solve(VectorXd::Zero(1), f);
    ASSERT_EQ(evaluated.size(), 11u);
    EXPECT_EQ(std::vector<double>(evaluated.begin(), evaluated.begin() + 9),
              (std::vector<double>{0.0, 1.0, 0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625,
                                   0.0078125}));
    EXPECT_EQ(evaluated[9], 0.0078125);  // the second iteration starts where the first ended
    // Its first trial uses alpha = 1.5 * 0.0078125 and, not raising the
    // residual, is taken.
    EXPECT_EQ(evaluated[10], 0.0078125 + 0.01171875 * -10.0);
    EXPECT_EQ(r.solution[0], evaluated[10]);
    EXPECT_EQ(r.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(r.iterations, 2);
    EXPECT_EQ(r.final_residual, 10.0);
}

// Contract breaks propagate instead of becoming statuses: calling an empty std::function throws
// bad_function_call, an exception thrown in f passes through, and an F of the wrong length gives
// invalid_argument.
TEST(NewtonSolver, CallbackContractViolations) {
    NewtonSolver newton;
    EXPECT_THROW(newton.solve(VectorXd::Zero(1), NewtonSolver::ResidualFunction()),
                 std::bad_function_call);
    EXPECT_THROW(newton.solve(VectorXd::Zero(1),
                              [](const VectorXd&, VectorXd&, SpMat&) {
                                  throw std::runtime_error("from f");
                              }),
                 std::runtime_error);
    EXPECT_THROW(newton.solve(VectorXd::Zero(2),
                              [](const VectorXd&, VectorXd& F, SpMat& J) {
                                  F = VectorXd::Ones(3);
                                  J = SpMat(2, 2);
                              }),
                 std::invalid_argument);
}

// The rounding floor: a residual at the size of the rounding error of J x - b
// is accepted even above abstol, one clearly above it is not.
TEST(NewtonSolver, RoundingFloorAcceptsOnlyResidualsAtTheFloor) {
    // Here the floor is 16·eps·2e6, about 7.1e-9. A residual of 1e-9 lies under it and is accepted
    // after one iteration; 1e-6 lies far above it and is not.
    const SpMat J = sparse(1, {{0, 0, 1e6}});
    const VectorXd x = VectorXd::Ones(1);
    NewtonSolver newton;
    const double floor = newton.residual_floor(J, x, VectorXd::Constant(1, 1e-9));
    EXPECT_NEAR(floor, 16 * std::numeric_limits<double>::epsilon() * (1e6 + 1e6), 1e-15);

    for (const auto& [residual, converges] :
         std::vector<std::pair<double, bool>>{{1e-9, true}, {1e-6, false}}) {
        newton.max_iterations = 1;
        auto f = [&, residual = residual](const VectorXd&, VectorXd& F, SpMat& Jout) {
            F = VectorXd::Constant(1, residual);
            Jout = J;
        };
        const NewtonResult r = newton.solve(x, f);
        EXPECT_EQ(r.status == SolverStatus::Success, converges) << residual;
        EXPECT_EQ(r.iterations, 1);
    }
}

// 48 V across a milliohm switch: the rounding error of J x - b at the
// solution is above 1e-12, so only the floor test lets Newton finish.
TEST(NewtonSolver, PowerLevelCircuitConvergesAtRoundingFloor) {
    // The expected out voltage is the divider 48·3.3/(3.3 + 0.0013). The final residual above
    // abstol shows that the floor, not abstol, ended the iteration.
    Circuit c;
    c.add_voltage_source("Vin", "in", "0", DCWaveform(48.0));
    c.add_voltage_source("Vg", "g", "0", DCWaveform(5.0));
    SwitchParams sp;
    sp.ron = 1.3e-3;
    c.add_switch("S1", "in", "out", "g", "0", sp);
    c.add_resistor("R1", "out", "0", 3.3);
    MNAAssembler a(c);
    NewtonSolver newton;
    DCNewtonSystem dc(a);
    const NewtonResult r = newton.solve(VectorXd::Zero(a.num_unknowns()), dc);
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    EXPECT_GT(r.final_residual, newton.abstol);
    EXPECT_NEAR(r.solution[c.node_index("out")], 48.0 * 3.3 / (3.3 + 1.3e-3), 1e-9);
}

// ---- The fast path gives the iteration of the callback form ----

class FastNewtonEquality : public ::testing::TestWithParam<CircuitCase> {};

// Every field must match exactly, the message and each bit of the solution included.
void expect_same(const NewtonResult& fast, const NewtonResult& reference, const std::string& what) {
    EXPECT_EQ(fast.status, reference.status) << what;
    EXPECT_EQ(fast.iterations, reference.iterations) << what;
    EXPECT_EQ(fast.final_residual, reference.final_residual) << what;
    EXPECT_EQ(fast.message, reference.message) << what;
    EXPECT_TRUE(identical(fast.solution, reference.solution)) << what;
}

// The fast path runs through DCNewtonSystem and StepNewtonSystem. The reference path uses
// callbacks over reference_dc_system and reference_step_system, and in DC it updates the switches
// at every iterate. The two assemblers are kept in step with the same switch states and
// magnetizing currents, and dt drops to 3.7e-8 at k = 3, 10, 17 and so on.
TEST_P(FastNewtonEquality, DCPointAndSteps) {
    Circuit c;
    GetParam().build(c);
    MNAAssembler fast_a(c);
    MNAAssembler ref_a(c);
    NewtonSolver fast_newton;
    NewtonSolver ref_newton;
    DCNewtonSystem dc(fast_a);
    const VectorXd zero = VectorXd::Zero(fast_a.num_unknowns());
    const NewtonResult fast_dc = fast_newton.solve(zero, dc);
    const NewtonResult ref_dc = ref_newton.solve(zero, [&](const VectorXd& x, VectorXd& F,
                                                           SpMat& J) {
        ref_a.update_switch_states(x, 0.0);
        VectorXd b;
        reference_dc_system(ref_a, x, J, b);
        F = J * x - b;
    });
    expect_same(fast_dc, ref_dc, "DC");
    ASSERT_EQ(fast_dc.status, SolverStatus::Success) << fast_dc.message;

    // Steps from the DC point with the switch states of the run, including
    // changes of dt.
    VectorXd x = fast_dc.solution;
    // Only the fast side advances im. The reference copies it in before each step, so both use the
    // same currents.
    VectorXd im = fast_a.initial_magnetizing_currents();
    fast_a.update_switch_states(x, 0.0);
    ref_a.update_switch_states(x, 0.0);
    StepNewtonSystem step(fast_a);
    double t = 0.0;
    for (int k = 0; k < 40; ++k) {
        const double dt = k % 7 == 3 ? 3.7e-8 : 1e-7;
        t += dt;
        // prepare_transient fixes the previous state, the currents, dt and t that the step system
        // then evaluates against; it must come before each fast solve.
        fast_a.prepare_transient(x, im, dt, t);
        const NewtonResult fast_r = fast_newton.solve(x, step);
        ref_a.set_magnetizing_currents(im);
        const NewtonResult ref_r =
            ref_newton.solve(x, [&](const VectorXd& xi, VectorXd& F, SpMat& J) {
                VectorXd b;
                reference_step_system(ref_a, xi, x, dt, t, J, b);
                F = J * xi - b;
            });
        expect_same(fast_r, ref_r, "step " + std::to_string(k));
        ASSERT_EQ(fast_r.status, SolverStatus::Success) << fast_r.message;
        // Both assemblers take their switch updates from the fast solution, so any later
        // difference comes from the Newton path alone.
        fast_a.update_switch_states(fast_r.solution, t);
        ref_a.update_switch_states(fast_r.solution, t);
        fast_a.advance_magnetizing_currents(im, fast_r.solution, dt);
        x = fast_r.solution;
    }
}

// A buck with a capacitive exponential diode, a MOSFET forward stage driven by a sine, and an IGBT
// half bridge with a pulsed gate.
std::vector<CircuitCase> newton_cases() {
    return {
        {"buck_exponential_diode",
         [](Circuit& c) {
             c.add_voltage_source("Vin", "in", "0", DCWaveform(48.0));
             PWMWaveform g;
             g.frequency = 1e6;
             c.add_voltage_source("Vg", "g", "0", g);
             c.add_switch("S1", "in", "sw", "g", "0");
             DiodeParams d;
             d.ideal = false;
             d.cj0 = 1e-10;
             c.add_diode("D1", "0", "sw", d);
             c.add_inductor("L1", "sw", "out", 1e-5);
             c.add_capacitor("C1", "out", "0", 1e-6);
             c.add_resistor("R1", "out", "0", 10.0);
         }},
        {"mosfet_transformer",
         [](Circuit& c) {
             c.add_voltage_source("V1", "vdd", "0", DCWaveform(12.0));
             c.add_voltage_source("Vg", "g", "0", SineWaveform{3.0, 3.0, 2e5, 0.0, 0.0});
             TransformerParams tp;
             tp.turns_ratio = 2.0;
             c.add_transformer("T1", "vdd", "d", "s", "0", tp);
             MOSFETParams m;
             m.body_diode = true;
             m.cgs = 1e-10;
             m.lambda = 0.01;
             c.add_mosfet("M1", "d", "g", "0", m);
             c.add_resistor("Rd", "d", "0", 1e3);
             DiodeParams rect;
             rect.ideal = false;
             c.add_diode("D1", "s", "out", rect);
             c.add_capacitor("C1", "out", "0", 1e-7);
             c.add_resistor("RL", "out", "0", 100.0);
         }},
        {"igbt_half_bridge",
         [](Circuit& c) {
             c.add_voltage_source("V1", "p", "0", DCWaveform(300.0));
             PulseWaveform g;
             g.v1 = 0.0;
             g.v2 = 15.0;
             g.tr = 1e-7;
             g.tf = 1e-7;
             g.pw = 1e-6;
             g.period = 2e-6;
             c.add_voltage_source("Vg", "g", "m", g);
             c.add_igbt("Q1", "p", "g", "m");
             c.add_igbt("Q2", "m", "0", "0");
             c.add_inductor("L1", "m", "o", 1e-4);
             c.add_resistor("R1", "o", "0", 5.0);
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Solvers, FastNewtonEquality, ::testing::ValuesIn(newton_cases()),
                         [](const auto& info) { return info.param.name; });

// The assembler's key moves whenever its matrix does: over steps of a
// switching buck with an exponential diode, every two Jacobians that carry
// the same key are bit-identical. A linear circuit at a fixed step keeps its
// key, so it is factorised once.
TEST(MatrixKeys, SameKeyMeansSameMatrix) {
    // Wraps the step system and records the key and the Jacobian after every evaluation, so the
    // test can compare all Jacobians that share a key.
    struct Recording : NewtonSystem {
        explicit Recording(MNAAssembler& a) : inner(a) {}
        kelvor::StepNewtonSystem inner;
        std::vector<std::pair<MatrixKey, SpMat>> seen;
        void evaluate(const VectorXd& x, VectorXd& F) override {
            inner.evaluate(x, F);
            seen.emplace_back(inner.matrix_key(), inner.jacobian());
        }
        const SpMat& jacobian() const override { return inner.jacobian(); }
        MatrixKey matrix_key() const override { return inner.matrix_key(); }
    };
    Circuit c = buck_converter();
    MNAAssembler a(c);
    NewtonSolver newton;
    Recording system(a);
    VectorXd x = VectorXd::Zero(a.num_unknowns());
    VectorXd im = a.initial_magnetizing_currents();
    NewtonResult r;
    for (int k = 1; k <= 60; ++k) {
        const double t = k * 1e-7;
        // dt drops to 5e-8 at k = 4, 13, 22 and so on, and the switch is on for k = 15 to 29 and
        // 45 to 59, so both dt and switch changes must move the key.
        const double dt = k % 9 == 4 ? 5e-8 : 1e-7;
        a.find_switch_state("S1")->is_on = (k / 15) % 2 == 1;
        a.prepare_transient(x, im, dt, t);
        newton.solve(x, system, r);
        ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
        x = r.solution;
    }
    // distinct counts each key at its first appearance; any later Jacobian with the same key must
    // equal the earlier one bit for bit.
    size_t distinct = 0;
    for (size_t i = 0; i < system.seen.size(); ++i) {
        bool first = true;
        for (size_t j = 0; j < i; ++j) {
            if (system.seen[j].first == system.seen[i].first) {
                EXPECT_TRUE(identical(system.seen[j].second, system.seen[i].second)) << i;
                first = false;
            }
        }
        distinct += first ? 1 : 0;
    }
    EXPECT_GT(distinct, 60u);  // the diode moves the matrix at nearly every iterate
    // Factorisations can be no more than the distinct keys, since a repeated key reuses the
    // factors.
    EXPECT_LE(newton.linear_solver.factorization_count(), static_cast<long>(distinct));

    Circuit rc = rc_circuit();
    MNAAssembler linear(rc);
    NewtonSolver linear_newton;
    // An RC circuit at one fixed dt keeps one key over 50 steps, so it is factorised once.
    run_fixed_steps(linear, linear_newton, 1e-6, 50);
    EXPECT_EQ(linear_newton.linear_solver.factorization_count(), 1);
}

// A matrix rebuilt with the same values keeps its key: a resistive circuit's
// step matrix does not depend on dt, so steps of changing size factorise once,
// while a switch that changes state changes the key.
TEST(MatrixKeys, RebuiltIdenticalMatrixKeepsItsKey) {
    // Only resistors and a switch: dt does not enter the matrix, so a new dt keeps the key, while
    // closing the switch changes the values and the key.
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    c.add_voltage_source("Vg", "g", "0", DCWaveform(0.0));
    c.add_resistor("R1", "in", "out", 100.0);
    c.add_switch("S1", "out", "0", "g", "0");
    MNAAssembler a(c);
    const VectorXd x = VectorXd::Zero(a.num_unknowns());
    const VectorXd im = a.initial_magnetizing_currents();
    VectorXd F;
    a.prepare_transient(x, im, 1e-6, 1e-6);
    a.evaluate_system(x, F);
    const MatrixKey first = a.system_matrix_key();
    a.prepare_transient(x, im, 3e-7, 2e-6);
    a.evaluate_system(x, F);
    EXPECT_EQ(a.system_matrix_key(), first);
    a.find_switch_state("S1")->is_on = true;
    a.prepare_transient(x, im, 3e-7, 3e-6);
    a.evaluate_system(x, F);
    EXPECT_NE(a.system_matrix_key(), first);

    a.find_switch_state("S1")->is_on = false;
    NewtonSolver newton;
    kelvor::StepNewtonSystem system(a);
    NewtonResult r;
    VectorXd state = x;
    // Six steps alternating 1e-6 and 2.5e-7 with the switch open still need only one
    // factorisation.
    for (int k = 0; k < 6; ++k) {
        a.prepare_transient(state, im, k % 2 == 0 ? 1e-6 : 2.5e-7, 1e-6 * (k + 1));
        newton.solve(state, system, r);
        ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
        state = r.solution;
    }
    EXPECT_EQ(newton.linear_solver.factorization_count(), 1);
}

// The product J x of an iterate met again is reused only while the matrix is
// unchanged: after a new dt, a switch change or a moved diode, the residual at
// the same x is that of the new matrix.
TEST(MatrixKeys, RepeatedIterateSeesTheNewMatrix) {
    Circuit c = buck_converter();
    MNAAssembler a(c);
    const int n = a.num_unknowns();
    VectorXd x = VectorXd::LinSpaced(n, -3.0, 40.0);
    VectorXd x2 = x;
    x2[c.node_index("sw")] = 0.5;  // moves the diode only
    const VectorXd im = a.initial_magnetizing_currents();
    struct Setting {
        double dt;
        bool on;
        const VectorXd* at;
    };
    VectorXd F;
    VectorXd Fref;
    SpMat Jref;
    VectorXd bref;
    // The settings in turn: the same dt again, a new dt, the switch closed, a moved diode at x2,
    // and back to x. Each evaluates one iterate twice, and F must equal the reference residual of
    // the matrix as it now stands.
    for (const Setting& s : std::vector<Setting>{{1e-7, false, &x}, {1e-7, false, &x},
                                                 {2e-7, false, &x}, {2e-7, true, &x},
                                                 {2e-7, true, &x2}, {2e-7, true, &x}}) {
        a.find_switch_state("S1")->is_on = s.on;
        // The previous state is always x; only the iterate evaluated changes through at.
        a.prepare_transient(x, im, s.dt, 1e-6);
        a.evaluate_system(*s.at, F);
        a.evaluate_system(*s.at, F);  // the same iterate twice
        reference_step_system(a, *s.at, x, s.dt, 1e-6, Jref, bref);
        MNAAssembler::residual(Jref, *s.at, bref, Fref);
        EXPECT_TRUE(identical(F, Fref)) << s.dt << " " << s.on;
    }
}

// The fast path reuses the last accepted trial: fewer evaluations, same count.
TEST(NewtonSolver, FastPathSkipsRepeatedEvaluation) {
    // The evaluation of the accepted trial serves as the next iteration's evaluation, so this
    // count is 2 where the callback form needs 3, with the iteration count still 2.
    struct Counting : NewtonSystem {
        LinearProblem p;
        SpMat J;
        int calls = 0;
        void evaluate(const VectorXd& x, VectorXd& F) override {
            ++calls;
            F = p.A * x - p.b;
            J = p.A;
        }
        const SpMat& jacobian() const override { return J; }
    } system;
    NewtonSolver newton;
    NewtonResult r;
    newton.solve(VectorXd::Zero(3), system, r);
    EXPECT_EQ(r.status, SolverStatus::Success);
    EXPECT_EQ(r.iterations, 2);
    EXPECT_EQ(system.calls, 2);
}

}  // namespace
