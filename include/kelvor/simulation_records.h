/*
 * Plain data records passed between callers and the Simulator. SimulationOptions configure a run,
 * and a run returns a SimulationResult holding the time axis, the stored solution vectors,
 * counters, signal metadata and events. PowerLosses collects energies by kind and by component.
 * SimulationProgress, SwitchEvent and the callback aliases carry what a run reports while it
 * proceeds. No record holds behaviour beyond small sums and counts read from its own members.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>

#include "kelvor/linear_solver.h"
#include "kelvor/stored_states.h"

namespace kelvor {

enum class IntegrationMethod : int32_t {
    BackwardEuler = 0,
    Trapezoidal = 1,
    BDF2 = 2,
    GEAR2 = 3,
};

enum class SimulationEventType : int32_t {
    SwitchClose = 0,
    SwitchOpen = 1,
    Convergence = 2,
    TimestepChange = 3,
};

// Runs refuse options they cannot run with std::invalid_argument. Options given by set_options
// during a run apply from the next run.
struct SimulationOptions {
    double tstart = 0.0;
    double tstop = 1.0;
    double dt = 1e-6;
    double dtmin = 1e-15;
    double dtmax = 1e-3;
    double abstol = 1e-12;
    double reltol = 1e-3;
    int32_t max_newton_iterations = 50;
    double damping_factor = 1.0;
    bool use_ic = false;
    IntegrationMethod integration_method = IntegrationMethod::BackwardEuler;
    bool adaptive_timestep = false;
    double lte_rtol = 1e-3;
    double lte_atol = 1e-9;
    std::vector<std::string> output_signals;
    // The three streaming fields have the same defaults as StreamingConfig's decimation_factor,
    // use_rolling_buffer and max_points.
    int32_t streaming_decimation = 1;
    bool streaming_rolling_buffer = false;
    int64_t streaming_max_points = 100000;
    double progress_min_interval_ms = 100.0;
    int32_t progress_min_steps = 100;
    bool progress_include_memory = false;
};

struct SignalInfo {
    std::string name;
    std::string type;
    std::string unit;
    std::string component;
    std::vector<std::string> nodes;
};

struct SolverInfo {
    IntegrationMethod method = IntegrationMethod::BackwardEuler;
    double abstol = 1e-12;
    double reltol = 1e-3;
    bool adaptive_timestep = false;
};

struct SimulationEvent {
    double time = 0.0;
    SimulationEventType type = SimulationEventType::SwitchClose;
    std::string component;
    std::string description;
    double value1 = 0.0;
    double value2 = 0.0;
};

struct SimulationResult {
    std::vector<double> time;
    std::vector<std::string> signal_names;
    // One solution vector per stored point, all of one length, kept back to back in blocks by
    // StoredStates.
    StoredStates data;
    double total_time_seconds = 0.0;
    int32_t total_steps = 0;
    int32_t newton_iterations_total = 0;
    SolverStatus final_status = SolverStatus::Success;
    std::string error_message;
    std::vector<SignalInfo> signal_info;
    SolverInfo solver_info;
    double average_newton_iterations = 0.0;
    int32_t convergence_failures = 0;
    int32_t timestep_reductions = 0;
    int64_t peak_memory_bytes = -1;
    std::vector<SimulationEvent> events;

    // These counts are read from the vectors, so num_signals counts signal_names and not
    // signal_info entries.
    size_t num_signals() const { return signal_names.size(); }
    size_t num_points() const { return time.size(); }
    size_t num_events() const { return events.size(); }
};

struct SwitchEvent {
    std::string switch_name;
    double time = 0.0;
    bool new_state = false;
    double voltage = 0.0;
    double current = 0.0;
};

struct PowerLosses {
    double conduction_loss = 0.0;
    double turn_on_loss = 0.0;
    double turn_off_loss = 0.0;
    double reverse_recovery_loss = 0.0;
    std::unordered_map<std::string, double> conduction_by_component;
    std::unordered_map<std::string, double> switching_by_component;

    double switching_loss() const { return turn_on_loss + turn_off_loss + reverse_recovery_loss; }
    // Equals switching_loss() plus conduction_loss. For example, on 1, off 2, recovery 0.5 and
    // conduction 3 give a switching loss of 3.5 and a total of 6.5. The per-component maps are not
    // part of either sum.
    double total_loss() const {
        return turn_on_loss + turn_off_loss + reverse_recovery_loss + conduction_loss;
    }
};

struct SimulationProgress {
    double current_time = 0.0;
    double total_time = 0.0;
    double progress_percent = 0.0;
    int64_t steps_completed = 0;
    int64_t total_steps_estimate = -1;
    int32_t newton_iterations = 0;
    bool convergence_warning = false;
    double elapsed_seconds = 0.0;
    double estimated_remaining_seconds = -1.0;
    int64_t memory_bytes = -1;
};

using DataCallback = std::function<void(double, const Eigen::VectorXd&)>;
using SwitchEventCallback = std::function<void(const SwitchEvent&)>;
using ProgressCallback = std::function<void(const SimulationProgress&)>;

// The defaults match SimulationOptions' progress_min_interval_ms, progress_min_steps and
// progress_include_memory.
struct ProgressCallbackConfig {
    ProgressCallback callback;
    double min_interval_ms = 100.0;
    int32_t min_steps = 100;
    bool include_memory = false;
};

struct StreamingConfig {
    int32_t decimation_factor = 1;
    bool use_rolling_buffer = false;
    int64_t max_points = 100000;
    // Has no counterpart among SimulationOptions' streaming fields.
    double callback_interval_ms = 0.0;
};

}  // namespace kelvor
