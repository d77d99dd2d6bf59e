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

// Names the values of a matrix for the solver: `source` identifies one
// matrix whose sparsity pattern never changes (0: no source, the solver
// compares patterns and values itself), and `version` is changed by the
// source whenever it changes a value. Two solves with equal keys of a non-zero
// source promise the same pattern and bit-identical values.
struct MatrixKey {
    uint64_t source = 0;
    uint64_t version = 0;
    bool operator==(const MatrixKey& o) const { return source == o.source && version == o.version; }
    bool operator!=(const MatrixKey& o) const { return !(*this == o); }
};

// A source number no other matrix of the process has (never 0).
uint64_t new_matrix_source();

// LU factorisation of the systems J x = b that Newton's method produces, with
// the outcome of every solve reported as a status, never by throwing.
//
// Systems of up to kDenseMaxSize unknowns are factorised densely (Eigen's
// PartialPivLU, with fixed-size kernels for the smallest sizes): for the
// matrices of circuits that size, a dense factorisation costs less than the
// sparse one's bookkeeping. Larger systems go to Eigen's SparseLU with COLAMD
// column ordering. What a caller sees does not depend on the path: a dense
// factorisation that meets a pivot that is zero, not finite, or below
// kPivotTolerance of its column's largest magnitude (or a matrix holding a
// value that is not finite) hands the matrix to SparseLU, which decides
// success or failure as for a large system. So every failure is SparseLU's,
// with its status and message.
//
// A numeric factorisation is only valid with the analysis of the factorised
// matrix's own pattern, so each analysis stores the pattern it was made for
// (dimension, column starts, row indices) and every factorisation checks it.
// A few analyses are kept at once, least recently used replaced first, so
// that a DC system and a transient system of one circuit (different
// patterns) can alternate without re-analysing. Each analysis also remembers
// the values it last factorised: a matrix identical in pattern and values to
// those is not factorised again, since the factors would come out the same.
// A caller that knows its matrix's values can say so with a MatrixKey
// instead, which spares the comparisons.
class LinearSolver {
public:
    using SparseMatrix = Eigen::SparseMatrix<double>;

    // Largest system factorised densely.
    static constexpr int kDenseMaxSize = 24;
    // A dense pivot below this fraction of its column's largest magnitude
    // sends the matrix to SparseLU.
    static constexpr double kPivotTolerance = 1e-13;

    LinearSolver();
    ~LinearSolver();
    LinearSolver(LinearSolver&&) noexcept;
    LinearSolver& operator=(LinearSolver&&) noexcept;
    LinearSolver(const LinearSolver&) = delete;
    LinearSolver& operator=(const LinearSolver&) = delete;

    // Analysis of A's pattern (for a large system its symbolic analysis and
    // ordering); drops any factors.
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
    // message; returns the status. key names A's values (see MatrixKey).
    SolverStatus solve(const SparseMatrix& A, const Eigen::VectorXd& b, Eigen::VectorXd& x,
                       std::string& message, const MatrixKey& key = MatrixKey());

    // Forgets every analysis and factorisation (after a renumbering).
    void reset();

    bool pattern_analyzed() const { return pattern_analyzed_; }
    bool factorized() const { return factorized_; }
    bool singular() const { return singular_; }

    // Work counters: pattern analyses run, numeric factorisations run
    // (skipped identical ones are not counted), and those of them that the
    // dense path completed (handed-over ones are not counted there).
    long analysis_count() const { return analysis_count_; }
    long factorization_count() const { return factorization_count_; }
    long dense_factorization_count() const { return dense_factorization_count_; }

private:
    struct Analysis;
    static constexpr int kMaxAnalyses = 4;

    Analysis* find_analysis(const SparseMatrix& A, const MatrixKey& key);
    Analysis* analyze_into_free_slot(const SparseMatrix& A);
    bool factorize_keyed(const SparseMatrix& A, const MatrixKey& key);
    SolverStatus solve_with_current(const Eigen::VectorXd& b, Eigen::VectorXd& x,
                                    std::string& message);

    std::unique_ptr<Analysis> analyses_[kMaxAnalyses];
    SparseMatrix scratch_;        // compressed copy of an uncompressed input
    Eigen::VectorXd solve_work_;  // the sparse path's permuted right-hand side
    Eigen::VectorXd l_work_;      // the sparse L solve's work vector, zero between solves
    Analysis* current_ = nullptr;
    unsigned long use_clock_ = 0;
    bool pattern_analyzed_ = false;
    bool factorized_ = false;
    bool singular_ = false;
    long analysis_count_ = 0;
    long factorization_count_ = 0;
    long dense_factorization_count_ = 0;
};

}  // namespace kelvor
