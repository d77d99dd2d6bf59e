#include "bindings.h"

#include "kelvor/device_presets.h"

namespace kelvor::python {

// pybind11's def_submodule enters the submodule in sys.modules under
// "<parent __name__>.devices", sets its __doc__, copies the parent's
// __file__ when there is one, and sets the parent's `devices` attribute.
// Each preset is bound to the engine function that fills its whole record,
// so the fields without a Python attribute travel with it.
void register_devices(py::module_& m) {
    py::module_ d = m.def_submodule("devices", "Pre-defined device parameter library");

    d.def("diode_1N4007", &devices::diode_1N4007,
          "General purpose rectifier diode 1N4007 (1000V, 1A)");
    d.def("diode_1N4148", &devices::diode_1N4148,
          "Small signal fast switching diode 1N4148 (100V)");
    d.def("diode_1N5819", &devices::diode_1N5819,
          "Schottky diode 1N5819 (40V, low forward voltage)");
    d.def("diode_MUR860", &devices::diode_MUR860, "Fast recovery diode MUR860 (600V, 8A, 50ns)");
    d.def("diode_C3D10065A", &devices::diode_C3D10065A,
          "SiC Schottky diode C3D10065A (650V, zero recovery)");

    d.def("mosfet_IRF540N", &devices::mosfet_IRF540N,
          "N-channel MOSFET IRF540N (100V, 33A, 44mOhm)");
    d.def("mosfet_IRFZ44N", &devices::mosfet_IRFZ44N,
          "N-channel MOSFET IRFZ44N (55V, 49A, 17.5mOhm)");
    d.def("mosfet_IRF9540", &devices::mosfet_IRF9540, "P-channel MOSFET IRF9540 (-100V, -23A)");
    d.def("mosfet_BSC0902NS", &devices::mosfet_BSC0902NS,
          "High-efficiency MOSFET BSC0902NS (30V, 2.1mOhm)");
    d.def("mosfet_EPC2001C", &devices::mosfet_EPC2001C,
          "GaN FET EPC2001C (100V, 4mOhm, ultra-fast)");

    d.def("igbt_IRG4PC40UD", &devices::igbt_IRG4PC40UD,
          "General purpose IGBT IRG4PC40UD (600V, 40A)");
    d.def("igbt_IRG4BC30KD", &devices::igbt_IRG4BC30KD, "High-speed IGBT IRG4BC30KD (600V, 30A)");
    d.def("igbt_IKW40N120H3", &devices::igbt_IKW40N120H3,
          "High-voltage IGBT IKW40N120H3 (1200V, 40A)");

    d.def("switch_ideal", &devices::switch_ideal, "Ideal switch (1uOhm on, 1TOhm off)");
    d.def("switch_relay", &devices::switch_relay, "Mechanical relay model (100mOhm contact)");
    d.def("switch_ssr", &devices::switch_ssr, "Solid-state relay model (20mOhm)");
}

}  // namespace kelvor::python
