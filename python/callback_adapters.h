#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "kelvor/simulation_records.h"

namespace kelvor::python {

namespace py = pybind11;

// The Python side of one run's callbacks: strong references to the callables
// and the exception that one of them raised.
//
// The engine copies, calls and destroys its callbacks with the interpreter
// lock released. The adapters made here capture only a shared pointer to this
// state, so those copies and destructions touch no Python object; each call
// takes the lock for its whole duration. An exception raised by a callable is
// kept here and the adapter throws a marker that owns no Python object, which
// ends the run; finish() then raises that same exception object.
//
// Build the adapters, run, then call finish() with the lock held, on every
// path. References still held when this object is destroyed are dropped only
// if the calling thread holds the lock, and are otherwise left alone (a
// daemon thread being ended at interpreter exit must not touch them).
class RunCallbacks {
public:
    RunCallbacks();
    ~RunCallbacks();
    RunCallbacks(const RunCallbacks&) = delete;
    RunCallbacks& operator=(const RunCallbacks&) = delete;

    // Each takes a strong reference to the callable; the lock must be held.
    // The callable is called with (time, array), (event) and (progress): the
    // array is a new float64 array owning a copy of the state, the event and
    // the progress new Python objects owning copies.
    DataCallback data_adapter(py::handle callable);
    SwitchEventCallback event_adapter(py::handle callable);
    ProgressCallback progress_adapter(py::handle callable);

    // With the lock held, after the run: drops the references, then raises the
    // exception a callback raised, if any, as error_already_set.
    void finish();

private:
    struct State;

    // Takes a strong reference kept until finish(); returns the callable.
    PyObject* hold(py::handle callable);

    std::shared_ptr<State> state_;
};

}  // namespace kelvor::python
