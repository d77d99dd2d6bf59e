/*
 * Reads the "simulation" section of a JSON document into SimulationOptions, from text or from a
 * file parsed as a stream. Both entry points share one reader, so the same bytes give the same
 * options. A member that is absent keeps the record's default, and a document with no "simulation"
 * member gives all defaults. Only parse errors become a ParseError here; a member of the wrong
 * type, or a "maxiter" outside the 32-bit range, throws out of both entry points.
 */
#include <string>

#include "kelvor/netlist_parser.h"
#include "netlist_json.h"

namespace kelvor {

namespace {

SimulationOptions read_options(const json& root) {
    SimulationOptions options;
    const json* sim = netlist_detail::find_member(root, "simulation");
    // A root that is no object also lands here, since find_member gives null for it.
    if (sim == nullptr) {
        return options;
    }
    // value() refuses a "simulation" that is no object with the library's type
    // error; with scalar defaults it reads the member in place, never copying.
    options.tstart = sim->value("tstart", options.tstart);
    options.tstop = sim->value("tstop", options.tstop);
    options.dt = sim->value("dt", options.dt);
    options.dtmin = sim->value("dtmin", options.dtmin);
    options.dtmax = sim->value("dtmax", options.dtmax);
    options.abstol = sim->value("abstol", options.abstol);
    options.reltol = sim->value("reltol", options.reltol);
    if (const json* maxiter = netlist_detail::find_member(*sim, "maxiter")) {
        // A fractional maxiter is cut toward zero, so 7.9 gives 7.
        options.max_newton_iterations = netlist_detail::to_int32(*maxiter, "maxiter");
    }
    if (const json* uic = netlist_detail::find_member(*sim, "uic")) {
        options.use_ic = uic->get<bool>();
    }
    const json* outputs = netlist_detail::find_member(*sim, "outputs");
    // An "outputs" that is no array is skipped silently, but each element of an array must be a
    // string or get throws.
    if (outputs != nullptr && outputs->is_array()) {
        for (const json& signal : *outputs) {
            options.output_signals.push_back(signal.get<std::string>());
        }
    }
    return options;
}

}  // namespace

ParseResult<SimulationOptions> NetlistParser::parse_options(const std::string& text) {
    json root;
    if (auto error = netlist_detail::parse_document(text, root)) {
        return *error;
    }
    return read_options(root);
}

// Parsed from the stream, never read whole first.
ParseResult<SimulationOptions> NetlistParser::parse_simulation_options(
    const std::filesystem::path& path) {
    json root;
    if (auto error = netlist_detail::parse_document_file(path, root)) {
        return *error;
    }
    return read_options(root);
}

}  // namespace kelvor
