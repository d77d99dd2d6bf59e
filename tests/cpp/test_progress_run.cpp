// Progress-reporting run: throttling, report fields, signal metadata and the
// step-reduction and slow-step counters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/simulator.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

// Collects progress reports in arrival order. config() builds a throttle with the given interval
// in milliseconds and step count, and its callback captures this, so a Recorder must outlive any
// run that uses its config.
struct Recorder {
    std::vector<SimulationProgress> reports;
    ProgressCallbackConfig config(double min_interval_ms, int32_t min_steps) {
        ProgressCallbackConfig c;
        c.min_interval_ms = min_interval_ms;
        c.min_steps = min_steps;
        c.callback = [this](const SimulationProgress& p) { reports.push_back(p); };
        return c;
    }
};

TEST(ProgressRun, ReportsAfterEveryStepWhenEitherThrottleIsOff) {
    const Circuit c = rc_circuit();
    Simulator sim(c, fixed_step(1e-5, 2e-4));
    struct Case {
        double interval;
        int32_t steps;
    };
    // An interval of 0 turns off the time throttle, and a step count of 1, 0 or a negative value
    // turns off the step throttle. Either one alone gives a report after each of the 20 accepted
    // steps (2e-4 / 1e-5).
    for (const Case& k : {Case{0.0, 1000000}, Case{1e9, 1}, Case{1e9, 0}, Case{1e9, -5}}) {
        Recorder rec;
        const SimulationResult r =
            sim.run_transient_with_progress({}, {}, nullptr, rec.config(k.interval, k.steps));
        ASSERT_EQ(r.total_steps, 20);
        ASSERT_EQ(rec.reports.size(), 20u) << k.interval << " " << k.steps;
        for (size_t i = 0; i < rec.reports.size(); ++i) {
            // Report i belongs to step i + 1. time[0] is the start point, which has no report, so
            // the times are offset by one.
            EXPECT_EQ(rec.reports[i].steps_completed, static_cast<int64_t>(i + 1));
            EXPECT_EQ(rec.reports[i].current_time, r.time[i + 1]);
        }
    }
}

TEST(ProgressRun, MinStepsThrottleCountsAcceptedSteps) {
    const Circuit c = rc_circuit();
    Simulator sim(c, fixed_step(1e-6, 250e-6));
    Recorder rec;
    // With a 1e9 ms interval the time throttle never fires. Reports come at steps 100 and 200 of
    // 250, and the last 50 steps never reach the threshold, so no report is made at the end.
    const SimulationResult r =
        sim.run_transient_with_progress({}, {}, nullptr, rec.config(1e9, 100));
    ASSERT_EQ(r.total_steps, 250);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0].steps_completed, 100);
    EXPECT_EQ(rec.reports[1].steps_completed, 200);
    EXPECT_EQ(rec.reports[1].current_time, r.time[200]);
}

TEST(ProgressRun, ReportFields) {
    const Circuit c = rc_circuit();
    SimulationOptions o = fixed_step(1e-6, 1e-3);
    o.tstart = 0.0;
    Simulator sim(c, o);
    Recorder rec;
    const SimulationResult r = sim.run_transient_with_progress({}, {}, nullptr, rec.config(0, 1));
    ASSERT_EQ(rec.reports.size(), 1000u);
    double elapsed = 0.0;
    for (const SimulationProgress& p : rec.reports) {
        EXPECT_EQ(p.total_time, 1e-3);
        EXPECT_DOUBLE_EQ(p.progress_percent, p.current_time * 100.0 / 1e-3);
        EXPECT_EQ(p.total_steps_estimate, 1000);
        EXPECT_GE(p.newton_iterations, 1);
        // The warning flag matches the slow-step rule exactly: more than 10 Newton iterations on
        // that step.
        EXPECT_EQ(p.convergence_warning, p.newton_iterations > 10);
        EXPECT_EQ(p.memory_bytes, -1);
        EXPECT_GE(p.elapsed_seconds, elapsed);
        elapsed = p.elapsed_seconds;
        // Up to 0.1 % progress the remaining time is -1. After that it scales elapsed time by the
        // fraction left. For example, f = 0.25 with 2 s elapsed gives 2 / 0.25 * 0.75 = 6 s.
        if (p.progress_percent <= 0.1) {
            EXPECT_EQ(p.estimated_remaining_seconds, -1.0);
        } else {
            const double f = p.progress_percent / 100.0;
            EXPECT_DOUBLE_EQ(p.estimated_remaining_seconds, p.elapsed_seconds / f * (1 - f));
        }
    }
    // The first report, at t = 1e-6 of 1e-3, is at exactly 0.1 %, so it still falls in the -1
    // branch.
    EXPECT_EQ(rec.reports.front().estimated_remaining_seconds, -1.0);  // 0.1 % exactly
    EXPECT_EQ(rec.reports.back().progress_percent, 100.0);
    EXPECT_EQ(rec.reports.back().estimated_remaining_seconds, 0.0);
    EXPECT_LE(rec.reports.back().elapsed_seconds, r.total_time_seconds);
}

// The estimate is (tstop - tstart) / dt of the options, whatever the steps do.
TEST(ProgressRun, StepEstimateComesFromTheOptionsAndSaturates) {
    const Circuit c = rc_circuit();
    Simulator sim(c);  // tstop 1, dt 1e-6, dtmax 1e-3: about a thousand steps
    Recorder rec;
    // The run grows its step towards dtmax and takes fewer than 2000 steps. The estimate still
    // stays at 1 / 1e-6 = 1e6, because it comes from the options, not from the steps taken.
    const SimulationResult r = sim.run_transient_with_progress({}, {}, nullptr, rec.config(0, 1));
    ASSERT_EQ(r.final_status, SolverStatus::Success);
    ASSERT_LT(r.total_steps, 2000);
    ASSERT_EQ(rec.reports.size(), static_cast<size_t>(r.total_steps));
    for (const SimulationProgress& p : rec.reports) {
        EXPECT_EQ(p.total_steps_estimate, 1000000);
    }

    SimulationOptions huge;
    // 1e300 / 1e-300 does not fit in int64_t, so the estimate saturates at its maximum. The stop
    // control ends the run after the single report that is checked.
    huge.tstop = 1e300;
    huge.dt = 1e-300;
    huge.use_ic = true;
    sim.set_options(huge);
    Recorder big;
    StopAtPass stop(2);
    sim.run_transient_with_progress({}, {}, &stop, big.config(0, 1));
    ASSERT_EQ(big.reports.size(), 1u);
    EXPECT_EQ(big.reports[0].total_steps_estimate, std::numeric_limits<int64_t>::max());
}

TEST(ProgressRun, EmptyCallbackStillFillsSignalInfoAndCounters) {
    Circuit c = rc_circuit();
    c.add_inductor("L1", "out", "0", 1e-3);
    Simulator sim(c, fixed_step(1e-5, 1e-4));
    // A default-constructed config has no callback, yet the run still builds signal_info and both
    // counters.
    const SimulationResult r = sim.run_transient_with_progress({}, {}, nullptr, {});
    ASSERT_EQ(r.final_status, SolverStatus::Success);
    // Node voltages come first, then the branch currents of V1 and L1. Current signals carry no
    // nodes, and no signal names a component.
    ASSERT_EQ(r.signal_info.size(), 4u);
    const std::vector<std::string> names{"V(in)", "V(out)", "I(V1)", "I(L1)"};
    EXPECT_EQ(r.signal_names, names);
    for (size_t i = 0; i < 4; ++i) {
        const SignalInfo& s = r.signal_info[i];
        EXPECT_EQ(s.name, names[i]);
        EXPECT_EQ(s.component, "");
        if (i < 2) {
            EXPECT_EQ(s.type, "voltage");
            EXPECT_EQ(s.unit, "V");
            EXPECT_EQ(s.nodes, std::vector<std::string>{i == 0 ? "in" : "out"});
        } else {
            EXPECT_EQ(s.type, "current");
            EXPECT_EQ(s.unit, "A");
            EXPECT_TRUE(s.nodes.empty());
        }
    }
    EXPECT_EQ(r.convergence_failures, 0);
    EXPECT_EQ(r.timestep_reductions, 0);

    // The same points as the plain run.
    const SimulationResult plain = sim.run_transient();
    EXPECT_EQ(plain.time, r.time);
    ASSERT_EQ(plain.data.size(), r.data.size());
    for (size_t k = 0; k < r.data.size(); ++k) {
        EXPECT_TRUE(identical(plain.data[k], r.data[k]));
    }
    EXPECT_TRUE(plain.signal_info.empty());
}

TEST(ProgressRun, FailedDCPointHasSignalInfoAndZeroCounters) {
    const Circuit c = rc_with_floating_node();
    SimulationOptions o;
    Simulator sim(c, o);
    Recorder rec;
    // The singular DC point ends the run before any step, so no report is made. signal_info is
    // still filled, and its third entry is the voltage of the floating node.
    const SimulationResult r = sim.run_transient_with_progress({}, {}, nullptr, rec.config(0, 1));
    EXPECT_EQ(r.final_status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.signal_info.size(), 4u);
    EXPECT_EQ(r.signal_info[2].nodes, std::vector<std::string>{"float"});
    EXPECT_EQ(r.convergence_failures, 0);
    EXPECT_EQ(r.timestep_reductions, 0);
    EXPECT_TRUE(rec.reports.empty());
}

TEST(ProgressRun, CountsStepReductions) {
    // Resistive, one iteration allowed: a step converges only where the
    // source is 0, which the first step reaches after three halvings.
    Circuit c;
    PWLWaveform w;
    w.points = {{0.0, 0.0}, {0.2e-6, 0.0}, {0.2001e-6, 1.0}, {1.1e-6, 1.0}, {1.2e-6, 0.0}};
    c.add_voltage_source("V1", "in", "0", w);
    c.add_resistor("R1", "in", "0", 1.0);
    SimulationOptions o = fixed_step(1e-6, 1e-3);
    o.max_newton_iterations = 1;
    Simulator sim(c, o);
    StopAtPass stop(2);
    const SimulationResult r = sim.run_transient_with_progress({}, {}, &stop, {});
    EXPECT_EQ(r.error_message, "Simulation stopped by user");
    ASSERT_EQ(r.total_steps, 1);
    // Each failed one-iteration solve halves the step: 1e-6, 0.5e-6, 0.25e-6, 0.125e-6. The last
    // lands before the source leaves 0 at 0.2e-6, and each halving adds one to
    // timestep_reductions.
    EXPECT_EQ(r.time[1], 0.125e-6);
    EXPECT_EQ(r.timestep_reductions, 3);
}

// Slow steps are those whose solve took more than 10 iterations.
TEST(ProgressRun, CountsSlowSteps) {
    PWLWaveform w;
    w.points = {{0.0, 0.0}, {1e-6, 0.0}, {1.0001e-6, 20.0}};
    // The jump to 20 V just after 1e-6 drives the diode solve past 10 iterations on at least one
    // step. convergence_failures counts those slow steps even though they converge, and no step is
    // halved.
    const Circuit c = diode_into_load(w, 1.0);
    Simulator sim(c, fixed_step(1e-6, 5e-6));
    Recorder rec;
    const SimulationResult r = sim.run_transient_with_progress({}, {}, nullptr, rec.config(0, 1));
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    int slow = 0;
    for (const SimulationProgress& p : rec.reports) {
        slow += p.newton_iterations > 10 ? 1 : 0;
    }
    EXPECT_GE(slow, 1);
    EXPECT_EQ(r.convergence_failures, slow);
    EXPECT_EQ(r.timestep_reductions, 0);
}

// The progress callback comes after the data callback of the same step.
TEST(ProgressRun, ProgressFollowsTheDataCallback) {
    const Circuit c = rc_circuit();
    Simulator sim(c, fixed_step(1e-5, 5e-5));
    std::vector<std::string> order;
    ProgressCallbackConfig cfg;
    cfg.min_steps = 1;
    cfg.callback = [&](const SimulationProgress& p) {
        order.push_back("progress " + std::to_string(p.steps_completed));
    };
    int data = 0;
    sim.run_transient_with_progress(
        [&](double, const VectorXd&) { order.push_back("data " + std::to_string(data++)); }, {},
        nullptr, cfg);
    // "data 0" is the stored start point, which has no progress report. After it, each step gives
    // its data callback first and then its progress report with the same step number.
    const std::vector<std::string> expected{"data 0",     "data 1", "progress 1", "data 2",
                                            "progress 2", "data 3", "progress 3", "data 4",
                                            "progress 4", "data 5", "progress 5"};
    EXPECT_EQ(order, expected);
}

}  // namespace
