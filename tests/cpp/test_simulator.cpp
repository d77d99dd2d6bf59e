// Simulator core: settings, DC point, one step, the step system, switch-event
// bisection and renumbering after the circuit grows.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine_test_support.h"
#include "shared_circuits.h"
#include "kelvor/simulator.h"

using namespace kelvor;
using namespace kelvor_test;

namespace {

TEST(SimulatorCore, TakesNewtonSettingsFromOptionsAndSetOptions) {
    const Circuit c = rc_circuit();
    SimulationOptions o;
    o.max_newton_iterations = 7;
    o.abstol = 1e-9;
    o.reltol = 1e-2;
    o.damping_factor = 0.5;
    Simulator sim(c, o);
    EXPECT_EQ(sim.newton_solver().max_iterations, 7);
    EXPECT_EQ(sim.newton_solver().abstol, 1e-9);
    EXPECT_EQ(sim.newton_solver().reltol, 1e-2);
    EXPECT_EQ(sim.newton_solver().damping, 0.5);
    EXPECT_TRUE(sim.newton_solver().adaptive_damping);
    EXPECT_EQ(sim.power_losses().total_loss(), 0.0);
    EXPECT_TRUE(sim.power_losses().conduction_by_component.empty());
    EXPECT_TRUE(sim.loss_tables().empty());
    EXPECT_TRUE(sim.diode_states().empty());

    SimulationOptions o2;
    o2.max_newton_iterations = 5;
    sim.set_options(o2);
    EXPECT_EQ(sim.newton_solver().max_iterations, 5);
    EXPECT_EQ(sim.newton_solver().damping, 1.0);
    EXPECT_EQ(sim.options().max_newton_iterations, 5);
}

TEST(SimulatorCore, SetOptionsLimitsTheNextDCPoint) {
    // An exponential diode from a zero guess needs many damped iterations.
    const Circuit c = diode_into_load(DCWaveform(5.0), 100.0);
    Simulator sim(c);
    const NewtonResult full = sim.dc_operating_point();
    ASSERT_EQ(full.status, SolverStatus::Success);
    ASSERT_GT(full.iterations, 5);
    EXPECT_NEAR(full.solution[1], 5.0 - 0.026 * std::log(0.043 / 1e-14 + 1), 0.01);

    SimulationOptions o;
    o.max_newton_iterations = 5;
    sim.set_options(o);
    const NewtonResult limited = sim.dc_operating_point();
    EXPECT_EQ(limited.status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(limited.iterations, 5);
    EXPECT_EQ(limited.message.rfind("Newton iteration did not converge after 5 iterations. ", 0),
              0u);
}

TEST(SimulatorCore, DCPointSolvesAndUpdatesSwitches) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", DCWaveform(10.0));
    c.add_voltage_source("Vc", "ctl", "0", DCWaveform(5.0));
    c.add_switch("S1", "in", "out", "ctl", "0");  // starts open
    c.add_resistor("R1", "out", "0", 10.0);
    Simulator sim(c);
    const NewtonResult r = sim.dc_operating_point();
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    EXPECT_NEAR(r.solution[c.node_index("out")], 10.0 * 10.0 / 10.001, 1e-9);
    EXPECT_TRUE(sim.assembler().find_switch_state("S1")->is_on);
    EXPECT_EQ(sim.assembler().find_switch_state("S1")->turn_on_time, 0.0);

    // A node reached only through a capacitor: singular, reported not thrown.
    const Circuit floating = rc_with_floating_node();
    Simulator sim2(floating);
    const NewtonResult s = sim2.dc_operating_point();
    EXPECT_EQ(s.status, SolverStatus::SingularMatrix);
    EXPECT_EQ(s.message, "Matrix is singular or near-singular");
}

// One backward-Euler step of an RC from rest: v1 = V (h/tau) / (1 + h/tau).
// n switches from a 10 V rail into 10 ohm loads, gated from one 5 V source,
// with thresholds spread over 0 to 8 V: those below 5 V close. Finding that by
// a line search that moves the switches at every trial point crosses the
// thresholds one by one.
Circuit switch_network(int n) {
    Circuit c;
    c.add_voltage_source("V1", "rail", "0", DCWaveform(10.0));
    c.add_voltage_source("VG", "g", "0", DCWaveform(5.0));
    for (int i = 0; i < n; ++i) {
        SwitchParams p;
        p.ron = 0.01;
        p.roff = 1e6;
        p.vth = 8.0 * (i + 1) / (n + 1);
        const std::string node = "n" + std::to_string(i);
        c.add_switch("S" + std::to_string(i), "rail", node, "g", "0", p);
        c.add_resistor("R" + std::to_string(i), node, "0", 10.0);
    }
    return c;
}

TEST(SimulatorCore, DCPointOfManySwitchesConvergesWithinTheDefaultLimit) {
    for (int n : {1, 4, 12, 24, 96}) {
        const Circuit c = switch_network(n);
        Simulator sim(c);
        const NewtonResult r = sim.dc_operating_point();
        ASSERT_EQ(r.status, SolverStatus::Success) << n << " switches: " << r.message;
        EXPECT_LE(r.iterations, 50);
        for (int i = 0; i < n; ++i) {
            const SwitchState& s = sim.assembler().switch_states()[static_cast<size_t>(i)];
            const bool on = 8.0 * (i + 1) / (n + 1) < 5.0;
            EXPECT_EQ(s.is_on, on) << s.name;
            const double r_switch = on ? 0.01 : 1e6;
            EXPECT_NEAR(r.solution[c.node_index("n" + std::to_string(i))],
                        10.0 * 10.0 / (10.0 + r_switch), 1e-9)
                << s.name;
        }
    }
}

// Two switches that each pull the other's gate low through a resistor (a
// latch), among the network above: moving both at once would flip them
// together for ever; the DC point leaves one of them closed.
TEST(SimulatorCore, DCPointSettlesALatchAmongManySwitches) {
    Circuit c = switch_network(24);
    c.add_resistor("Ra", "rail", "a", 1e3);
    c.add_resistor("Rb", "rail", "b", 1e3);
    SwitchParams p;
    p.ron = 1.0;
    p.roff = 1e9;
    p.vth = 2.5;
    c.add_switch("SA", "a", "0", "b", "0", p);
    c.add_switch("SB", "b", "0", "a", "0", p);
    Simulator sim(c);
    const NewtonResult r = sim.dc_operating_point();
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    EXPECT_LE(r.iterations, 50);
    const bool a_on = sim.assembler().find_switch_state("SA")->is_on;
    const bool b_on = sim.assembler().find_switch_state("SB")->is_on;
    EXPECT_NE(a_on, b_on);
    const double low = 10.0 / 1001.0;
    const double high = 10.0 * 1e9 / (1e9 + 1e3);
    EXPECT_NEAR(r.solution[c.node_index("a")], a_on ? low : high, 1e-9);
    EXPECT_NEAR(r.solution[c.node_index("b")], b_on ? low : high, 1e-9);
}

TEST(SimulatorCore, StepIsBackwardEulerAndSatisfiesBuildSystem) {
    const Circuit c = rc_circuit(5.0, 1e3, 1e-6);
    Simulator sim(c);
    const VectorXd x0 = VectorXd::Zero(3);
    const double h = 1e-4;
    const NewtonResult r = sim.step(h, h, x0);
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    const double a = h / 1e-3;
    EXPECT_NEAR(r.solution[c.node_index("out")], 5.0 * a / (1.0 + a), 1e-12);

    VectorXd F;
    SpMat J;
    sim.build_system(r.solution, F, J, h, h, x0);
    EXPECT_LT(F.norm(), 1e-12);
    SpMat J_ref;
    VectorXd b_ref;
    MNAAssembler reference(c);
    reference_step_system(reference, r.solution, x0, h, h, J_ref, b_ref);
    EXPECT_TRUE(identical(J, J_ref));

    // The step's nonlinear stamps come in through build_system as well.
    Circuit d = diode_into_load(DCWaveform(2.0), 100.0);
    d.add_capacitor("C1", "out", "0", 1e-6);
    Simulator sd(d);
    const NewtonResult rd = sd.step(1e-6, 1e-6, VectorXd::Zero(3));
    ASSERT_EQ(rd.status, SolverStatus::Success) << rd.message;
    sd.build_system(rd.solution, F, J, 1e-6, 1e-6, VectorXd::Zero(3));
    EXPECT_LT(F.norm(), 1e-9);

    // Vectors of another length are refused, never read out of bounds.
    EXPECT_THROW(sim.build_system(VectorXd::Zero(2), F, J, h, h, x0), std::invalid_argument);
    EXPECT_THROW(sim.build_system(x0, F, J, h, h, VectorXd::Zero(4)), std::invalid_argument);
    EXPECT_THROW(sim.step(h, h, VectorXd::Zero(2)), std::invalid_argument);
}

// The event time lies within max(dtmin, h / 1024) above the crossing.
TEST(SimulatorCore, FindEventTimeBracketsTheCrossing) {
    const double t_cross = 3.3e-6;
    const Circuit c = switched_load(t_cross, true);
    Simulator sim(c);
    const NewtonResult dc = sim.dc_operating_point();
    ASSERT_EQ(dc.status, SolverStatus::Success);
    const double t0 = 2e-6;
    const double h = 2e-6;
    double t_event = -1.0;
    VectorXd x_event;
    ASSERT_TRUE(sim.find_event_time(t0, t0 + h, dc.solution, t_event, x_event));
    EXPECT_GE(t_event, t_cross);
    EXPECT_LE(t_event, t_cross + std::max(sim.options().dtmin, h / 1024) + 1e-18);
    // The state at the event is solved with the switch still open.
    EXPECT_NEAR(x_event[c.node_index("out")], 0.0, 1e-6);
    EXPECT_GT(x_event[c.node_index("ctl")], 0.5);
    EXPECT_FALSE(sim.assembler().find_switch_state("S1")->is_on);

    // No halving when the interval is not longer than dtmin: t1 and the
    // whole step's solution.
    SimulationOptions o;
    o.dtmin = 1e-5;
    sim.set_options(o);
    ASSERT_TRUE(sim.find_event_time(t0, t0 + h, dc.solution, t_event, x_event));
    EXPECT_EQ(t_event, t0 + h);
    const NewtonResult whole = sim.step(t0 + h, h, dc.solution);
    EXPECT_TRUE(identical(x_event, whole.solution));
}

TEST(SimulatorCore, FindEventTimeReportsAFailedWholeStep) {
    const Circuit c = switched_load(1e-6, true);
    SimulationOptions o;
    o.max_newton_iterations = 0;
    Simulator sim(c, o);
    double t_event = -1.0;
    VectorXd x_event = VectorXd::Constant(5, 7.0);
    EXPECT_FALSE(sim.find_event_time(0.0, 2e-6, VectorXd::Zero(5), t_event, x_event));
    EXPECT_EQ(t_event, -1.0);
    EXPECT_EQ(x_event, VectorXd::Constant(5, 7.0));
}

// A midpoint solve that fails ends the halving with hi and its own state,
// instead of pairing ever earlier times with the state solved for t1.
TEST(SimulatorCore, FindEventTimeStopsAtAFailedMidpoint) {
    // Resistive circuit: the whole step's end equals the start (x0 solves
    // it in one iteration), every midpoint needs two, and one is allowed.
    Circuit c;
    PWLWaveform bump;
    bump.points = {{0.0, 1.0}, {0.5e-6, 2.0}, {1e-6, 1.0}};
    c.add_voltage_source("V1", "in", "0", bump);
    SwitchParams sp;
    sp.initial_state = true;  // control at 0 V: wants to open
    c.add_switch("S1", "in", "out", "in", "in", sp);
    c.add_resistor("R1", "out", "0", 1.0);
    c.add_resistor("R2", "in", "0", 1.0);
    SimulationOptions o;
    o.max_newton_iterations = 1;
    Simulator sim(c, o);
    VectorXd x0(3);
    x0 << 1.0, 1.0 / 1.001, -(1.0 + 1.0 / 1.001);
    const NewtonResult whole = sim.step(1e-6, 1e-6, x0);
    ASSERT_EQ(whole.status, SolverStatus::Success) << whole.message;
    ASSERT_NE(sim.step(0.5e-6, 0.5e-6, x0).status, SolverStatus::Success);

    double t_event = -1.0;
    VectorXd x_event;
    ASSERT_TRUE(sim.find_event_time(0.0, 1e-6, x0, t_event, x_event));
    EXPECT_EQ(t_event, 1e-6);
    EXPECT_TRUE(identical(x_event, whole.solution));
}

// Components added after the Simulator was built get a fresh numbering at
// the next DC point or run; the old one is never used with them.
TEST(SimulatorCore, RenumbersACircuitThatGainedComponents) {
    Circuit c = rc_circuit(5.0, 1e3, 1e-6);
    Simulator sim(c);
    ASSERT_EQ(sim.dc_operating_point().solution.size(), 3);

    c.add_resistor("R2", "out", "mid", 1e3);
    c.add_inductor("L1", "mid", "0", 1e-3);
    c.add_voltage_source("Vc", "ctl", "0", DCWaveform(1.0));
    c.add_switch("S2", "out", "0", "ctl", "0");
    const NewtonResult r = sim.dc_operating_point();
    ASSERT_EQ(r.status, SolverStatus::Success) << r.message;
    ASSERT_EQ(r.solution.size(), c.total_variables());
    // V1 - R1 - out, with R2 to the shorted inductor and S2 (closed) to ground.
    const double g = 1.0 / 1e3 + 1.0 / 1e-3;
    EXPECT_NEAR(r.solution[c.node_index("out")], (5.0 / 1e3) / (1.0 / 1e3 + g), 1e-9);
    EXPECT_TRUE(sim.assembler().find_switch_state("S2")->is_on);

    c.add_resistor("R3", "out", "0", 1e3);
    SimulationOptions o;
    o.tstop = 1e-5;
    o.dt = 1e-6;
    sim.set_options(o);
    const SimulationResult run = sim.run_transient();
    ASSERT_EQ(run.final_status, SolverStatus::Success) << run.error_message;
    EXPECT_EQ(run.signal_names.size(), static_cast<size_t>(c.total_variables()));
    EXPECT_EQ(run.data.back().size(), c.total_variables());

    // step() does not renumber: it refuses a circuit that changed since.
    c.add_resistor("R4", "out", "0", 1e3);
    EXPECT_THROW(sim.step(1e-6, 1e-6, VectorXd::Zero(run.data.back().size())),
                 std::runtime_error);
}

}  // namespace
