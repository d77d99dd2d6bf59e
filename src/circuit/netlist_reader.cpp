/*
 * Builds a Circuit from a JSON netlist. read_circuit walks the "components" array in order and
 * maps each "type" string to a Kind through find_kind. read_component then reads that kind's nodes
 * and parameters, adds the component, and finally records its optional schematic position. The
 * first problem stops the walk. A missing field returns a ParseError as is, while an exception
 * thrown inside read_component is caught and prefixed with the component's name. Circuit::validate
 * checks the whole circuit only after every component is in.
 */
#include <optional>
#include <stdexcept>
#include <string>

#include "kelvor/netlist_parser.h"
#include "netlist_json.h"

namespace kelvor {

namespace {

using netlist_detail::bool_or;
using netlist_detail::find_member;
using netlist_detail::number_field;
using netlist_detail::number_field_or;
using netlist_detail::number_or;
using netlist_detail::to_int32;

// Each kind ends in its own add_* call on the Circuit, and several type strings can map to one
// kind.
enum class Kind {
    Resistor,
    Capacitor,
    Inductor,
    VoltageSource,
    CurrentSource,
    Diode,
    Switch,
    Mosfet,
    Igbt,
    Transformer,
};

// Kind strings are matched exactly, case-sensitive.
std::optional<Kind> find_kind(const std::string& type) {
    struct Row {
        const char* type;
        Kind kind;
    };
    // Searched in order and the first match wins; no string appears twice, so order does not
    // matter. "pmos" maps to Mosfet just as "nmos" does, and read_component checks the original
    // string again to pick the channel type.
    static const Row rows[] = {
        {"resistor", Kind::Resistor},
        {"R", Kind::Resistor},
        {"capacitor", Kind::Capacitor},
        {"C", Kind::Capacitor},
        {"inductor", Kind::Inductor},
        {"L", Kind::Inductor},
        {"voltage_source", Kind::VoltageSource},
        {"vsource", Kind::VoltageSource},
        {"V", Kind::VoltageSource},
        {"current_source", Kind::CurrentSource},
        {"isource", Kind::CurrentSource},
        {"I", Kind::CurrentSource},
        {"diode", Kind::Diode},
        {"D", Kind::Diode},
        {"switch", Kind::Switch},
        {"S", Kind::Switch},
        {"mosfet", Kind::Mosfet},
        {"nmos", Kind::Mosfet},
        {"pmos", Kind::Mosfet},
        {"M", Kind::Mosfet},
        {"igbt", Kind::Igbt},
        {"transformer", Kind::Transformer},
        {"T", Kind::Transformer},
    };
    for (const auto& row : rows) {
        if (type == row.type) {
            return row.kind;
        }
    }
    // Any string not in the table gives nothing, including a lowercase letter such as "r".
    return std::nullopt;
}

// "type" and "name": empty when absent; a member of another JSON type throws
// the library's type error, which the reader lets escape.
std::string string_or_empty(const json& object, const char* key) {
    const json* member = find_member(object, key);
    return member ? member->get<std::string>() : std::string();
}

// A node key: a string as given, a number as its 32-bit int in decimal (so 0
// is ground), anything else the empty name, which counts as missing.
std::string read_node(const json& object, const char* key) {
    const json* member = find_member(object, key);
    if (member == nullptr) {
        return {};
    }
    if (member->is_string()) {
        return member->get_ref<const std::string&>();
    }
    // For example, 3 gives "3", 3.9 gives "3" because to_int32 cuts toward zero, and 1e12 throws
    // out_of_range naming the key.
    if (member->is_number()) {
        return std::to_string(to_int32(*member, key));
    }
    // Booleans, null, arrays and objects land here and read as missing, so the caller reports its
    // "requires" error instead of a type error.
    return {};
}

std::string read_node(const json& object, const char* key, const char* fallback) {
    std::string name = read_node(object, key);
    // An empty string under `key` also falls back, so {"npos": "", "n1": "a"} gives "a".
    return name.empty() ? read_node(object, fallback) : name;
}

// "value" of a resistor, capacitor or inductor: a string may carry an SI
// suffix, or be "inf" as the writer writes an open resistor.
double read_value(const json& value) {
    if (value.is_string()) {
        // A string goes to the suffix parser and not to infinity_of. Numbers and every other JSON
        // type go to number_field, which throws for anything that is no number.
        return NetlistParser::parse_value_with_suffix(value.get_ref<const std::string&>());
    }
    return number_field(value);
}

void read_position(Circuit& circuit, const json& object, const std::string& name) {
    const json* position = find_member(object, "position");
    // A missing position, or one that is no object, is ignored rather than treated as an error.
    if (position == nullptr || !position->is_object()) {
        return;
    }
    SchematicPosition p;
    p.x = number_or(*position, "x", 0.0);
    p.y = number_or(*position, "y", 0.0);
    // Orientation is set only when present, so an absent one keeps the SchematicPosition default.
    if (const json* orientation = find_member(*position, "orientation")) {
        p.orientation = to_int32(*orientation, "orientation");
    }
    p.mirrored = bool_or(*position, "mirrored", false);
    circuit.set_position(name, p);
}

// Reads the nodes and parameters of one component of a known kind and adds it.
// Returns the error to report unchanged; exceptions are left to the caller.
std::optional<ParseError> read_component(Circuit& circuit, const json& c, Kind kind,
                                         const std::string& type, const std::string& name) {
    switch (kind) {
        case Kind::Resistor:
        case Kind::Capacitor:
        case Kind::Inductor: {
            // The same word starts both error messages, for example "Capacitor C1 requires
            // 'value'".
            const char* word = kind == Kind::Resistor    ? "Resistor "
                               : kind == Kind::Capacitor ? "Capacitor "
                                                         : "Inductor ";
            const std::string n1 = read_node(c, "n1");
            const std::string n2 = read_node(c, "n2");
            // Nodes are checked before the value, so a component missing both reports its nodes.
            if (n1.empty() || n2.empty()) {
                return ParseError{word + name + " requires 'n1' and 'n2'"};
            }
            const json* value = find_member(c, "value");
            if (value == nullptr) {
                return ParseError{word + name + " requires 'value'"};
            }
            // This may throw; read_circuit catches it and reports it with the component name.
            const double v = read_value(*value);
            if (kind == Kind::Resistor) {
                circuit.add_resistor(name, n1, n2, v);
            } else if (kind == Kind::Capacitor) {
                // Only capacitors and inductors read "ic"; a resistor ignores that member.
                circuit.add_capacitor(name, n1, n2, v, number_field_or(c, "ic", 0.0));
            } else {
                circuit.add_inductor(name, n1, n2, v, number_field_or(c, "ic", 0.0));
            }
            break;
        }
        case Kind::VoltageSource:
        case Kind::CurrentSource: {
            // Sources accept "npos"/"nneg" or "n1"/"n2", and the first name wins when it holds a
            // usable node.
            const std::string npos = read_node(c, "npos", "n1");
            const std::string nneg = read_node(c, "nneg", "n2");
            const bool voltage = kind == Kind::VoltageSource;
            if (npos.empty() || nneg.empty()) {
                return ParseError{(voltage ? "Voltage source " : "Current source ") + name +
                               " requires nodes"};
            }
            // With no "waveform" member, the source is DC at zero.
            Waveform waveform = DCWaveform(0.0);
            if (const json* w = find_member(c, "waveform")) {
                auto parsed = NetlistParser::parse_waveform(*w);
                if (auto* error = std::get_if<ParseError>(&parsed)) {
                    // A waveform error is returned as is, without the component's name.
                    return *error;
                }
                waveform = std::get<Waveform>(std::move(parsed));
            }
            if (voltage) {
                circuit.add_voltage_source(name, npos, nneg, waveform);
            } else {
                circuit.add_current_source(name, npos, nneg, waveform);
            }
            break;
        }
        case Kind::Diode: {
            const std::string anode = read_node(c, "anode", "n1");
            const std::string cathode = read_node(c, "cathode", "n2");
            if (anode.empty() || cathode.empty()) {
                return ParseError{"Diode " + name + " requires 'anode' and 'cathode'"};
            }
            DiodeParams p;
            // is, n and ideal get their defaults here, and ideal defaults to true. Every later
            // field falls back to the DiodeParams default when absent.
            p.is = number_field_or(c, "is", 1e-14);
            p.n = number_field_or(c, "n", 1.0);
            p.ideal = bool_or(c, "ideal", true);
            p.rs = number_field_or(c, "rs", p.rs);
            p.vt = number_field_or(c, "vt", p.vt);
            p.cj0 = number_field_or(c, "cj0", p.cj0);
            p.vj = number_field_or(c, "vj", p.vj);
            p.m = number_field_or(c, "m", p.m);
            p.tt = number_field_or(c, "tt", p.tt);
            p.bv = number_field_or(c, "bv", p.bv);
            p.ibv = number_field_or(c, "ibv", p.ibv);
            circuit.add_diode(name, anode, cathode, p);
            break;
        }
        case Kind::Switch: {
            const std::string n1 = read_node(c, "n1");
            const std::string n2 = read_node(c, "n2");
            const std::string ctrl_pos = read_node(c, "ctrl_pos", "ctrl");
            std::string ctrl_neg = read_node(c, "ctrl_neg");
            // A missing ctrl_neg ties the control to ground "0", so only the positive control node
            // is required.
            if (ctrl_neg.empty()) {
                ctrl_neg = "0";
            }
            if (n1.empty() || n2.empty() || ctrl_pos.empty()) {
                return ParseError{"Switch " + name + " requires 'n1', 'n2', and 'ctrl_pos'"};
            }
            SwitchParams p;
            // Every switch default is given here rather than taken from SwitchParams.
            p.ron = number_field_or(c, "ron", 1e-3);
            p.roff = number_field_or(c, "roff", 1e9);
            p.vth = number_field_or(c, "vth", 0.5);
            p.initial_state = bool_or(c, "initial_state", false);
            circuit.add_switch(name, n1, n2, ctrl_pos, ctrl_neg, p);
            break;
        }
        case Kind::Mosfet: {
            const std::string drain = read_node(c, "drain", "d");
            const std::string gate = read_node(c, "gate", "g");
            const std::string source = read_node(c, "source", "s");
            if (drain.empty() || gate.empty() || source.empty()) {
                return ParseError{"MOSFET " + name + " requires 'drain', 'gate', and 'source'"};
            }
            MOSFETParams p;
            const bool pmos = bool_or(c, "pmos", false);
            // Either the type string "pmos" or a true "pmos" member makes it PMOS, so type "nmos"
            // with "pmos": true is PMOS too.
            p.type = (type == "pmos" || pmos) ? MOSFETType::PMOS : MOSFETType::NMOS;
            // Every MOSFET field gets its default here, so w 1e-4 and l 1e-5 apply to a MOSFET
            // from a netlist whatever MOSFETParams holds.
            p.vth = number_field_or(c, "vth", 2.0);
            p.kp = number_field_or(c, "kp", 2e-5);
            p.lambda = number_field_or(c, "lambda", 0.0);
            p.w = number_field_or(c, "w", 1e-4);
            p.l = number_field_or(c, "l", 1e-5);
            p.body_diode = bool_or(c, "body_diode", false);
            p.is_body = number_field_or(c, "is_body", 1e-14);
            p.n_body = number_field_or(c, "n_body", 1.0);
            p.cgs = number_field_or(c, "cgs", 0.0);
            p.cgd = number_field_or(c, "cgd", 0.0);
            p.cds = number_field_or(c, "cds", 0.0);
            p.rds_on = number_field_or(c, "rds_on", 0.0);
            p.rds_off = number_field_or(c, "rds_off", 1e9);
            circuit.add_mosfet(name, drain, gate, source, p);
            break;
        }
        case Kind::Igbt: {
            // IGBT nodes have no short aliases, and each parameter falls back to the IGBTParams
            // default.
            const std::string collector = read_node(c, "collector");
            const std::string gate = read_node(c, "gate");
            const std::string emitter = read_node(c, "emitter");
            if (collector.empty() || gate.empty() || emitter.empty()) {
                return ParseError{"IGBT " + name + " requires 'collector', 'gate', and 'emitter'"};
            }
            IGBTParams p;
            p.vth = number_field_or(c, "vth", p.vth);
            p.vce_sat = number_field_or(c, "vce_sat", p.vce_sat);
            p.rce_on = number_field_or(c, "rce_on", p.rce_on);
            p.rce_off = number_field_or(c, "rce_off", p.rce_off);
            p.tf = number_field_or(c, "tf", p.tf);
            p.tr = number_field_or(c, "tr", p.tr);
            p.cies = number_field_or(c, "cies", p.cies);
            p.body_diode = bool_or(c, "body_diode", p.body_diode);
            p.is_diode = number_field_or(c, "is_diode", p.is_diode);
            p.n_diode = number_field_or(c, "n_diode", p.n_diode);
            p.vf_diode = number_field_or(c, "vf_diode", p.vf_diode);
            circuit.add_igbt(name, collector, gate, emitter, p);
            break;
        }
        case Kind::Transformer: {
            const std::string p1 = read_node(c, "p1");
            const std::string p2 = read_node(c, "p2");
            const std::string s1 = read_node(c, "s1");
            const std::string s2 = read_node(c, "s2");
            if (p1.empty() || p2.empty() || s1.empty() || s2.empty()) {
                return ParseError{"Transformer " + name + " requires 'p1', 'p2', 's1', 's2'"};
            }
            TransformerParams p;
            p.turns_ratio = number_field_or(c, "turns_ratio", 1.0);
            // Absent "lm" means no magnetising branch, unlike the record default.
            p.lm = number_field_or(c, "lm", 0.0);
            // Leakage inductances default to zero on both windings.
            p.ll1 = number_field_or(c, "ll1", 0.0);
            p.ll2 = number_field_or(c, "ll2", 0.0);
            circuit.add_transformer(name, p1, p2, s1, s2, p);
            break;
        }
    }
    // Reached only after the component was added; each case either returns an error first or
    // breaks to here.
    read_position(circuit, c, name);
    return std::nullopt;
}

ParseResult<Circuit> read_circuit(const json& root) {
    const json* components = find_member(root, "components");
    if (components == nullptr || !components->is_array()) {
        return ParseError{"Missing or invalid 'components' array"};
    }

    Circuit circuit;
    // Components are added in array order, and any error abandons the partly built circuit.
    for (const json& element : *components) {
        if (!element.is_object()) {
            return ParseError{"Component must be an object"};
        }
        // These reads sit outside the try below, so a "type" or "name" that is no string escapes
        // parse_json as a library type error.
        const std::string type = string_or_empty(element, "type");
        const std::string name = string_or_empty(element, "name");
        if (type.empty() || name.empty()) {
            return ParseError{"Component must have 'type' and 'name'"};
        }
        const auto kind = find_kind(type);
        if (!kind) {
            return ParseError{"Unknown component type: " + type};
        }
        // Catches any std::exception, which covers the library's type errors and to_int32's
        // out_of_range. The message names the component, for example "Error parsing component R1:
        // ...".
        try {
            if (auto error = read_component(circuit, element, *kind, type, name)) {
                return *error;
            }
        } catch (const std::exception& e) {
            return ParseError{"Error parsing component " + name + ": " + e.what()};
        }
    }

    std::string error;
    // Runs only once every component has been read; its message is returned without any prefix.
    if (!circuit.validate(error)) {
        return ParseError{error};
    }
    return circuit;
}

}  // namespace

std::string format_parse_error(const ParseError& error) {
    if (error.line < 0) {
        return error.message;
    }
    return "Line " + std::to_string(error.line) + ", Col " + std::to_string(error.column) + ": " +
           error.message;
}

ParseResult<Circuit> NetlistParser::parse_json(const std::string& text) {
    json root;
    if (auto error = netlist_detail::parse_document(text, root)) {
        return *error;
    }
    return read_circuit(root);
}

ParseResult<Circuit> NetlistParser::parse_string(const std::string& text) {
    // Identical to parse_json.
    return parse_json(text);
}

// Parsed from the stream, never read whole first.
ParseResult<Circuit> NetlistParser::parse_file(const std::filesystem::path& path) {
    json root;
    // An open, read or syntax error returns here before any component is read; after that the file
    // follows the same path as text.
    if (auto error = netlist_detail::parse_document_file(path, root)) {
        return *error;
    }
    return read_circuit(root);
}

}  // namespace kelvor
