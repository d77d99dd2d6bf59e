#pragma once

#include <pybind11/pybind11.h>

namespace kelvor::python {

namespace py = pybind11;

// An enum field read through def_readwrite would come back as a view into the
// record; enum reads must give a new instance holding a copy of the value.
template <typename Class, typename Record, typename Enum>
void def_enum_readwrite(Class& cls, const char* name, Enum Record::*field,
                        const char* doc = nullptr) {
    auto getter = [field](const Record& r) { return r.*field; };
    auto setter = [field](Record& r, Enum v) { r.*field = v; };
    if (doc) {
        cls.def_property(name, getter, setter, doc);
    } else {
        cls.def_property(name, getter, setter);
    }
}

template <typename Class, typename Record, typename Enum>
void def_enum_readonly(Class& cls, const char* name, Enum Record::*field,
                       const char* doc = nullptr) {
    auto getter = [field](const Record& r) { return r.*field; };
    if (doc) {
        cls.def_property_readonly(name, getter, doc);
    } else {
        cls.def_property_readonly(name, getter);
    }
}

}  // namespace kelvor::python
