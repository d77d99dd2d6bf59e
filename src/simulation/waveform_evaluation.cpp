#include <cmath>
#include <variant>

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

}  // namespace

double MNAAssembler::evaluate_waveform(const Waveform& waveform, double t) const {
    return std::visit([t](const auto& w) { return value_at(w, t); }, waveform);
}

}  // namespace kelvor
