/*
 * Keeps a run state shared between a simulation loop and the threads that control it. A mutex
 * guards state_, and every change notifies changed_ so that threads blocked in the wait calls
 * re-check their condition. Requests move the state only between Running and Paused and from
 * either of them to Stopping, while set_state writes any state. The run loop polls should_stop or
 * check_and_handle_pause, and ControlledRunScope starts an idle controller running and leaves it
 * Completed or Error when the scope ends.
 */
#include "kelvor/simulation_controller.h"

#include <chrono>

namespace kelvor {

SimulationState SimulationController::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Each query locks on its own, so two queries in a row can see different states.
bool SimulationController::is_idle() const { return state() == SimulationState::Idle; }
bool SimulationController::is_running() const { return state() == SimulationState::Running; }
bool SimulationController::is_paused() const { return state() == SimulationState::Paused; }
bool SimulationController::is_stopping() const { return state() == SimulationState::Stopping; }
bool SimulationController::is_completed() const { return state() == SimulationState::Completed; }
bool SimulationController::is_error() const { return state() == SimulationState::Error; }

// A finished run, Completed or Error, also counts as a stop.
bool SimulationController::should_stop() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == SimulationState::Stopping || state_ == SimulationState::Completed ||
           state_ == SimulationState::Error;
}

bool SimulationController::should_pause() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == SimulationState::Paused;
}

void SimulationController::wait_until_resumed() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when not paused; the predicate guards against spurious wakeups.
    changed_.wait(lock, [this] { return state_ != SimulationState::Paused; });
}

bool SimulationController::wait_until_resumed_for(int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto resumed = [this] { return state_ != SimulationState::Paused; };
    // A negative timeout waits without limit; otherwise the result is false when still paused at
    // the timeout.
    if (timeout_ms < 0) {
        changed_.wait(lock, resumed);
        return true;
    }
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), resumed);
}

void SimulationController::request_pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ignored unless Running.
    if (state_ == SimulationState::Running) {
        state_ = SimulationState::Paused;
        changed_.notify_all();
    }
}

void SimulationController::request_resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ignored unless Paused.
    if (state_ == SimulationState::Paused) {
        state_ = SimulationState::Running;
        changed_.notify_all();
    }
}

void SimulationController::request_stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ignored when the run is idle, already stopping or finished.
    if (state_ == SimulationState::Running || state_ == SimulationState::Paused) {
        state_ = SimulationState::Stopping;
        changed_.notify_all();
    }
}

void SimulationController::reset() { set_state(SimulationState::Idle); }

// Writes any state without checking the transition.
void SimulationController::set_state(SimulationState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    changed_.notify_all();
}

bool SimulationController::wait_for_state(SimulationState target, int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True at once if the state already equals target.
    auto reached = [this, target] { return state_ == target; };
    if (timeout_ms < 0) {
        changed_.wait(lock, reached);
        return true;
    }
    // The steady clock keeps the deadline immune to wall-clock adjustments.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return changed_.wait_until(lock, deadline, reached);
}

bool SimulationController::check_and_handle_pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Completed and Error are not treated as stops here; only Stopping returns false.
    if (state_ == SimulationState::Stopping) {
        return false;
    }
    if (state_ != SimulationState::Paused) {
        return true;
    }
    changed_.wait(lock, [this] { return state_ != SimulationState::Paused; });
    // A stop requested while paused ends the wait and is reported as false.
    return state_ != SimulationState::Stopping;
}

void begin_controlled_run(SimulationController* controller) {
    // A null controller is allowed; one in any state but Idle is left as it is.
    if (controller && controller->is_idle()) {
        controller->set_state(SimulationState::Running);
    }
}

void end_controlled_run(SimulationController* controller, SolverStatus final_status) {
    if (controller) {
        // Any status other than Success ends in Error, whatever state the controller was in.
        controller->set_state(final_status == SolverStatus::Success ? SimulationState::Completed
                                                                    : SimulationState::Error);
    }
}

ControlledRunScope::ControlledRunScope(SimulationController* controller)
    : controller_(controller) {
    begin_controlled_run(controller_);
}

// Leaving the scope without finish, for instance through an exception, leaves the controller in
// Error.
ControlledRunScope::~ControlledRunScope() {
    if (!finished_ && controller_) {
        controller_->set_state(SimulationState::Error);
    }
}

void ControlledRunScope::finish(SolverStatus final_status) {
    // Only the first finish takes effect.
    if (!finished_) {
        finished_ = true;
        end_controlled_run(controller_, final_status);
    }
}

}  // namespace kelvor
