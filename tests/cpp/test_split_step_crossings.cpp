// Several switching instants inside one step: each switch is switched at its
// own crossing, each crossing solved on from is a stored point of its own, in
// both run forms, and the step count stays that of the fixed step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "kelvor/simulator.h"

using namespace kelvor;
using kelvor_test::signal;

namespace {

constexpr double h = 0x1p-20;  // the step; every crossing below is exact in binary

enum class RunForm { Plain, Progress };

SimulationResult run(Simulator& sim, RunForm form, std::vector<SwitchEvent>* notices) {
    SwitchEventCallback on_event;
    if (notices != nullptr) {
        on_event = [notices](const SwitchEvent& e) { notices->push_back(e); };
    }
    if (form == RunForm::Plain) {
        return sim.run_transient({}, on_event, nullptr);
    }
    ProgressCallbackConfig progress;
    progress.callback = [](const SimulationProgress&) {};
    return sim.run_transient_with_progress({}, on_event, nullptr, progress);
}

SimulationOptions fixed_steps(double tstop) {
    SimulationOptions o;
    o.tstop = tstop;
    o.dt = h;
    o.dtmax = h;
    return o;
}

SwitchParams fast_switch() {
    SwitchParams p;
    p.ron = 1e-3;
    p.roff = 1e9;
    p.vth = 2.5;
    return p;
}

// A 0 -> 5 V gate step at t_on.
PulseWaveform gate_step(double t_on) {
    PulseWaveform w;
    w.v1 = 0.0;
    w.v2 = 5.0;
    w.td = t_on;
    w.tr = 0.0;
    w.tf = 0.0;
    w.pw = 1.0;
    w.period = 2.0;
    return w;
}

// 10 V into two switches, each loading 1 kOhm, closing a quarter step and
// three quarters of a step into the eleventh step.
Circuit two_switches_closing_in_one_step() {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    c.add_voltage_source("G1", "g1", "0", gate_step(10.25 * h));
    c.add_voltage_source("G2", "g2", "0", gate_step(10.75 * h));
    c.add_switch("S1", "in", "a", "g1", "0", fast_switch());
    c.add_switch("S2", "in", "b", "g2", "0", fast_switch());
    c.add_resistor("R1", "a", "0", 1e3);
    c.add_resistor("R2", "b", "0", 1e3);
    return c;
}

// A half bridge under complementary PWM (period 64 steps) whose dead time, a
// quarter step, is shorter than the step, into 10 Ohm.
Circuit half_bridge() {
    PWMWaveform high;
    high.v_off = 0.0;
    high.v_on = 5.0;
    high.frequency = 1.0 / (64 * h);
    high.duty = 0.5;
    high.dead_time = 0.25 * h;
    high.phase = -1.0 / 256;  // edges a quarter step into their steps
    PWMWaveform low = high;
    low.complementary = true;

    Circuit c;
    c.add_voltage_source("Vdc", "vdc", "0", DCWaveform(10.0));
    c.add_voltage_source("Gh", "gh", "0", high);
    c.add_voltage_source("Gl", "gl", "0", low);
    c.add_switch("SH", "vdc", "mid", "gh", "0", fast_switch());
    c.add_switch("SL", "mid", "0", "gl", "0", fast_switch());
    c.add_resistor("Rload", "mid", "0", 10.0);
    return c;
}

class SplitStepCrossings : public ::testing::TestWithParam<RunForm> {};

TEST_P(SplitStepCrossings, SecondSwitchClosesAtItsOwnCrossing) {
    const Circuit c = two_switches_closing_in_one_step();
    Simulator sim(c, fixed_steps(14 * h));
    std::vector<SwitchEvent> notices;
    const SimulationResult r = run(sim, GetParam(), &notices);
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    EXPECT_EQ(r.total_steps, 14);

    ASSERT_EQ(r.num_events(), 2u);
    EXPECT_EQ(r.events[0].component, "S1");
    EXPECT_EQ(r.events[0].type, SimulationEventType::SwitchClose);
    EXPECT_GE(r.events[0].time, 10.25 * h);
    EXPECT_LE(r.events[0].time, 10.25 * h + h / 1024);
    EXPECT_EQ(r.events[1].component, "S2");
    EXPECT_EQ(r.events[1].type, SimulationEventType::SwitchClose);
    // Bisected from the first crossing to the step's end.
    EXPECT_GE(r.events[1].time, 10.75 * h);
    EXPECT_LE(r.events[1].time, 10.75 * h + 0.75 * h / 1024);
    // S2 was open until its crossing: 10 V across it, divided by roff.
    EXPECT_NEAR(r.events[1].value1, 10.0, 1e-4);
    EXPECT_DOUBLE_EQ(r.events[1].value2, r.events[1].value1 / 1e9);

    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].switch_name, "S2");
    EXPECT_TRUE(notices[1].new_state);
    EXPECT_EQ(notices[1].time, r.events[1].time);

    // Each crossing is stored before the step's end (t = 11 h), with the
    // states from before its change: S1 open at the first, S1 closed and S2
    // open at the second; both loads are on at the end.
    const double v_on = 10.0 * 1e3 / (1e3 + 1e-3);
    const int a = signal(r, "V(a)");
    const int b = signal(r, "V(b)");
    ASSERT_EQ(r.num_points(), 17u);
    EXPECT_EQ(r.time[10], 10 * h);
    EXPECT_EQ(r.time[11], r.events[0].time);
    EXPECT_EQ(r.time[12], r.events[1].time);
    EXPECT_EQ(r.time[13], 11 * h);
    EXPECT_NEAR(r.data[11][a], 0.0, 1e-4);
    EXPECT_NEAR(r.data[12][a], v_on, 1e-9);
    EXPECT_NEAR(r.data[12][b], 0.0, 1e-4);
    EXPECT_NEAR(r.data[13][a], v_on, 1e-9);
    EXPECT_NEAR(r.data[13][b], v_on, 1e-9);

    const SwitchState* s2 = sim.assembler().find_switch_state("S2");
    ASSERT_NE(s2, nullptr);
    EXPECT_TRUE(s2->is_on);
    EXPECT_EQ(s2->turn_on_time, r.events[1].time);
    // Each closing is charged its own turn-on energy.
    const double e1 = std::abs(r.events[0].value1 * r.events[0].value2) * 0.5 * 1e-9;
    const double e2 = std::abs(r.events[1].value1 * r.events[1].value2) * 0.5 * 1e-9;
    EXPECT_DOUBLE_EQ(sim.power_losses().turn_on_loss, e1 + e2);
}

// A re-solve after the second crossing that does not converge ends the step
// at that crossing, with the state located there, as after a first one.
TEST_P(SplitStepCrossings, FailedResolveEndsTheStepAtTheSecondCrossing) {
    SwitchParams shorting = fast_switch();
    shorting.ron = 0.0;  // closing S2 makes the system unsolvable
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    c.add_voltage_source("G1", "g1", "0", gate_step(10.25 * h));
    c.add_voltage_source("G2", "g2", "0", gate_step(10.75 * h));
    c.add_switch("S1", "in", "a", "g1", "0", fast_switch());
    c.add_switch("S2", "in", "0", "g2", "0", shorting);
    c.add_resistor("R1", "a", "0", 1e3);
    SimulationOptions o = fixed_steps(14 * h);
    o.dtmin = 1e-12;
    Simulator sim(c, o);
    std::vector<SwitchEvent> notices;
    const SimulationResult r = run(sim, GetParam(), &notices);
    ASSERT_EQ(r.num_events(), 2u);
    EXPECT_EQ(r.events[1].component, "S2");
    EXPECT_GE(r.events[1].time, 10.75 * h);
    EXPECT_LE(r.events[1].time, 10.75 * h + 0.75 * h / 1024);
    // The first crossing, solved on from, is a point; the second ends the step.
    ASSERT_EQ(r.num_points(), 13u);
    EXPECT_EQ(r.time[11], r.events[0].time);
    EXPECT_EQ(r.time[12], r.events[1].time);
    EXPECT_NEAR(r.data[12][signal(r, "V(a)")], 10.0 * 1e3 / (1e3 + 1e-3), 1e-9);
    for (const auto& x : r.data) {
        EXPECT_TRUE(x.allFinite());
    }
    EXPECT_NE(r.final_status, SolverStatus::Success);
}

// The half bridge's dead time is shorter than the step: each pair of
// transitions, one switch opening and the other closing, falls inside one
// step, and both are booked there.
TEST_P(SplitStepCrossings, HalfBridgeDeadTimeShorterThanTheStep) {
    const double period = 64 * h;
    const Circuit c = half_bridge();
    const int periods = 3;
    Simulator sim(c, fixed_steps(periods * period));
    std::vector<SwitchEvent> notices;
    const SimulationResult r = run(sim, GetParam(), &notices);
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    EXPECT_EQ(r.total_steps, periods * 64);

    // Expected transitions, by the waveform's own definition: with the phase
    // shift the low side opens at k T + h/4 and the high side closes a dead
    // time later; the high side opens at k T + 32.25 h and the low side
    // closes a dead time later.
    struct Expected {
        const char* name;
        bool closing;
        double time;
    };
    std::vector<Expected> expected;
    for (int k = 0; k < periods; ++k) {
        const double t0 = k * period;
        expected.push_back({"SL", false, t0 + 0.25 * h});
        expected.push_back({"SH", true, t0 + 0.5 * h});
        expected.push_back({"SH", false, t0 + 32.25 * h});
        expected.push_back({"SL", true, t0 + 32.5 * h});
    }
    ASSERT_EQ(r.num_events(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const SimulationEvent& e = r.events[i];
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(e.component, expected[i].name);
        EXPECT_EQ(e.type, expected[i].closing ? SimulationEventType::SwitchClose
                                               : SimulationEventType::SwitchOpen);
        EXPECT_GE(e.time, expected[i].time);
        EXPECT_LE(e.time, expected[i].time + h / 1024);
    }
    EXPECT_EQ(notices.size(), expected.size());

    // Every transition is a point of its own, and at each step's end after a
    // pair the new side conducts alone.
    ASSERT_EQ(r.num_points(), static_cast<size_t>(periods * 64 + 1) + expected.size());
    const int mid = signal(r, "V(mid)");
    auto at = [&](double time) {
        for (size_t i = 0; i < r.time.size(); ++i) {
            if (r.time[i] == time) {
                return r.data[i][mid];
            }
        }
        ADD_FAILURE() << "no point at " << time;
        return std::nan("");
    };
    for (int k = 0; k < periods; ++k) {
        EXPECT_NEAR(at((k * 64 + 1) * h), 10.0 * 10.0 / (10.0 + 1e-3), 1e-9);
        EXPECT_NEAR(at((k * 64 + 33) * h), 0.0, 1e-9);
    }
    for (const SimulationEvent& e : r.events) {
        EXPECT_FALSE(std::isnan(at(e.time)));
    }
}

// The stored points of a run with crossings: every step's end, and before
// it each crossing solved on from; the data callback sees exactly these, and
// the rolling buffer keeps the newest of them.
TEST_P(SplitStepCrossings, CrossingsAreStoredAndCalledBackInTimeOrder) {
    const Circuit c = two_switches_closing_in_one_step();
    Simulator sim(c, fixed_steps(14 * h));
    std::vector<double> called_t;
    std::vector<Eigen::VectorXd> called_x;
    SimulationResult r;
    const DataCallback on_data = [&](double t, const Eigen::VectorXd& x) {
        called_t.push_back(t);
        called_x.push_back(x);
    };
    if (GetParam() == RunForm::Plain) {
        r = sim.run_transient(on_data, {}, nullptr);
    } else {
        ProgressCallbackConfig progress;
        progress.callback = [](const SimulationProgress&) {};
        r = sim.run_transient_with_progress(on_data, {}, nullptr, progress);
    }
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    ASSERT_EQ(r.num_points(), static_cast<size_t>(r.total_steps) + 1 + r.num_events());
    for (size_t i = 1; i < r.time.size(); ++i) {
        EXPECT_LT(r.time[i - 1], r.time[i]) << "point " << i;
    }
    for (const SimulationEvent& e : r.events) {
        EXPECT_EQ(std::count(r.time.begin(), r.time.end(), e.time), 1) << e.component;
    }
    ASSERT_EQ(called_t, r.time);
    for (size_t i = 0; i < called_x.size(); ++i) {
        EXPECT_TRUE(kelvor_test::identical(called_x[i], r.data[i])) << "point " << i;
    }

    SimulationOptions rolling = fixed_steps(14 * h);
    rolling.streaming_rolling_buffer = true;
    rolling.streaming_max_points = 5;
    sim.set_options(rolling);
    const SimulationResult newest = run(sim, GetParam(), nullptr);
    ASSERT_EQ(newest.num_points(), 5u);
    // Ends at 14 h: the points of 10 h, the two crossings, 11 h ... 13 h would
    // be 6, so the window starts at the second crossing.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(newest.time[i], r.time[r.time.size() - 5 + i]);
        EXPECT_TRUE(kelvor_test::identical(newest.data[i], r.data[r.data.size() - 5 + i]));
    }
}

// The conduction energy of a run is the right-end integral of the stored
// points' conduction power: each point's power over the interval that ends
// at it, with the switch states in force over that interval (changed at each
// event, so a crossing's interval has the states from before its change).
TEST_P(SplitStepCrossings, ConductionEnergyIsTheIntegralOverTheStoredPoints) {
    for (const Circuit& c : {two_switches_closing_in_one_step(), half_bridge()}) {
        Simulator sim(c, fixed_steps(3 * 64 * h));
        const SimulationResult r = run(sim, GetParam(), nullptr);
        ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
        ASSERT_GT(r.num_events(), 1u);
        struct Switch {
            std::string name;
            int n1, n2;
            double ron;
            bool on;
        };
        std::vector<Switch> switches;
        for (const Component& comp : c.components()) {
            if (comp.type != ComponentType::Switch) {
                continue;
            }
            // Open before its first closing, closed before its first opening.
            bool on = false;
            for (const SimulationEvent& e : r.events) {
                if (e.component == comp.name) {
                    on = e.type == SimulationEventType::SwitchOpen;
                    break;
                }
            }
            switches.push_back({comp.name, c.node_index(comp.nodes[0]), c.node_index(comp.nodes[1]),
                                std::get<SwitchParams>(comp.params).ron, on});
        }
        auto v = [](const Eigen::VectorXd& x, int n) { return n >= 0 ? x[n] : 0.0; };
        double energy = 0.0;
        size_t next_event = 0;
        for (size_t k = 1; k < r.time.size(); ++k) {
            for (; next_event < r.events.size() && r.events[next_event].time < r.time[k];
                 ++next_event) {
                for (Switch& s : switches) {
                    if (s.name == r.events[next_event].component) {
                        s.on = r.events[next_event].type == SimulationEventType::SwitchClose;
                    }
                }
            }
            for (const Switch& s : switches) {
                if (s.on) {
                    const double vs = v(r.data[k], s.n1) - v(r.data[k], s.n2);
                    energy += vs * vs / s.ron * (r.time[k] - r.time[k - 1]);
                }
            }
        }
        EXPECT_NEAR(sim.power_losses().conduction_loss, energy, 1e-12 * energy);
    }
}

// In a second-order run the stored points are instantaneous values: the
// conduction energy is their trapezoidal integral, with the switch states in
// force over each interval, except over the intervals a backward-Euler step
// takes (the first, and each from a switching instant), whose end point
// carries its interval.
TEST_P(SplitStepCrossings, ConductionEnergyOfASecondOrderRunIsTheTrapezoidalIntegral) {
    for (IntegrationMethod method : {IntegrationMethod::Trapezoidal, IntegrationMethod::BDF2}) {
        // An RC beside the load, so that the switches' power changes over a step.
        Circuit c = half_bridge();
        c.add_resistor("R2", "mid", "o", 5.0);
        c.add_capacitor("C1", "o", "0", 1e-5);
        SimulationOptions o = fixed_steps(3 * 64 * h);
        o.integration_method = method;
        Simulator sim(c, o);
        const SimulationResult r = run(sim, GetParam(), nullptr);
        ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
        ASSERT_EQ(r.solver_info.method, method);
        ASSERT_GT(r.num_events(), 1u);
        const int vdc = c.node_index("vdc");
        const int mid = c.node_index("mid");
        auto v = [](const Eigen::VectorXd& x, int n) { return n >= 0 ? x[n] : 0.0; };
        // SH from vdc to mid, SL from mid to ground; both start open.
        bool high_on = false;
        bool low_on = false;
        auto power = [&](const Eigen::VectorXd& x) {
            const double vh = v(x, vdc) - v(x, mid);
            const double vl = v(x, mid);
            return (high_on ? vh * vh / 1e-3 : 0.0) + (low_on ? vl * vl / 1e-3 : 0.0);
        };
        double energy = 0.0;
        size_t next_event = 0;
        for (size_t k = 1; k < r.time.size(); ++k) {
            bool from_instant = k == 1;
            for (; next_event < r.events.size() && r.events[next_event].time < r.time[k];
                 ++next_event) {
                const SimulationEvent& e = r.events[next_event];
                (e.component == "SH" ? high_on : low_on) = e.type == SimulationEventType::SwitchClose;
                from_instant = from_instant || e.time == r.time[k - 1];
            }
            const double span = r.time[k] - r.time[k - 1];
            energy += from_instant ? power(r.data[k]) * span
                                   : 0.5 * (power(r.data[k - 1]) + power(r.data[k])) * span;
        }
        EXPECT_NEAR(sim.power_losses().conduction_loss, energy, 1e-12 * energy);
    }
}

INSTANTIATE_TEST_SUITE_P(BothRunForms, SplitStepCrossings,
                         ::testing::Values(RunForm::Plain, RunForm::Progress),
                         [](const ::testing::TestParamInfo<RunForm>& info) {
                             return info.param == RunForm::Plain ? "run_transient"
                                                                 : "with_progress";
                         });

// Switches that undo their own control (each is driven by the voltage
// across itself, so closing it opens it again) chatter at every step. The
// rounds of a step (one crossing each) are bounded by the number of
// switches: the run still takes its fixed steps, and a lone switch changes
// at most once per step, as it always did.
class ChatteringSwitches : public ::testing::TestWithParam<int> {};

TEST_P(ChatteringSwitches, CannotHoldAStep) {
    const int count = GetParam();
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    for (int k = 0; k < count; ++k) {
        const std::string out = "out" + std::to_string(k);
        c.add_switch("S" + std::to_string(k), "in", out, "in", out, fast_switch());
        c.add_resistor("R" + std::to_string(k), out, "0", 1e3);
    }
    SimulationOptions o = fixed_steps(20 * h);
    o.use_ic = true;  // a chattering switch has no DC point
    const SimulationResult r = simulate(c, o);
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    EXPECT_EQ(r.total_steps, 20);
    EXPECT_GT(r.num_events(), 0u);
    std::vector<int> per_step(21, 0);
    for (const SimulationEvent& e : r.events) {
        ++per_step[static_cast<size_t>(std::ceil(e.time / h - 1e-9))];
    }
    for (int n : per_step) {
        EXPECT_LE(n, count * count);
    }
}

INSTANTIATE_TEST_SUITE_P(OneAndThree, ChatteringSwitches, ::testing::Values(1, 3));

}  // namespace
