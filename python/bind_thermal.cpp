#include "bindings.h"

namespace kelvor::python {

void register_thermal_classes(py::module_& /*m*/) {}

void register_thermal_functions(py::module_& /*m*/) {}

}  // namespace kelvor::python
