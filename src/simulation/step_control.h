#pragma once

// The step size of an adaptive run (SimulationOptions.adaptive_timestep),
// chosen by the local truncation error of its energy-storing quantities.

#include <array>

#include <Eigen/Dense>

#include "kelvor/integration.h"
#include "kelvor/simulation_records.h"

namespace kelvor::detail {

// The local truncation error of a step of order p (backward Euler 1, the
// trapezoidal rule and BDF2 2) is estimated for every storage quantity y
// from the divided difference of order p + 1 over the new point and the
// p + 1 points before it:
//   backward Euler   h^2 / 2 * |y''|,   y''  = 2 [y0, y1, y2];
//   trapezoidal      h^3 / 12 * |y'''|, y''' = 6 [y0, y1, y2, y3];
//   BDF2             (1 + w)^2 / (6 w (1 + 2w)) * h^3 * |y'''|, w = h / h_prev
// (2/9 h^3 |y'''| for equal steps). Each is held against
//   lte_rtol * max(|y|, the largest |y| of the run so far, |y - y1|)
//     + lte_atol * unit,
// where unit turns a volt or an ampere into the quantity's own unit (a
// diode's capacitance for its charge). A quantity that swings through zero
// keeps the tolerance of its own scale, and one that starts from zero (a
// capacitor charging from rest) that of its change over the step, rather
// than lte_atol alone. The largest ratio counts.
//
// The points before a discontinuity (the run's start, a switching instant, a
// source's corner) do not enter: until a restart has p + 1 points behind it,
// steps are taken without a judgement and grow by at most 2 times.
class StepControl {
public:
    explicit StepControl(const SimulationOptions& options);

    struct Verdict {
        bool accept = true;
        double next = 0.0;    // the next step (accepted) or the retry (rejected)
        double ratio = -1.0;  // largest error over tolerance; -1: not judged
    };

    // Forgets the points before t; y: the storage quantities at t.
    void restart(double t, const Eigen::VectorXd& y);
    // A converged step of size h by `method` (its own rule: BackwardEuler,
    // Trapezoidal or BDF2) ending at t with quantities y and units `unit`.
    Verdict judge(double t, const Eigen::VectorXd& y, const Eigen::VectorXd& unit,
                  IntegrationMethod method, double h) const;
    // The step ending at t is accepted: its point joins the history.
    void accept(double t, const Eigen::VectorXd& y);

private:
    static constexpr double kSafety = 0.9;
    static constexpr double kMostGrowth = 2.0;
    static constexpr double kLeastShrink = 0.2;  // of an accepted step's successor
    static constexpr double kRetryShrink = 0.1;  // least factor of a rejected step's retry

    double rtol_;
    double atol_;
    double dtmin_;
    double dtmax_;
    // The last points since the restart, newest first.
    std::array<double, 3> t_{};
    std::array<Eigen::VectorXd, 3> y_;
    int points_ = 0;
    Eigen::VectorXd peak_;
};

}  // namespace kelvor::detail
