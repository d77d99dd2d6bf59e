#include "bindings.h"

namespace kelvor::python {

void register_validation_records(py::module_& /*m*/) {}

void register_validation_functions(py::module_& /*m*/) {}

}  // namespace kelvor::python
