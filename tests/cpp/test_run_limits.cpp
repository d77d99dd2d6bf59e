// Limits a run keeps whatever its options: no step longer than dtmax, even
// where the last step is stretched to end at tstop, and refusal of options
// whose span or step bounds cannot describe a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/simulation_controller.h"
#include "kelvor/simulator.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

struct StretchCase {
    const char* name;
    double tstop, dt, dtmin, dtmax;
    friend void PrintTo(const StretchCase& c, std::ostream* os) { *os << c.name; }
};

class LastStep : public ::testing::TestWithParam<StretchCase> {};

// A halving floor as large as dtmax used to stretch the step before the end
// over the rest of the span, up to dtmin + dt.
TEST_P(LastStep, NeverLongerThanDtmax) {
    const StretchCase& k = GetParam();
    SimulationOptions o;
    o.tstop = k.tstop;
    o.dt = k.dt;
    o.dtmin = k.dtmin;
    o.dtmax = k.dtmax;
    o.use_ic = true;
    const SimulationResult r = simulate(rc_circuit(), o);
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    EXPECT_EQ(r.time.back(), k.tstop);
    EXPECT_GT(r.total_steps, 1);
    for (size_t i = 1; i < r.num_points(); ++i) {
        EXPECT_LE(r.time[i] - r.time[i - 1], k.dtmax * (1 + 1e-9)) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LastStep,
    ::testing::Values(StretchCase{"FloorEqualToCeiling", 1e-4, 1e-7, 1e-6, 1e-6},
                      StretchCase{"FloorHalfTheCeiling", 1.3e-4, 1e-4, 5e-5, 1e-4},
                      StretchCase{"FixedStepsWithFloorAtTheStep", 1e-4, 3e-6, 3e-6, 3e-6}),
    [](const auto& info) { return std::string(info.param.name); });

// The rounding sliver of accumulated fixed steps still joins the last step:
// 500 steps of 1e-5 end at 5e-3 in exactly 500 steps, also with a large
// floor, and so do 150 000 steps of 1e-8, whose sum falls short of tstop by
// about 1e-7 of a step.
TEST(LastStepStretch, RoundingSliverOfStepsAtDtmaxStillJoins) {
    struct Case {
        double dt, tstop, dtmin;
        int steps;
    };
    const Case cases[] = {{1e-5, 5e-3, 1e-15, 500}, {1e-5, 5e-3, 1e-5, 500},
                          {1e-8, 1.5e-3, 1e-15, 150000}};
    for (const Case& k : cases) {
        SimulationOptions o = fixed_step(k.dt, k.tstop);
        o.dtmin = k.dtmin;
        o.streaming_decimation = k.steps;  // stores the first point and the last
        const SimulationResult r = simulate(rc_circuit(), o);
        ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
        EXPECT_EQ(r.total_steps, k.steps) << "dt " << k.dt << ", dtmin " << k.dtmin;
        EXPECT_EQ(r.time.back(), k.tstop);
    }
}

std::string refusal(const SimulationOptions& o, bool progress_run) {
    const Circuit c = rc_circuit();
    Simulator sim(c, o);
    bool called = false;
    const DataCallback data = [&](double, const Eigen::VectorXd&) { called = true; };
    try {
        if (progress_run) {
            sim.run_transient_with_progress(data, {}, nullptr, {});
        } else {
            sim.run_transient(data);
        }
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(called);
        return e.what();
    }
    return "accepted";
}

TEST(RunOptionChecks, FloorAboveCeilingIsRefusedNamingBoth) {
    SimulationOptions o = fixed_step(1e-6, 1e-4);
    o.dtmin = 1.0;
    for (const bool progress_run : {false, true}) {
        EXPECT_EQ(refusal(o, progress_run),
                  "dtmin must not be greater than dtmax, got dtmin 1 and dtmax 1e-06");
    }
    o.dtmin = o.dtmax;  // equal is a valid floor
    EXPECT_EQ(refusal(o, false), "accepted");
}

TEST(RunOptionChecks, NaNBoundsAreRefused) {
    const double nan = std::nan("");
    struct Case {
        double tstart, tstop;
        const char* message;
    };
    const Case cases[] = {
        {nan, 1e-4, "tstart must be a finite number, got nan"},
        {0.0, nan, "tstop must be a finite number, got nan"},
        {nan, nan, "tstart must be a finite number, got nan"},
    };
    for (const Case& k : cases) {
        SimulationOptions o = fixed_step(1e-6, k.tstop);
        o.tstart = k.tstart;
        for (const bool progress_run : {false, true}) {
            EXPECT_EQ(refusal(o, progress_run), k.message);
        }
    }
    // An empty span ending at -inf takes no step and stays allowed.
    SimulationOptions o = fixed_step(1e-6, -INFINITY);
    EXPECT_EQ(refusal(o, false), "accepted");
}

// An infinite start used to be taken whenever the span was empty, giving
// Success with one point at t = inf; it is refused whatever tstop is.
TEST(RunOptionChecks, InfiniteStartIsRefusedWhateverTheStop) {
    struct Case {
        double tstart, tstop;
        const char* message;
    };
    const Case cases[] = {
        {INFINITY, 1e-4, "tstart must be a finite number, got inf"},
        {INFINITY, INFINITY, "tstart must be a finite number, got inf"},
        {INFINITY, std::nan(""), "tstart must be a finite number, got inf"},
        {-INFINITY, 1e-4, "tstart must be a finite number, got -inf"},
        {-INFINITY, -INFINITY, "tstart must be a finite number, got -inf"},
    };
    for (const Case& k : cases) {
        SimulationOptions o = fixed_step(1e-6, k.tstop);
        o.tstart = k.tstart;
        for (const bool progress_run : {false, true}) {
            EXPECT_EQ(refusal(o, progress_run), k.message) << k.tstart << " to " << k.tstop;
        }
    }
}

// Growth only raises the step towards dtmax, so a dt above dtmax used to hold
// every step of the run at dt. The first step is min(dt, dtmax) in every run
// form, and the progress run estimates its step count from that step.
struct FirstStepCase {
    const char* name;
    double dt, dtmax, tstop;
    int steps;  // of every run form, at the first step throughout
    friend void PrintTo(const FirstStepCase& c, std::ostream* os) { *os << c.name; }
};

class FirstStep : public ::testing::TestWithParam<FirstStepCase> {};

TEST_P(FirstStep, NeverAboveDtmaxInAnyRunForm) {
    const FirstStepCase& k = GetParam();
    SimulationOptions o;
    o.tstop = k.tstop;
    o.dt = k.dt;
    o.dtmax = k.dtmax;
    o.use_ic = true;
    const Circuit c = rc_circuit();
    const double first = std::min(k.dt, k.dtmax);
    for (int form = 0; form < 3; ++form) {
        Simulator sim(c, o);
        SimulationController controller;
        std::vector<int64_t> estimates;
        ProgressCallbackConfig each;
        each.min_steps = 1;
        each.callback = [&](const SimulationProgress& p) {
            estimates.push_back(p.total_steps_estimate);
        };
        const SimulationResult r =
            form == 0   ? sim.run_transient()
            : form == 1 ? sim.run_transient([](double, const VectorXd&) {}, {}, &controller)
                        : sim.run_transient_with_progress({}, {}, nullptr, each);
        ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
        EXPECT_EQ(r.time[1], first) << "form " << form;
        EXPECT_EQ(r.total_steps, k.steps) << "form " << form;
        EXPECT_EQ(r.time.back(), k.tstop);
        for (size_t i = 1; i < r.num_points(); ++i) {
            EXPECT_LE(r.time[i] - r.time[i - 1], k.dtmax * (1 + 1e-9))
                << "form " << form << ", step " << i;
        }
        // The capacitor charges as the backward-Euler RC does at that step.
        const double a = first / 1e-3;
        EXPECT_NEAR(r.data.back()[1], 5.0 * (1.0 - std::pow(1.0 / (1.0 + a), k.steps)),
                    1e-9);
        if (form == 2) {
            ASSERT_FALSE(estimates.empty());
            for (const int64_t e : estimates) {
                EXPECT_EQ(e, static_cast<int64_t>(k.tstop / first));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FirstStep,
    ::testing::Values(FirstStepCase{"DtAHundredTimesDtmax", 1e-5, 1e-7, 1e-5, 100},
                      FirstStepCase{"DefaultDtAboveASmallerDtmax", 1e-6, 2.5e-7, 1e-5, 40},
                      FirstStepCase{"DtLongerThanTheSpan", 1.0, 1e-6, 1e-5, 10},
                      FirstStepCase{"DtEqualToDtmax", 1e-6, 1e-6, 1e-5, 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
