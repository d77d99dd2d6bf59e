#include "bindings.h"

namespace kelvor::python {

// The submodule is entered in sys.modules under "<parent>.devices".
void register_devices(py::module_& m) {
    py::module_ devices = m.def_submodule("devices", "Pre-defined device parameter library");
    (void)devices;
}

}  // namespace kelvor::python
