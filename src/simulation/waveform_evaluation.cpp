#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "assembler_internals.h"

#include "kelvor/mna_assembler.h"

namespace kelvor {

namespace {

constexpr double kTwoPi = 6.283185307179586;

double value_at(const DCWaveform& w, double) { return w.value; }

// One period: rise during tr, high during pw, fall during tf, then low. An
// edge of zero duration is skipped by its strict test.
double value_at(const PulseWaveform& w, double t) {
    if (t < w.td) {
        return w.v1;
    }
    double tau = std::fmod(t - w.td, w.period);
    if (tau < w.tr) {
        return tau / w.tr * (w.v2 - w.v1) + w.v1;
    }
    tau -= w.tr;
    if (tau < w.pw) {
        return w.v2;
    }
    tau -= w.pw;
    if (tau < w.tf) {
        return tau / w.tf * (w.v1 - w.v2) + w.v2;
    }
    return w.v1;
}

double value_at(const SineWaveform& w, double t) {
    if (t < w.delay) {
        return w.offset;
    }
    const double u = t - w.delay;
    return (std::exp(-w.damping * u) * w.amplitude) * std::sin(kTwoPi * w.frequency * u) +
           w.offset;
}

// Held constant before the first and after the last point; the scan never
// divides by zero because every point passed over lies before t.
double value_at(const PWLWaveform& w, double t) {
    const auto& p = w.points;
    if (p.empty()) {
        return 0.0;
    }
    if (t <= p.front().first) {
        return p.front().second;
    }
    if (t >= p.back().first) {
        return p.back().second;
    }
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i].first >= t) {
            return (p[i].second - p[i - 1].second) *
                       ((t - p[i - 1].first) / (p[i].first - p[i - 1].first)) +
                   p[i - 1].second;
        }
    }
    return p.back().second;
}

// Normal output on in [dead_time, duty T), complementary in
// [duty T + dead_time, T): never both on, each turn-on after dead_time off.
double value_at(const PWMWaveform& w, double t) {
    const double T = 1.0 / w.frequency;
    double tau = std::fmod(w.phase * T + t, T);
    if (tau < 0) {
        tau += T;
    }
    bool on;
    if (!w.complementary) {
        on = w.dead_time <= tau && tau < w.duty * T;
    } else {
        on = w.duty * T + w.dead_time <= tau && tau < T;
    }
    return on ? w.v_on : w.v_off;
}

// ---- Corners: the times after which a waveform changes its course ----

constexpr double kNone = std::numeric_limits<double>::infinity();

double corner_after(const DCWaveform&, double) { return kNone; }

// The pulse's edges in the period holding t, then those of the next.
double corner_after(const PulseWaveform& w, double t) {
    if (t < w.td) {
        return w.td;
    }
    if (!(w.period > 0)) {
        return kNone;
    }
    const double base = std::isfinite(w.period)
                            ? w.td + std::floor((t - w.td) / w.period) * w.period
                            : w.td;
    const double offsets[] = {w.tr, w.tr + w.pw, w.tr + w.pw + w.tf, w.period};
    for (double offset : offsets) {
        const double corner = base + offset;
        if (corner > t) {
            return corner;
        }
    }
    return std::isfinite(w.period) ? base + 2.0 * w.period : kNone;
}

double corner_after(const SineWaveform& w, double t) { return t < w.delay ? w.delay : kNone; }

double corner_after(const PWLWaveform& w, double t) {
    for (const auto& point : w.points) {
        if (point.first > t) {
            return point.first;
        }
    }
    return kNone;
}

// The edges of the output within the period, at the phases where it turns on
// and off.
double corner_after(const PWMWaveform& w, double t) {
    if (!(w.frequency > 0) || !std::isfinite(w.frequency)) {
        return kNone;
    }
    const double T = 1.0 / w.frequency;
    double tau = std::fmod(w.phase * T + t, T);
    if (tau < 0) {
        tau += T;
    }
    const double on = w.complementary ? w.duty * T + w.dead_time : w.dead_time;
    const double off = w.complementary ? T : w.duty * T;
    // An edge that rounding puts within t's own last place is t itself: the
    // one after it is next.
    double next = kNone;
    for (double edge : {on, off, on + T, off + T, on + 2.0 * T}) {
        const double corner = t + (edge - tau);
        if (corner > t) {
            next = std::min(next, corner);
        }
    }
    return next;
}

}  // namespace

double MNAAssembler::next_source_corner(double t) const {
    double next = kNone;
    for (int index : source_elements_) {
        const Component& c = circuit_->components()[elements_[index].component];
        const Waveform* w = nullptr;
        if (const auto* v = std::get_if<VoltageSourceParams>(&c.params)) {
            w = &v->waveform;
        } else if (const auto* i = std::get_if<CurrentSourceParams>(&c.params)) {
            w = &i->waveform;
        }
        if (w != nullptr) {
            next = std::min(next, std::visit([t](const auto& x) { return corner_after(x, t); }, *w));
        }
    }
    return next;
}

double MNAAssembler::evaluate_waveform(const Waveform& waveform, double t) const {
    return std::visit([t](const auto& w) { return value_at(w, t); }, waveform);
}

}  // namespace kelvor
