/*
 * Registers the engine's enumerations with Python as py::enum_ types on the module. Every type
 * calls export_values(), so each member can be reached both as Type.Member and as a bare module
 * attribute. Several records store these enums as plain int32 values in their to_dict() output,
 * and passing that int to the enum type, as in SolverStatus(d['status']), gives the member back.
 * The event type is registered by its own function, separate from register_enums.
 */
#include "bindings.h"

#include "kelvor/component.h"
#include "kelvor/component_registry.h"
#include "kelvor/diagnostics.h"
#include "kelvor/linear_solver.h"
#include "kelvor/simulation_controller.h"
#include "kelvor/simulation_records.h"
#include "kelvor/thermal_simulator.h"

namespace kelvor::python {

// Classic py::enum_ over scoped enums: members never compare equal to ints,
// and any 32-bit value converts (non-members print as "???").
void register_enums(py::module_& m) {
    // component_to_dict stores this type as an int32 under 'type', and ComponentRegistry.get takes
    // a member of this enum.
    py::enum_<ComponentType>(m, "ComponentType")
        .value("Resistor", ComponentType::Resistor)
        .value("Capacitor", ComponentType::Capacitor)
        .value("Inductor", ComponentType::Inductor)
        .value("VoltageSource", ComponentType::VoltageSource)
        .value("CurrentSource", ComponentType::CurrentSource)
        .value("Diode", ComponentType::Diode)
        .value("Switch", ComponentType::Switch)
        .value("MOSFET", ComponentType::MOSFET)
        .value("Transformer", ComponentType::Transformer)
        .export_values();

    // result_to_dict writes SimulationResult.final_status under the key 'status' as the int value
    // of one of these members.
    py::enum_<SolverStatus>(m, "SolverStatus")
        .value("Success", SolverStatus::Success)
        .value("MaxIterationsReached", SolverStatus::MaxIterationsReached)
        .value("SingularMatrix", SolverStatus::SingularMatrix)
        .value("NumericalError", SolverStatus::NumericalError)
        .export_values();

    // Exported like the others, so NMOS and PMOS are also bare names on the module.
    py::enum_<MOSFETType>(m, "MOSFETType")
        .value("NMOS", MOSFETType::NMOS)
        .value("PMOS", MOSFETType::PMOS)
        .export_values();

    py::enum_<ThermalNetworkType>(m, "ThermalNetworkType")
        .value("Foster", ThermalNetworkType::Foster)
        .value("Cauer", ThermalNetworkType::Cauer)
        .value("Simple", ThermalNetworkType::Simple)
        .export_values();

    // SimulationController.state returns a member of this enum, and wait_for_state takes one as
    // its target.
    py::enum_<SimulationState>(m, "SimulationState",
                               "Simulation execution states for GUI status display.\n"
                               "\n"
                               "States:\n"
                               "    Idle: Simulation not started\n"
                               "    Running: Simulation actively executing\n"
                               "    Paused: Simulation paused, can be resumed\n"
                               "    Stopping: Stop requested, finishing current step\n"
                               "    Completed: Simulation finished successfully\n"
                               "    Error: Simulation terminated with an error")
        .value("Idle", SimulationState::Idle)
        .value("Running", SimulationState::Running)
        .value("Paused", SimulationState::Paused)
        .value("Stopping", SimulationState::Stopping)
        .value("Completed", SimulationState::Completed)
        .value("Error", SimulationState::Error)
        .export_values();

    // SimulationOptions.integration_method and SolverInfo.method are bound through the enum
    // helpers and hold values of this type.
    py::enum_<IntegrationMethod>(m, "IntegrationMethod")
        .value("BackwardEuler", IntegrationMethod::BackwardEuler)
        .value("Trapezoidal", IntegrationMethod::Trapezoidal)
        .value("BDF2", IntegrationMethod::BDF2)
        .value("GEAR2", IntegrationMethod::GEAR2)
        .export_values();

    py::enum_<DiagnosticSeverity>(
        m, "DiagnosticSeverity",
        "Severity levels for circuit validation diagnostics.\n"
        "\n"
        "Levels:\n"
        "    Error: Must be fixed before simulation can run\n"
        "    Warning: May cause issues but simulation can proceed\n"
        "    Info: Informational only")
        .value("Error", DiagnosticSeverity::Error)
        .value("Warning", DiagnosticSeverity::Warning)
        .value("Info", DiagnosticSeverity::Info)
        .export_values();

    // Each member name carries its severity as a prefix, E_, W_ or I_, matching the groups in the
    // docstring, so a code's group can be read from its name.
    py::enum_<DiagnosticCode>(
        m, "DiagnosticCode",
        "Specific diagnostic codes for programmatic error handling.\n"
        "\n"
        "Errors (E_xxx):\n"
        "    E_NO_GROUND: No ground node in the circuit\n"
        "    E_VOLTAGE_SOURCE_LOOP: Loop of voltage sources\n"
        "    E_INDUCTOR_LOOP: Loop of inductors and voltage sources\n"
        "    E_NO_DC_PATH: Node without a DC path to ground\n"
        "    E_INVALID_PARAMETER: Parameter value out of range\n"
        "    E_UNKNOWN_NODE: Reference to an unknown node\n"
        "    E_DUPLICATE_NAME: Two components share a name\n"
        "    E_NO_COMPONENTS: Circuit has no components\n"
        "\n"
        "Warnings (W_xxx):\n"
        "    W_FLOATING_NODE: Node connected to only one terminal\n"
        "    W_SHORT_CIRCUIT: Very low resistance path\n"
        "    W_HIGH_VOLTAGE: Unusually high voltage\n"
        "    W_MISSING_IC: Missing initial condition\n"
        "    W_LARGE_TIMESTEP: Time step may be too large\n"
        "\n"
        "Info (I_xxx):\n"
        "    I_IDEAL_SWITCH: Ideal switch model in use\n"
        "    I_NO_LOSS_MODEL: Component has no loss model\n"
        "    I_PARALLEL_SOURCES: Voltage sources in parallel")
        .value("E_NO_GROUND", DiagnosticCode::E_NO_GROUND)
        .value("E_VOLTAGE_SOURCE_LOOP", DiagnosticCode::E_VOLTAGE_SOURCE_LOOP)
        .value("E_INDUCTOR_LOOP", DiagnosticCode::E_INDUCTOR_LOOP)
        .value("E_NO_DC_PATH", DiagnosticCode::E_NO_DC_PATH)
        .value("E_INVALID_PARAMETER", DiagnosticCode::E_INVALID_PARAMETER)
        .value("E_UNKNOWN_NODE", DiagnosticCode::E_UNKNOWN_NODE)
        .value("E_DUPLICATE_NAME", DiagnosticCode::E_DUPLICATE_NAME)
        .value("E_NO_COMPONENTS", DiagnosticCode::E_NO_COMPONENTS)
        .value("W_FLOATING_NODE", DiagnosticCode::W_FLOATING_NODE)
        .value("W_SHORT_CIRCUIT", DiagnosticCode::W_SHORT_CIRCUIT)
        .value("W_HIGH_VOLTAGE", DiagnosticCode::W_HIGH_VOLTAGE)
        .value("W_MISSING_IC", DiagnosticCode::W_MISSING_IC)
        .value("W_LARGE_TIMESTEP", DiagnosticCode::W_LARGE_TIMESTEP)
        .value("I_IDEAL_SWITCH", DiagnosticCode::I_IDEAL_SWITCH)
        .value("I_NO_LOSS_MODEL", DiagnosticCode::I_NO_LOSS_MODEL)
        .value("I_PARALLEL_SOURCES", DiagnosticCode::I_PARALLEL_SOURCES)
        .export_values();

    // parameter_to_dict and component_to_dict store ParameterMetadata.type as the int value of one
    // of these members.
    py::enum_<ParameterType>(m, "ParameterType",
                             "Data types for component parameters in property editors.\n"
                             "\n"
                             "Types:\n"
                             "    Real: Floating-point value (spin box or slider)\n"
                             "    Integer: Integer value (integer spin box)\n"
                             "    Boolean: True/False (checkbox)\n"
                             "    Enum: One of a fixed set of choices (dropdown)\n"
                             "    String: Free text (text input)")
        .value("Real", ParameterType::Real)
        .value("Integer", ParameterType::Integer)
        .value("Boolean", ParameterType::Boolean)
        .value("Enum", ParameterType::Enum)
        .value("String", ParameterType::String)
        .export_values();
}

// Kept apart from register_enums; SimulationEvent.type holds this enum, and event_to_dict writes
// it as an int32 under 'type'.
void register_simulation_event_type(py::module_& m) {
    py::enum_<SimulationEventType>(m, "SimulationEventType",
                                   "Types of events that can occur during simulation.\n"
                                   "\n"
                                   "Types:\n"
                                   "    SwitchClose: A switch closed\n"
                                   "    SwitchOpen: A switch opened\n"
                                   "    Convergence: Newton solver had difficulty converging\n"
                                   "    TimestepChange: Adaptive timestep changed")
        .value("SwitchClose", SimulationEventType::SwitchClose)
        .value("SwitchOpen", SimulationEventType::SwitchOpen)
        .value("Convergence", SimulationEventType::Convergence)
        .value("TimestepChange", SimulationEventType::TimestepChange)
        .export_values();
}

}  // namespace kelvor::python
