#include "bindings.h"
#include "interrupt_watch.h"

#include <exception>

#include "kelvor/simulation_controller.h"

namespace kelvor::python {

namespace {

// Waits with the interpreter lock released, so other Python threads (and the
// callbacks of a run on another thread) keep going; on the main thread Ctrl-C
// ends the wait with KeyboardInterrupt. The lock is taken back in ordinary
// code rather than in a destructor: if the interpreter is finalizing, taking
// it ends a daemon thread by unwinding its stack, which must not pass through
// a noexcept destructor.
bool wait_for_state_without_gil(SimulationController& c, SimulationState target,
                                int32_t timeout_ms) {
    InterruptWatch watch;
    PyThreadState* saved = PyEval_SaveThread();
    bool reached = false;
    std::exception_ptr failure;
    try {
        reached = wait_for_state_interruptibly(c, target, timeout_ms, watch);
    } catch (...) {
        failure = std::current_exception();
        if (!failure) {
            throw;  // a thread being ended: no exception object, touch nothing
        }
    }
    PyEval_RestoreThread(saved);
    if (failure) {
        std::rethrow_exception(failure);
    }
    watch.raise_if_interrupted();
    return reached;
}

}  // namespace

void register_simulation_controller(py::module_& m) {
    py::class_<SimulationController>(
        m, "SimulationController",
        "Thread-safe simulation controller for pause/resume/stop operations.\n"
        "\n"
        "Designed for GUI applications that control long-running simulations from\n"
        "a separate thread.\n"
        "\n"
        "State machine:\n"
        "    Idle -> Running <-> Paused\n"
        "    Running -> Completed or Error\n"
        "\n"
        "Example:\n"
        "    controller = kelvor.SimulationController()\n"
        "\n"
        "    # Simulation thread\n"
        "    result = sim.run_transient_with_progress(\n"
        "        control=controller,\n"
        "        progress_callback=on_progress)\n"
        "\n"
        "    # GUI thread\n"
        "    def on_pause_clicked():\n"
        "        controller.request_pause()\n"
        "\n"
        "    def on_resume_clicked():\n"
        "        controller.request_resume()\n"
        "\n"
        "    def on_stop_clicked():\n"
        "        controller.request_stop()")
        .def(py::init<>())
        .def_property_readonly("state", &SimulationController::state,
                               "Get the current simulation state (SimulationState enum).")
        .def("is_idle", &SimulationController::is_idle,
             "Check if simulation is in Idle state (not started).")
        .def("is_running", &SimulationController::is_running,
             "Check if simulation is actively running.")
        .def("is_paused", &SimulationController::is_paused, "Check if simulation is paused.")
        .def("is_stopping", &SimulationController::is_stopping,
             "Check if simulation is stopping (finishing current step).")
        .def("is_completed", &SimulationController::is_completed,
             "Check if simulation completed successfully.")
        .def("is_error", &SimulationController::is_error,
             "Check if simulation terminated with an error.")
        .def("request_pause", &SimulationController::request_pause,
             "Request simulation to pause at next checkpoint.")
        .def("request_resume", &SimulationController::request_resume,
             "Request simulation to resume after pause.")
        .def("request_stop", &SimulationController::request_stop,
             "Request simulation to stop. Results up to stop point will be available.")
        .def("reset", &SimulationController::reset,
             "Reset controller to Idle state before starting a new simulation.")
        .def("wait_for_state", &wait_for_state_without_gil, py::arg("target"),
             py::arg("timeout_ms") = -1,
             "Wait for simulation to reach a specific state.\n"
             "\n"
             "Args:\n"
             "    target: SimulationState to wait for\n"
             "    timeout_ms: Maximum time to wait in milliseconds (-1 = infinite)\n"
             "\n"
             "Returns:\n"
             "    True if target state reached, False if timeout");
}

}  // namespace kelvor::python
