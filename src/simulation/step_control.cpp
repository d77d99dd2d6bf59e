/*
 * Chooses the next step size of an adaptive transient run from a local truncation error estimate.
 * StepControl keeps up to three earlier accepted points (times and storage quantities, newest
 * first) and a running per-quantity peak of |y|. restart drops the history at a discontinuity,
 * judge rates a converged step against that history without changing any state, and accept pushes
 * the step's point onto it. A real verdict comes only once enough points follow the last restart.
 */
#include "step_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvor::detail {

StepControl::StepControl(const SimulationOptions& options)
    : rtol_(options.lte_rtol),
      atol_(options.lte_atol),
      dtmin_(options.dtmin),
      dtmax_(options.dtmax) {}

void StepControl::restart(double t, const Eigen::VectorXd& y) {
    t_[0] = t;
    y_[0] = y;
    points_ = 1;
    // A size change means a different set of quantities, so the old peaks cannot be compared and
    // the peak starts over from this y.
    if (peak_.size() != y.size()) {
        peak_ = y.cwiseAbs();
    } else {
        peak_ = peak_.cwiseMax(y.cwiseAbs());
    }
}

void StepControl::accept(double t, const Eigen::VectorXd& y) {
    // Shifts the older points down one place and drops whatever would fall past the third.
    for (int k = std::min(points_, 2); k > 0; --k) {
        t_[static_cast<size_t>(k)] = t_[static_cast<size_t>(k - 1)];
        y_[static_cast<size_t>(k)].swap(y_[static_cast<size_t>(k - 1)]);
    }
    t_[0] = t;
    y_[0] = y;
    points_ = std::min(points_ + 1, 3);
    peak_ = peak_.size() == y.size() ? peak_.cwiseMax(y.cwiseAbs()) : Eigen::VectorXd(y.cwiseAbs());
}

StepControl::Verdict StepControl::judge(double t, const Eigen::VectorXd& y,
                                        const Eigen::VectorXd& unit, IntegrationMethod method,
                                        double h) const {
    Verdict v;
    const int order = method == IntegrationMethod::BackwardEuler ? 1 : 2;
    // Order 1 needs two earlier points and order 2 needs three. Until then the step grows by 2
    // times, capped at dtmax.
    if (points_ < order + 1 || y.size() == 0) {
        v.next = std::min(dtmax_, kMostGrowth * h);
        return v;
    }
    // Divided differences over t, t_[0], t_[1] (and t_[2]).
    const double t0 = t;
    const double t1 = t_[0];
    const double t2 = t_[1];
    double constant;
    if (order == 1) {
        constant = h * h;  // h^2 / 2 * 2 [y0, y1, y2]
    } else if (method == IntegrationMethod::Trapezoidal) {
        constant = 0.5 * h * h * h;  // h^3 / 12 * 6 [y0..y3]
    } else {
        // w is h over the previous step. For equal steps w = 1 and the constant is 4/3 h^3. Times
        // dd, which is y'''/6, that gives 2/9 h^3 |y'''|.
        const double w = h / (t1 - t2);
        constant = (1.0 + w) * (1.0 + w) / (w * (1.0 + 2.0 * w)) * h * h * h;
    }
    double ratio = 0.0;
    for (Eigen::Index j = 0; j < y.size(); ++j) {
        const double d01 = (y[j] - y_[0][j]) / (t0 - t1);
        const double d12 = (y_[0][j] - y_[1][j]) / (t1 - t2);
        double dd = (d01 - d12) / (t0 - t2);
        if (order == 2) {
            const double t3 = t_[2];
            const double d23 = (y_[1][j] - y_[2][j]) / (t2 - t3);
            const double dd123 = (d12 - d23) / (t1 - t3);
            dd = (dd - dd123) / (t0 - t3);
        }
        const double error = constant * std::abs(dd);
        const double peak = j < peak_.size() ? peak_[j] : 0.0;
        const double scale = std::max({std::abs(y[j]), peak, std::abs(y[j] - y_[0][j])});
        const double tol = rtol_ * scale + atol_ * unit[j];
        if (tol > 0) {
            ratio = std::max(ratio, error / tol);
        } else if (error > 0) {
            // A zero tolerance with any error rejects the step. pow then yields 0, which clamps to
            // a retry of a tenth of h.
            ratio = INFINITY;
        }
    }
    v.ratio = ratio;
    // For example, backward Euler with ratio 0.25 gives 0.9 · 0.25^(-1/2) = 1.8, so the next step
    // is 1.8 h.
    const double factor =
        ratio > 0 ? kSafety * std::pow(ratio, -1.0 / (order + 1)) : kMostGrowth;
    if (ratio <= 1.0) {
        v.next = h * std::clamp(factor, kLeastShrink, kMostGrowth);
    } else {
        v.accept = false;
        v.next = h * std::clamp(std::isfinite(factor) ? factor : kRetryShrink, kRetryShrink,
                                kSafety);
        // A step that cannot shrink further (dtmin, or a few units in the last
        // place of t) stands.
        const double floor = std::max(
            dtmin_, 64.0 * std::numeric_limits<double>::epsilon() * std::max(std::abs(t), h));
        // A step already at the floor is accepted despite its error. A larger one is retried at
        // the floor.
        if (v.next < floor) {
            v.accept = h <= floor * (1.0 + 1e-12);
            v.next = floor;
        }
    }
    v.next = std::min(dtmax_, std::max(dtmin_, v.next));
    return v;
}

}  // namespace kelvor::detail
