#include "foster_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

namespace kelvor::detail {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// More stages than points are not determined by them, and more than this
// many would be two or more to each decade of a typical curve, at a cost that
// grows with the cube of their number.
constexpr Index kMaxStages = 16;
// Errors are relative to at least this fraction of the last Zth, which keeps
// the weights within a range the least squares resolve.
constexpr double kWeightFloor = 1e-6;
// The end point is the steady state the curve shows. Its relative error is
// weighted by this times the root sum square of the other points' weights,
// so that it counts a hundred times as much as all of them together would at
// the same error, and the resistances are scaled at the end to hold it
// exactly. A far heavier weight would let roundoff in the end point's
// residual, multiplied by that weight, steer the steps.
constexpr double kEndWeight = 10.0;
// A stage a hundred times faster than the first point has settled at every
// point: faster ones cannot be told apart. One slower than the last point
// could carry any resistance, its steady state a guess the curve does not
// make.
constexpr double kFastestTauRatio = 1e-2;
// A stage below this fraction of the total resistance holds roundoff only.
constexpr double kNegligibleRth = 1e-12;
// Steps of Levenberg-Marquardt from one start; it stops sooner once a step
// gains no more than 1e-12 of the cost.
constexpr int kMaxIterations = 200;
// The grid of time constants the starting stages are read off.
constexpr double kGridPerDecade = 10.0;
constexpr Index kMaxGrid = 400;
// A stage is revived only where it would lower the cost by more than this
// fraction of it.
constexpr double kReviveGain = 1e-9;
// Beyond e^6.5 (about 665) time constants exp(-t/tau) is below 1e-288 and
// taken as 0, which also keeps t/tau finite when the times span the doubles.
constexpr double kLogSettled = 6.5;

// The points in the form the fit works on: Zth relative to the last point,
// each row weighted by the reciprocal of its Zth.
struct Points {
    VectorXd log_t;
    VectorXd weight;
    VectorXd target;  // weight times relative Zth
};

struct Evaluation {
    MatrixXd design;  // weighted rises 1 - exp(-t/tau), one column per stage
    MatrixXd slopes;  // their derivatives in log tau
    VectorXd rth;     // non-negative least squares, relative to the last Zth
    VectorXd residual;
    double cost = 0.0;
};

// Lawson and Hanson's active-set method for min |m x - b| with x >= 0.
// Iterations are capped, so a problem made degenerate by roundoff ends with
// the feasible x reached so far.
VectorXd non_negative_least_squares(const MatrixXd& m, const VectorXd& b) {
    const Index n = m.cols();
    VectorXd x = VectorXd::Zero(n);
    VectorXd s = VectorXd::Zero(n);
    std::vector<bool> passive(static_cast<size_t>(n), false);
    const double tol = 10.0 * std::numeric_limits<double>::epsilon() * m.norm() * b.norm();
    const int max_loops = 3 * static_cast<int>(n) + 3;

    const auto solve_passive = [&]() {
        std::vector<Index> cols;
        for (Index j = 0; j < n; ++j) {
            if (passive[static_cast<size_t>(j)]) {
                cols.push_back(j);
            }
        }
        s.setZero();
        if (cols.empty()) {
            return;
        }
        MatrixXd sub(m.rows(), static_cast<Index>(cols.size()));
        for (size_t k = 0; k < cols.size(); ++k) {
            sub.col(static_cast<Index>(k)) = m.col(cols[k]);
        }
        // Pivoting copes with columns made equal by coinciding time constants.
        const VectorXd sub_x = sub.colPivHouseholderQr().solve(b);
        for (size_t k = 0; k < cols.size(); ++k) {
            s[cols[k]] = sub_x[static_cast<Index>(k)];
        }
    };

    VectorXd gradient = m.transpose() * b;
    for (int outer = 0; outer < max_loops; ++outer) {
        Index entering = -1;
        double best = tol;
        for (Index j = 0; j < n; ++j) {
            if (!passive[static_cast<size_t>(j)] && gradient[j] > best) {
                best = gradient[j];
                entering = j;
            }
        }
        if (entering < 0) {
            break;
        }
        passive[static_cast<size_t>(entering)] = true;
        solve_passive();
        if (!(s[entering] > 0.0)) {
            // Its gradient was roundoff: the column adds nothing.
            passive[static_cast<size_t>(entering)] = false;
            break;
        }
        for (int inner = 0; inner < max_loops; ++inner) {
            double alpha = 1.0;
            Index leaving = -1;
            for (Index j = 0; j < n; ++j) {
                if (passive[static_cast<size_t>(j)] && !(s[j] > 0.0)) {
                    const double gap = x[j] - s[j];
                    const double a = gap > 0.0 ? x[j] / gap : 0.0;
                    if (leaving < 0 || a < alpha) {
                        alpha = a;
                        leaving = j;
                    }
                }
            }
            if (leaving < 0) {
                x = s;
                break;
            }
            // Step towards s as far as x stays feasible; the stages that
            // reach 0 leave.
            x += alpha * (s - x);
            for (Index j = 0; j < n; ++j) {
                if (passive[static_cast<size_t>(j)] && (j == leaving || !(x[j] > 0.0))) {
                    passive[static_cast<size_t>(j)] = false;
                    x[j] = 0.0;
                }
            }
            solve_passive();
        }
        gradient = m.transpose() * (b - m * x);
    }
    return x.cwiseMax(0.0);
}

// The weighted rises 1 - exp(-t/tau) at the points, one column per time
// constant, and when asked their derivatives in log tau.
MatrixXd weighted_rises(const Points& points, const VectorXd& log_tau, MatrixXd* slopes) {
    const Index rows = points.log_t.size();
    const Index cols = log_tau.size();
    MatrixXd rises(rows, cols);
    if (slopes != nullptr) {
        slopes->resize(rows, cols);
    }
    for (Index j = 0; j < cols; ++j) {
        for (Index k = 0; k < rows; ++k) {
            const double log_ratio = points.log_t[k] - log_tau[j];
            double rise = 1.0;
            double slope = 0.0;
            if (log_ratio < kLogSettled) {
                const double ratio = std::exp(log_ratio);
                rise = -std::expm1(-ratio);
                slope = -ratio * std::exp(-ratio);
            }
            rises(k, j) = points.weight[k] * rise;
            if (slopes != nullptr) {
                (*slopes)(k, j) = points.weight[k] * slope;
            }
        }
    }
    return rises;
}

Evaluation evaluate(const Points& points, const VectorXd& log_tau) {
    Evaluation e;
    e.design = weighted_rises(points, log_tau, &e.slopes);
    e.rth = non_negative_least_squares(e.design, points.target);
    e.residual = e.design * e.rth - points.target;
    e.cost = e.residual.squaredNorm();
    return e;
}

// Kaufman's Jacobian of the projected residual in log tau: the change of the
// rises at the fitted resistances, less its part that a change of the
// resistances absorbs. Stages without resistance do not move the residual.
MatrixXd projected_jacobian(const Evaluation& e) {
    const Index rows = e.design.rows();
    const Index cols = e.design.cols();
    std::vector<Index> carrying;
    for (Index j = 0; j < cols; ++j) {
        if (e.rth[j] > 0.0) {
            carrying.push_back(j);
        }
    }
    MatrixXd jacobian = MatrixXd::Zero(rows, cols);
    if (carrying.empty()) {
        return jacobian;
    }
    MatrixXd sub(rows, static_cast<Index>(carrying.size()));
    for (size_t k = 0; k < carrying.size(); ++k) {
        sub.col(static_cast<Index>(k)) = e.design.col(carrying[k]);
    }
    const Index basis = std::min(rows, sub.cols());
    const MatrixXd q =
        Eigen::HouseholderQR<MatrixXd>(sub).householderQ() * MatrixXd::Identity(rows, basis);
    for (const Index j : carrying) {
        const VectorXd change = e.slopes.col(j) * e.rth[j];
        jacobian.col(j) = change - q * (q.transpose() * change);
    }
    return jacobian;
}

// Time constants ten to a decade over the bounds, and their rises.
struct Grid {
    VectorXd log_tau;
    MatrixXd rises;
};

Grid make_grid(const Points& points, double log_min, double log_max) {
    const double span = log_max - log_min;
    const Index size = std::clamp<Index>(
        static_cast<Index>(std::ceil(span / std::log(10.0) * kGridPerDecade)) + 1, 2, kMaxGrid);
    Grid grid;
    grid.log_tau.resize(size);
    for (Index g = 0; g < size; ++g) {
        grid.log_tau[g] = log_min + span * static_cast<double>(g) / static_cast<double>(size - 1);
    }
    grid.rises = weighted_rises(points, grid.log_tau, nullptr);
    return grid;
}

// Time constants to start from, read off the grid: non-negative least
// squares over all of its time constants puts resistance where the curve
// rises, on runs of neighbouring grid points. Each run is a stage at its
// resistance-weighted mean log tau; the closest neighbours merge while there
// are more runs than stages, and stages still missing go to the middles of
// the widest gaps.
VectorXd start_from_grid(const Points& points, const Grid& grid, Index stages) {
    const VectorXd rth = non_negative_least_squares(grid.rises, points.target);
    const double log_min = grid.log_tau[0];
    const double log_max = grid.log_tau[grid.log_tau.size() - 1];

    struct Run {
        double rth;
        double log_tau;
    };
    std::vector<Run> runs;
    bool in_run = false;
    for (Index g = 0; g < grid.log_tau.size(); ++g) {
        if (!(rth[g] > 0.0)) {
            in_run = false;
            continue;
        }
        if (!in_run) {
            runs.push_back({0.0, 0.0});
            in_run = true;
        }
        runs.back().rth += rth[g];
        runs.back().log_tau += rth[g] * grid.log_tau[g];
    }
    for (Run& run : runs) {
        run.log_tau /= run.rth;
    }
    while (static_cast<Index>(runs.size()) > stages) {
        size_t closest = 0;
        for (size_t i = 1; i + 1 < runs.size(); ++i) {
            if (runs[i + 1].log_tau - runs[i].log_tau <
                runs[closest + 1].log_tau - runs[closest].log_tau) {
                closest = i;
            }
        }
        Run& a = runs[closest];
        const Run& b = runs[closest + 1];
        a.log_tau = (a.rth * a.log_tau + b.rth * b.log_tau) / (a.rth + b.rth);
        a.rth += b.rth;
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
    }

    std::vector<double> log_tau;
    for (const Run& run : runs) {
        log_tau.push_back(run.log_tau);
    }
    while (static_cast<Index>(log_tau.size()) < stages) {
        // The widest gap between the bounds and the stages so far.
        double from = log_min;
        double widest = -1.0;
        double middle = log_min;
        for (size_t i = 0; i <= log_tau.size(); ++i) {
            const double to = i < log_tau.size() ? log_tau[i] : log_max;
            if (to - from > widest) {
                widest = to - from;
                middle = from + 0.5 * (to - from);
            }
            from = to;
        }
        log_tau.insert(std::upper_bound(log_tau.begin(), log_tau.end(), middle), middle);
    }
    return Eigen::Map<const VectorXd>(log_tau.data(), stages);
}

struct Refined {
    VectorXd log_tau;
    Evaluation fit;
};

// Levenberg-Marquardt in log tau on the projected problem, every step
// projected onto the bounds. A step is taken only when it lowers the cost.
Refined refine(const Points& points, VectorXd log_tau, double log_min, double log_max) {
    const Index cols = log_tau.size();
    log_tau = log_tau.cwiseMax(log_min).cwiseMin(log_max);
    Evaluation now = evaluate(points, log_tau);
    double lambda = 1e-3;
    for (int iteration = 0; iteration < kMaxIterations && now.cost > 0.0; ++iteration) {
        const MatrixXd jacobian = projected_jacobian(now);
        const MatrixXd normal = jacobian.transpose() * jacobian;
        const VectorXd gradient = jacobian.transpose() * now.residual;
        const double scale = normal.diagonal().maxCoeff();
        if (!(scale > 0.0)) {
            break;  // nothing moves the residual
        }
        // A time constant at a bound that the descent would push beyond it
        // stays there; the others take the step.
        std::vector<bool> held(static_cast<size_t>(cols), false);
        for (Index j = 0; j < cols; ++j) {
            held[static_cast<size_t>(j)] = (log_tau[j] <= log_min && gradient[j] > 0.0) ||
                                           (log_tau[j] >= log_max && gradient[j] < 0.0);
        }
        bool improved = false;
        double gain = 0.0;
        while (lambda < 1e16) {
            MatrixXd system = normal;
            VectorXd rhs = -gradient;
            for (Index j = 0; j < cols; ++j) {
                // Marquardt's scaling, with a floor for stages the residual
                // barely feels.
                system(j, j) += lambda * std::max(normal(j, j), 1e-12 * scale);
                if (held[static_cast<size_t>(j)]) {
                    system.row(j).setZero();
                    system.col(j).setZero();
                    system(j, j) = 1.0;
                    rhs[j] = 0.0;
                }
            }
            const VectorXd step = system.ldlt().solve(rhs);
            const VectorXd trial = (log_tau + step).cwiseMax(log_min).cwiseMin(log_max);
            if (!trial.allFinite() || (trial - log_tau).cwiseAbs().maxCoeff() < 1e-12) {
                break;
            }
            Evaluation next = evaluate(points, trial);
            if (next.cost < now.cost) {
                gain = now.cost - next.cost;
                log_tau = trial;
                now = std::move(next);
                lambda = std::max(lambda / 3.0, 1e-12);
                improved = true;
                break;
            }
            lambda *= 4.0;
        }
        if (!improved || gain <= 1e-12 * (now.cost + gain)) {
            break;
        }
    }
    return {std::move(log_tau), std::move(now)};
}

// A stage whose resistance went to 0 no longer moves the residual, so the
// steps leave it where it died. It is moved to the grid time constant whose
// rise the residual calls for most, when one would lower the cost by more
// than 1e-9 of it. False when no stage is without resistance or none would.
bool revive_a_stage(const Grid& grid, const Refined& refined, VectorXd& log_tau) {
    Index dead = -1;
    for (Index j = 0; j < refined.fit.rth.size() && dead < 0; ++j) {
        if (!(refined.fit.rth[j] > 0.0)) {
            dead = j;
        }
    }
    if (dead < 0) {
        return false;
    }
    // Adding a column a to the fit lowers the cost by up to (a . -r)^2 / |a|^2.
    const VectorXd pull = -(grid.rises.transpose() * refined.fit.residual);
    const VectorXd norms = grid.rises.colwise().norm();
    Index best = -1;
    double best_gain = kReviveGain * refined.fit.cost;
    for (Index g = 0; g < pull.size(); ++g) {
        if (pull[g] > 0.0 && norms[g] > 0.0) {
            const double gain = (pull[g] / norms[g]) * (pull[g] / norms[g]);
            if (gain > best_gain) {
                best_gain = gain;
                best = g;
            }
        }
    }
    if (best < 0) {
        return false;
    }
    log_tau = refined.log_tau;
    log_tau[dead] = grid.log_tau[best];
    return true;
}

// Refinement from one start, then from each revival while it lowers the cost.
Refined fit_from(const Points& points, const Grid& grid, const VectorXd& start, double log_min,
                 double log_max) {
    Refined best = refine(points, start, log_min, log_max);
    VectorXd log_tau;
    for (Index round = 0; round < start.size(); ++round) {
        if (!revive_a_stage(grid, best, log_tau)) {
            break;
        }
        Refined next = refine(points, log_tau, log_min, log_max);
        if (!(next.fit.cost < best.fit.cost)) {
            break;
        }
        best = std::move(next);
    }
    return best;
}

}  // namespace

std::vector<FittedStage> fit_foster_stages(const std::vector<double>& times,
                                           const std::vector<double>& zth, int stages) {
    const Index rows = static_cast<Index>(times.size());
    const Index cols = std::min<Index>({stages, rows, kMaxStages});
    const double z_end = zth.back();

    Points points;
    points.log_t.resize(rows);
    points.weight.resize(rows);
    points.target.resize(rows);
    // A point at or below 0 is a reading below what the curve resolves: its
    // error is relative to the smallest positive Zth, not infinitely weighted.
    double floor = 1.0;
    for (const double z : zth) {
        if (z > 0.0) {
            floor = std::min(floor, z / z_end);
        }
    }
    floor = std::max(floor, kWeightFloor);
    for (Index k = 0; k < rows; ++k) {
        // Infinite for a point that dwarfs the last: weight 0, target 1.
        const double z = zth[static_cast<size_t>(k)] / z_end;
        const double scale = std::max(std::abs(z), floor);
        points.log_t[k] = std::log(times[static_cast<size_t>(k)]);
        points.weight[k] = 1.0 / scale;
        points.target[k] = scale == floor ? z / floor : std::copysign(1.0, z);
    }
    const double end_weight = kEndWeight * std::max(1.0, points.weight.head(rows - 1).norm());
    points.weight[rows - 1] *= end_weight;
    points.target[rows - 1] *= end_weight;

    // In logarithms: the bounds stay normal doubles whatever the times.
    const double log_first = points.log_t[0];
    const double log_max = points.log_t[rows - 1];
    const double log_min =
        std::min(log_max, std::max(log_first + std::log(kFastestTauRatio),
                                   std::log(std::numeric_limits<double>::min())));

    // Two starts: the time constants spaced evenly in log from the first
    // point to the last, and those read off the grid; the lower cost wins.
    VectorXd spaced(cols);
    for (Index j = 0; j < cols; ++j) {
        spaced[j] = cols == 1 ? 0.5 * (log_first + log_max)
                              : log_first + (log_max - log_first) * static_cast<double>(j) /
                                                static_cast<double>(cols - 1);
    }
    const Grid grid = make_grid(points, log_min, log_max);
    Refined best = fit_from(points, grid, spaced, log_min, log_max);
    Refined other = fit_from(points, grid, start_from_grid(points, grid, cols), log_min, log_max);
    if (other.fit.cost < best.fit.cost) {
        best = std::move(other);
    }

    // The fit's Zth at the last point, relative to the curve's there.
    const double end_fit =
        best.fit.design.row(rows - 1).dot(best.fit.rth) / points.weight[rows - 1];
    const double end_scale = end_fit > 0.0 ? z_end / end_fit : z_end;
    std::vector<FittedStage> fitted(static_cast<size_t>(cols));
    const double total = best.fit.rth.sum();
    for (Index j = 0; j < cols; ++j) {
        const double r = best.fit.rth[j];
        // Within the bounds, but exp may round its logarithm's value past them.
        const double tau = std::clamp(std::exp(best.log_tau[j]),
                                      std::numeric_limits<double>::min(), times.back());
        fitted[static_cast<size_t>(j)] = {r > kNegligibleRth * total ? r * end_scale : 0.0, tau};
    }
    std::stable_sort(fitted.begin(), fitted.end(),
                     [](const FittedStage& a, const FittedStage& b) { return a.tau < b.tau; });
    return fitted;
}

}  // namespace kelvor::detail
