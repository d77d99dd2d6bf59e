#pragma once

#include <functional>
#include <string>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "kelvor/linear_solver.h"

namespace kelvor {

struct NewtonResult {
    Eigen::VectorXd solution;
    SolverStatus status = SolverStatus::NumericalError;
    int iterations = 0;
    double final_residual = 0.0;
    std::string message;
};

// A residual F(x) with its Jacobian, for the allocation-free form of
// NewtonSolver::solve. evaluate(x, F) sets F to the residual at x and leaves
// the Jacobian at x in jacobian() until the next evaluate. It must be a
// deterministic function of x (side effects such as switch-state updates
// must give the same state when repeated at the same x): the solver then
// reuses the evaluation at an accepted line-search point as the next
// iteration's evaluation instead of repeating it.
//
// matrix_key() may name the values of jacobian() (see MatrixKey): the solver
// then computes the Jacobian's norm once per distinct matrix and the linear
// solver skips refactorising an unchanged one without comparing values. The
// default names nothing.
class NewtonSystem {
public:
    virtual ~NewtonSystem() = default;
    virtual void evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) = 0;
    virtual const Eigen::SparseMatrix<double>& jacobian() const = 0;
    virtual MatrixKey matrix_key() const { return MatrixKey(); }
};

// Damped Newton iteration with a backtracking line search over an LU
// factorisation (LinearSolver).
//
// Convergence: ||F||_2 < abstol, or ||F||_2 at the rounding floor of its own
// evaluation, 16 eps ||(|J| |x| + |b|)||_2 with b = J x - F: at ordinary power
// levels (a milliohm switch at tens of volts) the rounding error of J x - b
// alone exceeds any fixed abstol near 1e-12, so the plain test could never pass.
class NewtonSolver {
public:
    using SparseMatrix = Eigen::SparseMatrix<double>;
    using ResidualFunction =
        std::function<void(const Eigen::VectorXd& x, Eigen::VectorXd& F, SparseMatrix& J)>;

    int max_iterations = 50;
    double abstol = 1e-12;
    double reltol = 1e-3;  // carried for the caller; convergence does not use it
    double damping = 1.0;
    bool adaptive_damping = true;
    LinearSolver linear_solver;

    // f(x, F, J) must replace F and J by the residual and Jacobian at x. It is
    // called once per iteration and once per line-search trial point.
    NewtonResult solve(const Eigen::VectorXd& x0, ResidualFunction f);

    // The same iteration over a NewtonSystem: same iterates, statuses, counts
    // and messages as the callback form with an equivalent f, but a trial
    // point that is accepted is not evaluated again, and no heap allocation
    // happens per iteration once the work vectors have their size.
    NewtonResult solve(const Eigen::VectorXd& x0, NewtonSystem& system);
    // As above, writing into result (its vectors keep their capacity).
    void solve(const Eigen::VectorXd& x0, NewtonSystem& system, NewtonResult& result);

    // 16 eps ||(|J| |x| + |J x - F|)||_2: the size of the rounding error of a
    // residual F = J x - b evaluated in double precision.
    double residual_floor(const SparseMatrix& J, const Eigen::VectorXd& x,
                          const Eigen::VectorXd& F);

private:
    bool converged(double r, const SparseMatrix& J, const MatrixKey& key,
                   const Eigen::VectorXd& x, const Eigen::VectorXd& F);
    // ||J||_F, kept for the matrix key names.
    double jacobian_norm(const SparseMatrix& J, const MatrixKey& key);
    void fail_to_converge(NewtonResult& result) const;

    Eigen::VectorXd F_;
    Eigen::VectorXd F_try_;
    // The linear solve takes F itself and yields -dx (negation is exact, so
    // the iterates are those of solving for -F), saving a pass over F.
    Eigen::VectorXd neg_dx_;
    Eigen::VectorXd x_try_;
    Eigen::VectorXd abs_sum_;
    Eigen::VectorXd product_;
    SparseMatrix J_;
    SparseMatrix J_try_;
    MatrixKey norm_key_;
    double norm_value_ = 0.0;
};

}  // namespace kelvor
