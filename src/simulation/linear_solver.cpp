#include "kelvor/linear_solver.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <Eigen/SparseLU>

namespace kelvor {

namespace {

const char* const kNotFactorized = "Matrix not factorized";
const char* const kSingular = "Matrix is singular or near-singular";
const char* const kSolveFailed = "Linear solve failed";

// Eigen's SparseLU with the supernode width limit fitted to the matrix.
// Each factorisation allocates and zeroes a work buffer of
// (maxsuper + n) * panel_size scalars, maxsuper being 128 by default: for the
// small systems of most circuits that buffer and its zeroing dominate the
// factorisation. A supernode never has more than n columns, so any limit of
// at least n leaves the factorisation exactly as it is; n + 8 keeps the
// buffer larger than any panel update needs.
class FittedSparseLU : public Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> {
public:
    void fit_to(Eigen::Index n) {
        constexpr Eigen::Index kDefaultMaxSuper = 128;
        this->m_perfv.maxsuper = n + 8 < kDefaultMaxSuper ? n + 8 : kDefaultMaxSuper;
    }
};

}  // namespace

struct LinearSolver::Analysis {
    FittedSparseLU lu;
    Eigen::Index n = 0;
    std::vector<int> outer;
    std::vector<int> inner;
    // The values of the last successful factorisation; lu holds their factors
    // while values_valid is set.
    std::vector<double> values;
    bool values_valid = false;
    unsigned long last_use = 0;

    bool matches(const SparseMatrix& A) const {
        const Eigen::Index nnz = A.nonZeros();
        if (A.cols() != n || static_cast<Eigen::Index>(inner.size()) != nnz) {
            return false;
        }
        return std::memcmp(outer.data(), A.outerIndexPtr(), sizeof(int) * (n + 1)) == 0 &&
               (nnz == 0 ||
                std::memcmp(inner.data(), A.innerIndexPtr(), sizeof(int) * nnz) == 0);
    }

    bool same_values(const SparseMatrix& A) const {
        const Eigen::Index nnz = A.nonZeros();
        return values_valid && static_cast<Eigen::Index>(values.size()) == nnz &&
               (nnz == 0 || std::memcmp(values.data(), A.valuePtr(), sizeof(double) * nnz) == 0);
    }
};

namespace {

// The pattern checks read the compressed arrays directly.
const Eigen::SparseMatrix<double>& compressed(const Eigen::SparseMatrix<double>& A,
                                              Eigen::SparseMatrix<double>& scratch) {
    if (A.rows() != A.cols()) {
        throw std::invalid_argument("Linear solver: matrix is not square");
    }
    if (A.isCompressed()) {
        return A;
    }
    scratch = A;
    scratch.makeCompressed();
    return scratch;
}

}  // namespace

LinearSolver::LinearSolver() = default;
LinearSolver::~LinearSolver() = default;
LinearSolver::LinearSolver(LinearSolver&&) noexcept = default;
LinearSolver& LinearSolver::operator=(LinearSolver&&) noexcept = default;

void LinearSolver::reset() {
    for (auto& a : analyses_) {
        a.reset();
    }
    current_ = nullptr;
    pattern_analyzed_ = false;
    factorized_ = false;
    singular_ = false;
}

LinearSolver::Analysis* LinearSolver::find_analysis(const SparseMatrix& A) {
    if (current_ != nullptr && current_->matches(A)) {
        return current_;
    }
    for (auto& a : analyses_) {
        if (a && a.get() != current_ && a->matches(A)) {
            return a.get();
        }
    }
    return nullptr;
}

LinearSolver::Analysis* LinearSolver::analyze_into_free_slot(const SparseMatrix& A) {
    Analysis* slot = find_analysis(A);
    if (slot == nullptr) {
        std::unique_ptr<Analysis>* victim = nullptr;
        for (auto& a : analyses_) {
            if (!a) {
                victim = &a;
                break;
            }
            if (victim == nullptr || a->last_use < (*victim)->last_use) {
                victim = &a;
            }
        }
        victim->reset(new Analysis());
        slot = victim->get();
        slot->n = A.cols();
        slot->outer.assign(A.outerIndexPtr(), A.outerIndexPtr() + A.cols() + 1);
        slot->inner.assign(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros());
    }
    // Eigen's SparseLU cannot handle a 0 x 0 matrix; it needs no analysis.
    if (slot->n > 0) {
        slot->lu.fit_to(slot->n);
        slot->lu.analyzePattern(A);
    }
    slot->values_valid = false;
    slot->last_use = ++use_clock_;
    ++analysis_count_;
    current_ = slot;
    pattern_analyzed_ = true;
    factorized_ = false;
    return slot;
}

void LinearSolver::analyze_pattern(const SparseMatrix& A) {
    SparseMatrix scratch;
    analyze_into_free_slot(compressed(A, scratch));
}

bool LinearSolver::factorize(const SparseMatrix& A_in) {
    SparseMatrix scratch;
    const SparseMatrix& A = compressed(A_in, scratch);
    Analysis* a = find_analysis(A);
    if (a == nullptr) {
        a = analyze_into_free_slot(A);
    }
    current_ = a;
    a->last_use = ++use_clock_;

    if (!a->same_values(A)) {
        ++factorization_count_;
        bool ok = true;
        if (a->n > 0) {
            a->lu.factorize(A);
            ok = a->lu.info() == Eigen::Success;
        }
        if (!ok) {
            a->values_valid = false;
            singular_ = true;
            factorized_ = false;
            return false;
        }
        a->values.assign(A.valuePtr(), A.valuePtr() + A.nonZeros());
        a->values_valid = true;
    }
    factorized_ = true;
    singular_ = false;
    return true;
}

SolverStatus LinearSolver::solve_with_current(const Eigen::VectorXd& b, Eigen::VectorXd& x,
                                              std::string& message) {
    if (!factorized_ || current_ == nullptr) {
        x.resize(0);
        message = kNotFactorized;
        return SolverStatus::SingularMatrix;
    }
    if (b.size() != current_->n) {
        throw std::invalid_argument("Linear solver: right-hand side size does not match the matrix");
    }
    if (current_->n == 0) {
        x.resize(0);
        message.clear();
        return SolverStatus::Success;
    }
    x = current_->lu.solve(b);
    if (current_->lu.info() != Eigen::Success) {
        message = kSolveFailed;
        return SolverStatus::NumericalError;
    }
    message.clear();
    return SolverStatus::Success;
}

LinearSolveResult LinearSolver::solve(const Eigen::VectorXd& b) {
    LinearSolveResult result;
    result.status = solve_with_current(b, result.solution, result.message);
    return result;
}

SolverStatus LinearSolver::solve(const SparseMatrix& A, const Eigen::VectorXd& b,
                                 Eigen::VectorXd& x, std::string& message) {
    if (!factorize(A)) {
        x.resize(0);
        message = kSingular;
        return SolverStatus::SingularMatrix;
    }
    return solve_with_current(b, x, message);
}

LinearSolveResult LinearSolver::solve(const SparseMatrix& A, const Eigen::VectorXd& b) {
    LinearSolveResult result;
    result.status = solve(A, b, result.solution, result.message);
    return result;
}

}  // namespace kelvor
