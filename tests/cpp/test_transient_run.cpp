// Transient run: physics against closed forms, storage counts, step control,
// endings and their texts, switch events and their edge cases, callbacks and
// the run controller driven from another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/netlist_parser.h"
#include "kelvor/simulator.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- Physics ----

// Fixed-step backward Euler of an RC from rest: v_k = V (1 - q^k), q = 1 / (1 + h/tau).
TEST(TransientPhysics, RCChargeFollowsBackwardEulerClosedForm) {
    const Circuit c = rc_circuit(5.0, 1e3, 1e-6);
    const double h = 1e-5;
    const SimulationResult r = simulate(c, fixed_step(h, 2e-3));
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    ASSERT_EQ(r.total_steps, 200);
    ASSERT_EQ(r.num_points(), 201u);
    const int out = signal(r, "V(out)");
    const double q = 1.0 / (1.0 + h / 1e-3);
    for (size_t k = 0; k < r.num_points(); ++k) {
        EXPECT_NEAR(r.data[k][out], 5.0 * (1.0 - std::pow(q, static_cast<double>(k))), 1e-9)
            << "point " << k;
    }
    // And the exponential it approximates.
    EXPECT_NEAR(r.data.back()[out], 5.0 * (1.0 - std::exp(-2.0)), 0.01);
}

TEST(TransientPhysics, RLRiseFollowsBackwardEulerClosedForm) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    c.add_resistor("R1", "in", "a", 10.0);
    c.add_inductor("L1", "a", "0", 1e-3);
    const double h = 1e-6;
    const SimulationResult r = simulate(c, fixed_step(h, 3e-4));
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    const int il = signal(r, "I(L1)");
    const double q = 1.0 / (1.0 + h * 10.0 / 1e-3);
    for (size_t k = 0; k < r.num_points(); k += 25) {
        EXPECT_NEAR(r.data[k][il], 1.0 * (1.0 - std::pow(q, static_cast<double>(k))), 1e-9);
    }
    EXPECT_NEAR(r.data.back()[il], 1.0 - std::exp(-3.0), 2e-3);
}

// A series LC driven by a 1 V step rings about 1 V with period 2 pi sqrt(LC).
TEST(TransientPhysics, LCOscillatesWithItsPeriod) {
    const Circuit c = series_lc();
    const double period = 2.0 * kPi * std::sqrt(1e-3 * 1e-6);
    const SimulationResult r = simulate(c, fixed_step(period / 2000, 3.2 * period));
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    const int out = signal(r, "V(out)");
    std::vector<double> upward;  // times V(out) rises through 1 V
    for (size_t k = 1; k < r.num_points(); ++k) {
        const double a = r.data[k - 1][out] - 1.0;
        const double b = r.data[k][out] - 1.0;
        if (a < 0 && b >= 0) {
            upward.push_back(r.time[k - 1] + (r.time[k] - r.time[k - 1]) * (-a / (b - a)));
        }
    }
    ASSERT_GE(upward.size(), 3u);
    for (size_t k = 1; k < upward.size(); ++k) {
        EXPECT_NEAR(upward[k] - upward[k - 1], period, 1e-4 * period);
    }
}

TEST(TransientPhysics, HalfWaveRectifierChargesToPeakLessDiodeDrop) {
    const Circuit c = half_wave_rectifier();
    const SimulationResult r = simulate(c, fixed_step(1e-6, 3e-3, false));
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    const int out = signal(r, "V(out)");
    double peak = 0.0;
    for (const auto& x : r.data) {
        peak = std::max(peak, x[out]);
    }
    EXPECT_GT(peak, 10.0 - 0.85);
    EXPECT_LT(peak, 10.0 - 0.5);
    // The capacitor holds the charge through the negative half-waves.
    EXPECT_GT(r.data.back()[out], 0.9 * peak);
}

// Ideal switch and diode: the output averages duty times input.
TEST(TransientPhysics, IdealBuckAveragesDutyTimesInput) {
    Circuit c;
    c.add_voltage_source("Vin", "in", "0", DCWaveform(48.0));
    PWMWaveform pwm;
    pwm.v_on = 5.0;
    pwm.frequency = 100e3;
    pwm.duty = 0.5;
    c.add_voltage_source("Vg", "gate", "0", pwm);
    c.add_switch("S1", "in", "sw", "gate", "0");
    c.add_diode("D1", "0", "sw");  // ideal
    c.add_inductor("L1", "sw", "out", 100e-6);
    c.add_capacitor("C1", "out", "0", 10e-6);
    c.add_resistor("R1", "out", "0", 10.0);
    Simulator sim(c, fixed_step(1e-7, 2e-3));
    const SimulationResult r = sim.run_transient();
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    EXPECT_EQ(r.total_steps, 20000);
    const int out = signal(r, "V(out)");
    double sum = 0.0;
    double span = 0.0;
    for (size_t k = 1; k < r.num_points(); ++k) {
        if (r.time[k] > 1.5e-3) {
            const double dt = r.time[k] - r.time[k - 1];
            sum += r.data[k][out] * dt;
            span += dt;
        }
    }
    EXPECT_NEAR(sum / span, 24.0, 0.5);
    // Two switch events per period, alternating.
    ASSERT_GE(r.num_events(), 390u);
    EXPECT_LE(r.num_events(), 401u);
    for (size_t k = 1; k < r.num_events(); ++k) {
        EXPECT_NE(r.events[k].type, r.events[k - 1].type);
    }
    EXPECT_GT(sim.power_losses().conduction_by_component.at("S1"), 0.0);
    EXPECT_GT(sim.power_losses().conduction_by_component.at("D1"), 0.0);
}

// The magnetising current is carried from step to step: with 10 V on a
// 1 mH magnetising inductance the source current ramps by 10 A/ms on top of
// the reflected load current.
TEST(TransientPhysics, TransformerMagnetisingCurrentRamps) {
    Circuit c;
    c.add_voltage_source("V1", "p", "0", DCWaveform(10.0));
    TransformerParams tp;
    tp.turns_ratio = 2.0;
    tp.lm = 1e-3;
    c.add_transformer("T1", "p", "0", "s", "0", tp);
    c.add_resistor("R1", "s", "0", 5.0);
    const SimulationResult r = simulate(c, fixed_step(1e-6, 1e-4));
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    const int is = signal(r, "I(V1)");
    const int vs = signal(r, "V(s)");
    for (size_t k = 1; k < r.num_points(); k += 20) {
        EXPECT_NEAR(r.data[k][vs], 5.0, 1e-9);
        // Reflected load current 0.5 A plus the magnetising ramp.
        EXPECT_NEAR(-r.data[k][is], 0.5 + 10.0 * r.time[k] / 1e-3, 1e-9) << k;
    }
}

// ---- Storage and step control ----

TEST(TransientStorage, DecimationStoresEveryNthStepAndCallsBackEveryStep) {
    const Circuit c = rc_circuit();
    SimulationOptions o = fixed_step(1e-6, 25e-6);
    o.streaming_decimation = 10;
    Simulator sim(c, o);
    std::vector<double> called;
    const SimulationResult r =
        sim.run_transient([&](double t, const VectorXd&) { called.push_back(t); });
    ASSERT_EQ(r.total_steps, 25);
    EXPECT_EQ(called.size(), 26u);
    ASSERT_EQ(r.num_points(), 3u);
    EXPECT_EQ(r.time[0], 0.0);
    EXPECT_EQ(r.time[1], called[10]);
    EXPECT_EQ(r.time[2], called[20]);
    EXPECT_EQ(r.data.size(), 3u);
}

TEST(TransientStorage, RollingBufferKeepsTheNewestPointsInOrder) {
    const Circuit c = rc_circuit();
    struct Case {
        int64_t max_points;
        size_t kept;
    };
    for (const Case& k : {Case{5, 5}, Case{1, 1}, Case{0, 1}, Case{-3, 1}, Case{100, 31}}) {
        SimulationOptions o = fixed_step(1e-6, 30e-6);
        o.streaming_rolling_buffer = true;
        o.streaming_max_points = k.max_points;
        Simulator sim(c, o);
        std::vector<double> times;
        std::vector<VectorXd> states;
        const SimulationResult r = sim.run_transient([&](double t, const VectorXd& x) {
            times.push_back(t);
            states.push_back(x);
        });
        ASSERT_EQ(r.total_steps, 30);
        ASSERT_EQ(r.num_points(), k.kept) << "max_points " << k.max_points;
        ASSERT_EQ(r.data.size(), k.kept);
        for (size_t i = 0; i < k.kept; ++i) {
            const size_t j = times.size() - k.kept + i;
            EXPECT_EQ(r.time[i], times[j]);
            EXPECT_TRUE(identical(r.data[i], states[j]));
        }
    }
}

// Easy steps grow by 1.2 from dt up to dtmax; the last step ends at tstop.
TEST(TransientStorage, StepGrowsByOnePointTwoUpToDtmaxAndEndsAtTstop) {
    const Circuit c = rc_circuit();
    SimulationOptions o;
    o.tstop = 1e-4;
    o.dt = 1e-6;
    o.dtmax = 5e-6;
    o.use_ic = true;
    const SimulationResult r = simulate(c, o);
    ASSERT_EQ(r.final_status, SolverStatus::Success);
    ASSERT_GT(r.num_points(), 10u);
    double expected = 1e-6;
    for (size_t k = 1; k + 1 < r.num_points(); ++k) {
        EXPECT_NEAR(r.time[k] - r.time[k - 1], expected, 1e-18) << "step " << k;
        expected = std::min(5e-6, 1.2 * expected);
    }
    EXPECT_EQ(r.time.back(), 1e-4);
    EXPECT_LE(r.time.back() - r.time[r.num_points() - 2], 5e-6 * (1 + 1e-9));
}

// Accumulated fixed steps end a rounding error short of tstop (500 x 1e-5 is
// 0.0049999999999999645): that remainder joins the last step instead of
// becoming a step of about 1e-20 s.
TEST(TransientStorage, NoSliverStepAtTheEnd) {
    const Circuit c = rc_circuit();
    std::vector<double> called;
    Simulator sim(c, fixed_step(1e-5, 5e-3));
    const SimulationResult r =
        sim.run_transient([&](double t, const VectorXd&) { called.push_back(t); });
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    EXPECT_EQ(r.total_steps, 500);
    EXPECT_EQ(r.time.back(), 5e-3);
    EXPECT_EQ(called.back(), 5e-3);
    for (size_t k = 1; k < r.num_points(); ++k) {
        EXPECT_NEAR(r.time[k] - r.time[k - 1], 1e-5, 1e-12);
    }
}

TEST(TransientStorage, StartEqualToStopGivesOnePoint) {
    const Circuit c = rc_circuit();
    SimulationOptions o;
    o.tstart = 1e-3;
    o.tstop = 1e-3;
    Simulator sim(c, o);
    int calls = 0;
    const SimulationResult r = sim.run_transient([&](double t, const VectorXd& x) {
        ++calls;
        EXPECT_EQ(t, 1e-3);
        EXPECT_NEAR(x[1], 5.0, 1e-12);  // DC point: the capacitor charged
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.final_status, SolverStatus::Success);
    EXPECT_EQ(r.error_message, "");
    EXPECT_EQ(r.total_steps, 0);
    EXPECT_EQ(r.average_newton_iterations, 0.0);
    ASSERT_EQ(r.num_points(), 1u);
    EXPECT_EQ(r.time[0], 1e-3);
    EXPECT_EQ(r.signal_names, (std::vector<std::string>{"V(in)", "V(out)", "I(V1)"}));
    EXPECT_TRUE(r.signal_info.empty());
    EXPECT_EQ(r.peak_memory_bytes, -1);
}

TEST(TransientStorage, StepLargerThanTheSpanIsOneStepToTstop) {
    const Circuit c = rc_circuit();
    SimulationOptions o;
    o.tstop = 1e-4;
    o.dt = 1.0;
    o.dtmax = 1.0;
    o.use_ic = true;
    const SimulationResult r = simulate(c, o);
    ASSERT_EQ(r.total_steps, 1);
    ASSERT_EQ(r.num_points(), 2u);
    EXPECT_EQ(r.time[1], 1e-4);
    const double a = 1e-4 / 1e-3;
    EXPECT_NEAR(r.data[1][1], 5.0 * a / (1 + a), 1e-12);
}

TEST(TransientStorage, UseIcStartsFromItsInitialPointAndCountsOnlyStepIterations) {
    const Circuit c = rc_circuit();
    SimulationOptions o = fixed_step(1e-5, 1e-4);
    Simulator sim(c, o);
    int iterations = 0;
    ProgressCallbackConfig each;
    each.min_steps = 1;
    each.callback = [&](const SimulationProgress& p) { iterations += p.newton_iterations; };
    const SimulationResult r = sim.run_transient_with_progress({}, {}, nullptr, each);
    // The source at its value, the capacitor at its ic of 0 V, the current that
    // follows through the resistor.
    EXPECT_TRUE(r.data[0].isApprox(Eigen::Vector3d(5.0, 0.0, -5e-3), 1e-12)) << r.data[0];
    EXPECT_EQ(r.newton_iterations_total, iterations);
    EXPECT_DOUBLE_EQ(r.average_newton_iterations, iterations / 10.0);

    o.use_ic = false;
    sim.set_options(o);
    iterations = 0;
    const int dc_iterations = sim.dc_operating_point().iterations;
    const SimulationResult from_dc = sim.run_transient_with_progress({}, {}, nullptr, each);
    EXPECT_EQ(from_dc.newton_iterations_total, dc_iterations + iterations);
}

// A document with "ic" on its capacitors and inductors and "uic" in its
// options runs bit for bit as the circuit built call by call. The diode and
// the transformer have no initial condition of their own: their charge and
// magnetising current start from the start vector.
TEST(TransientInitialConditions, NetlistWithIcAndUicRunsAsBuilt) {
    const std::string netlist = R"({"components": [
        {"type": "voltage_source", "name": "V1", "npos": "in", "nneg": "0", "waveform": 12},
        {"type": "resistor", "name": "R1", "n1": "in", "n2": "a", "value": 100},
        {"type": "capacitor", "name": "C1", "n1": "a", "n2": "0", "value": 1e-6, "ic": 4},
        {"type": "capacitor", "name": "C2", "n1": "a", "n2": "b", "value": 2e-7, "ic": -3},
        {"type": "inductor", "name": "L1", "n1": "b", "n2": "0", "value": 1e-3, "ic": 0.5},
        {"type": "transformer", "name": "T1", "p1": "b", "p2": "0", "s1": "s", "s2": "0",
         "turns_ratio": 2, "lm": 1e-3},
        {"type": "diode", "name": "D1", "anode": "s", "cathode": "out", "cj0": 1e-10},
        {"type": "resistor", "name": "Rload", "n1": "out", "n2": "0", "value": 50}]})";
    const std::string document = R"({"simulation": {"tstop": 5e-5, "dt": 1e-7, "dtmax": 1e-6,
                                                     "uic": true}})";
    Circuit built;
    built.add_voltage_source("V1", "in", "0", DCWaveform(12.0));
    built.add_resistor("R1", "in", "a", 100.0);
    built.add_capacitor("C1", "a", "0", 1e-6, 4.0);
    built.add_capacitor("C2", "a", "b", 2e-7, -3.0);
    built.add_inductor("L1", "b", "0", 1e-3, 0.5);
    built.add_transformer("T1", "b", "0", "s", "0", TransformerParams{2.0, 1e-3, 0.0, 0.0});
    DiodeParams d;
    d.cj0 = 1e-10;
    built.add_diode("D1", "s", "out", d);
    built.add_resistor("Rload", "out", "0", 50.0);

    auto read = NetlistParser::parse_string(netlist);
    ASSERT_EQ(read.index(), 0u);
    auto options = NetlistParser::parse_options(document);
    ASSERT_EQ(options.index(), 0u);
    const SimulationOptions& o = std::get<SimulationOptions>(options);
    ASSERT_TRUE(o.use_ic);

    Simulator from_netlist(std::get<Circuit>(read), o);
    Simulator from_builders(built, o);
    const SimulationResult a = from_netlist.run_transient();
    const SimulationResult b = from_builders.run_transient();
    ASSERT_EQ(a.final_status, SolverStatus::Success) << a.error_message;
    ASSERT_EQ(a.time, b.time);
    ASSERT_EQ(a.data.size(), b.data.size());
    for (size_t i = 0; i < a.data.size(); ++i) {
        ASSERT_TRUE(identical(a.data[i], b.data[i])) << "point " << i;
    }
    // V(in) V(a) V(b) V(s) V(out), I(V1) I(L1) I(T1_p) I(T1_s): the first
    // point is consistent with the source and both initial conditions; the
    // ideal diode passes the secondary's 3.5 V into the load.
    const VectorXd& x0 = a.data[0];
    EXPECT_EQ(x0[0], 12.0);
    EXPECT_NEAR(x0[1], 4.0, 1e-12);
    EXPECT_NEAR(x0[2], 7.0, 1e-12);
    EXPECT_NEAR(x0[3], 3.5, 1e-12);
    const double i_load = 3.5 / (50.0 + 1e-3);
    EXPECT_NEAR(x0[4], 50.0 * i_load, 1e-9);
    EXPECT_NEAR(x0[5], -0.08, 1e-12);
    EXPECT_EQ(x0[6], 0.5);
    EXPECT_NEAR(x0[8], -i_load, 1e-9);
    EXPECT_NEAR(x0[7], i_load / 2.0, 1e-9);
    // C2 starts at -3 V across it, V(b) = V(a) + 3, and L1 draws its 0.5 A
    // through it: 0.25 V less after the first 100 ns.
    const int va = signal(a, "V(a)");
    const int vb = signal(a, "V(b)");
    EXPECT_NEAR(a.data[1][vb] - a.data[1][va], 3.0 - 0.25, 0.02);
}

// ---- Endings ----

TEST(TransientEndings, FailedStepReportsTimeStatusAndNewtonMessage) {
    // Resistive: while the source is 0 the start vector solves each step in
    // the one iteration allowed; after 1e-5 s no step converges.
    Circuit c;
    PWLWaveform w;
    w.points = {{0.0, 0.0}, {1.0001e-5, 0.0}, {1.0002e-5, 1.0}};
    c.add_voltage_source("V1", "in", "0", w);
    c.add_resistor("R1", "in", "0", 1.0);
    SimulationOptions o = fixed_step(1e-6, 1e-4);
    o.max_newton_iterations = 1;
    o.dtmin = 1e-8;
    Simulator sim(c, o);
    const SimulationResult r = sim.run_transient();
    EXPECT_EQ(r.final_status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(r.error_message,
              "Simulation failed at t=0.000010: Newton iteration did not converge after 1 "
              "iterations. Final residual: 1.000000");
    EXPECT_EQ(r.total_steps, 10);
    EXPECT_EQ(r.num_points(), 11u);
    EXPECT_EQ(r.average_newton_iterations, 1.0);
    EXPECT_GE(r.total_time_seconds, 0.0);

    const SimulationResult p = sim.run_transient_with_progress({}, {}, nullptr, {});
    EXPECT_EQ(p.error_message, r.error_message);
    EXPECT_EQ(p.timestep_reductions, 7);  // 1e-6 / 2^7 is below dtmin
}

TEST(TransientEndings, FailedDCPointReturnsAtOnce) {
    const Circuit c = rc_with_floating_node();
    Simulator sim(c);
    int calls = 0;
    const SimulationResult r = sim.run_transient([&](double, const VectorXd&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.final_status, SolverStatus::SingularMatrix);
    EXPECT_EQ(r.error_message, "DC operating point failed: Matrix is singular or near-singular");
    EXPECT_EQ(r.signal_names.size(), 4u);
    EXPECT_EQ(r.num_points(), 0u);
    EXPECT_EQ(r.total_time_seconds, 0.0);
    EXPECT_EQ(r.total_steps, 0);
    EXPECT_EQ(r.newton_iterations_total, 0);
    EXPECT_EQ(r.solver_info.abstol, SolverInfo().abstol);
}

TEST(TransientEndings, ControllerAskingToStopBeforeTheRun) {
    const Circuit c = rc_circuit();
    SimulationOptions o = fixed_step(1e-6, 1e-3);
    o.reltol = 0.5;
    Simulator sim(c, o);
    for (SimulationState left : {SimulationState::Completed, SimulationState::Error,
                                 SimulationState::Stopping}) {
        SimulationController controller;
        controller.set_state(left);
        const SimulationResult r = sim.run_transient({}, {}, &controller);
        EXPECT_EQ(r.final_status, SolverStatus::Success);
        EXPECT_EQ(r.error_message, "Simulation stopped by user");
        EXPECT_EQ(r.total_steps, 0);
        EXPECT_EQ(r.num_points(), 1u);
        EXPECT_EQ(r.average_newton_iterations, 0.0);
        EXPECT_EQ(r.solver_info.reltol, 0.5);
    }
    StopAtPass stop_second(2);
    const SimulationResult one = sim.run_transient({}, {}, &stop_second);
    EXPECT_EQ(one.error_message, "Simulation stopped by user");
    EXPECT_EQ(one.total_steps, 1);
    EXPECT_EQ(one.num_points(), 2u);
    EXPECT_EQ(one.average_newton_iterations, one.newton_iterations_total / 1.0);
}

TEST(TransientEndings, SolverInfoEchoesTheOptions) {
    const Circuit c = rc_circuit();
    SimulationOptions o = fixed_step(1e-5, 1e-4);
    o.integration_method = IntegrationMethod::Trapezoidal;
    o.adaptive_timestep = true;
    o.abstol = 1e-10;
    o.reltol = 1e-4;
    const SimulationResult r = simulate(c, o);
    EXPECT_EQ(r.solver_info.method, IntegrationMethod::Trapezoidal);
    EXPECT_TRUE(r.solver_info.adaptive_timestep);
    EXPECT_EQ(r.solver_info.abstol, 1e-10);
    EXPECT_EQ(r.solver_info.reltol, 1e-4);
    EXPECT_GT(r.total_time_seconds, 0.0);
    EXPECT_LT(r.total_time_seconds, 10.0);
}

// Options that cannot run are refused before anything happens.
TEST(TransientEndings, RefusesOptionsThatCannotRun) {
    const Circuit c = rc_circuit();
    const double nan = std::nan("");
    const double inf = INFINITY;
    struct Case {
        double SimulationOptions::*field;
        double value;
        const char* name;
    };
    const Case cases[] = {
        {&SimulationOptions::dt, 0.0, "dt"},       {&SimulationOptions::dt, -1e-6, "dt"},
        {&SimulationOptions::dt, nan, "dt"},       {&SimulationOptions::dt, inf, "dt"},
        {&SimulationOptions::dtmax, 0.0, "dtmax"}, {&SimulationOptions::dtmax, nan, "dtmax"},
        {&SimulationOptions::dtmax, inf, "dtmax"}, {&SimulationOptions::dtmin, -1e-15, "dtmin"},
        {&SimulationOptions::dtmin, nan, "dtmin"},     {&SimulationOptions::tstop, inf, "tstop"},
        {&SimulationOptions::tstart, -inf, "tstart"},
    };
    for (const Case& k : cases) {
        SimulationOptions o = fixed_step(1e-6, 1e-5);
        o.*k.field = k.value;
        Simulator sim(c, o);
        bool called = false;
        try {
            sim.run_transient([&](double, const VectorXd&) { called = true; });
            ADD_FAILURE() << k.name << " = " << k.value << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string(k.name) + " must", 0), 0u)
                << e.what();
        }
        EXPECT_FALSE(called);
        EXPECT_THROW(sim.run_transient_with_progress({}, {}, nullptr, {}), std::invalid_argument);
    }
    // A zero halving floor is allowed; a step halved to 0 ends the run. A
    // forward-biased junction needs more than the one Newton iteration
    // allowed, at every step size.
    Circuit bad;
    bad.add_voltage_source("V1", "in", "0", DCWaveform(1.0));
    bad.add_resistor("R1", "in", "d", 1.0);
    DiodeParams junction;
    junction.ideal = false;
    bad.add_diode("D1", "d", "0", junction);
    SimulationOptions o = fixed_step(1e-6, 1e-5);
    o.dtmin = 0.0;
    o.max_newton_iterations = 1;
    const SimulationResult r = simulate(bad, o);
    EXPECT_EQ(r.final_status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(r.error_message.rfind("Simulation failed at t=0.000000: Newton iteration", 0), 0u);
    EXPECT_EQ(r.total_steps, 0);
}

// ---- Switch events ----

TEST(TransientEvents, SwitchClosingGivesOneEventWithItsValues) {
    const double t_cross = 3.3e-6;
    const Circuit c = switched_load(t_cross, true);
    Simulator sim(c, fixed_step(1e-6, 6e-6, false));
    std::vector<SwitchEvent> notices;
    const SimulationResult r =
        sim.run_transient({}, [&](const SwitchEvent& e) { notices.push_back(e); }, nullptr);
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    ASSERT_EQ(r.num_events(), 1u);
    const SimulationEvent& e = r.events[0];
    EXPECT_EQ(e.type, SimulationEventType::SwitchClose);
    EXPECT_EQ(e.component, "S1");
    EXPECT_EQ(e.description, "S1 closed");
    EXPECT_GE(e.time, t_cross);
    EXPECT_LE(e.time, t_cross + 1e-6 / 1024);
    const double v_open = 10.0 * 1e9 / (1e9 + 10.0);  // across the open switch
    EXPECT_NEAR(e.value1, v_open, 1e-6);
    EXPECT_DOUBLE_EQ(e.value2, e.value1 / 1e9);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].switch_name, "S1");
    EXPECT_TRUE(notices[0].new_state);
    EXPECT_EQ(notices[0].time, e.time);
    EXPECT_EQ(notices[0].voltage, e.value1);
    EXPECT_EQ(notices[0].current, e.value2);
    EXPECT_DOUBLE_EQ(sim.power_losses().turn_on_loss, std::abs(e.value1 * e.value2) * 0.5 * 1e-9);
    EXPECT_EQ(sim.power_losses().switching_by_component.at("S1"),
              sim.power_losses().turn_on_loss);
    // The crossing is a point of its own, solved with the switch still open;
    // the step is solved on from it with the switch closed.
    const int out = signal(r, "V(out)");
    ASSERT_EQ(r.num_points(), 8u);
    EXPECT_NEAR(r.data[3][out], 0.0, 1e-6);
    EXPECT_EQ(r.time[4], e.time);
    EXPECT_NEAR(r.data[4][out], 10.0 * 10.0 / (1e9 + 10.0), 1e-12);
    EXPECT_NEAR(r.time[5], 4e-6, 1e-18);
    EXPECT_NEAR(r.data[5][out], 10.0 * 10.0 / 10.001, 1e-9);
    EXPECT_TRUE(sim.assembler().find_switch_state("S1")->is_on);
    EXPECT_EQ(sim.assembler().find_switch_state("S1")->turn_on_time, e.time);
}

TEST(TransientEvents, SwitchOpeningUsesTheOnResistanceForItsCurrent) {
    const Circuit c = switched_load(2.5e-6, false);
    const SimulationResult r = simulate(c, fixed_step(1e-6, 4e-6, false));
    ASSERT_EQ(r.num_events(), 1u);
    const SimulationEvent& e = r.events[0];
    EXPECT_EQ(e.type, SimulationEventType::SwitchOpen);
    EXPECT_EQ(e.description, "S1 opened");
    EXPECT_NEAR(e.value1, 10.0 * 1e-3 / 10.001, 1e-9);
    EXPECT_DOUBLE_EQ(e.value2, e.value1 / 1e-3);
}

// A crossing so close to the step's end that no re-solve runs: the accepted
// state was solved with the switch open, so the step is booked open too,
// not as 10 V across a closed 1 mOhm switch (0.1 J in one microsecond).
TEST(TransientEvents, LateCrossingBooksTheSwitchStatesOfTheAcceptedState) {
    const Circuit c = switched_load(5e-6 - 5e-9, true);
    SimulationOptions o = fixed_step(1e-6, 8e-6, false);
    o.dtmin = 1e-8;
    Simulator sim(c, o);
    const SimulationResult r = sim.run_transient();
    ASSERT_EQ(r.final_status, SolverStatus::Success) << r.error_message;
    ASSERT_EQ(r.num_events(), 1u);
    EXPECT_GE(5e-6 - r.events[0].time, -1e-18);
    EXPECT_LE(5e-6 - r.events[0].time, 1e-8);
    const int out = signal(r, "V(out)");
    EXPECT_NEAR(r.data[5][out], 0.0, 1e-6);  // the state at the crossing stands
    EXPECT_NEAR(r.data[6][out], 10.0 * 10.0 / 10.001, 1e-9);
    // Closed for the three steps after the crossing step.
    const double i = 10.0 / 10.001;
    EXPECT_NEAR(sim.power_losses().conduction_by_component.at("S1"), 3 * 1e-6 * i * i * 1e-3,
                1e-15);
}

// A re-solve after the crossing that does not converge ends the step at the
// crossing, with the located state; no unconverged iterate is accepted.
TEST(TransientEvents, FailedResolveEndsTheStepAtTheCrossing) {
    SwitchParams sp;
    sp.ron = 0.0;  // closing makes the system unsolvable
    const Circuit c = switched_load(2.5e-6, true, sp);
    SimulationOptions o = fixed_step(1e-6, 5e-6, false);
    o.dtmin = 1e-9;
    Simulator sim(c, o);
    std::vector<double> called;
    const SimulationResult r =
        sim.run_transient([&](double t, const VectorXd&) { called.push_back(t); }, {}, nullptr);
    ASSERT_EQ(r.num_events(), 1u);
    const double t_event = r.events[0].time;
    EXPECT_GT(t_event, 2e-6);
    EXPECT_LT(t_event, 3e-6);
    ASSERT_EQ(r.num_points(), 4u);
    EXPECT_EQ(r.time[3], t_event);
    EXPECT_EQ(called.back(), t_event);
    for (const auto& x : r.data) {
        EXPECT_TRUE(x.allFinite());
    }
    // Nothing solves with the shorted switch: the run then fails there.
    EXPECT_NE(r.final_status, SolverStatus::Success);
    EXPECT_EQ(r.total_steps, 3);
    // The time reads back as the crossing's own: six decimals of a second
    // would show 0.000003.
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, t_event,
                                   std::chars_format::fixed);
    const std::string expected = "Simulation failed at t=" + std::string(digits, end.ptr) + ": ";
    EXPECT_EQ(r.error_message.rfind(expected, 0), 0u) << r.error_message;
    EXPECT_TRUE(std::isfinite(sim.power_losses().total_loss()));
}

// ---- Callbacks and re-entry ----

struct NotAStdException {
    int code;
};

TEST(TransientCallbacks, ExceptionsPassOutUnchangedAndTheSimulatorKeepsItsLosses) {
    const Circuit c = diode_into_load(DCWaveform(5.0), 100.0);
    Simulator sim(c, fixed_step(1e-6, 1e-4, false));
    int calls = 0;
    try {
        sim.run_transient([&](double, const VectorXd&) {
            if (++calls == 6) {
                throw NotAStdException{42};
            }
        });
        ADD_FAILURE() << "no exception";
    } catch (const NotAStdException& e) {
        EXPECT_EQ(e.code, 42);
    }
    EXPECT_FALSE(sim.is_running());
    // Five accepted steps were booked before the throwing call.
    const double p = sim.power_losses().conduction_by_component.at("D1") / 5e-6;
    EXPECT_NEAR(p, 0.756 * (5.0 - 0.756) / 100.0, 2e-4);
    EXPECT_NO_THROW(sim.run_transient());
}

TEST(TransientCallbacks, ARunFromInsideACallbackIsRefused) {
    const Circuit c = rc_circuit();
    Simulator sim(c, fixed_step(1e-5, 1e-4));
    std::vector<std::string> refusals;
    const SimulationResult r = sim.run_transient([&](double t, const VectorXd&) {
        if (t > 0) {
            return;
        }
        for (int which = 0; which < 3; ++which) {
            try {
                if (which == 0) {
                    sim.run_transient();
                } else if (which == 1) {
                    sim.run_transient_with_progress({}, {}, nullptr, {});
                } else {
                    sim.dc_operating_point();
                }
            } catch (const std::runtime_error& e) {
                refusals.push_back(e.what());
            }
        }
    });
    EXPECT_EQ(r.final_status, SolverStatus::Success);
    EXPECT_EQ(r.total_steps, 10);
    EXPECT_EQ(refusals, std::vector<std::string>(3, "Simulator is already running"));
    EXPECT_NO_THROW(sim.run_transient());
}

// Options given from a callback leave the running run alone and apply to the next.
TEST(TransientCallbacks, OptionsGivenDuringARunApplyToTheNext) {
    const Circuit c = rc_circuit();
    Simulator sim(c, fixed_step(1e-5, 1e-4));
    SimulationOptions next = fixed_step(1e-5, 2e-4);
    next.max_newton_iterations = 0;
    const SimulationResult r =
        sim.run_transient([&](double t, const VectorXd&) {
            if (t == 0.0) {
                sim.set_options(next);
            }
        });
    EXPECT_EQ(r.final_status, SolverStatus::Success);
    EXPECT_EQ(r.total_steps, 10);
    EXPECT_EQ(sim.newton_solver().max_iterations, 0);
    EXPECT_EQ(sim.run_transient().final_status, SolverStatus::MaxIterationsReached);
}

// ---- Run controller from another thread ----

// Stops the controller before the run's thread is joined, so a failed check
// cannot leave the test blocked on it.
struct RunThread {
    SimulationController& controller;
    std::future<SimulationResult> result;
    ~RunThread() {
        if (result.valid()) {
            controller.set_state(SimulationState::Stopping);
            result.wait();
        }
    }
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TransientControl, PauseHoldsResumeContinuesStopEnds) {
    const Circuit c = rc_circuit();
    SimulationOptions o = fixed_step(1e-6, 1e6);  // ends only through the controller
    o.streaming_rolling_buffer = true;
    o.streaming_max_points = 10;
    Simulator sim(c, o);
    SimulationController controller;
    std::atomic<long> steps{0};
    const DataCallback count = [&](double, const VectorXd&) {
        if (++steps > 20'000'000) {
            throw std::runtime_error("watchdog: the run was never stopped");
        }
    };
    RunThread run{controller, std::async(std::launch::async, [&] {
                      ControlledRunScope scope(&controller);
                      SimulationResult r = sim.run_transient(count, {}, &controller);
                      scope.finish(r.final_status);
                      return r;
                  })};
    ASSERT_TRUE(controller.wait_for_state(SimulationState::Running, 5000));
    ASSERT_TRUE(wait_until([&] { return steps > 1000; }, std::chrono::seconds(5)));

    controller.request_pause();
    ASSERT_TRUE(controller.is_paused());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long held = steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(steps, held);

    controller.request_resume();
    EXPECT_TRUE(wait_until([&] { return steps > held + 1000; }, std::chrono::seconds(5)));

    controller.request_stop();
    ASSERT_EQ(run.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const SimulationResult r = run.result.get();
    EXPECT_EQ(r.final_status, SolverStatus::Success);
    EXPECT_EQ(r.error_message, "Simulation stopped by user");
    EXPECT_EQ(r.total_steps + 1, steps.load());  // and the first point
    EXPECT_EQ(r.num_points(), 10u);
    EXPECT_TRUE(controller.is_completed());
    EXPECT_TRUE(controller.wait_for_state(SimulationState::Completed, 0));
}

}  // namespace

