/*
 * Binds Circuit to Python. Each builder and position setter first calls ensure_circuit_unused,
 * through the guarded wrapper or, for the two source builders, an inline lambda, and only then
 * forwards to the member function. The counters, node names, position getters and validation are
 * bound without that check. A source value arrives as a float or a waveform record, and
 * to_waveform turns it into the engine's Waveform variant before the circuit sees it.
 */
#include <pybind11/stl.h>

#include <utility>
#include <variant>

#include "bindings.h"
#include "run_guard.h"

#include "kelvor/circuit.h"
#include "kelvor/circuit_validation.h"

namespace kelvor::python {

namespace {

// A source value from Python: a number (a DC level) or any waveform record.
// The float comes first so that plain numbers always mean DC.
using SourceValue =
    std::variant<double, DCWaveform, PulseWaveform, SineWaveform, PWLWaveform, PWMWaveform>;

// Example: add_voltage_source('V1', 'in', '0', 5.0) puts the double 5.0 in SourceValue, and this
// returns DCWaveform(5.0); a PulseWaveform or any other record is placed into Waveform unchanged.
Waveform to_waveform(const SourceValue& value) {
    return std::visit(
        [](const auto& v) -> Waveform {
            using T = std::decay_t<decltype(v)>;
            // if constexpr keeps the DCWaveform branch from being compiled for the record types,
            // which the explicit double constructor could not take.
            if constexpr (std::is_same_v<T, double>) {
                return DCWaveform(v);
            } else {
                return v;
            }
        },
        value);
}

// A builder or position setter that refuses to run while a simulation of the
// circuit executes; the bound signature stays that of the member function.
template <typename... Args>
auto guarded(void (Circuit::*member)(Args...)) {
    // Args are deduced from the member pointer, so the lambda's signature, the one pybind11 reads,
    // is the member's with Circuit& added first as self; default values still come from the
    // py::arg entries.
    return [member](Circuit& c, Args... args) {
        // The check runs before the member, so a refused call leaves the circuit unchanged.
        ensure_circuit_unused(c);
        (c.*member)(std::forward<Args>(args)...);
    };
}

}  // namespace

void register_circuit(py::module_& m) {
    py::class_<Circuit> cls(m, "Circuit");
    cls.def(py::init<>())
        .def("add_resistor", guarded(&Circuit::add_resistor), py::arg("name"), py::arg("n1"),
             py::arg("n2"), py::arg("resistance"))
        .def("add_capacitor", guarded(&Circuit::add_capacitor), py::arg("name"), py::arg("n1"),
             py::arg("n2"), py::arg("capacitance"), py::arg("ic") = 0.0)
        .def("add_inductor", guarded(&Circuit::add_inductor), py::arg("name"), py::arg("n1"),
             py::arg("n2"), py::arg("inductance"), py::arg("ic") = 0.0)
        .def(
            "add_voltage_source",
            [](Circuit& c, const std::string& name, const std::string& npos,
               const std::string& nneg, const SourceValue& value) {
                // Checked before the value is converted, in the same order as in guarded.
                ensure_circuit_unused(c);
                c.add_voltage_source(name, npos, nneg, to_waveform(value));
            },
            py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("value"))
        .def(
            "add_current_source",
            [](Circuit& c, const std::string& name, const std::string& npos,
               const std::string& nneg, const SourceValue& value) {
                ensure_circuit_unused(c);
                c.add_current_source(name, npos, nneg, to_waveform(value));
            },
            py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("value"))
        .def("add_diode", guarded(&Circuit::add_diode), py::arg("name"), py::arg("anode"),
             py::arg("cathode"), py::arg("params") = DiodeParams())
        .def("add_switch", guarded(&Circuit::add_switch), py::arg("name"), py::arg("n1"),
             py::arg("n2"), py::arg("ctrl_pos"), py::arg("ctrl_neg"),
             py::arg("params") = SwitchParams())
        .def("add_mosfet", guarded(&Circuit::add_mosfet), py::arg("name"), py::arg("drain"),
             py::arg("gate"), py::arg("source"), py::arg("params") = MOSFETParams())
        .def("add_igbt", guarded(&Circuit::add_igbt), py::arg("name"), py::arg("collector"),
             py::arg("gate"), py::arg("emitter"), py::arg("params") = IGBTParams())
        .def("add_transformer", guarded(&Circuit::add_transformer), py::arg("name"), py::arg("p1"),
             py::arg("p2"), py::arg("s1"), py::arg("s2"),
             py::arg("params") = TransformerParams())
        .def("node_count", &Circuit::node_count)
        .def("branch_count", &Circuit::branch_count)
        .def("total_variables", &Circuit::total_variables)
        .def("node_names", &Circuit::node_names)
        .def("validate", [](const Circuit& c) {
            std::string message;
            const bool ok = c.validate(message);
            // The pair reaches Python as the tuple (ok, message) through pybind11/stl.h.
            return std::make_pair(ok, message);
        });
    // validate_circuit takes the circuit as its first argument, so it binds as a method; like the
    // other queries, it is not guarded.
    cls.def("validate_detailed", &validate_circuit)
        .def("set_position", guarded(&Circuit::set_position), py::arg("component_name"),
            py::arg("position"))
        .def("get_position", &Circuit::get_position, py::arg("component_name"))
        .def("has_position", &Circuit::has_position, py::arg("component_name"))
        .def("all_positions", &Circuit::all_positions)
        .def("set_all_positions", guarded(&Circuit::set_all_positions), py::arg("positions"))
        .def("clear_positions", guarded(&Circuit::clear_positions));
}

}  // namespace kelvor::python
