/*
 * Solves F(x) = 0 by Newton iteration, either through a callback that fills the residual and
 * Jacobian at any point or through a NewtonSystem whose jacobian() belongs to its last evaluate
 * call. Each iteration evaluates, tests convergence, solves J·neg_dx = F and steps to x −
 * alpha·neg_dx, with an optional backtracking line search on the residual norm. Convergence means
 * the norm is below abstol or down at the rounding floor of the assembled equations, and a
 * Jacobian norm cached under a matrix key spares recomputing the cheap bound on that floor. The
 * scratch vectors and matrices are members reused from call to call.
 */
#include "kelvor/newton_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "../common/fixed_format.h"

namespace kelvor {

namespace {

void check_evaluation(const Eigen::VectorXd& x, const Eigen::VectorXd& F,
                      const Eigen::SparseMatrix<double>& J) {
    if (F.size() != x.size() || J.rows() != x.size() || J.cols() != x.size()) {
        throw std::invalid_argument(
            "Newton solver: residual or Jacobian size does not match the iterate");
    }
}

}  // namespace

// Walks J column by column, with it.index() as the row, summing |J|·|x| and J·x per row. Example:
// J = [2], x = [3], F = [1] give |J||x| = 6, b = 5 and a floor of 16·eps·11, about 3.9e-14.
double NewtonSolver::residual_floor(const SparseMatrix& J, const Eigen::VectorXd& x,
                                    const Eigen::VectorXd& F) {
    const Eigen::Index n = x.size();
    abs_sum_.setZero(n);
    product_.setZero(n);
    for (Eigen::Index j = 0; j < J.outerSize(); ++j) {
        const double xj = x[j];
        const double axj = std::abs(xj);
        for (SparseMatrix::InnerIterator it(J, j); it; ++it) {
            abs_sum_[it.index()] += std::abs(it.value()) * axj;
            product_[it.index()] += it.value() * xj;
        }
    }
    // b = J x - F recovers the right-hand side from the residual.
    abs_sum_ += (product_ - F).cwiseAbs();
    return 16.0 * std::numeric_limits<double>::epsilon() * abs_sum_.norm();
}

// Frobenius norm, cached while the key matches; a key whose source is 0 is never cached or reused.
double NewtonSolver::jacobian_norm(const SparseMatrix& J, const MatrixKey& key) {
    if (key.source != 0 && key == norm_key_) {
        return norm_value_;
    }
    const double norm = J.norm();
    if (key.source != 0) {
        norm_key_ = key;
        norm_value_ = norm;
    }
    return norm;
}

bool NewtonSolver::converged(double r, const SparseMatrix& J, const MatrixKey& key,
                             const Eigen::VectorXd& x, const Eigen::VectorXd& F) {
    if (r < abstol) {
        return true;
    }
    if (!std::isfinite(r)) {
        return false;
    }
    // ||(|J| |x| + |J x - F|)|| <= 2 ||J||_F ||x|| + ||F||: when twice that
    // bound on the floor is still below r, the exact floor cannot reach it.
    const double bound =
        16.0 * std::numeric_limits<double>::epsilon() * (2.0 * jacobian_norm(J, key) * x.norm() + r);
    // Cheap rejection before the full pass over J that the exact floor needs.
    if (r > 2.0 * bound) {
        return false;
    }
    // Only this close to the floor is the exact per-row sum computed.
    return r <= residual_floor(J, x, F);
}

void NewtonSolver::fail_to_converge(NewtonResult& result) const {
    result.status = SolverStatus::MaxIterationsReached;
    result.message = "Newton iteration did not converge after " + std::to_string(max_iterations) +
                     " iterations. " + "Final residual: " + detail::format_fixed(result.final_residual);
}

NewtonResult NewtonSolver::solve(const Eigen::VectorXd& x0, ResidualFunction f) {
    NewtonResult result;
    result.solution = x0;
    Eigen::VectorXd& x = result.solution;
    double alpha = damping;

    // result.iterations counts evaluations, so the evaluation that passes the convergence test is
    // counted too.
    while (result.iterations < max_iterations) {
        f(x, F_, J_);
        check_evaluation(x, F_, J_);
        const double r = F_.norm();
        ++result.iterations;
        result.final_residual = r;
        if (converged(r, J_, MatrixKey(), x, F_)) {
            result.status = SolverStatus::Success;
            return result;
        }

        // neg_dx_ solves J·neg_dx = F, so the undamped Newton step is x − neg_dx.
        const SolverStatus status = linear_solver.solve(J_, F_, neg_dx_, result.message);
        if (status != SolverStatus::Success) {
            result.status = status;
            return result;
        }

        if (!adaptive_damping) {
            x -= damping * neg_dx_;
            continue;
        }
        // The first trial uses the alpha left by the previous iteration; each halving retries
        // while the residual grows, and the last trial is taken even when still worse. Example
        // with damping 1: seven halvings end at alpha 0.0078125, and the next iteration starts at
        // min(1, 0.0117) = 0.0117.
        x_try_ = x - alpha * neg_dx_;
        f(x_try_, F_try_, J_try_);
        double r_try = F_try_.norm();
        while (r_try > r && alpha > 0.01) {
            alpha = 0.5 * alpha;
            x_try_ = x - alpha * neg_dx_;
            f(x_try_, F_try_, J_try_);
            r_try = F_try_.norm();
        }
        x = x_try_;
        alpha = std::min(damping, 1.5 * alpha);
    }
    fail_to_converge(result);
    return result;
}

NewtonResult NewtonSolver::solve(const Eigen::VectorXd& x0, NewtonSystem& system) {
    NewtonResult result;
    solve(x0, system, result);
    return result;
}

// Every result field is reset first, so a reused result keeps nothing from an earlier solve.
void NewtonSolver::solve(const Eigen::VectorXd& x0, NewtonSystem& system, NewtonResult& result) {
    result.solution = x0;
    result.status = SolverStatus::NumericalError;
    result.iterations = 0;
    result.final_residual = 0.0;
    result.message.clear();
    Eigen::VectorXd& x = result.solution;
    double alpha = damping;

    // Set when F_ and the system's Jacobian already belong to x: the last
    // line-search trial is the next iterate.
    bool evaluated = false;
    double r = 0.0;
    while (result.iterations < max_iterations) {
        if (!evaluated) {
            system.evaluate(x, F_);
            r = F_.norm();
        }
        evaluated = false;
        // Read after evaluate, since jacobian() belongs to the point last evaluated.
        const SparseMatrix& J = system.jacobian();
        const MatrixKey key = system.matrix_key();
        check_evaluation(x, F_, J);
        ++result.iterations;
        result.final_residual = r;
        if (converged(r, J, key, x, F_)) {
            result.status = SolverStatus::Success;
            return;
        }

        const SolverStatus status = linear_solver.solve(J, F_, neg_dx_, result.message, key);
        if (status != SolverStatus::Success) {
            result.status = status;
            return;
        }

        if (!adaptive_damping) {
            x -= damping * neg_dx_;
            continue;
        }
        // The line search must end on an evaluate of the accepted trial, so that the system's
        // Jacobian matches the point swapped into x.
        x_try_ = x - alpha * neg_dx_;
        system.evaluate(x_try_, F_try_);
        double r_try = F_try_.norm();
        while (r_try > r && alpha > 0.01) {
            alpha = 0.5 * alpha;
            x_try_ = x - alpha * neg_dx_;
            system.evaluate(x_try_, F_try_);
            r_try = F_try_.norm();
        }
        // Swaps instead of copies; x_try_ and F_try_ are overwritten by the next trial.
        x.swap(x_try_);
        F_.swap(F_try_);
        r = r_try;
        evaluated = true;
        alpha = std::min(damping, 1.5 * alpha);
    }
    fail_to_converge(result);
}

}  // namespace kelvor
