/*
 * Checks MNAAssembler::evaluate_waveform against hand-computed values for each waveform kind.
 * Small builder functions fill the waveform structs field by field, and wave_cases lists named
 * (waveform, time, expected) cases. A parameterised test evaluates each case through an assembler
 * built on an empty Circuit. Two further tests require that evaluation keeps no state between
 * calls and that a valueless Waveform variant raises std::bad_variant_access.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "kelvor/circuit.h"
#include "kelvor/mna_assembler.h"

using namespace kelvor;

namespace {

PulseWaveform pulse(double v1, double v2, double td, double tr, double tf, double pw,
                    double period) {
    PulseWaveform p;
    p.v1 = v1;
    p.v2 = v2;
    p.td = td;
    p.tr = tr;
    p.tf = tf;
    p.pw = pw;
    p.period = period;
    return p;
}

SineWaveform sine(double offset, double amplitude, double frequency, double delay,
                  double damping) {
    SineWaveform s;
    s.offset = offset;
    s.amplitude = amplitude;
    s.frequency = frequency;
    s.delay = delay;
    s.damping = damping;
    return s;
}

PWLWaveform pwl(std::vector<std::pair<double, double>> points) {
    PWLWaveform w;
    w.points = std::move(points);
    return w;
}

// The PWM levels are fixed at -1 off and 7 on, so every PWM case below expects one of these two
// values.
PWMWaveform pwm(double frequency, double duty, double dead_time, double phase,
                bool complementary) {
    PWMWaveform w;
    w.v_off = -1.0;
    w.v_on = 7.0;
    w.frequency = frequency;
    w.duty = duty;
    w.dead_time = dead_time;
    w.phase = phase;
    w.complementary = complementary;
    return w;
}

struct WaveCase {
    std::string name;
    Waveform waveform;
    double t;
    double expected;
    // Lets gtest print a failing case by its name rather than by its raw bytes.
    friend void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name; }
};

class WaveformValues : public ::testing::TestWithParam<WaveCase> {};

// Used as a time value: a PWL lookup at NaN is expected to give its last point's value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kTwoPi = 6.283185307179586;

std::vector<WaveCase> wave_cases() {
    // With td=1, tr=0.2, pw=1, tf=0.2 and period 2, the pulse rises from 1 to 1.2, stays high to
    // 2.2 and falls to 2.4. So t=1.1 and t=2.3 sit halfway at 0.5, and t=3.1 repeats t=1.1.
    const PulseWaveform p = pulse(0, 1, 1, 0.2, 0.2, 1, 2);
    const PWLWaveform ramp = pwl({{0, 0}, {1, 10}, {2, 10}, {3, 0}});
    // Two points at t=1: at the shared time the first point's value 0 holds, and after it 5.
    const PWLWaveform jump = pwl({{1, 0}, {1, 5}});
    // Sine at t=0.015 is 0.005 s past the delay, a quarter period at 50 Hz, hence the peak; the
    // damped case is 0.01 s past its delay, giving sin(pi/2)=1 times exp(-100*0.01). PWM at 1 kHz
    // has period 1e-3, and duty 0.5 ends the on interval at 5e-4. Dead time 1e-5 holds the off
    // level at each switch-on, so the complementary output is on from 5.1e-4. Phase 0.25 at t=0
    // matches the unphased output at 2.5e-4, and -7.5e-4 wraps to 2.5e-4.
    return {
        {"dc", DCWaveform(3.5), 123.0, 3.5},
        {"pulse_before_delay", p, 0.5, 0.0},
        {"pulse_rising", p, 1.1, 0.5},
        {"pulse_high", p, 2.0, 1.0},
        {"pulse_falling", p, 2.3, 0.5},
        {"pulse_low_after_fall", p, 2.6, 0.0},
        {"pulse_second_period_rising", p, 3.1, 0.5},
        {"pulse_at_delay_with_rise", pulse(2, 9, 1, 0.5, 0.5, 1, 4), 1.0, 2.0},
        {"pulse_at_delay_without_rise", pulse(2, 9, 1, 0.0, 0.5, 1, 4), 1.0, 9.0},
        {"pulse_zero_period", pulse(3, 9, 1, 0.5, 0.5, 1, 0), 1.7, 3.0},
        {"sine_before_delay", sine(1, 2, 50, 0.01, 0), 0.005, 1.0},
        {"sine_peak", sine(1, 2, 50, 0.01, 0), 0.015, 1.0 + 2.0 * std::sin(kTwoPi * 50 * 0.005)},
        {"sine_damped", sine(1, 2, 25, 0.01, 100), 0.02, 1.0 + 2.0 * std::exp(-1.0)},
        {"pwl_first_segment", ramp, 0.5, 5.0},
        {"pwl_flat_segment", ramp, 1.5, 10.0},
        {"pwl_falling_segment", ramp, 2.5, 5.0},
        {"pwl_after_last", ramp, 4.0, 0.0},
        {"pwl_before_first", ramp, -1.0, 0.0},
        {"pwl_jump_before", jump, 0.5, 0.0},
        {"pwl_jump_at", jump, 1.0, 0.0},
        {"pwl_jump_after", jump, 1.5, 5.0},
        {"pwl_empty", PWLWaveform{}, 1.0, 0.0},
        {"pwl_single_point", pwl({{2, 7}}), 9.0, 7.0},
        {"pwl_nan_time_takes_last", ramp, kNaN, 0.0},
        {"pwm_in_dead_time", pwm(1000, 0.5, 1e-5, 0, false), 0.5e-5, -1.0},
        {"pwm_on", pwm(1000, 0.5, 1e-5, 0, false), 2e-5, 7.0},
        {"pwm_on_late", pwm(1000, 0.5, 1e-5, 0, false), 4.9e-4, 7.0},
        {"pwm_off_at_duty", pwm(1000, 0.5, 1e-5, 0, false), 5e-4, -1.0},
        {"pwm_off", pwm(1000, 0.5, 1e-5, 0, false), 9e-4, -1.0},
        {"pwm_complementary_dead_time", pwm(1000, 0.5, 1e-5, 0, true), 5.05e-4, -1.0},
        {"pwm_complementary_on", pwm(1000, 0.5, 1e-5, 0, true), 5.2e-4, 7.0},
        {"pwm_complementary_off_in_first_half", pwm(1000, 0.5, 1e-5, 0, true), 2e-4, -1.0},
        {"pwm_phase_advances_pattern", pwm(1000, 0.2, 0, 0.25, false), 0.0, -1.0},
        {"pwm_phase_reference", pwm(1000, 0.2, 0, 0, false), 2.5e-4, -1.0},
        {"pwm_without_phase_at_zero", pwm(1000, 0.2, 0, 0, false), 0.0, 7.0},
        {"pwm_negative_time_wraps", pwm(1000, 0.5, 0, 0, false), -7.5e-4, 7.0},
        {"pwm_zero_frequency", pwm(0, 0.5, 0, 0, false), 1e-3, -1.0},
    };
}

// An empty circuit suffices because only evaluate_waveform is used; results must match to 1e-12.
TEST_P(WaveformValues, ValueAtTime) {
    Circuit circuit;
    const MNAAssembler assembler(circuit);
    const WaveCase& c = GetParam();
    EXPECT_NEAR(assembler.evaluate_waveform(c.waveform, c.t), c.expected, 1e-12);
}

// Each case's name becomes the test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Waveforms, WaveformValues, ::testing::ValuesIn(wave_cases()),
                         [](const auto& info) { return info.param.name; });

// Evaluation is stateless: times may go back, as during event bisection.
TEST(Waveforms, EvaluationOrderDoesNotMatter) {
    Circuit circuit;
    const MNAAssembler assembler(circuit);
    const Waveform w = pulse(0, 1, 1, 0.2, 0.2, 1, 2);
    const double forward = assembler.evaluate_waveform(w, 2.3);
    assembler.evaluate_waveform(w, 100.0);
    assembler.evaluate_waveform(w, 0.0);
    EXPECT_EQ(assembler.evaluate_waveform(w, 2.3), forward);
}

TEST(Waveforms, ValuelessVariantThrows) {
    // Its conversion throws inside emplace after the DC alternative is destroyed, which leaves the
    // variant valueless.
    struct Boom {
        operator PWLWaveform() const { throw 1; }
    };
    Waveform w = DCWaveform(1.0);
    try {
        w.emplace<PWLWaveform>(Boom{});
    } catch (int) {
    }
    ASSERT_TRUE(w.valueless_by_exception());
    Circuit circuit;
    const MNAAssembler assembler(circuit);
    // The test requires the exact what() text of the standard library in use, not just the
    // exception type.
    try {
        assembler.evaluate_waveform(w, 0.0);
        FAIL() << "expected std::bad_variant_access";
    } catch (const std::bad_variant_access& e) {
        EXPECT_STREQ(e.what(), "std::visit: variant is valueless");
    }
}

}  // namespace
