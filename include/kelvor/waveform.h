#pragma once

#include <utility>
#include <variant>
#include <vector>

namespace kelvor {

// Constant level. Always built with its value.
struct DCWaveform {
    double value;
    explicit DCWaveform(double v) : value(v) {}
};

struct PulseWaveform {
    double v1 = 0.0;
    double v2 = 0.0;
    double td = 0.0;
    double tr = 0.0;
    double tf = 0.0;
    double pw = 0.0;
    double period = 0.0;
};

struct SineWaveform {
    double offset = 0.0;
    double amplitude = 0.0;
    double frequency = 0.0;
    double delay = 0.0;
    double damping = 0.0;
};

// (time, value) pairs, kept in the order given.
struct PWLWaveform {
    std::vector<std::pair<double, double>> points;
};

struct PWMWaveform {
    double v_off = 0.0;
    double v_on = 5.0;
    double frequency = 10000.0;
    double duty = 0.5;
    double dead_time = 0.0;
    double phase = 0.0;
    bool complementary = false;

    // No divisor test: a zero frequency gives the IEEE 754 result.
    double period() const { return 1.0 / frequency; }
    double t_on() const { return (1.0 / frequency) * duty; }
};

using Waveform = std::variant<DCWaveform, PulseWaveform, SineWaveform, PWLWaveform, PWMWaveform>;

}  // namespace kelvor
