#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <utility>

#include "bindings.h"
#include "callback_adapters.h"
#include "interrupt_watch.h"
#include "run_guard.h"

#include "kelvor/circuit.h"
#include "kelvor/simulation_controller.h"
#include "kelvor/simulator.h"

namespace kelvor::python {

namespace {

// Runs the engine with the interpreter lock released. The caller has
// converted every argument; the result is converted after the lock is back.
// While the run executes, its Simulator and Circuit are marked in use, and a
// given controller follows the Running / Completed / Error rule of
// ControlledRunScope. run(control) gets the control to poll: the controller
// (possibly null), or on the main thread one that also ends the run on Ctrl-C,
// whose KeyboardInterrupt is then raised here.
//
// The lock is taken back in plain code, never in a destructor: at interpreter
// exit, taking it ends a daemon thread by unwinding its stack, which must pass
// through here untouched (no handler may swallow it, no Python object may be
// released on the way).
template <typename Run>
SimulationResult run_without_lock(const Simulator* simulator, const Circuit& circuit,
                                  RunCallbacks* callbacks, SimulationController* controller,
                                  Run&& run) {
    InterruptWatch watch;  // first: it may raise, and nothing is marked yet
    RunMarks marks(simulator, circuit);
    InterruptibleControl interruptible(controller, watch);
    SimulationControl* control = run_control(controller, watch, interruptible);
    SimulationResult result;
    std::exception_ptr failure;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        ControlledRunScope scope(controller);
        result = run(control);
        scope.finish(result.final_status);
    } catch (...) {
        // The unwinding that ends a thread is no C++ exception: it has no
        // exception object and must go on.
        failure = std::current_exception();
        if (!failure) {
            throw;
        }
    }
    PyEval_RestoreThread(saved);
    marks.clear();
    if (callbacks != nullptr) {
        callbacks->finish();  // raises the exception a callback raised
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    watch.raise_if_interrupted();
    return result;
}

}  // namespace

void register_simulator(py::module_& m) {
    py::class_<PowerLosses>(m, "PowerLosses")
        .def_readonly("conduction_loss", &PowerLosses::conduction_loss)
        .def_readonly("turn_on_loss", &PowerLosses::turn_on_loss)
        .def_readonly("turn_off_loss", &PowerLosses::turn_off_loss)
        .def_readonly("reverse_recovery_loss", &PowerLosses::reverse_recovery_loss)
        .def("switching_loss", &PowerLosses::switching_loss)
        .def("total_loss", &PowerLosses::total_loss);

    py::class_<SwitchEvent>(m, "SwitchEvent")
        .def_readonly("switch_name", &SwitchEvent::switch_name)
        .def_readonly("time", &SwitchEvent::time)
        .def_readonly("new_state", &SwitchEvent::new_state)
        .def_readonly("voltage", &SwitchEvent::voltage)
        .def_readonly("current", &SwitchEvent::current);

    py::class_<Simulator>(m, "Simulator")
        .def(py::init<const Circuit&, const SimulationOptions&>(), py::arg("circuit"),
             py::arg("options") = SimulationOptions(), py::keep_alive<1, 2>())
        .def("dc_operating_point",
             [](Simulator& s) {
                 ensure_simulator_idle(s);
                 const NewtonResult r = s.dc_operating_point();
                 return std::make_pair(static_cast<int>(r.status), r.iterations);
             })
        .def("run_transient",
             [](Simulator& s) {
                 ensure_simulator_idle(s);
                 return run_without_lock(&s, s.circuit(), nullptr, nullptr,
                                         [&](SimulationControl* control) {
                                             return s.run_transient(DataCallback(),
                                                                    SwitchEventCallback(), control);
                                         });
             })
        .def(
            "run_transient_with_callback",
            [](Simulator& s, const py::function& callback) {
                ensure_simulator_idle(s);
                RunCallbacks callbacks;
                const DataCallback data = callbacks.data_adapter(callback);
                return run_without_lock(&s, s.circuit(), &callbacks, nullptr,
                                        [&](SimulationControl* control) {
                                            return s.run_transient(data, SwitchEventCallback(),
                                                                   control);
                                        });
            },
            py::arg("callback"))
        .def(
            "run_transient_with_progress",
            [](Simulator& s, const py::object& callback, const py::object& event_callback,
               SimulationController* control, const std::optional<py::function>& progress_callback,
               double min_interval_ms, int32_t min_steps) {
                ensure_simulator_idle(s);
                RunCallbacks callbacks;
                DataCallback data;
                if (!callback.is_none()) {
                    data = callbacks.data_adapter(callback);
                }
                SwitchEventCallback events;
                if (!event_callback.is_none()) {
                    events = callbacks.event_adapter(event_callback);
                }
                ProgressCallbackConfig progress;
                if (progress_callback) {
                    progress.callback = callbacks.progress_adapter(*progress_callback);
                }
                progress.min_interval_ms = min_interval_ms;
                progress.min_steps = min_steps;
                progress.include_memory = false;
                return run_without_lock(&s, s.circuit(), &callbacks, control,
                                        [&](SimulationControl* polled) {
                                            return s.run_transient_with_progress(data, events,
                                                                                 polled, progress);
                                        });
            },
            py::arg("callback") = py::none(), py::arg("event_callback") = py::none(),
            py::arg("control") = nullptr, py::arg("progress_callback") = py::none(),
            py::arg("min_interval_ms") = 100.0, py::arg("min_steps") = 100)
        .def("power_losses",
             [](const Simulator& s) {
                 ensure_simulator_idle(s);
                 return s.power_losses();
             })
        .def("set_options", [](Simulator& s, const SimulationOptions& options) {
            ensure_simulator_idle(s);
            s.set_options(options);
        });
}

void register_simulate(py::module_& m) {
    m.def(
        "simulate",
        [](const Circuit& circuit, const SimulationOptions& options) {
            const SimulationOptions copy = options;
            // What simulate() does, with the control a run on this thread polls.
            return run_without_lock(nullptr, circuit, nullptr, nullptr,
                                    [&](SimulationControl* control) {
                                        Simulator simulator(circuit, copy);
                                        return simulator.run_transient(
                                            DataCallback(), SwitchEventCallback(), control);
                                    });
        },
        py::arg("circuit"), py::arg("options") = SimulationOptions(),
        "Run a transient simulation on the circuit");
}

}  // namespace kelvor::python
