#pragma once

// Least-squares fit of the stages of a Foster network to the points of a
// thermal impedance curve.

#include <vector>

namespace kelvor::detail {

struct FittedStage {
    double rth;
    double tau;
};

// Fits Zth(t) = sum of rth_i (1 - exp(-t / tau_i)) to the points (times[k],
// zth[k]) by least squares on the relative error, every rth_i >= 0, the last
// point held. For given time constants the resistances come from
// non-negative least squares; the time constants are refined by
// Levenberg-Marquardt in log tau on that projected problem, from two starts
// (spaced evenly in log from the first time to the last, and read off a fine
// grid), and kept within [times.front() / 100, times.back()]. Deterministic.
//
// times: positive, finite and strictly increasing, at least two; zth: finite,
// the last one positive. Fits min(stages, points, 16) stages, stages >= 1, and
// returns them in order of increasing tau; a stage of negligible resistance
// (below 1e-12 of the total) gets rth 0. The resistances are finite unless the
// Zth values come within a factor of two of the largest double.
std::vector<FittedStage> fit_foster_stages(const std::vector<double>& times,
                                           const std::vector<double>& zth, int stages);

}  // namespace kelvor::detail
