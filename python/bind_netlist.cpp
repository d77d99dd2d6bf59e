#include <pybind11/stl.h>

#include <filesystem>
#include <string>
#include <variant>

#include "bindings.h"

#include "kelvor/netlist_parser.h"

namespace kelvor::python {

namespace {

// Raises the reader's error as RuntimeError. The text is passed with its
// length, so an embedded NUL (from a path) is kept, and decoded leniently: the
// JSON library quotes the offending input bytes, which need not be valid UTF-8.
[[noreturn]] void raise_parse_error(const ParseError& error) {
    const std::string text = format_parse_error(error);
    auto message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!message) {
        throw py::error_already_set();
    }
    py::set_error(PyExc_RuntimeError, message);
    throw py::error_already_set();
}

Circuit take_circuit(ParseResult<Circuit>&& result) {
    if (const auto* error = std::get_if<ParseError>(&result)) {
        raise_parse_error(*error);
    }
    return std::get<Circuit>(std::move(result));
}

}  // namespace

void register_netlist_functions(py::module_& m) {
    m.def(
        "parse_netlist_file",
        [](const std::string& path) {
            return take_circuit(NetlistParser::parse_file(std::filesystem::path(path)));
        },
        py::arg("path"), "Parse a circuit from a JSON netlist file");
    m.def(
        "parse_netlist_string",
        [](const std::string& content) {
            return take_circuit(NetlistParser::parse_string(content));
        },
        py::arg("content"), "Parse a circuit from a JSON netlist string");
    m.def("circuit_to_json", &NetlistParser::to_json, py::arg("circuit"),
          py::arg("include_positions") = true, "Export a circuit to JSON string");
}

}  // namespace kelvor::python
