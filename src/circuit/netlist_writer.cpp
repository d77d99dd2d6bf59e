/*
 * Turns a circuit into JSON text that the parser in this library can read back. `to_json` walks
 * the circuit's components in order and hands each to `component_to_json`, which writes the name,
 * a kind string, one key per terminal through `write_nodes`, and every parameter. Parameters go
 * through `number` so that infinities survive. Source waveforms go through `waveform_to_json`.
 * Schematic positions are added only on request, and the whole document is dumped with two-space
 * indentation.
 */
#include <cmath>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>

#include "kelvor/netlist_parser.h"

namespace kelvor {

namespace {

// JSON has no infinity: an infinite value (an open resistor or switch, a
// single pulse) is written as the string "inf" or "-inf", which the reader
// reads back and any JSON reader accepts. NaN, which no builder accepts, is
// written null.
json number(double value) {
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    return value;
}

// A DC level is written as a bare number, every other waveform as an object.
json waveform_to_json(const Waveform& waveform) {
    // `std::visit` picks the branch by the waveform's held alternative at compile time; each
    // branch builds a fresh json value.
    return std::visit(
        [](const auto& w) -> json {
            using T = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<T, DCWaveform>) {
                return number(w.value);
            } else if constexpr (std::is_same_v<T, PulseWaveform>) {
                // Every field is written, defaults included, under the same keys `parse_waveform`
                // reads. A value that equals the reader's default therefore does not depend on
                // that default staying the same.
                return {{"type", "pulse"},       {"v1", number(w.v1)}, {"v2", number(w.v2)},
                        {"td", number(w.td)},     {"tr", number(w.tr)}, {"tf", number(w.tf)},
                        {"pw", number(w.pw)},     {"period", number(w.period)}};
            } else if constexpr (std::is_same_v<T, SineWaveform>) {
                // The reader accepts both "sin" and "sine"; only "sin" is ever written.
                return {{"type", "sin"},
                        {"offset", number(w.offset)},
                        {"amplitude", number(w.amplitude)},
                        {"frequency", number(w.frequency)},
                        {"delay", number(w.delay)},
                        {"damping", number(w.damping)}};
            } else if constexpr (std::is_same_v<T, PWLWaveform>) {
                // Starting from `json::array()` means a PWL with no points is written as `[]`, not
                // null. `parse_pwl` requires a `points` array, so an empty waveform still reads
                // back.
                json points = json::array();
                for (const auto& [time, value] : w.points) {
                    // Each point becomes a two-element array, the only shape `parse_pwl` accepts.
                    // A time of +inf becomes `["inf", v]`.
                    points.push_back(json::array({number(time), number(value)}));
                }
                return {{"type", "pwl"}, {"points", std::move(points)}};
            } else {
                // Any waveform alternative not handled above stops compilation here rather than
                // being written as PWM.
                static_assert(std::is_same_v<T, PWMWaveform>);
                return {{"type", "pwm"},
                        {"v_off", number(w.v_off)},
                        {"v_on", number(w.v_on)},
                        {"frequency", number(w.frequency)},
                        {"duty", number(w.duty)},
                        {"dead_time", number(w.dead_time)},
                        {"phase", number(w.phase)},
                        {"complementary", w.complementary}};
            }
        },
        waveform);
}

// The node keys of a kind, in terminal order; .at() keeps a component appended
// directly with too few terminals from reading past its node list.
void write_nodes(json& object, const Component& c, std::initializer_list<const char*> keys) {
    // Keys are paired with nodes by position: for a switch, `nodes[2]` becomes "ctrl_pos". Nodes
    // beyond the key list are not written.
    size_t i = 0;
    for (const char* key : keys) {
        object[key] = c.nodes.at(i++);
    }
}

json component_to_json(const Component& c) {
    json object = json::object();
    object["name"] = c.name;
    // Each case reads `c.params` with `std::get`, so params that do not match `c.type` throw
    // `std::bad_variant_access` instead of writing wrong fields.
    switch (c.type) {
        case ComponentType::Resistor: {
            object["type"] = "resistor";
            write_nodes(object, c, {"n1", "n2"});
            object["value"] = number(std::get<ResistorParams>(c.params).resistance);
            break;
        }
        case ComponentType::Capacitor: {
            const auto& p = std::get<CapacitorParams>(c.params);
            object["type"] = "capacitor";
            write_nodes(object, c, {"n1", "n2"});
            object["value"] = number(p.capacitance);
            // An initial condition of exactly 0 is left out, so a default capacitor has no "ic"
            // key. Since -0.0 == 0.0, a negative zero is left out too.
            if (!(p.ic == 0.0)) {  // a NaN ic is written
                object["ic"] = number(p.ic);
            }
            break;
        }
        case ComponentType::Inductor: {
            const auto& p = std::get<InductorParams>(c.params);
            object["type"] = "inductor";
            write_nodes(object, c, {"n1", "n2"});
            object["value"] = number(p.inductance);
            if (!(p.ic == 0.0)) {
                object["ic"] = number(p.ic);
            }
            break;
        }
        case ComponentType::VoltageSource: {
            object["type"] = "voltage_source";
            write_nodes(object, c, {"npos", "nneg"});
            object["waveform"] = waveform_to_json(std::get<VoltageSourceParams>(c.params).waveform);
            break;
        }
        case ComponentType::CurrentSource: {
            object["type"] = "current_source";
            write_nodes(object, c, {"npos", "nneg"});
            object["waveform"] = waveform_to_json(std::get<CurrentSourceParams>(c.params).waveform);
            break;
        }
        case ComponentType::Diode: {
            const auto& p = std::get<DiodeParams>(c.params);
            object["type"] = "diode";
            write_nodes(object, c, {"anode", "cathode"});
            object["is"] = number(p.is);
            object["n"] = number(p.n);
            object["rs"] = number(p.rs);
            object["vt"] = number(p.vt);
            object["ideal"] = p.ideal;
            object["cj0"] = number(p.cj0);
            object["vj"] = number(p.vj);
            object["m"] = number(p.m);
            object["tt"] = number(p.tt);
            object["bv"] = number(p.bv);
            object["ibv"] = number(p.ibv);
            break;
        }
        case ComponentType::Switch: {
            const auto& p = std::get<SwitchParams>(c.params);
            object["type"] = "switch";
            write_nodes(object, c, {"n1", "n2", "ctrl_pos", "ctrl_neg"});
            object["ron"] = number(p.ron);
            object["roff"] = number(p.roff);
            object["vth"] = number(p.vth);
            object["initial_state"] = p.initial_state;
            break;
        }
        case ComponentType::MOSFET: {
            const auto& p = std::get<MOSFETParams>(c.params);
            object["type"] = "mosfet";
            write_nodes(object, c, {"drain", "gate", "source"});
            // The MOSFET type enum is written as a bool. An NMOS device gives `"pmos": false`.
            object["pmos"] = p.type == MOSFETType::PMOS;
            object["vth"] = number(p.vth);
            object["kp"] = number(p.kp);
            object["lambda"] = number(p.lambda);
            object["w"] = number(p.w);
            object["l"] = number(p.l);
            object["body_diode"] = p.body_diode;
            object["is_body"] = number(p.is_body);
            object["n_body"] = number(p.n_body);
            object["cgs"] = number(p.cgs);
            object["cgd"] = number(p.cgd);
            object["cds"] = number(p.cds);
            object["rds_on"] = number(p.rds_on);
            object["rds_off"] = number(p.rds_off);
            break;
        }
        case ComponentType::IGBT: {
            const auto& p = std::get<IGBTParams>(c.params);
            object["type"] = "igbt";
            write_nodes(object, c, {"collector", "gate", "emitter"});
            object["vth"] = number(p.vth);
            object["vce_sat"] = number(p.vce_sat);
            object["rce_on"] = number(p.rce_on);
            object["rce_off"] = number(p.rce_off);
            object["tf"] = number(p.tf);
            object["tr"] = number(p.tr);
            object["cies"] = number(p.cies);
            object["body_diode"] = p.body_diode;
            object["is_diode"] = number(p.is_diode);
            object["n_diode"] = number(p.n_diode);
            object["vf_diode"] = number(p.vf_diode);
            break;
        }
        case ComponentType::Transformer: {
            const auto& p = std::get<TransformerParams>(c.params);
            object["type"] = "transformer";
            write_nodes(object, c, {"p1", "p2", "s1", "s2"});
            object["turns_ratio"] = number(p.turns_ratio);
            object["lm"] = number(p.lm);
            object["ll1"] = number(p.ll1);
            object["ll2"] = number(p.ll2);
            break;
        }
        default:  // the controlled sources, which have no netlist kind
            object["type"] = "unknown";
            break;
    }
    return object;
}

}  // namespace

// The output is an object with a single `components` array, in the order `circuit.components()`
// yields them.
std::string NetlistParser::to_json(const Circuit& circuit, bool include_positions) {
    json components = json::array();
    for (const Component& c : circuit.components()) {
        json object = component_to_json(c);
        // Positions are looked up by component name. A component without one simply has no
        // "position" key, even when `include_positions` is true.
        if (include_positions && circuit.has_position(c.name)) {
            // `has_position` was checked just before, which is why the result of `get_position` is
            // dereferenced without its own test.
            const SchematicPosition p = *circuit.get_position(c.name);
            object["position"] = {{"x", p.x},
                                  {"y", p.y},
                                  {"orientation", p.orientation},
                                  {"mirrored", p.mirrored}};
        }
        components.push_back(std::move(object));
    }
    json root = json::object();
    root["components"] = std::move(components);
    // `dump(2)` writes a NaN parameter as null. It throws a `json` type error if a component name
    // is not valid UTF-8.
    return root.dump(2);
}

}  // namespace kelvor
