#pragma once

// Newton solves of systems whose switches take the state their control
// voltages give at the solution: the DC operating point and the first point
// of a run from initial conditions.

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "kelvor/mna_assembler.h"
#include "kelvor/newton_solver.h"
#include "../common/fixed_format.h"

namespace kelvor::detail {

namespace settling {

inline std::vector<char> switch_configuration(const MNAAssembler& assembler) {
    std::vector<char> on;
    on.reserve(assembler.switch_states().size());
    for (const SwitchState& s : assembler.switch_states()) {
        on.push_back(static_cast<char>(s.is_on));
    }
    return on;
}

// Newton with the switch states held, then the states moved to those of the
// solution, until a solution agrees with the states it was solved with. The
// rounds share the solver's iteration limit.
template <class System, class StateOf>
NewtonResult solve_in_rounds(NewtonSolver& newton, MNAAssembler& assembler, System& system,
                             const Eigen::VectorXd& x0, double t, StateOf state_of) {
    const int budget = newton.max_iterations;
    system.follow_switches = false;
    assembler.update_switch_states(state_of(x0), t);
    std::vector<std::vector<char>> seen;
    NewtonResult result;
    Eigen::VectorXd x = x0;
    int iterations = 0;
    double last_residual = 0.0;
    while (true) {
        newton.max_iterations = budget - iterations;
        newton.solve(x, system, result);
        newton.max_iterations = budget;
        iterations += result.iterations;
        if (result.iterations > 0) {
            last_residual = result.final_residual;
        }
        result.iterations = iterations;
        result.final_residual = last_residual;
        if (result.status != SolverStatus::Success) {
            break;
        }
        const Eigen::VectorXd state = state_of(result.solution);
        const std::vector<SwitchState> before = assembler.switch_states();
        seen.push_back(switch_configuration(assembler));
        assembler.update_switch_states(state, t);
        const std::vector<char> now = switch_configuration(assembler);
        if (now == seen.back()) {
            return result;  // the solution agrees with its switch states
        }
        // A configuration met before would repeat the same rounds for ever
        // (two switches that each turn the other off): from the states
        // before this update, move one switch at a time instead.
        for (const auto& c : seen) {
            if (c == now) {
                assembler.set_switch_states(before);
                assembler.update_first_switch_state(state, t);
                break;
            }
        }
        if (iterations >= budget) {
            result.status = SolverStatus::MaxIterationsReached;
            break;
        }
        x.swap(result.solution);
    }
    if (result.status == SolverStatus::MaxIterationsReached) {
        result.message = "Newton iteration did not converge after " + std::to_string(budget) +
                         " iterations. " + "Final residual: " + format_fixed(last_residual);
    }
    return result;
}

}  // namespace settling

// Newton from x0 with the switch states following every iterate, the line
// search's trial points included. Where switches change on the way, the
// residuals the line search compares belong to different switch
// configurations, and a network of many switches with different thresholds
// crosses them one by one until the iterations run out. When that solve
// does not converge, the states are settled between whole Newton solves
// instead (from x0 again, with the same iteration limit); when that fails
// too, the first solve's result and switch states stand. A first solve that
// converges is returned as it is.
//
// System: a NewtonSystem with a public bool follow_switches; state_of(x)
// gives the circuit's solution vector that an iterate x holds.
template <class System, class StateOf>
NewtonResult solve_with_settled_switches(NewtonSolver& newton, MNAAssembler& assembler,
                                         System& system, const Eigen::VectorXd& x0, double t,
                                         StateOf state_of) {
    NewtonResult first;
    system.follow_switches = true;
    newton.solve(x0, system, first);
    if (first.status == SolverStatus::Success || assembler.switch_states().empty()) {
        return first;
    }
    const std::vector<SwitchState> states_after_first = assembler.switch_states();
    NewtonResult settled = settling::solve_in_rounds(newton, assembler, system, x0, t, state_of);
    system.follow_switches = true;
    if (settled.status == SolverStatus::Success) {
        return settled;
    }
    assembler.set_switch_states(states_after_first);
    return first;
}

}  // namespace kelvor::detail
