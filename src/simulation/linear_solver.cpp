#include "kelvor/linear_solver.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/LU>
#include <Eigen/SparseLU>

namespace kelvor {

namespace {

const char* const kNotFactorized = "Matrix not factorized";
const char* const kSingular = "Matrix is singular or near-singular";
const char* const kSolveFailed = "Linear solve failed";

// Sizes up to this one get a dense factorisation with compile-time
// dimensions; above it the dynamic-size one (see bench/lu_threshold.cpp for
// what each costs).
constexpr int kFixedMaxSize = 12;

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

    // SparseLU's triangular solves in place, operation for operation:
    // supernodes one column wide (most of a circuit's) as plain loops over
    // the stores, wider ones through the very Eigen expressions of its own
    // solve. Its own solve allocates and zeroes a work vector of n for each L
    // solve and walks every column through an iterator that looks up its
    // supernode; here the work vector is the caller's, all zero on entry and
    // left so.
    void solve_l_in_place(Eigen::VectorXd& X, Eigen::VectorXd& work) const {
        using namespace Eigen;
        const auto& L = this->m_Lstore;
        const Index n = X.rows();
        const double* Lval = L.valuePtr();
        const auto* col_index = L.colIndexPtr();
        const auto* row_index = L.rowIndex();
        const auto* row_index_ptr = L.rowIndexPtr();
        const auto* sup_to_col = L.supToCol();
        for (Index k = 0; k <= L.nsuper(); k++) {
            const Index fsupc = sup_to_col[k];
            const Index istart = row_index_ptr[fsupc];
            const Index nsupr = row_index_ptr[fsupc + 1] - istart;
            const Index nsupc = sup_to_col[k + 1] - fsupc;
            const Index nrow = nsupr - nsupc;
            if (nsupc == 1) {
                // The column after its diagonal element, within both its
                // values and its row indices, as SparseLU's iterator walks it.
                const Index r_end = row_index_ptr[fsupc + 1];
                const Index v_end = col_index[fsupc + 1];
                for (Index v = col_index[fsupc] + 1, r = istart + 1; v < v_end && r < r_end;
                     ++v, ++r) {
                    X(row_index[r]) -= X(fsupc) * Lval[v];
                }
                continue;
            }
            const Index luptr = col_index[fsupc];
            const Index lda = col_index[fsupc + 1] - luptr;
            Map<const Matrix<double, Dynamic, Dynamic, ColMajor>, 0, OuterStride<>> A(
                &(Lval[luptr]), nsupc, nsupc, OuterStride<>(lda));
            Map<Matrix<double, Dynamic, 1, ColMajor>, 0, OuterStride<>> U(&(X(fsupc)), nsupc, 1,
                                                                             OuterStride<>(n));
            U = A.template triangularView<UnitLower>().solve(U);
            new (&A) Map<const Matrix<double, Dynamic, Dynamic, ColMajor>, 0, OuterStride<>>(
                &(Lval[luptr + nsupc]), nrow, nsupc, OuterStride<>(lda));
            work.topRows(nrow).noalias() = A * U;
            Index iptr = istart + nsupc;
            for (Index i = 0; i < nrow; i++) {
                X(row_index[iptr]) -= work(i);
                work(i) = 0.0;
                iptr++;
            }
        }
    }

    void solve_u_in_place(Eigen::VectorXd& X) const {
        using namespace Eigen;
        const auto& L = this->m_Lstore;
        const auto& U_store = this->m_Ustore;
        const Index n = X.rows();
        const double* Lval = L.valuePtr();
        const auto* col_index = L.colIndexPtr();
        const auto* sup_to_col = L.supToCol();
        const auto* u_outer = U_store.outerIndexPtr();
        const auto* u_inner = U_store.innerIndexPtr();
        const double* u_value = U_store.valuePtr();
        for (Index k = L.nsuper(); k >= 0; k--) {
            const Index fsupc = sup_to_col[k];
            const Index lda = col_index[fsupc + 1] - col_index[fsupc];
            const Index nsupc = sup_to_col[k + 1] - fsupc;
            const Index luptr = col_index[fsupc];
            if (nsupc == 1) {
                X(fsupc) /= Lval[luptr];
            } else {
                Map<const Matrix<double, Dynamic, Dynamic, ColMajor>, 0, OuterStride<>> A(
                    &(Lval[luptr]), nsupc, nsupc, OuterStride<>(lda));
                Map<Matrix<double, Dynamic, 1, ColMajor>, 0, OuterStride<>> U(&(X(fsupc)), nsupc,
                                                                                 1, OuterStride<>(n));
                U = A.template triangularView<Upper>().solve(U);
            }
            for (Index jcol = fsupc; jcol < fsupc + nsupc; jcol++) {
                for (auto v = u_outer[jcol]; v < u_outer[jcol + 1]; ++v) {
                    X(u_inner[v]) -= X(jcol) * u_value[v];
                }
            }
        }
    }

};

// Dense LU with partial pivoting of one matrix size.
class DenseFactor {
public:
    virtual ~DenseFactor() = default;
    // Factorises A (compressed, of this size). False when A holds a value
    // that is not finite or a pivot is zero, not finite, or below
    // kPivotTolerance of its column's largest magnitude: such a matrix is
    // left to SparseLU.
    virtual bool factorize(const Eigen::SparseMatrix<double>& A) = 0;
    virtual void solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const = 0;
};

template <typename Matrix>
class DenseFactorOf final : public DenseFactor {
public:
    static constexpr int kFixed = Matrix::RowsAtCompileTime;  // Eigen::Dynamic for MatrixXd

    explicit DenseFactorOf(Eigen::Index n) : dense_(Matrix::Zero(n, n)), column_max_(n) {}

    bool factorize(const Eigen::SparseMatrix<double>& A) override {
        const Eigen::Index n = dense_.cols();
        const int* outer = A.outerIndexPtr();
        const int* inner = A.innerIndexPtr();
        const double* values = A.valuePtr();
        dense_.setZero();
        // Any infinity or NaN among the values turns the probe into NaN.
        double probe = 0.0;
        for (Eigen::Index j = 0; j < n; ++j) {
            double largest = 0.0;
            for (int k = outer[j]; k < outer[j + 1]; ++k) {
                const double v = values[k];
                dense_(inner[k], j) = v;
                largest = std::max(largest, std::abs(v));
                probe += v * 0.0;
            }
            column_max_[j] = largest;
        }
        if (probe != 0.0) {
            return false;
        }
        lu_.compute(dense_);
        // Partial pivoting permutes rows only: pivot k belongs to column k.
        const auto& lu = lu_.matrixLU();
        for (Eigen::Index k = 0; k < n; ++k) {
            const double pivot = std::abs(lu(k, k));
            if (!(pivot > 0.0) || !(pivot <= std::numeric_limits<double>::max()) ||
                pivot < LinearSolver::kPivotTolerance * column_max_[k]) {
                return false;
            }
        }
        return true;
    }

    void solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const override {
        if constexpr (kFixed == Eigen::Dynamic) {
            x = lu_.solve(b);
        } else {
            using Vector = Eigen::Matrix<double, kFixed, 1>;
            x.resize(kFixed);
            Eigen::Map<Vector>(x.data()) = lu_.solve(Eigen::Map<const Vector>(b.data()));
        }
    }

private:
    Matrix dense_;
    Eigen::PartialPivLU<Matrix> lu_;
    Eigen::Matrix<double, kFixed, 1> column_max_;
};

template <int N>
std::unique_ptr<DenseFactor> make_fixed_dense_factor(Eigen::Index n) {
    if (n == N) {
        return std::make_unique<DenseFactorOf<Eigen::Matrix<double, N, N>>>(n);
    }
    if constexpr (N > 1) {
        return make_fixed_dense_factor<N - 1>(n);
    } else {
        return nullptr;
    }
}

std::unique_ptr<DenseFactor> make_dense_factor(Eigen::Index n) {
    if (n <= kFixedMaxSize) {
        return make_fixed_dense_factor<kFixedMaxSize>(n);
    }
    return std::make_unique<DenseFactorOf<Eigen::MatrixXd>>(n);
}

}  // namespace

uint64_t new_matrix_source() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// One pattern with its analysis and factors. A pattern of at most
// kDenseMaxSize unknowns has a dense factorisation and gets a SparseLU
// analysis only when a matrix of it is handed over; a larger one has only
// SparseLU.
struct LinearSolver::Analysis {
    Eigen::Index n = 0;
    std::vector<int> outer;
    std::vector<int> inner;
    std::unique_ptr<DenseFactor> dense;
    std::unique_ptr<FittedSparseLU> sparse;
    bool sparse_analyzed = false;
    bool factors_sparse = false;  // the factors in use are SparseLU's
    // What the factors were made from, while valid: the values themselves
    // (compared byte for byte), or the key the caller named them by.
    std::vector<double> values;
    bool values_valid = false;
    MatrixKey key;
    bool key_valid = false;
    uint64_t source = 0;  // the matrix source last factorised with this pattern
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

    // A cheap guard for keyed look-ups: a source's matrix has this shape.
    bool has_shape_of(const SparseMatrix& A) const {
        return A.cols() == n && static_cast<Eigen::Index>(inner.size()) == A.nonZeros();
    }

    bool same_values(const SparseMatrix& A) const {
        const Eigen::Index nnz = A.nonZeros();
        return values_valid && static_cast<Eigen::Index>(values.size()) == nnz &&
               (nnz == 0 || std::memcmp(values.data(), A.valuePtr(), sizeof(double) * nnz) == 0);
    }

    void forget_factors() {
        values_valid = false;
        key_valid = false;
    }

    void analyze_sparse(const SparseMatrix& A) {
        if (!sparse) {
            sparse = std::make_unique<FittedSparseLU>();
        }
        sparse->fit_to(n);
        sparse->analyzePattern(A);
        sparse_analyzed = true;
    }

    // Numeric factorisation of A (of this pattern); true on success.
    bool factor(const SparseMatrix& A, long& dense_count) {
        // Eigen's SparseLU cannot handle a 0 x 0 matrix; it needs nothing.
        if (n == 0) {
            factors_sparse = false;
            return true;
        }
        if (dense && dense->factorize(A)) {
            factors_sparse = false;
            ++dense_count;
            return true;
        }
        if (!sparse_analyzed) {
            analyze_sparse(A);
        }
        sparse->factorize(A);
        factors_sparse = true;
        return sparse->info() == Eigen::Success;
    }
};

namespace {

// The pattern checks read the compressed arrays directly. The scratch
// matrix is kept by the solver: even an empty Eigen sparse matrix allocates.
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

LinearSolver::Analysis* LinearSolver::find_analysis(const SparseMatrix& A, const MatrixKey& key) {
    if (key.source != 0) {
        if (current_ != nullptr && current_->source == key.source && current_->has_shape_of(A)) {
            return current_;
        }
        for (auto& a : analyses_) {
            if (a && a->source == key.source && a->has_shape_of(A)) {
                return a.get();
            }
        }
    }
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
    Analysis* slot = find_analysis(A, MatrixKey());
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
        if (slot->n > 0 && slot->n <= kDenseMaxSize) {
            slot->dense = make_dense_factor(slot->n);
        }
    }
    // A dense pattern's SparseLU analysis waits for a matrix to hand over.
    if (slot->n > 0 && !slot->dense) {
        slot->analyze_sparse(A);
    }
    slot->forget_factors();
    slot->last_use = ++use_clock_;
    ++analysis_count_;
    current_ = slot;
    pattern_analyzed_ = true;
    factorized_ = false;
    return slot;
}

void LinearSolver::analyze_pattern(const SparseMatrix& A) {
    analyze_into_free_slot(compressed(A, scratch_));
}

bool LinearSolver::factorize(const SparseMatrix& A) { return factorize_keyed(A, MatrixKey()); }

bool LinearSolver::factorize_keyed(const SparseMatrix& A_in, const MatrixKey& key) {
    const SparseMatrix& A = compressed(A_in, scratch_);
    Analysis* a = find_analysis(A, key);
    if (a == nullptr) {
        a = analyze_into_free_slot(A);
    }
    current_ = a;
    a->last_use = ++use_clock_;

    const bool keyed = key.source != 0;
    const bool same = keyed ? a->key_valid && a->key == key : a->same_values(A);
    if (!same) {
        ++factorization_count_;
        a->forget_factors();
        if (!a->factor(A, dense_factorization_count_)) {
            singular_ = true;
            factorized_ = false;
            return false;
        }
        if (keyed) {
            a->key = key;
            a->key_valid = true;
        } else {
            a->values.assign(A.valuePtr(), A.valuePtr() + A.nonZeros());
            a->values_valid = true;
        }
    }
    if (keyed) {
        a->source = key.source;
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
    if (!current_->factors_sparse) {
        current_->dense->solve(b, x);
        message.clear();
        return SolverStatus::Success;
    }
    // SparseLU's solve, with both permutations applied out of place (in
    // place, Eigen allocates and walks a mask for the second one). Same
    // operations in the same order, so the same solution.
    const FittedSparseLU& lu = *current_->sparse;
    solve_work_.noalias() = lu.rowsPermutation() * b;
    if (l_work_.size() != solve_work_.size()) {
        l_work_.setZero(solve_work_.size());
    }
    lu.solve_l_in_place(solve_work_, l_work_);
    lu.solve_u_in_place(solve_work_);
    x.noalias() = lu.colsPermutation().inverse() * solve_work_;
    if (lu.info() != Eigen::Success) {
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
                                 Eigen::VectorXd& x, std::string& message, const MatrixKey& key) {
    if (!factorize_keyed(A, key)) {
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
