#pragma once

// Small helpers shared by the engine tests: dense views of sparse systems, a
// triplet-built reference system, named circuits for parameterised tests, a
// fixed-step backward-Euler loop over the assembler's fast path, and fixed-step
// options and a stopping control for runs of the Simulator.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "kelvor/circuit.h"
#include "kelvor/mna_assembler.h"
#include "kelvor/newton_solver.h"
#include "kelvor/simulation_controller.h"
#include "kelvor/simulation_records.h"

namespace kelvor_test {

using kelvor::Circuit;
using kelvor::MNAAssembler;
using kelvor::NewtonResult;
using kelvor::NewtonSolver;
using kelvor::SolverStatus;
using SpMat = Eigen::SparseMatrix<double>;
using Eigen::VectorXd;

inline Eigen::MatrixXd dense(const SpMat& J) { return Eigen::MatrixXd(J); }

// Index of a signal of a run by its name; a missing name fails the test.
inline int signal(const kelvor::SimulationResult& r, const std::string& name) {
    for (size_t i = 0; i < r.signal_names.size(); ++i) {
        if (r.signal_names[i] == name) {
            return static_cast<int>(i);
        }
    }
    ADD_FAILURE() << "no signal " << name;
    return 0;
}

// True when a and b have the same compressed pattern and bit-identical values.
inline bool identical(const SpMat& a, const SpMat& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros() ||
        !a.isCompressed() || !b.isCompressed()) {
        return false;
    }
    const auto nnz = static_cast<size_t>(a.nonZeros());
    return std::memcmp(a.outerIndexPtr(), b.outerIndexPtr(), sizeof(int) * (a.cols() + 1)) == 0 &&
           std::memcmp(a.innerIndexPtr(), b.innerIndexPtr(), sizeof(int) * nnz) == 0 &&
           std::memcmp(a.valuePtr(), b.valuePtr(), sizeof(double) * nnz) == 0;
}

inline bool identical(const VectorXd& a, const VectorXd& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<size_t>(a.size())) == 0;
}

// Adds the nonlinear stamps at x to a system built without them.
inline void add_nonlinear_stamps(MNAAssembler& a, const VectorXd& x, SpMat& J, VectorXd& b) {
    if (a.has_nonlinear()) {
        SpMat Jn;
        VectorXd bn;
        a.assemble_nonlinear(Jn, bn, x);
        J = J + Jn;
        b += bn;
    }
}

// The step system the way the engine's run builds it, from triplets: the
// transient system without the diode capacitances, the sources at t, plus
// the nonlinear stamps and the diodes' charge companions at x added to it.
inline void reference_step_system(MNAAssembler& a, const VectorXd& x, const VectorXd& x_prev,
                                  double dt, double t, SpMat& J, VectorXd& b) {
    a.assemble_step(J, b, x, x_prev, dt, t);
}

inline void reference_dc_system(MNAAssembler& a, const VectorXd& x, SpMat& J, VectorXd& b) {
    a.assemble_dc(J, b);
    add_nonlinear_stamps(a, x, J, b);
}

// A named circuit, for tests run over a list of whole circuits.
struct CircuitCase {
    std::string name;
    std::function<void(Circuit&)> build;
    friend void PrintTo(const CircuitCase& c, std::ostream* os) { *os << c.name; }
};

// Fixed-step backward Euler from a zero start over the fast path, with the
// magnetising currents carried beside the state. Calls visit(t, x) after each
// step; fails the test on a step that does not converge.
inline VectorXd run_fixed_steps(MNAAssembler& a, NewtonSolver& newton, double dt, int steps,
                                const std::function<void(double, const VectorXd&)>& visit = {},
                                VectorXd x = VectorXd()) {
    if (x.size() == 0) {
        x = VectorXd::Zero(a.num_unknowns());
    }
    VectorXd im = a.initial_magnetizing_currents();
    kelvor::StepNewtonSystem system(a);
    NewtonResult r;
    for (int k = 1; k <= steps; ++k) {
        const double t = k * dt;
        a.prepare_transient(x, im, dt, t);
        newton.solve(x, system, r);
        EXPECT_EQ(r.status, SolverStatus::Success) << "step " << k << ": " << r.message;
        if (r.status != SolverStatus::Success) {
            break;
        }
        a.update_switch_states(r.solution, t);
        a.advance_magnetizing_currents(im, r.solution, dt);
        x = r.solution;
        if (visit) {
            visit(t, x);
        }
    }
    return x;
}

// Options for a run to tstop in steps of dt: dtmax keeps them from growing.
inline kelvor::SimulationOptions fixed_step(double dt, double tstop, bool use_ic = true) {
    kelvor::SimulationOptions o;
    o.tstop = tstop;
    o.dt = dt;
    o.dtmax = dt;
    o.use_ic = use_ic;
    return o;
}

// A control that asks to stop from the n-th pass of the loop on (counted by
// its should_pause polls, one per pass while not paused).
class StopAtPass : public kelvor::SimulationControl {
public:
    explicit StopAtPass(int n) : n_(n) {}
    bool should_stop() const override { return passes_ >= n_; }
    bool should_pause() const override {
        ++passes_;
        return false;
    }
    void wait_until_resumed() override {}

private:
    int n_;
    mutable int passes_ = 0;
};

}  // namespace kelvor_test
