// Simulator core: construction, options, renumbering, the DC operating point,
// one time step, the step system and the bisection of switch events.

#include "kelvor/simulator.h"

#include <stdexcept>
#include <utility>

#include "initial_point.h"
#include "switch_settling.h"

namespace kelvor {

Simulator::Simulator(const Circuit& circuit, const SimulationOptions& options)
    : circuit_(circuit),
      options_(options),
      assembler_(circuit),
      numbered_components_(circuit.components().size()),
      numbered_nodes_(circuit.node_count()) {
    apply_newton_settings();
}

Simulator::~Simulator() = default;

void Simulator::apply_newton_settings() {
    newton_.max_iterations = options_.max_newton_iterations;
    newton_.abstol = options_.abstol;
    newton_.reltol = options_.reltol;
    newton_.damping = options_.damping_factor;
}

// During a run (from one of its callbacks) the new options wait for the
// next run; the running one keeps its own.
void Simulator::set_options(const SimulationOptions& options) {
    options_ = options;
    if (!running_) {
        apply_newton_settings();
    }
}

// The circuit only ever grows, so a changed component count is the sign of a
// change. The old numbering must not meet the new components: rebuild the
// assembler (fresh switch states) and forget the analysed patterns.
void Simulator::ensure_numbering() {
    const size_t count = circuit_.components().size();
    if (count == numbered_components_) {
        return;
    }
    assembler_ = MNAAssembler(circuit_);
    newton_.linear_solver.reset();
    numbered_components_ = count;
    numbered_nodes_ = circuit_.node_count();
    loss_elements_valid_ = false;
    loss_elements_.clear();
    switch_elements_.clear();
}

NewtonResult Simulator::solve_dc() {
    ensure_numbering();
    DCNewtonSystem system(assembler_);
    NewtonResult result = detail::solve_with_settled_switches(
        newton_, assembler_, system, Eigen::VectorXd::Zero(assembler_.num_unknowns()), 0.0,
        [](const Eigen::VectorXd& x) -> const Eigen::VectorXd& { return x; });
    assembler_.set_magnetizing_currents(assembler_.initial_magnetizing_currents());
    return result;
}

// A solver of its own: the run's solver keeps its analyses for the steps.
// Where the consistent point cannot be solved (a node that nothing but
// capacitances of devices reaches, a winding without return), the run starts
// from the initial conditions alone, as initial_condition_state() gives them.
Eigen::VectorXd Simulator::solve_initial_point(double t) {
    Eigen::VectorXd conditions = assembler_.initial_condition_state();
    detail::InitialPointSystem system(assembler_, t);
    NewtonSolver newton;
    newton.max_iterations = newton_.max_iterations;
    newton.abstol = newton_.abstol;
    newton.reltol = newton_.reltol;
    newton.damping = newton_.damping;
    NewtonResult result = detail::solve_with_settled_switches(
        newton, assembler_, system, Eigen::VectorXd::Zero(system.size()), t,
        [&system](const Eigen::VectorXd& x) { return system.circuit_state(x); });
    if (result.status == SolverStatus::Success && result.solution.allFinite()) {
        return system.circuit_state(result.solution);
    }
    return conditions;
}

NewtonResult Simulator::dc_operating_point() {
    if (running_) {
        throw std::runtime_error("Simulator is already running");
    }
    return solve_dc();
}

void Simulator::solve_step(double t, double dt, const Eigen::VectorXd& x_prev,
                           const Eigen::VectorXd& im_prev, NewtonResult& result,
                           Eigen::VectorXd& im_out, bool initial_conditions,
                           const IntegrationHistory* from, IntegrationHistory* to) {
    const bool rated = run_method_ != IntegrationMethod::BackwardEuler && from != nullptr;
    StepIntegration rule;
    if (rated) {
        rule = step_integration(run_method_, *from, dt);
    }
    assembler_.prepare_transient(x_prev, im_prev, dt, t, initial_conditions,
                                 rated ? &rule : nullptr, from);
    StepNewtonSystem system(assembler_);
    newton_.solve(x_prev, system, result);
    if (result.status != SolverStatus::Success) {
        return;
    }
    if (rated) {
        im_out = im_prev;
        assembler_.finish_step(result.solution, im_out, *to);
    } else if (assembler_.num_transformers() > 0) {
        im_out = im_prev;
        assembler_.advance_magnetizing_currents(im_out, result.solution, dt);
    }
}

NewtonResult Simulator::step(double t, double dt, const Eigen::VectorXd& x_prev) {
    NewtonResult result;
    const Eigen::VectorXd im_prev = assembler_.magnetizing_currents();
    Eigen::VectorXd im_next = im_prev;
    solve_step(t, dt, x_prev, im_prev, result, im_next);
    return result;
}

void Simulator::build_system(const Eigen::VectorXd& x, Eigen::VectorXd& F, SparseMatrix& J,
                             double t, double dt, const Eigen::VectorXd& x_prev) {
    check_state_vector(x, "x");  // J x below must not meet a vector of another size
    Eigen::VectorXd b;
    assembler_.assemble_step(J, b, x, x_prev, dt, t);
    MNAAssembler::residual(J, x, b, F);
}

// The switch states are compared, never updated: every test is against the
// states held at t0. A midpoint whose solve fails ends the halving: its
// time has no state of its own to pair with, and hi keeps the one it has.
void Simulator::bisect_event(double t0, double t1, const Eigen::VectorXd& x0,
                             const Eigen::VectorXd& im0, const Eigen::VectorXd& x1,
                             const Eigen::VectorXd& im1, double tolerance, double& t_event,
                             Eigen::VectorXd& x_event, Eigen::VectorXd& im_event,
                             bool initial_conditions, const IntegrationHistory* h0,
                             const IntegrationHistory* h1, IntegrationHistory* h_event) {
    const bool histories = h0 != nullptr && h1 != nullptr && h_event != nullptr;
    double lo = t0;
    bool lo_is_start = true;  // x_lo is still x0
    double hi = t1;
    x_lo_ = x0;
    im_lo_ = im0;
    x_hi_ = x1;
    im_hi_ = im1;
    if (histories) {
        hist_lo_ = *h0;
        hist_hi_ = *h1;
    }
    for (int halving = 0; halving < 10 && hi - lo > tolerance; ++halving) {
        const double mid = (lo + hi) * 0.5;
        im_mid_ = im_lo_;
        solve_step(mid, mid - lo, x_lo_, im_lo_, mid_result_, im_mid_,
                   initial_conditions && lo_is_start, histories ? &hist_lo_ : nullptr,
                   histories ? &hist_mid_ : nullptr);
        if (mid_result_.status != SolverStatus::Success) {
            break;
        }
        if (assembler_.check_switch_events(mid_result_.solution)) {
            hi = mid;
            x_hi_.swap(mid_result_.solution);
            im_hi_.swap(im_mid_);
            if (histories) {
                hist_hi_.swap(hist_mid_);
            }
        } else {
            lo = mid;
            lo_is_start = false;
            x_lo_.swap(mid_result_.solution);
            im_lo_.swap(im_mid_);
            if (histories) {
                hist_lo_.swap(hist_mid_);
            }
        }
    }
    t_event = hi;
    x_event = x_hi_;
    im_event = im_hi_;
    if (histories) {
        *h_event = hist_hi_;
    }
}

bool Simulator::find_event_time(double t0, double t1, const Eigen::VectorXd& x0, double& t_event,
                                Eigen::VectorXd& x_event) {
    const Eigen::VectorXd im0 = assembler_.magnetizing_currents();
    Eigen::VectorXd im1 = im0;
    NewtonResult whole;
    solve_step(t1, t1 - t0, x0, im0, whole, im1);
    if (whole.status != SolverStatus::Success) {
        return false;
    }
    Eigen::VectorXd im_event;
    bisect_event(t0, t1, x0, im0, whole.solution, im1, options_.dtmin, t_event, x_event,
                 im_event);
    return true;
}

SimulationResult simulate(const Circuit& circuit, const SimulationOptions& options) {
    Simulator simulator(circuit, options);
    return simulator.run_transient();
}

}  // namespace kelvor
