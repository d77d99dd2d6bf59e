#include <pybind11/stl.h>

#include <variant>

#include "bindings.h"

#include "kelvor/circuit.h"

namespace kelvor::python {

namespace {

// A source value from Python: a number (a DC level) or any waveform record.
// The float comes first so that plain numbers always mean DC.
using SourceValue =
    std::variant<double, DCWaveform, PulseWaveform, SineWaveform, PWLWaveform, PWMWaveform>;

Waveform to_waveform(const SourceValue& value) {
    return std::visit(
        [](const auto& v) -> Waveform {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                return DCWaveform(v);
            } else {
                return v;
            }
        },
        value);
}

}  // namespace

void register_circuit(py::module_& m) {
    py::class_<Circuit> cls(m, "Circuit");
    cls.def(py::init<>())
        .def("add_resistor", &Circuit::add_resistor, py::arg("name"), py::arg("n1"),
             py::arg("n2"), py::arg("resistance"))
        .def("add_capacitor", &Circuit::add_capacitor, py::arg("name"), py::arg("n1"),
             py::arg("n2"), py::arg("capacitance"), py::arg("ic") = 0.0)
        .def("add_inductor", &Circuit::add_inductor, py::arg("name"), py::arg("n1"),
             py::arg("n2"), py::arg("inductance"), py::arg("ic") = 0.0)
        .def(
            "add_voltage_source",
            [](Circuit& c, const std::string& name, const std::string& npos,
               const std::string& nneg, const SourceValue& value) {
                c.add_voltage_source(name, npos, nneg, to_waveform(value));
            },
            py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("value"))
        .def(
            "add_current_source",
            [](Circuit& c, const std::string& name, const std::string& npos,
               const std::string& nneg, const SourceValue& value) {
                c.add_current_source(name, npos, nneg, to_waveform(value));
            },
            py::arg("name"), py::arg("npos"), py::arg("nneg"), py::arg("value"))
        .def("add_diode", &Circuit::add_diode, py::arg("name"), py::arg("anode"),
             py::arg("cathode"), py::arg("params") = DiodeParams())
        .def("add_switch", &Circuit::add_switch, py::arg("name"), py::arg("n1"), py::arg("n2"),
             py::arg("ctrl_pos"), py::arg("ctrl_neg"), py::arg("params") = SwitchParams())
        .def("add_mosfet", &Circuit::add_mosfet, py::arg("name"), py::arg("drain"),
             py::arg("gate"), py::arg("source"), py::arg("params") = MOSFETParams())
        .def("add_igbt", &Circuit::add_igbt, py::arg("name"), py::arg("collector"),
             py::arg("gate"), py::arg("emitter"), py::arg("params") = IGBTParams())
        .def("add_transformer", &Circuit::add_transformer, py::arg("name"), py::arg("p1"),
             py::arg("p2"), py::arg("s1"), py::arg("s2"),
             py::arg("params") = TransformerParams())
        .def("node_count", &Circuit::node_count)
        .def("branch_count", &Circuit::branch_count)
        .def("total_variables", &Circuit::total_variables)
        .def("node_names", &Circuit::node_names)
        .def("validate", [](const Circuit& c) {
            std::string message;
            const bool ok = c.validate(message);
            return std::make_pair(ok, message);
        });
    // `validate_detailed` belongs here, between `validate` and `set_position`,
    // once circuit validation is bound.
    cls.def("set_position", &Circuit::set_position, py::arg("component_name"),
            py::arg("position"))
        .def("get_position", &Circuit::get_position, py::arg("component_name"))
        .def("has_position", &Circuit::has_position, py::arg("component_name"))
        .def("all_positions", &Circuit::all_positions)
        .def("set_all_positions", &Circuit::set_all_positions, py::arg("positions"))
        .def("clear_positions", &Circuit::clear_positions);
}

}  // namespace kelvor::python
