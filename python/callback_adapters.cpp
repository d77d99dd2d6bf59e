#include "callback_adapters.h"

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

namespace kelvor::python {

namespace {

// Thrown through the engine when a callable raised; the exception itself
// stays in RunCallbacks. Not a std::exception, so no handler for those can
// take it for an engine error.
struct CallbackRaised {};

}  // namespace

struct RunCallbacks::State {
    std::vector<PyObject*> callables;  // strong references
    PyObject* error = nullptr;         // strong reference to the first exception raised
    bool finished = false;

    // Lock held. Steals the reference; only the first exception of a run is kept.
    void keep_error(PyObject* exception) {
        if (error == nullptr) {
            error = exception;
        } else {
            Py_XDECREF(exception);
        }
    }

    // Calls callable(*make_args()) with the lock held for the whole call,
    // argument conversion and error capture included.
    template <typename MakeArgs>
    void call(PyObject* callable, MakeArgs&& make_args) {
        // The run released the lock on this same thread. It is taken back in
        // plain code, not in a constructor or destructor: if the interpreter
        // is finalizing, taking it ends a daemon thread by unwinding its
        // stack, which must not pass through a noexcept frame. The thread's
        // own state is restored directly because finalization may already
        // have freed it, and restoring checks for that before touching it.
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        bool raised = false;
        std::exception_ptr failure;
        try {
            // Raw references: should the callable's own code end this thread
            // while it waits for the lock, unwinding must not release them.
            PyObject* args = make_args().release().ptr();
            PyObject* result = PyObject_CallObject(callable, args);
            Py_DECREF(args);
            if (result != nullptr) {
                Py_DECREF(result);
            } else {
                keep_error(PyErr_GetRaisedException());
                raised = true;
            }
        } catch (py::error_already_set& e) {
            e.restore();
            keep_error(PyErr_GetRaisedException());
            raised = true;
        } catch (...) {
            // The unwinding that ends a thread without the lock is no C++
            // exception (it has no exception object): let it go, touch nothing.
            failure = std::current_exception();
            if (!failure) {
                throw;
            }
        }
        PyEval_SaveThread();
        if (raised) {
            throw CallbackRaised();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // Lock held.
    void release() {
        for (PyObject* c : callables) {
            Py_DECREF(c);
        }
        callables.clear();
        finished = true;
    }
};

RunCallbacks::RunCallbacks() : state_(std::make_shared<State>()) {}

PyObject* RunCallbacks::hold(py::handle callable) {
    state_->callables.push_back(callable.ptr());
    return callable.inc_ref().ptr();
}

RunCallbacks::~RunCallbacks() {
    if (!state_->finished && PyGILState_Check()) {
        state_->release();
        Py_CLEAR(state_->error);
    }
}

DataCallback RunCallbacks::data_adapter(py::handle callable) {
    PyObject* fn = hold(callable);
    return [state = state_, fn](double t, const Eigen::VectorXd& x) {
        state->call(fn, [&] {
            py::array_t<double> copy(static_cast<py::ssize_t>(x.size()));
            if (x.size() > 0) {
                std::memcpy(copy.mutable_data(), x.data(),
                            static_cast<size_t>(x.size()) * sizeof(double));
            }
            return py::make_tuple(t, std::move(copy));
        });
    };
}

SwitchEventCallback RunCallbacks::event_adapter(py::handle callable) {
    PyObject* fn = hold(callable);
    return [state = state_, fn](const SwitchEvent& event) {
        state->call(fn, [&] {
            return py::make_tuple(py::cast(event, py::return_value_policy::copy));
        });
    };
}

ProgressCallback RunCallbacks::progress_adapter(py::handle callable) {
    PyObject* fn = hold(callable);
    return [state = state_, fn](const SimulationProgress& progress) {
        state->call(fn, [&] {
            return py::make_tuple(py::cast(progress, py::return_value_policy::copy));
        });
    };
}

void RunCallbacks::finish() {
    state_->release();
    if (PyObject* error = std::exchange(state_->error, nullptr)) {
        PyErr_SetRaisedException(error);
        throw py::error_already_set();
    }
}

}  // namespace kelvor::python
