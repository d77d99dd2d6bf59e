#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

#include "kelvor/simulation_controller.h"

namespace kelvor::python {

namespace py = pybind11;

// Lets Ctrl-C end a run or a wait that executes without the interpreter lock.
// Python runs its signal handlers only on the main thread and only when code
// holding the lock asks for it, so while a long run or wait has the lock
// released a pending SIGINT would go unanswered. On the main thread the watch
// takes the lock back about every 50 ms of wall time, just long enough to let
// Python run its pending handlers. When a handler raises (KeyboardInterrupt by
// default) the watch keeps that exception; the run or wait then ends as a
// user stop would, and the binding raises it once the lock is back. Without a
// pending signal nothing changes. On any other thread the watch does nothing
// (Python would not run the handlers there).
class InterruptWatch {
public:
    static constexpr std::chrono::milliseconds kInterval{50};

    // The lock must be held.
    InterruptWatch();
    // Drops a kept exception, if the calling thread holds the lock.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Whether this watch checks at all (the main thread of the interpreter).
    bool active() const { return active_; }

    // Lock released. True once a handler has raised. poll() checks only when
    // the interval has passed since the last check, check() at once.
    bool poll();
    bool check();
    bool interrupted() const { return exception_ != nullptr; }

    // Lock held: raises the kept exception as error_already_set, if any.
    void raise_if_interrupted();

private:
    // Polls between clock readings: a run polls at every step, and a step
    // may take far less time than reading the clock. Adapted so that the
    // clock is read about every millisecond, within bounds that keep the
    // delay short should steps grow slow.
    static constexpr uint32_t kMaxStride = 256;

    bool active_ = false;
    PyThreadState* thread_ = nullptr;
    PyObject* exception_ = nullptr;  // strong reference
    uint32_t polls_ = 0;
    uint32_t stride_ = 1;
    std::chrono::steady_clock::time_point last_read_;
    std::chrono::steady_clock::time_point next_check_;
};

// What a run polls when a watch is active: the requests of the given
// controller (may be null) and the watch's answer. An interrupted run stops as
// if stopped through its controller; a paused one stops too.
class InterruptibleControl : public SimulationControl {
public:
    InterruptibleControl(SimulationController* controller, InterruptWatch& watch)
        : controller_(controller), watch_(watch) {}

    bool should_stop() const override;
    bool should_pause() const override;
    void wait_until_resumed() override;

private:
    SimulationController* controller_;
    InterruptWatch& watch_;
};

// The control to hand a run: the controller itself (possibly null) when the
// watch is inactive, so such runs go exactly as before; else `interruptible`.
inline SimulationControl* run_control(SimulationController* controller,
                                      const InterruptWatch& watch,
                                      InterruptibleControl& interruptible) {
    return watch.active() ? static_cast<SimulationControl*>(&interruptible) : controller;
}

// SimulationController::wait_for_state with the lock released, in slices of
// the watch's interval when it is active; false when interrupted.
bool wait_for_state_interruptibly(SimulationController& controller, SimulationState target,
                                  int32_t timeout_ms, InterruptWatch& watch);

}  // namespace kelvor::python
