#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kelvor/linear_solver.h"

namespace kelvor {

enum class SimulationState : int32_t {
    Idle = 0,
    Running = 1,
    Paused = 2,
    Stopping = 3,
    Completed = 4,
    Error = 5,
};

// What a transient run polls at the top of every pass. Kept abstract so a run
// never depends on how requests reach it.
class SimulationControl {
public:
    virtual ~SimulationControl() = default;
    virtual bool should_stop() const = 0;
    virtual bool should_pause() const = 0;
    virtual void wait_until_resumed() = 0;
};

// Carries pause, resume and stop requests from a front end's thread to a
// running analysis. Every operation may be called from any thread: one mutex
// guards the state, every change of state wakes all waiters, and nothing is
// called out to while the mutex is held.
//
// Transitions: request_pause Running -> Paused; request_resume Paused ->
// Running; request_stop Running or Paused -> Stopping; reset and set_state
// from any state. A request from any other state does nothing.
//
// A controller must outlive every run that polls it and every waiting thread.
class SimulationController : public SimulationControl {
public:
    SimulationController() = default;
    SimulationController(const SimulationController&) = delete;
    SimulationController& operator=(const SimulationController&) = delete;
    SimulationController(SimulationController&&) = delete;
    SimulationController& operator=(SimulationController&&) = delete;
    ~SimulationController() override = default;

    SimulationState state() const;
    bool is_idle() const;
    bool is_running() const;
    bool is_paused() const;
    bool is_stopping() const;
    bool is_completed() const;
    bool is_error() const;

    // True for Stopping, Completed and Error: a controller left finished by an
    // earlier run stops the next one until it is reset.
    bool should_stop() const override;
    bool should_pause() const override;
    // Blocks while the state is Paused.
    void wait_until_resumed() override;
    // Blocks while the state is Paused, at most timeout_ms milliseconds (a
    // negative value waits as wait_until_resumed); returns whether the state
    // is no longer Paused. Lets a waiting run look up now and then.
    bool wait_until_resumed_for(int32_t timeout_ms);

    void request_pause();
    void request_resume();
    void request_stop();
    void reset();
    void set_state(SimulationState state);

    // Waits until the state equals target; a negative timeout_ms waits without
    // limit, otherwise the deadline is steady-clock now plus timeout_ms.
    // Returns whether the state equals target when the wait ends.
    bool wait_for_state(SimulationState target, int32_t timeout_ms);

    // False when the run is to stop; blocks while Paused. Unlike should_stop,
    // Completed and Error let the run go on here.
    bool check_and_handle_pause();

private:
    SimulationState state_ = SimulationState::Idle;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
};

// Nothing inside a run moves a controller into Running, Completed or Error;
// whoever drives a run on a concrete controller does, by this rule:
//   - before the run starts: Running, but only when the controller is Idle
//     (a controller left Stopping, Completed or Error keeps its state, so the
//     run ends as stopped before its first step);
//   - when the run returns: Completed if the result's final_status is Success
//     (it reached tstop or was stopped), Error otherwise;
//   - when an exception leaves the run: Error, before the exception goes on.
//
// ControlledRunScope applies the rule. Typical use, with the interpreter lock
// already released in a binding:
//
//     ControlledRunScope scope(controller);   // may be null
//     SimulationResult r = sim.run_transient(data, events, controller);
//     scope.finish(r.final_status);
//
// If finish() is never reached because the run threw, the destructor moves the
// controller into Error. A null controller makes every step a no-op.
void begin_controlled_run(SimulationController* controller);
void end_controlled_run(SimulationController* controller, SolverStatus final_status);

class ControlledRunScope {
public:
    explicit ControlledRunScope(SimulationController* controller);
    ~ControlledRunScope();
    ControlledRunScope(const ControlledRunScope&) = delete;
    ControlledRunScope& operator=(const ControlledRunScope&) = delete;

    void finish(SolverStatus final_status);

private:
    SimulationController* controller_;
    bool finished_ = false;
};

}  // namespace kelvor
