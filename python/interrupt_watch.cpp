#include "interrupt_watch.h"

#include <algorithm>

namespace kelvor::python {

namespace {

// The main thread of the main interpreter, the one where Python runs signal
// handlers (after a fork from another thread, the forking thread). Asked of
// the interpreter itself: importing threading for it would cost a first run
// several milliseconds.
bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

}  // namespace

InterruptWatch::InterruptWatch()
    : active_(on_main_thread()),
      thread_(PyThreadState_Get()),
      last_read_(std::chrono::steady_clock::now()),
      next_check_(last_read_ + kInterval) {}

InterruptWatch::~InterruptWatch() {
    if (exception_ != nullptr && PyGILState_Check()) {
        Py_CLEAR(exception_);
    }
}

bool InterruptWatch::poll() {
    if (!active_ || exception_ != nullptr) {
        return exception_ != nullptr;
    }
    if (++polls_ < stride_) {
        return false;
    }
    polls_ = 0;
    const auto now = std::chrono::steady_clock::now();
    const auto since = now - last_read_;
    last_read_ = now;
    if (since < std::chrono::milliseconds(1) && stride_ < kMaxStride) {
        stride_ *= 2;
    } else if (since > std::chrono::milliseconds(4) && stride_ > 1) {
        stride_ /= 2;
    }
    if (now < next_check_) {
        return false;
    }
    return check();
}

bool InterruptWatch::check() {
    if (!active_ || exception_ != nullptr) {
        return exception_ != nullptr;
    }
    // Only the main thread gets here, and the interpreter does not finalize
    // while its main thread is inside a call, so taking the lock back cannot
    // end this thread.
    PyEval_RestoreThread(thread_);
    if (PyErr_CheckSignals() != 0) {
        exception_ = PyErr_GetRaisedException();
    }
    PyEval_SaveThread();
    next_check_ = std::chrono::steady_clock::now() + kInterval;
    return exception_ != nullptr;
}

void InterruptWatch::raise_if_interrupted() {
    if (exception_ != nullptr) {
        PyErr_SetRaisedException(exception_);
        exception_ = nullptr;
        throw py::error_already_set();
    }
}

bool InterruptibleControl::should_stop() const {
    if (watch_.poll()) {
        return true;
    }
    return controller_ != nullptr && controller_->should_stop();
}

bool InterruptibleControl::should_pause() const {
    return !watch_.interrupted() && controller_ != nullptr && controller_->should_pause();
}

void InterruptibleControl::wait_until_resumed() {
    if (controller_ == nullptr) {
        return;
    }
    const auto slice = static_cast<int32_t>(InterruptWatch::kInterval.count());
    while (!controller_->wait_until_resumed_for(slice)) {
        if (watch_.check()) {
            return;
        }
    }
}

bool wait_for_state_interruptibly(SimulationController& controller, SimulationState target,
                                  int32_t timeout_ms, InterruptWatch& watch) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    const int32_t slice = static_cast<int32_t>(InterruptWatch::kInterval.count());
    if (!watch.active() || (timeout_ms >= 0 && timeout_ms <= slice)) {
        return controller.wait_for_state(target, timeout_ms);
    }
    const bool bounded = timeout_ms >= 0;
    const auto deadline = steady_clock::now() + milliseconds(bounded ? timeout_ms : 0);
    for (;;) {
        int32_t wait_ms = slice;
        if (bounded) {
            const auto left =
                std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
            wait_ms = static_cast<int32_t>(std::clamp<long long>(left, 0, slice));
        }
        if (controller.wait_for_state(target, wait_ms)) {
            return true;
        }
        if (bounded && steady_clock::now() >= deadline) {
            return false;
        }
        if (watch.check()) {
            return false;
        }
    }
}

}  // namespace kelvor::python
