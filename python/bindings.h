#pragma once

#include <pybind11/pybind11.h>

namespace kelvor::python {

namespace py = pybind11;

// One registration routine per binding unit. The module body calls them in
// the fixed order of the module's public interface.

// Enums: the nine registered first, and SimulationEventType, which follows SolverInfo.
void register_enums(py::module_& m);
void register_simulation_event_type(py::module_& m);

// Waveform and device-parameter records, and the schematic position.
void register_waveform_classes(py::module_& m);
void register_device_param_classes(py::module_& m);
void register_schematic_position(py::module_& m);

// Simulation records: the options, then (after the controller) progress,
// callback and streaming configuration, signal and solver info, then (after
// SimulationEventType) events and results.
void register_simulation_options(py::module_& m);
void register_progress_records(py::module_& m);
void register_event_and_result_records(py::module_& m);

// The run controller.
void register_simulation_controller(py::module_& m);

// The Circuit class.
void register_circuit(py::module_& m);
void register_netlist_functions(py::module_& m);

// PowerLosses, SwitchEvent and Simulator, then the module function simulate.
void register_simulator(py::module_& m);
void register_simulate(py::module_& m);

// Validation: Diagnostic and ValidationResult (before Circuit), then the
// functions validate_circuit and diagnostic_code_description (after the catalogue).
void register_validation_records(py::module_& m);
void register_validation_functions(py::module_& m);

// The component catalogue: ParameterMetadata, PinMetadata, ComponentMetadata, ComponentRegistry.
void register_catalogue(py::module_& m);

// Thermal classes, then create_mosfet_thermal and fit_foster_network.
void register_thermal_classes(py::module_& m);
void register_thermal_functions(py::module_& m);

// The `devices` submodule.
void register_devices(py::module_& m);

// Makes methods of instances whose __init__ never ran raise TypeError; called
// last, once every class is registered.
void guard_uninitialised_instances(py::module_& m);

}  // namespace kelvor::python
