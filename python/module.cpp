#include <pybind11/pybind11.h>

#include "bindings.h"

namespace py = pybind11;
using namespace kelvor::python;

// pybind11's standard module definition supplies the interpreter version
// check, multi-phase initialisation, the per-interpreter module cache and the
// refusal of sub-interpreters.
PYBIND11_MODULE(_kelvor, m) {
    m.doc() = "Kelvor - High-performance circuit simulator for power electronics";

    register_enums(m);
    register_waveform_classes(m);
    register_device_param_classes(m);
    register_simulation_options(m);
    register_simulation_controller(m);
    register_progress_records(m);
    register_simulation_event_type(m);
    register_event_and_result_records(m);
    register_schematic_position(m);
    register_validation_records(m);
    register_circuit(m);
    register_netlist_functions(m);
    register_simulator(m);
    register_simulate(m);
    register_catalogue(m);
    register_validation_functions(m);
    register_thermal_classes(m);
    register_thermal_functions(m);
    register_devices(m);
    guard_uninitialised_instances(m);

    m.attr("__version__") = "0.1.0";
}
