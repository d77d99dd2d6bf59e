/*
 * Registers the plain value records that describe sources, device parameters and schematic
 * placement: waveform shapes, diode, switch, MOSFET, IGBT and transformer parameters, and
 * SchematicPosition. Each one maps its Python attributes directly onto C++ members with no checks,
 * so any value Python assigns, for example a duty above one, is stored as given. All of them
 * except DCWaveform can be created empty and then filled in field by field. SchematicPosition also
 * offers a keyword constructor and a to_dict method for export.
 */
#include <pybind11/stl.h>

#include "bindings.h"
#include "property_helpers.h"

#include "kelvor/component.h"
#include "kelvor/waveform.h"

namespace kelvor::python {

// DCWaveform binds only the one-argument constructor, so DCWaveform() raises TypeError and
// DCWaveform(5.0) sets value to 5.0.
void register_waveform_classes(py::module_& m) {
    py::class_<DCWaveform>(m, "DCWaveform")
        .def(py::init<double>(), py::arg("value"))
        .def_readwrite("value", &DCWaveform::value);

    // All seven fields are independent setters; nothing here checks that tr, pw and tf fit inside
    // period.
    py::class_<PulseWaveform>(m, "PulseWaveform")
        .def(py::init<>())
        .def_readwrite("v1", &PulseWaveform::v1)
        .def_readwrite("v2", &PulseWaveform::v2)
        .def_readwrite("td", &PulseWaveform::td)
        .def_readwrite("tr", &PulseWaveform::tr)
        .def_readwrite("tf", &PulseWaveform::tf)
        .def_readwrite("pw", &PulseWaveform::pw)
        .def_readwrite("period", &PulseWaveform::period);

    // Each assignment writes straight into the C++ member, with no range checks on frequency or
    // damping.
    py::class_<SineWaveform>(m, "SineWaveform")
        .def(py::init<>())
        .def_readwrite("offset", &SineWaveform::offset)
        .def_readwrite("amplitude", &SineWaveform::amplitude)
        .def_readwrite("frequency", &SineWaveform::frequency)
        .def_readwrite("delay", &SineWaveform::delay)
        .def_readwrite("damping", &SineWaveform::damping);

    // Through stl.h, reading points returns a new list, so w.points.append(p) has no effect; the
    // caller must assign a whole list, for example w.points = w.points + [p].
    py::class_<PWLWaveform>(m, "PWLWaveform")
        .def(py::init<>())
        .def_readwrite("points", &PWLWaveform::points);

    // period and t_on are bound as methods, not attributes, so Python calls w.period() and
    // w.t_on() and gets the value the C++ method returns at that moment.
    py::class_<PWMWaveform>(m, "PWMWaveform")
        .def(py::init<>())
        .def_readwrite("v_off", &PWMWaveform::v_off)
        .def_readwrite("v_on", &PWMWaveform::v_on)
        .def_readwrite("frequency", &PWMWaveform::frequency)
        .def_readwrite("duty", &PWMWaveform::duty)
        .def_readwrite("dead_time", &PWMWaveform::dead_time)
        .def_readwrite("phase", &PWMWaveform::phase)
        .def_readwrite("complementary", &PWMWaveform::complementary)
        .def("period", &PWMWaveform::period)
        .def("t_on", &PWMWaveform::t_on);
}

// Python names that clash with keywords get a trailing underscore, so p.is_ maps to
// DiodeParams::is, because p.is would be a syntax error.
void register_device_param_classes(py::module_& m) {
    py::class_<DiodeParams>(m, "DiodeParams")
        .def(py::init<>())
        .def_readwrite("is_", &DiodeParams::is)
        .def_readwrite("n", &DiodeParams::n)
        .def_readwrite("rs", &DiodeParams::rs)
        .def_readwrite("vt", &DiodeParams::vt)
        .def_readwrite("ideal", &DiodeParams::ideal);

    // initial_state is stored as given; these bindings add no conversion or checks to it.
    py::class_<SwitchParams>(m, "SwitchParams")
        .def(py::init<>())
        .def_readwrite("ron", &SwitchParams::ron)
        .def_readwrite("roff", &SwitchParams::roff)
        .def_readwrite("vth", &SwitchParams::vth)
        .def_readwrite("initial_state", &SwitchParams::initial_state);

    // The class object is named so that def_enum_readwrite can add the type field between the
    // chained calls.
    py::class_<MOSFETParams> mosfet(m, "MOSFETParams");
    mosfet.def(py::init<>());
    def_enum_readwrite(mosfet, "type", &MOSFETParams::type);
    // lambda is a Python keyword, so the member is exposed as lambda_.
    mosfet.def_readwrite("vth", &MOSFETParams::vth)
        .def_readwrite("kp", &MOSFETParams::kp)
        .def_readwrite("lambda_", &MOSFETParams::lambda)
        .def_readwrite("w", &MOSFETParams::w)
        .def_readwrite("l", &MOSFETParams::l)
        .def_readwrite("body_diode", &MOSFETParams::body_diode)
        .def_readwrite("rds_on", &MOSFETParams::rds_on)
        .def("kp_effective", &MOSFETParams::kp_effective);

    // Every IGBT field is a plain read-write member; the diode fields sit beside the switch fields
    // and are not checked against them.
    py::class_<IGBTParams>(m, "IGBTParams")
        .def(py::init<>())
        .def_readwrite("vth", &IGBTParams::vth)
        .def_readwrite("vce_sat", &IGBTParams::vce_sat)
        .def_readwrite("rce_on", &IGBTParams::rce_on)
        .def_readwrite("rce_off", &IGBTParams::rce_off)
        .def_readwrite("tf", &IGBTParams::tf)
        .def_readwrite("tr", &IGBTParams::tr)
        .def_readwrite("cies", &IGBTParams::cies)
        .def_readwrite("body_diode", &IGBTParams::body_diode)
        .def_readwrite("is_diode", &IGBTParams::is_diode)
        .def_readwrite("n_diode", &IGBTParams::n_diode)
        .def_readwrite("vf_diode", &IGBTParams::vf_diode);

    // No relation between turns_ratio and the inductances is enforced at this layer.
    py::class_<TransformerParams>(m, "TransformerParams")
        .def(py::init<>())
        .def_readwrite("turns_ratio", &TransformerParams::turns_ratio)
        .def_readwrite("lm", &TransformerParams::lm)
        .def_readwrite("ll1", &TransformerParams::ll1)
        .def_readwrite("ll2", &TransformerParams::ll2);
}

// pybind11 tries overloads in registration order, so SchematicPosition() matches the no-argument
// constructor and takes its values from the C++ default constructor rather than from the keyword
// defaults below.
void register_schematic_position(py::module_& m) {
    py::class_<SchematicPosition>(
        m, "SchematicPosition",
        "Schematic position for GUI layout persistence.\n"
        "\n"
        "Stores the visual position and orientation of a component in a schematic\n"
        "editor. Positions can be exported to and imported from JSON netlists.\n"
        "\n"
        "Example:\n"
        "    circuit = kelvor.Circuit()\n"
        "    circuit.add_resistor('R1', 'a', 'b', 1000.0)\n"
        "    pos = kelvor.SchematicPosition(x=100.0, y=50.0, orientation=90)\n"
        "    circuit.set_position('R1', pos)\n"
        "    json_str = kelvor.circuit_to_json(circuit, include_positions=True)\n"
        "\n"
        "Attributes:\n"
        "    x: X coordinate in schematic units\n"
        "    y: Y coordinate in schematic units\n"
        "    orientation: Rotation in degrees (0, 90, 180, or 270)\n"
        "    mirrored: True if horizontally mirrored")
        .def(py::init<>())
        .def(py::init([](double x, double y, int32_t orientation, bool mirrored) {
                 // Aggregate initialization follows the member declaration order x, y,
                 // orientation, mirrored, and orientation is not checked, so orientation=45 is
                 // stored as given.
                 return SchematicPosition{x, y, orientation, mirrored};
             }),
             py::arg("x") = 0.0, py::arg("y") = 0.0, py::arg("orientation") = 0,
             py::arg("mirrored") = false)
        .def_readwrite("x", &SchematicPosition::x)
        .def_readwrite("y", &SchematicPosition::y)
        .def_readwrite("orientation", &SchematicPosition::orientation)
        .def_readwrite("mirrored", &SchematicPosition::mirrored)
        .def(
            "to_dict",
            [](const SchematicPosition& p) {
                // Builds a fresh dict whose keys match the attribute names, so editing the dict
                // never changes the position.
                py::dict d;
                d["x"] = p.x;
                d["y"] = p.y;
                d["orientation"] = p.orientation;
                // mirrored comes out as a Python bool and orientation as an int, which keeps the
                // JSON types the same as the attributes.
                d["mirrored"] = p.mirrored;
                return d;
            },
            "Convert to dictionary for JSON serialization.");
}

}  // namespace kelvor::python
