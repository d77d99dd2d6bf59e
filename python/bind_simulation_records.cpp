/*
 * Binds the simulation option, progress, streaming, signal, solver, event and result records to
 * Python. The configuration and progress records use read-write attributes so Python can fill them
 * in, while SimulationEvent and SimulationResult expose read-only fields. Each to_dict() comes
 * from a helper that copies the fields into a fresh py::dict, writing enums as int32 and decoding
 * strings as UTF-8. SimulationResult.data is built on each access as a list of read-only numpy
 * views over the stored vectors, each of which keeps the result object alive, so no sample is
 * copied. result_to_dict instead transposes the stored steps into one list of values per signal
 * name.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <vector>

#include "bindings.h"
#include "property_helpers.h"

#include "kelvor/simulation_records.h"

namespace kelvor::python {

namespace {

// Strings go through the standard caster so that a stored string that is not
// valid UTF-8 raises the decoder's UnicodeDecodeError.
py::object to_str(const std::string& s) { return py::cast(s); }

// Converts through pybind11/stl.h into a new list, decoding each element as UTF-8 like to_str, so
// one bad string raises for the whole list.
py::list to_list(const std::vector<std::string>& v) { return py::cast(v); }

// A read-only float64 view of one stored vector whose base is the owning
// result, so the result lives as long as any of its arrays.
py::array readonly_view(const double* values, Eigen::Index size, py::handle owner) {
    // An empty vector may have a null pointer, and numpy would then allocate
    // its own buffer without a base; any valid address keeps the zero-length
    // array a view like the others.
    static const double empty_storage = 0.0;
    // For an empty vector the pointer serves only as an address; with a length of zero, numpy
    // never reads through it.
    const double* data = size > 0 ? values : &empty_storage;
    // One dimension of size elements with an 8-byte stride, that is, contiguous doubles; because a
    // base object is given, pybind11 wraps the memory instead of copying it, and numpy keeps a
    // reference to owner.
    py::array arr(py::dtype::of<double>(), {static_cast<py::ssize_t>(size)},
                  {static_cast<py::ssize_t>(sizeof(double))}, data, owner);
    // py::array has no setter for the writeable flag, so the flag is cleared on the underlying
    // array struct; an assignment such as arr[0] = 1.0 then raises numpy's read-only ValueError
    // instead of changing the stored result.
    py::detail::array_proxy(arr.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return arr;
}

// Every numeric field is copied as is, so the -1 sentinels the docstring gives for unknown
// estimates and memory reach the dict unchanged.
py::dict progress_to_dict(const SimulationProgress& p) {
    py::dict d;
    d["current_time"] = p.current_time;
    d["total_time"] = p.total_time;
    d["progress_percent"] = p.progress_percent;
    d["steps_completed"] = p.steps_completed;
    d["total_steps_estimate"] = p.total_steps_estimate;
    d["newton_iterations"] = p.newton_iterations;
    d["convergence_warning"] = p.convergence_warning;
    d["elapsed_seconds"] = p.elapsed_seconds;
    d["estimated_remaining_seconds"] = p.estimated_remaining_seconds;
    d["memory_bytes"] = p.memory_bytes;
    return d;
}

// Node names become a list via to_list; for node voltages the component name stays an empty
// string.
py::dict signal_info_to_dict(const SignalInfo& s) {
    py::dict d;
    d["name"] = to_str(s.name);
    d["type"] = to_str(s.type);
    d["unit"] = to_str(s.unit);
    d["component"] = to_str(s.component);
    d["nodes"] = to_list(s.nodes);
    return d;
}

// The event type goes in as its int32 value, and SimulationEventType(d['type']) restores the
// member.
py::dict event_to_dict(const SimulationEvent& e) {
    py::dict d;
    d["time"] = e.time;
    d["type"] = static_cast<int32_t>(e.type);
    d["component"] = to_str(e.component);
    d["description"] = to_str(e.description);
    d["value1"] = e.value1;
    d["value2"] = e.value2;
    return d;
}

// Some keys differ from the attribute names: final_status is written as 'status'.
// newton_iterations_total, error_message, signal_info, solver_info and events are not written.
py::dict result_to_dict(const SimulationResult& r) {
    py::dict d;
    d["time"] = py::cast(r.time);
    d["signal_names"] = to_list(r.signal_names);
    d["total_time_seconds"] = r.total_time_seconds;
    d["total_steps"] = r.total_steps;
    d["status"] = static_cast<int32_t>(r.final_status);
    d["average_newton_iterations"] = r.average_newton_iterations;
    d["convergence_failures"] = r.convergence_failures;
    d["timestep_reductions"] = r.timestep_reductions;
    d["peak_memory_bytes"] = r.peak_memory_bytes;

    // One value list per signal; a stored vector too short for a signal's
    // index contributes nothing to that signal.
    py::dict signals;
    // One buffer is reused for every signal. reserve sizes it to the number of stored steps, the
    // most values a signal can receive, and clear() keeps that capacity.
    std::vector<double> values;
    values.reserve(r.data.size());
    // Signal i reads element i of every stored step, so the work is signals × steps; with 3 names
    // and 1,000 steps of 3 values each, the dict gets 3 lists of 1,000 floats.
    for (size_t i = 0; i < r.signal_names.size(); ++i) {
        values.clear();
        const auto index = static_cast<Eigen::Index>(i);
        for (const auto& v : r.data) {
            // Example: if one step stores only 2 values, signal index 2 skips that step, so its
            // list is one entry shorter than 'time' and no longer lines up with it index for
            // index.
            if (v.size() > index) {
                values.push_back(v[index]);
            }
        }
        // Signal names are dict keys, so if two names are equal, the later signal's list replaces
        // the earlier one.
        signals[to_str(r.signal_names[i])] = py::cast(values);
    }
    d["signals"] = std::move(signals);
    return d;
}

}  // namespace

// Every option is read-write. integration_method goes through def_enum_readwrite, which is called
// as a statement on the class object, so the attribute chain is split around it.
void register_simulation_options(py::module_& m) {
    py::class_<SimulationOptions> cls(m, "SimulationOptions");
    cls.def(py::init<>())
        .def_readwrite("tstart", &SimulationOptions::tstart)
        .def_readwrite("tstop", &SimulationOptions::tstop)
        .def_readwrite("dt", &SimulationOptions::dt)
        .def_readwrite("dtmin", &SimulationOptions::dtmin)
        .def_readwrite("dtmax", &SimulationOptions::dtmax)
        .def_readwrite("abstol", &SimulationOptions::abstol)
        .def_readwrite("reltol", &SimulationOptions::reltol)
        .def_readwrite("max_newton_iterations", &SimulationOptions::max_newton_iterations)
        .def_readwrite("damping_factor", &SimulationOptions::damping_factor)
        .def_readwrite("use_ic", &SimulationOptions::use_ic);
    def_enum_readwrite(cls, "integration_method", &SimulationOptions::integration_method);
    cls.def_readwrite("adaptive_timestep", &SimulationOptions::adaptive_timestep)
        .def_readwrite("lte_rtol", &SimulationOptions::lte_rtol)
        .def_readwrite("lte_atol", &SimulationOptions::lte_atol)
        .def_readwrite("output_signals", &SimulationOptions::output_signals)
        .def_readwrite("streaming_decimation", &SimulationOptions::streaming_decimation,
                       "Store every Nth point (1 = all points, 10 = every 10th)")
        .def_readwrite("streaming_rolling_buffer", &SimulationOptions::streaming_rolling_buffer,
                       "If true, keep only the last streaming_max_points")
        .def_readwrite("streaming_max_points", &SimulationOptions::streaming_max_points,
                       "Maximum points to store when using rolling buffer")
        .def_readwrite("progress_min_interval_ms", &SimulationOptions::progress_min_interval_ms,
                       "Minimum milliseconds between progress callbacks")
        .def_readwrite("progress_min_steps", &SimulationOptions::progress_min_steps,
                       "Minimum simulation steps between progress callbacks")
        .def_readwrite("progress_include_memory", &SimulationOptions::progress_include_memory,
                       "Track memory usage in progress callbacks (slower)");
}

// The progress and throttling records are read-write throughout; to_dict on SimulationProgress
// gives the plain-number dict from progress_to_dict.
void register_progress_records(py::module_& m) {
    py::class_<SimulationProgress>(
        m, "SimulationProgress",
        "Real-time progress information during simulation.\n"
        "\n"
        "Progress callbacks receive an instance of this class while a transient\n"
        "run executes. Use it to drive progress bars, show elapsed and remaining\n"
        "time, flag convergence trouble and display memory use.\n"
        "\n"
        "Attributes:\n"
        "    current_time: Current simulation time in seconds\n"
        "    total_time: End time of the simulation in seconds\n"
        "    progress_percent: Completion in percent (0 to 100)\n"
        "    steps_completed: Number of accepted time steps so far\n"
        "    total_steps_estimate: Estimated total number of steps (-1 if not available)\n"
        "    newton_iterations: Newton iterations of the latest step\n"
        "    convergence_warning: True if the latest step was slow to converge\n"
        "    elapsed_seconds: Wall-clock time since the run started, in seconds\n"
        "    estimated_remaining_seconds: Estimated wall-clock time to completion in\n"
        "        seconds (-1 if not available)\n"
        "    memory_bytes: Memory in use in bytes (-1 if not available)")
        .def(py::init<>())
        .def_readwrite("current_time", &SimulationProgress::current_time)
        .def_readwrite("total_time", &SimulationProgress::total_time)
        .def_readwrite("progress_percent", &SimulationProgress::progress_percent)
        .def_readwrite("steps_completed", &SimulationProgress::steps_completed)
        .def_readwrite("total_steps_estimate", &SimulationProgress::total_steps_estimate)
        .def_readwrite("newton_iterations", &SimulationProgress::newton_iterations)
        .def_readwrite("convergence_warning", &SimulationProgress::convergence_warning)
        .def_readwrite("elapsed_seconds", &SimulationProgress::elapsed_seconds)
        .def_readwrite("estimated_remaining_seconds",
                       &SimulationProgress::estimated_remaining_seconds)
        .def_readwrite("memory_bytes", &SimulationProgress::memory_bytes)
        .def("to_dict", &progress_to_dict,
             "Convert progress to dictionary for JSON serialization.");

    py::class_<ProgressCallbackConfig>(
        m, "ProgressCallbackConfig",
        "Configuration for progress callback behavior.\n"
        "\n"
        "Throttles progress callbacks so that a GUI stays responsive: a callback\n"
        "is made once enough time or enough steps have passed since the last one.\n"
        "\n"
        "Attributes:\n"
        "    min_interval_ms: Minimum milliseconds between callbacks (default 100)\n"
        "    min_steps: Minimum simulation steps between callbacks (default 100)\n"
        "    include_memory: Track memory usage in callbacks (default False)")
        .def(py::init<>())
        .def_readwrite("min_interval_ms", &ProgressCallbackConfig::min_interval_ms,
                       "Minimum milliseconds between callbacks (default 100).")
        .def_readwrite("min_steps", &ProgressCallbackConfig::min_steps,
                       "Minimum simulation steps between callbacks (default 100).")
        .def_readwrite("include_memory", &ProgressCallbackConfig::include_memory,
                       "Track memory usage in callbacks (slower if True).");

    py::class_<StreamingConfig>(
        m, "StreamingConfig",
        "Configuration for memory-efficient result streaming.\n"
        "\n"
        "Long runs can produce more points than are worth keeping. Decimation\n"
        "stores only every Nth accepted step, and the rolling buffer keeps only\n"
        "the most recent points, bounding memory use.\n"
        "\n"
        "Example:\n"
        "    opts = kelvor.SimulationOptions()\n"
        "    opts.streaming_decimation = 10\n"
        "    opts.streaming_rolling_buffer = True\n"
        "    opts.streaming_max_points = 10000\n"
        "\n"
        "Attributes:\n"
        "    decimation_factor: Store every Nth point (1 = all points)\n"
        "    use_rolling_buffer: If True, keep only the last max_points\n"
        "    max_points: Maximum points to store when using rolling buffer\n"
        "    callback_interval_ms: Callback throttle in ms (0 = every stored point)")
        .def(py::init<>())
        .def_readwrite("decimation_factor", &StreamingConfig::decimation_factor,
                       "Store every Nth point (1 = all points, default).")
        .def_readwrite("use_rolling_buffer", &StreamingConfig::use_rolling_buffer,
                       "If True, keep only the last max_points.")
        .def_readwrite("max_points", &StreamingConfig::max_points,
                       "Maximum points to store when using rolling buffer (default 100000).")
        .def_readwrite("callback_interval_ms", &StreamingConfig::callback_interval_ms,
                       "Callback throttle in ms (0 = every stored point).");

    // Unlike SimulationEvent, SignalInfo fields can be reassigned from Python, and to_dict reads
    // the current values on each call.
    py::class_<SignalInfo>(
        m, "SignalInfo",
        "Metadata about a signal in simulation results.\n"
        "\n"
        "Use it to build plot selectors and axis labels.\n"
        "\n"
        "Attributes:\n"
        "    name: Signal name, e.g. 'V(out)' or 'I(L1)'\n"
        "    type: Signal type, 'voltage' or 'current'\n"
        "    unit: Unit, 'V' or 'A'\n"
        "    component: Associated component name (empty for node voltages)\n"
        "    nodes: Associated node names")
        .def(py::init<>())
        .def_readwrite("name", &SignalInfo::name)
        .def_readwrite("type", &SignalInfo::type)
        .def_readwrite("unit", &SignalInfo::unit)
        .def_readwrite("component", &SignalInfo::component)
        .def_readwrite("nodes", &SignalInfo::nodes)
        .def("to_dict", &signal_info_to_dict, "Convert to dictionary for JSON serialization.");

    // Named so that the method attribute can be added through the enum helper between the
    // constructor and the tolerance fields.
    py::class_<SolverInfo> solver(
        m, "SolverInfo",
        "Information about solver settings used in simulation.\n"
        "\n"
        "SimulationResult includes it to document how the run was made.\n"
        "\n"
        "Attributes:\n"
        "    method: Integration method (IntegrationMethod enum)\n"
        "    abstol: Absolute tolerance\n"
        "    reltol: Relative tolerance\n"
        "    adaptive_timestep: True if adaptive time stepping was enabled");
    solver.def(py::init<>());
    def_enum_readwrite(solver, "method", &SolverInfo::method);
    solver.def_readwrite("abstol", &SolverInfo::abstol)
        .def_readwrite("reltol", &SolverInfo::reltol)
        .def_readwrite("adaptive_timestep", &SolverInfo::adaptive_timestep);
}

// Events and results expose only read-only attributes, though py::init<>() still lets Python build
// a default-constructed instance.
void register_event_and_result_records(py::module_& m) {
    py::class_<SimulationEvent> event(
        m, "SimulationEvent",
        "A discrete event that occurred during simulation.\n"
        "\n"
        "Events mark switches closing and opening, convergence difficulties and\n"
        "time-step changes. Use them for event logs, plot annotations and\n"
        "debugging.\n"
        "\n"
        "Attributes:\n"
        "    time: Simulation time of the event in seconds\n"
        "    type: Event type (SimulationEventType enum)\n"
        "    component: Name of the component involved\n"
        "    description: Human-readable description\n"
        "    value1, value2: Event-specific values (switch voltage and current)");
    event.def(py::init<>()).def_readonly("time", &SimulationEvent::time);
    def_enum_readonly(event, "type", &SimulationEvent::type);
    event.def_readonly("component", &SimulationEvent::component)
        .def_readonly("description", &SimulationEvent::description)
        .def_readonly("value1", &SimulationEvent::value1)
        .def_readonly("value2", &SimulationEvent::value2)
        .def("to_dict", &event_to_dict, "Convert to dictionary for JSON serialization.");

    py::class_<SimulationResult> result(m, "SimulationResult");
    result.def(py::init<>())
        .def_readonly("time", &SimulationResult::time)
        .def_readonly("signal_names", &SimulationResult::signal_names)
        .def_property_readonly("data",
                               [](py::object self) {
                                   // self stays a py::object so it can serve as every view's base;
                                   // the cast gives a reference to the stored result without
                                   // copying it.
                                   const auto& r = self.cast<const SimulationResult&>();
                                   // The list is sized up front, and each slot is filled in the
                                   // loop with one array per stored entry.
                                   py::list out(r.data.size());
                                   for (size_t i = 0; i < r.data.size(); ++i) {
                                       // Slot i wraps r.data.data_of(i) with length
                                       // r.data.dimension(), and that length is the same for every
                                       // slot.
                                       out[i] = readonly_view(r.data.data_of(i), r.data.dimension(),
                                                              self);
                                   }
                                   // A new list is built on each access, so two reads of data give
                                   // distinct list objects whose arrays share memory with the same
                                   // result.
                                   return out;
                               })
        .def_readonly("total_time_seconds", &SimulationResult::total_time_seconds)
        .def_readonly("total_steps", &SimulationResult::total_steps)
        .def_readonly("newton_iterations_total", &SimulationResult::newton_iterations_total);
    // final_status is read through the enum helper; to_dict writes the same field as an int under
    // 'status'.
    def_enum_readonly(result, "final_status", &SimulationResult::final_status);
    // num_signals, num_points and num_events are bound as methods rather than properties, so
    // Python calls them with parentheses.
    result.def_readonly("error_message", &SimulationResult::error_message)
        .def_readonly("signal_info", &SimulationResult::signal_info)
        .def_readonly("solver_info", &SimulationResult::solver_info)
        .def_readonly("average_newton_iterations", &SimulationResult::average_newton_iterations)
        .def_readonly("convergence_failures", &SimulationResult::convergence_failures)
        .def_readonly("timestep_reductions", &SimulationResult::timestep_reductions)
        .def_readonly("peak_memory_bytes", &SimulationResult::peak_memory_bytes)
        .def_readonly("events", &SimulationResult::events)
        .def("num_signals", &SimulationResult::num_signals)
        .def("num_points", &SimulationResult::num_points)
        .def("num_events", &SimulationResult::num_events)
        .def("to_dict", &result_to_dict);
}

}  // namespace kelvor::python
