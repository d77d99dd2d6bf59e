/*
 * Exposes the thermal model to Python: RC stages, Foster networks, per-device thermal models,
 * their live states and warnings, the ThermalSimulator that steps them, and two free functions
 * that build models or networks. A typical path builds ThermalModel objects in Python, either
 * field by field or through create_mosfet_thermal and fit_foster_network, and hands them to
 * add_model. The caller then drives the simulator through set_ambient, initialize and step, and
 * reads results back through states, junction_temp and warnings. Every binding forwards straight
 * to the C++ member, so any call order the engine needs is enforced only by the engine itself.
 */
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "property_helpers.h"

#include "kelvor/thermal_simulator.h"

namespace kelvor::python {

// Classes are registered with pybind11 one by one; no step here converts or checks values, so a
// negative rth or cth reaches the C++ object unchanged.
void register_thermal_classes(py::module_& m) {
    py::class_<ThermalRCStage>(m, "ThermalRCStage")
        .def(py::init<>())
        .def_readwrite("rth", &ThermalRCStage::rth)
        .def_readwrite("cth", &ThermalRCStage::cth)
        .def("tau", &ThermalRCStage::tau);

    // The stages come out as copies: a view into an element would outlive its
    // storage once the list, or the model holding the network, is reassigned.
    py::class_<FosterNetwork>(m, "FosterNetwork")
        .def(py::init<>())
        .def_property(
            "stages", [](const FosterNetwork& f) { return f.stages; },
            [](FosterNetwork& f, std::vector<ThermalRCStage> stages) {
                // The setter receives a freshly converted vector and moves it in, so the network
                // never shares storage with the Python list. For example, after f.stages = lst, a
                // later lst.append(x) leaves f unchanged, and f.stages.append(x) only changes a
                // temporary copy.
                f.stages = std::move(stages);
            })
        .def("rth_total", &FosterNetwork::rth_total)
        .def("zth", &FosterNetwork::zth, py::arg("t"));

    // The class object is kept in a variable so that the enum field can be added through
    // def_enum_readwrite between the chained def calls.
    py::class_<ThermalModel> model(m, "ThermalModel");
    model.def(py::init<>()).def_readwrite("device_name", &ThermalModel::device_name);
    def_enum_readwrite(model, "type", &ThermalModel::type);
    // Because foster is a class-type field, def_readwrite returns it as a view tied to the model,
    // so model.foster.stages = [...] edits the model's own network in place.
    model.def_readwrite("rth_jc", &ThermalModel::rth_jc)
        .def_readwrite("rth_cs", &ThermalModel::rth_cs)
        .def_readwrite("rth_sa", &ThermalModel::rth_sa)
        .def_readwrite("foster", &ThermalModel::foster)
        .def_readwrite("tj_max", &ThermalModel::tj_max)
        .def_readwrite("tj_warn", &ThermalModel::tj_warn)
        .def("rth_ja", &ThermalModel::rth_ja);

    // Every field is read-only: Python can inspect a state but cannot assign to it, and a state
    // built with the default constructor keeps its default values.
    py::class_<ThermalState>(m, "ThermalState")
        .def(py::init<>())
        .def_readonly("device_name", &ThermalState::device_name)
        .def_readonly("tj", &ThermalState::tj)
        .def_readonly("tc", &ThermalState::tc)
        .def_readonly("ts", &ThermalState::ts)
        .def_readonly("power_in", &ThermalState::power_in)
        .def_readonly("tj_peak", &ThermalState::tj_peak)
        .def_readonly("tj_peak_time", &ThermalState::tj_peak_time);

    using ThermalWarning = ThermalSimulator::ThermalWarning;
    // The nested C++ type is published under a top-level name, and it has no constructor binding,
    // so Python gets these objects only from warnings().
    py::class_<ThermalWarning>(m, "ThermalWarning")
        .def_readonly("device_name", &ThermalWarning::device_name)
        .def_readonly("temperature", &ThermalWarning::temperature)
        .def_readonly("time", &ThermalWarning::time)
        .def_readonly("is_failure", &ThermalWarning::is_failure);

    // The stl.h casters convert device_powers and the containers returned by states and warnings
    // on every call, so each call works on a fresh copy rather than a live view.
    py::class_<ThermalSimulator>(m, "ThermalSimulator")
        .def(py::init<>())
        .def("add_model", &ThermalSimulator::add_model, py::arg("model"))
        .def("set_ambient", &ThermalSimulator::set_ambient, py::arg("t_amb"))
        .def("ambient", &ThermalSimulator::ambient)
        .def("initialize", &ThermalSimulator::initialize)
        .def("step", &ThermalSimulator::step, py::arg("dt"), py::arg("device_powers"))
        .def("junction_temp", &ThermalSimulator::junction_temp, py::arg("device_name"))
        .def("states", &ThermalSimulator::states)
        .def("warnings", &ThermalSimulator::warnings)
        .def("adjust_rds_on", &ThermalSimulator::adjust_rds_on, py::arg("rds_on_25c"),
             py::arg("tj"), py::arg("tc") = 0.004)
        .def("adjust_vth", &ThermalSimulator::adjust_vth, py::arg("vth_25c"), py::arg("tj"),
             py::arg("tc") = -0.003);
}

// The defaults apply only when a keyword is omitted: create_mosfet_thermal("Q1", 0.8) passes
// rth_cs 0.5 and rth_sa 1.0.
void register_thermal_functions(py::module_& m) {
    m.def("create_mosfet_thermal", &create_mosfet_thermal, py::arg("name"), py::arg("rth_jc"),
          py::arg("rth_cs") = 0.5, py::arg("rth_sa") = 1.0,
          "Create a typical MOSFET thermal model with 4-stage Foster network");
    // zth_curve is converted from the Python sequence into the C++ argument type before the fit
    // runs, and the fitted network comes back as a new object.
    m.def("fit_foster_network", &fit_foster_network, py::arg("zth_curve"),
          py::arg("num_stages") = 4, "Fit a Foster network from Zth curve datasheet points");
}

}  // namespace kelvor::python
