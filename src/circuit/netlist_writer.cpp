#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>

#include "kelvor/netlist_parser.h"

namespace kelvor {

namespace {

// A DC level is written as a bare number, every other waveform as an object.
json waveform_to_json(const Waveform& waveform) {
    return std::visit(
        [](const auto& w) -> json {
            using T = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<T, DCWaveform>) {
                return w.value;
            } else if constexpr (std::is_same_v<T, PulseWaveform>) {
                return {{"type", "pulse"}, {"v1", w.v1}, {"v2", w.v2},  {"td", w.td},
                        {"tr", w.tr},      {"tf", w.tf}, {"pw", w.pw}, {"period", w.period}};
            } else if constexpr (std::is_same_v<T, SineWaveform>) {
                return {{"type", "sin"},
                        {"offset", w.offset},
                        {"amplitude", w.amplitude},
                        {"frequency", w.frequency},
                        {"delay", w.delay},
                        {"damping", w.damping}};
            } else if constexpr (std::is_same_v<T, PWLWaveform>) {
                json points = json::array();
                for (const auto& [time, value] : w.points) {
                    points.push_back(json::array({time, value}));
                }
                return {{"type", "pwl"}, {"points", std::move(points)}};
            } else {
                static_assert(std::is_same_v<T, PWMWaveform>);
                return {{"type", "pwm"},
                        {"v_off", w.v_off},
                        {"v_on", w.v_on},
                        {"frequency", w.frequency},
                        {"duty", w.duty},
                        {"dead_time", w.dead_time},
                        {"phase", w.phase},
                        {"complementary", w.complementary}};
            }
        },
        waveform);
}

// The node keys of a kind, in terminal order; .at() keeps a component appended
// directly with too few terminals from reading past its node list.
void write_nodes(json& object, const Component& c, std::initializer_list<const char*> keys) {
    size_t i = 0;
    for (const char* key : keys) {
        object[key] = c.nodes.at(i++);
    }
}

json component_to_json(const Component& c) {
    json object = json::object();
    object["name"] = c.name;
    switch (c.type) {
        case ComponentType::Resistor: {
            object["type"] = "resistor";
            write_nodes(object, c, {"n1", "n2"});
            object["value"] = std::get<ResistorParams>(c.params).resistance;
            break;
        }
        case ComponentType::Capacitor: {
            const auto& p = std::get<CapacitorParams>(c.params);
            object["type"] = "capacitor";
            write_nodes(object, c, {"n1", "n2"});
            object["value"] = p.capacitance;
            if (!(p.ic == 0.0)) {  // a NaN ic is written
                object["ic"] = p.ic;
            }
            break;
        }
        case ComponentType::Inductor: {
            const auto& p = std::get<InductorParams>(c.params);
            object["type"] = "inductor";
            write_nodes(object, c, {"n1", "n2"});
            object["value"] = p.inductance;
            if (!(p.ic == 0.0)) {
                object["ic"] = p.ic;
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
            object["is"] = p.is;
            object["n"] = p.n;
            object["rs"] = p.rs;
            object["vt"] = p.vt;
            object["ideal"] = p.ideal;
            object["cj0"] = p.cj0;
            object["vj"] = p.vj;
            object["m"] = p.m;
            object["tt"] = p.tt;
            object["bv"] = p.bv;
            object["ibv"] = p.ibv;
            break;
        }
        case ComponentType::Switch: {
            const auto& p = std::get<SwitchParams>(c.params);
            object["type"] = "switch";
            write_nodes(object, c, {"n1", "n2", "ctrl_pos", "ctrl_neg"});
            object["ron"] = p.ron;
            object["roff"] = p.roff;
            object["vth"] = p.vth;
            object["initial_state"] = p.initial_state;
            break;
        }
        case ComponentType::MOSFET: {
            const auto& p = std::get<MOSFETParams>(c.params);
            object["type"] = "mosfet";
            write_nodes(object, c, {"drain", "gate", "source"});
            object["pmos"] = p.type == MOSFETType::PMOS;
            object["vth"] = p.vth;
            object["kp"] = p.kp;
            object["lambda"] = p.lambda;
            object["w"] = p.w;
            object["l"] = p.l;
            object["body_diode"] = p.body_diode;
            object["is_body"] = p.is_body;
            object["n_body"] = p.n_body;
            object["cgs"] = p.cgs;
            object["cgd"] = p.cgd;
            object["cds"] = p.cds;
            object["rds_on"] = p.rds_on;
            object["rds_off"] = p.rds_off;
            break;
        }
        case ComponentType::IGBT: {
            const auto& p = std::get<IGBTParams>(c.params);
            object["type"] = "igbt";
            write_nodes(object, c, {"collector", "gate", "emitter"});
            object["vth"] = p.vth;
            object["vce_sat"] = p.vce_sat;
            object["rce_on"] = p.rce_on;
            object["rce_off"] = p.rce_off;
            object["tf"] = p.tf;
            object["tr"] = p.tr;
            object["cies"] = p.cies;
            object["body_diode"] = p.body_diode;
            object["is_diode"] = p.is_diode;
            object["n_diode"] = p.n_diode;
            object["vf_diode"] = p.vf_diode;
            break;
        }
        case ComponentType::Transformer: {
            const auto& p = std::get<TransformerParams>(c.params);
            object["type"] = "transformer";
            write_nodes(object, c, {"p1", "p2", "s1", "s2"});
            object["turns_ratio"] = p.turns_ratio;
            object["lm"] = p.lm;
            object["ll1"] = p.ll1;
            object["ll2"] = p.ll2;
            break;
        }
        default:  // the controlled sources, which have no netlist kind
            object["type"] = "unknown";
            break;
    }
    return object;
}

}  // namespace

std::string NetlistParser::to_json(const Circuit& circuit, bool include_positions) {
    json components = json::array();
    for (const Component& c : circuit.components()) {
        json object = component_to_json(c);
        if (include_positions && circuit.has_position(c.name)) {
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
    return root.dump(2);
}

}  // namespace kelvor
