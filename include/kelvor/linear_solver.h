#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

namespace kelvor {

enum class SolverStatus : int32_t {
    Success = 0,
    MaxIterationsReached = 1,
    SingularMatrix = 2,
    NumericalError = 3,
};

struct LinearSolveResult {
    Eigen::VectorXd solution;
    SolverStatus status = SolverStatus::Success;
    std::string message;
};

// Sparse LU (Eigen SparseLU, COLAMD column ordering) that keeps its symbolic
// analyses between solves and reports every outcome as a status, never by
// throwing.
//
// A numeric factorisation is only valid with the analysis of the factorised
// matrix's own pattern, so each analysis stores the pattern it was made for
// (dimension, column starts, row indices) and every factorisation checks it.
// A few analyses are kept at once, least recently used replaced first, so
// that a DC system and a transient system of one circuit (different
// patterns) can alternate without re-analysing. Each analysis also remembers
// the values it last factorised: a matrix identical in pattern and values to
// those is not factorised again, since the factors would come out the same.
class LinearSolver {
public:
    using SparseMatrix = Eigen::SparseMatrix<double>;

    LinearSolver();
    ~LinearSolver();
    LinearSolver(LinearSolver&&) noexcept;
    LinearSolver& operator=(LinearSolver&&) noexcept;
    LinearSolver(const LinearSolver&) = delete;
    LinearSolver& operator=(const LinearSolver&) = delete;

    // Symbolic analysis (ordering) of A's pattern; drops any factors.
    void analyze_pattern(const SparseMatrix& A);
    // Numeric factorisation with the analysis of A's own pattern, analysing
    // first when none is kept for it. True on success.
    bool factorize(const SparseMatrix& A);
    // Solves with the factors of the last successful factorisation.
    LinearSolveResult solve(const Eigen::VectorXd& b);
    // Factorises A, then solves for b.
    LinearSolveResult solve(const SparseMatrix& A, const Eigen::VectorXd& b);

    // Same as solve(A, b), for loops that must not allocate: the solution is
    // written into x (kept capacity) and the message (empty on success) into
    // message; returns the status.
    SolverStatus solve(const SparseMatrix& A, const Eigen::VectorXd& b, Eigen::VectorXd& x,
                       std::string& message);

    // Forgets every analysis and factorisation (after a renumbering).
    void reset();

    bool pattern_analyzed() const { return pattern_analyzed_; }
    bool factorized() const { return factorized_; }
    bool singular() const { return singular_; }

    // Work counters: symbolic analyses run and numeric factorisations run
    // (skipped identical ones are not counted).
    long analysis_count() const { return analysis_count_; }
    long factorization_count() const { return factorization_count_; }

private:
    struct Analysis;
    static constexpr int kMaxAnalyses = 4;

    Analysis* find_analysis(const SparseMatrix& A);
    Analysis* analyze_into_free_slot(const SparseMatrix& A);
    SolverStatus solve_with_current(const Eigen::VectorXd& b, Eigen::VectorXd& x,
                                    std::string& message);

    std::unique_ptr<Analysis> analyses_[kMaxAnalyses];
    Analysis* current_ = nullptr;
    unsigned long use_clock_ = 0;
    bool pattern_analyzed_ = false;
    bool factorized_ = false;
    bool singular_ = false;
    long analysis_count_ = 0;
    long factorization_count_ = 0;
};

}  // namespace kelvor
