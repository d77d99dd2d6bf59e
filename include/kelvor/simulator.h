#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "kelvor/circuit.h"
#include "kelvor/component.h"
#include "kelvor/integration.h"
#include "kelvor/mna_assembler.h"
#include "kelvor/newton_solver.h"
#include "kelvor/simulation_controller.h"
#include "kelvor/simulation_records.h"

namespace kelvor {

// Measured switching energies (J) over a voltage axis and a current axis,
// both ascending. Grid value (a, b) is at b * |voltages| + a: the voltage
// index runs fastest. A grid that is empty, or whose size is not
// |voltages| * |currents|, yields 0.
struct SwitchingLossTable {
    std::vector<double> voltages;
    std::vector<double> currents;
    std::vector<double> eon;
    std::vector<double> eoff;
    std::vector<double> err;

    // Bilinear interpolation, with the query clamped into the axes.
    double interpolate_eon(double voltage, double current) const;
    double interpolate_eoff(double voltage, double current) const;
    double interpolate_err(double voltage, double current) const;
};

// Energies (J), efficiency (0 to 1) and average powers (W) of a finished run.
struct EfficiencyResult {
    double input_energy = 0.0;
    double output_energy = 0.0;
    double loss_energy = 0.0;
    double efficiency = 0.0;
    double average_input_power = 0.0;
    double average_output_power = 0.0;
    double average_loss_power = 0.0;
};

// Solves one Circuit: DC operating point, time steps by the run's integration method, switch
// events located by bisection, and the transient runs with losses, streaming,
// progress reports and run control.
//
// The circuit is held by reference and must outlive the Simulator; it must not
// change while the Simulator works. Nodes and branches are numbered when the
// Simulator is built. A circuit that has gained components since is
// renumbered at the next DC point or run (fresh assembler and switch states,
// fresh sparsity analyses); step, build_system and find_event_time throw
// std::runtime_error on such a circuit instead.
//
// Transformer magnetising currents are not unknowns: the Simulator keeps the
// ones of its last state (zero after a DC point, those of the last accepted
// point after a run), and step, build_system and find_event_time take them as
// the magnetising currents of their x_prev / x0.
//
// Numerical failure comes back as a status, never as an exception. Runs refuse
// options they cannot run with std::invalid_argument, and a run or DC point
// started while a run of the same Simulator is in progress (from one of its
// callbacks) with std::runtime_error "Simulator is already running".
// Exceptions thrown by callbacks leave the run unchanged, whatever their type;
// the Simulator keeps the losses, switch states and diode states reached.
//
// One thread at a time. A run touches no interpreter state, so a binding may
// release its interpreter lock around it; the callbacks run on the calling
// thread.
class Simulator {
public:
    // Conduction state of one diode at the last accepted step.
    struct DiodeState {
        double current = 0.0;
        bool conducting = false;  // current > 1e-6 A
    };

    using SparseMatrix = Eigen::SparseMatrix<double>;

    explicit Simulator(const Circuit& circuit,
                       const SimulationOptions& options = SimulationOptions());
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    Simulator(Simulator&&) = delete;
    Simulator& operator=(Simulator&&) = delete;

    const Circuit& circuit() const { return circuit_; }
    const SimulationOptions& options() const { return options_; }
    // Replaces the options and the Newton solver's settings taken from them;
    // does not renumber. Given during a run, they apply from the next run.
    void set_options(const SimulationOptions& options);

    // Energies of the last run (or of the run in progress). The per-component
    // maps must not be modified while a run is in progress.
    PowerLosses& power_losses() { return losses_; }
    const PowerLosses& power_losses() const { return losses_; }

    const MNAAssembler& assembler() const { return assembler_; }
    const NewtonSolver& newton_solver() const { return newton_; }
    const std::unordered_map<std::string, SwitchingLossTable>& loss_tables() const {
        return loss_tables_;
    }
    const std::unordered_map<std::string, DiodeState>& diode_states() const {
        return diode_states_;
    }
    bool is_running() const { return running_; }

    // ---- Core ----

    // Newton from the zero vector over the DC system, the switch states
    // following each residual evaluation.
    NewtonResult dc_operating_point();
    // One backward-Euler step of size dt ending at t, from x_prev.
    NewtonResult step(double t, double dt, const Eigen::VectorXd& x_prev);
    // Residual F = J x - b and Jacobian J of that step at the iterate x
    // (MNAAssembler::assemble_step: diode charges move from x_prev to x).
    void build_system(const Eigen::VectorXd& x, Eigen::VectorXd& F, SparseMatrix& J, double t,
                      double dt, const Eigen::VectorXd& x_prev);
    // Locates a switching instant in (t0, t1] by bisection (at most 10
    // halvings, down to dtmin). False when the whole step does not converge.
    bool find_event_time(double t0, double t1, const Eigen::VectorXd& x0, double& t_event,
                         Eigen::VectorXd& x_event);

    // ---- Runs ----

    SimulationResult run_transient(const DataCallback& data_callback,
                                   const SwitchEventCallback& event_callback,
                                   SimulationControl* control);
    SimulationResult run_transient(const DataCallback& data_callback);
    SimulationResult run_transient();
    // The same run, adding signal metadata, step-reduction and slow-step
    // counts and throttled progress reports.
    SimulationResult run_transient_with_progress(const DataCallback& data_callback,
                                                 const SwitchEventCallback& event_callback,
                                                 SimulationControl* control,
                                                 const ProgressCallbackConfig& progress);

    // ---- Losses ----

    // Books and returns the energy of one switch change (table, or the
    // switch's ron formula). The state argument is not consulted.
    double calculate_switching_loss(const Component& component, const SwitchState& state,
                                    double voltage, double current, bool turning_on);
    // Books and returns the recovery energy of one diode turn-off.
    double calculate_reverse_recovery_loss(const Component& component, double current,
                                           double current_slope);
    // Books the conduction energy of one step of size dt ending in x.
    void accumulate_conduction_losses(const Eigen::VectorXd& x, double dt);
    // Refreshes every diode's state from x, booking recovery energy at a
    // turn-off. x_prev is not used.
    void update_diode_states(const Eigen::VectorXd& x, const Eigen::VectorXd& x_prev, double dt);
    void set_switching_loss_table(const std::string& component_name,
                                  const SwitchingLossTable& table);
    // node_names are resolved (unknown ones skipped) and otherwise unused;
    // source_names list the voltage sources whose delivered power is input.
    EfficiencyResult calculate_efficiency(const SimulationResult& result,
                                          const std::vector<std::string>& node_names,
                                          const std::vector<std::string>& source_names) const;

private:
    // A switch, diode, MOSFET or IGBT with its indices resolved, so that the
    // per-step loss and event passes look nothing up by name.
    struct LossElement {
        size_t component = 0;  // index into the circuit's components
        ComponentType type = ComponentType::Resistor;
        int node[4] = {-1, -1, -1, -1};  // terminals in builder order
        int state = -1;                  // switch: index of its SwitchState, -1 when none
        double* conduction = nullptr;    // its conduction_by_component entry, during a run
        DiodeState* diode = nullptr;     // its diode_states entry, once created
    };

    class RunGuard;
    class TransientLoop;

    SimulationResult run(const DataCallback& data_callback,
                         const SwitchEventCallback& event_callback, SimulationControl* control,
                         const ProgressCallbackConfig* progress);

    void apply_newton_settings();
    void ensure_numbering();
    NewtonResult solve_dc();
    // The first point of a run from initial conditions at time t: every
    // capacitor at its ic, every inductor carrying its ic, and the rest of
    // the circuit (sources at t, switches settled) consistent with them.
    Eigen::VectorXd solve_initial_point(double t);
    // One step from (x_prev, im_prev) into result; on success im_out holds the
    // magnetising currents of the new state (im_out may alias nothing else).
    // initial_conditions: x_prev is a run's start from use_ic, whose
    // capacitors and inductors start at their `ic`. In a run whose method is
    // not backward Euler, `from` is x_prev's integration history, which
    // chooses the step's rule, and `to` receives the new state's; without
    // them the step is backward Euler.
    void solve_step(double t, double dt, const Eigen::VectorXd& x_prev,
                    const Eigen::VectorXd& im_prev, NewtonResult& result, Eigen::VectorXd& im_out,
                    bool initial_conditions = false, const IntegrationHistory* from = nullptr,
                    IntegrationHistory* to = nullptr);
    // Bisection between the state (t0, x0, im0) and the solved state
    // (t1, x1, im1), down to tolerance; writes the event time and its state.
    // initial_conditions: as for solve_step, for the solves from x0. h0 and
    // h1, when given, are the histories of x0 and x1 (h_event receives that
    // of the event's state): the solves integrate as the run's steps do.
    void bisect_event(double t0, double t1, const Eigen::VectorXd& x0, const Eigen::VectorXd& im0,
                      const Eigen::VectorXd& x1, const Eigen::VectorXd& im1, double tolerance,
                      double& t_event, Eigen::VectorXd& x_event, Eigen::VectorXd& im_event,
                      bool initial_conditions = false, const IntegrationHistory* h0 = nullptr,
                      const IntegrationHistory* h1 = nullptr,
                      IntegrationHistory* h_event = nullptr);

    // Books the switching loss, the event and the event callback of every
    // switch whose state at x_event differs from the state it holds.
    void report_switch_changes(const Eigen::VectorXd& x_event, double t_event,
                               SimulationResult& result, const SwitchEventCallback& event_callback);

    void ensure_loss_elements();
    void reset_losses();
    double& conduction_entry(LossElement& e);
    DiodeState& diode_state(LossElement& e);
    void check_state_vector(const Eigen::VectorXd& x, const char* what) const;
    // switch_on: per SwitchState, the on flags to book switches with; null for
    // the present states.
    void book_conduction(const Eigen::VectorXd& x, double dt, const char* switch_on);
    void book_diode_states(const Eigen::VectorXd& x, double dt);

    const Circuit& circuit_;
    SimulationOptions options_;
    MNAAssembler assembler_;
    NewtonSolver newton_;
    PowerLosses losses_;
    std::unordered_map<std::string, SwitchingLossTable> loss_tables_;
    std::unordered_map<std::string, DiodeState> diode_states_;

    size_t numbered_components_ = 0;  // component count when the numbering was taken
    int numbered_nodes_ = 0;          // node count then
    bool running_ = false;
    bool loss_elements_valid_ = false;
    bool conduction_entries_cached_ = false;  // LossElement::conduction valid (in a run)
    std::vector<LossElement> loss_elements_;
    std::vector<size_t> switch_elements_;  // indices into loss_elements_, circuit order

    // Work space of steps and events, kept so that a run allocates nothing
    // per step.
    NewtonResult work_result_;
    NewtonResult mid_result_;
    Eigen::VectorXd x_lo_, x_hi_, x_event_;
    Eigen::VectorXd im_lo_, im_hi_, im_mid_, im_event_, im_crossing_, im_work_;
    IntegrationHistory hist_lo_, hist_hi_, hist_mid_, hist_event_, hist_crossing_, hist_work_;
    // The method the run in progress integrates by (run_method); backward
    // Euler outside runs.
    IntegrationMethod run_method_ = IntegrationMethod::BackwardEuler;
    std::vector<char> switch_on_before_;
    // The crossings of the step in progress that were solved on from.
    std::vector<double> crossing_times_;
    std::vector<Eigen::VectorXd> crossing_states_;
};

// Builds a Simulator over the circuit with the options and returns its
// run_transient().
SimulationResult simulate(const Circuit& circuit,
                          const SimulationOptions& options = SimulationOptions());

}  // namespace kelvor
