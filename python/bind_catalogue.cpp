#include "bindings.h"

namespace kelvor::python {

void register_catalogue(py::module_& /*m*/) {}

}  // namespace kelvor::python
