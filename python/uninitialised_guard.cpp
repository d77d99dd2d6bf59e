#include "bindings.h"

#include <array>
#include <string>
#include <utility>

namespace kelvor::python {

namespace {

// pybind11 gives a method of an instance made by `cls.__new__(cls)` alone (its
// __init__ never run) raw, unconstructed storage, allocated lazily through the
// type's operator_new hook. Hooking that allocation turns every such use into
// a TypeError instead of undefined behaviour. Constructors and returned
// objects never take this path: they set the value pointer themselves.
constexpr size_t kMaxGuardedTypes = 96;
std::array<std::string, kMaxGuardedTypes> guarded_names;

template <size_t I>
void* refuse_uninitialised(size_t /*size*/) {
    throw py::type_error(guarded_names[I] + ".__init__() must be called before use");
}

template <size_t... I>
constexpr std::array<void* (*)(size_t), sizeof...(I)> make_refusers(std::index_sequence<I...>) {
    return {&refuse_uninitialised<I>...};
}

constexpr auto refusers = make_refusers(std::make_index_sequence<kMaxGuardedTypes>{});

}  // namespace

void guard_uninitialised_instances(py::module_& m) {
    size_t next = 0;
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        py::handle value = item.second;
        if (!PyType_Check(value.ptr())) {
            continue;
        }
        auto* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr()));
        if (info == nullptr || info->operator_new != nullptr) {
            continue;
        }
        if (next == kMaxGuardedTypes) {
            throw std::length_error("too many classes to guard against uninitialised use");
        }
        guarded_names[next] = py::str(value.attr("__name__"));
        info->operator_new = refusers[next];
        ++next;
    }
}

}  // namespace kelvor::python
