/*
 * Builds a circuit's component list and its node and branch numbering, and answers lookups and a
 * structural check over them. Each add_ builder first checks its name, terminal node names and
 * parameters through require_sound, before touching any state. It then registers the terminal
 * nodes, reserves branch slots for components that carry a current unknown (one for inductors and
 * voltage sources, two for transformers) and appends the component. Node indices and branch
 * numbers follow the order of these calls, and node_index, node_name and signal_name translate
 * them back. Schematic positions are kept by component name, apart from the components, and are
 * never checked against them.
 */
#include "kelvor/circuit.h"

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "parameter_limits.h"

namespace kelvor {

namespace {

// Pairs a terminal's key with a reference to the caller's node string; it lives only for the
// require_sound call built from the builder's own arguments.
struct Terminal {
    const char* key;  // the builder's argument and the netlist key
    const std::string& node;
};

// Refuses an empty name or node name, which the netlist reader cannot read
// back, and then the first numeric field that its limit refuses, naming the
// component and the terminal or field, before the builder registers anything.
void require_sound(const char* kind, const std::string& name,
                   std::initializer_list<Terminal> terminals, const ComponentParams& params) {
    if (name.empty()) {
        throw std::invalid_argument("Component name must not be empty");
    }
    for (const Terminal& terminal : terminals) {
        if (terminal.node.empty()) {
            throw std::invalid_argument(std::string(kind) + " " + name + ": " + terminal.key +
                                        " node name must not be empty");
        }
    }
    // The callback builds a message such as "Resistor R1: " followed by the field and the limit's
    // text, then returns false; an empty message afterwards means no field was refused.
    std::string message;
    detail::for_each_refusal(params, [&](const std::string& field, const std::string& text) {
        message = std::string(kind) + " " + name + ": " + field + " " + text;
        return false;
    });
    if (!message.empty()) {
        throw std::invalid_argument(message);
    }
}

}  // namespace

// Ground names never get an index, and a name already known keeps its first one. A new name is
// given node_count() as its index and then appended to node_names_, which node_name reads at that
// index; with "a" then "b" added, a is 0 and b is 1.
void Circuit::ensure_node(const std::string& name) {
    if (is_ground(name) || node_map_.count(name) != 0) {
        return;
    }
    node_map_.emplace(name, node_count());
    node_names_.push_back(name);
}

// Branch numbers count up from zero in call order; signal_name places branch k at state index
// node_count() + k.
void Circuit::add_branch(const std::string& name) {
    branch_map_[name] = branch_count_;
    ++branch_count_;
}

void Circuit::add_resistor(const std::string& name, const std::string& n1, const std::string& n2,
                           double resistance) {
    ComponentParams params = ResistorParams{resistance};
    // Checked before ensure_node, so a refused resistor leaves no node and no component behind;
    // every builder keeps this order.
    require_sound("Resistor", name, {{"n1", n1}, {"n2", n2}}, params);
    ensure_node(n1);
    ensure_node(n2);
    add_component(Component{name, ComponentType::Resistor, {n1, n2}, std::move(params)});
}

void Circuit::add_capacitor(const std::string& name, const std::string& n1, const std::string& n2,
                            double capacitance, double ic) {
    ComponentParams params = CapacitorParams{capacitance, ic};
    require_sound("Capacitor", name, {{"n1", n1}, {"n2", n2}}, params);
    ensure_node(n1);
    ensure_node(n2);
    add_component(Component{name, ComponentType::Capacitor, {n1, n2}, std::move(params)});
}

void Circuit::add_inductor(const std::string& name, const std::string& n1, const std::string& n2,
                           double inductance, double ic) {
    ComponentParams params = InductorParams{inductance, ic};
    require_sound("Inductor", name, {{"n1", n1}, {"n2", n2}}, params);
    ensure_node(n1);
    ensure_node(n2);
    // An inductor's current is a branch unknown, so it gets a branch under its own name;
    // capacitors, current sources, diodes, switches and transistors get none.
    add_branch(name);
    add_component(Component{name, ComponentType::Inductor, {n1, n2}, std::move(params)});
}

void Circuit::add_voltage_source(const std::string& name, const std::string& npos,
                                 const std::string& nneg, const Waveform& waveform) {
    ComponentParams params = VoltageSourceParams{waveform};
    require_sound("Voltage source", name, {{"npos", npos}, {"nneg", nneg}}, params);
    ensure_node(npos);
    ensure_node(nneg);
    // Like the inductor, a voltage source takes one branch under its own name.
    add_branch(name);
    add_component(
        Component{name, ComponentType::VoltageSource, {npos, nneg}, std::move(params)});
}

void Circuit::add_current_source(const std::string& name, const std::string& npos,
                                 const std::string& nneg, const Waveform& waveform) {
    ComponentParams params = CurrentSourceParams{waveform};
    require_sound("Current source", name, {{"npos", npos}, {"nneg", nneg}}, params);
    ensure_node(npos);
    ensure_node(nneg);
    add_component(
        Component{name, ComponentType::CurrentSource, {npos, nneg}, std::move(params)});
}

void Circuit::add_diode(const std::string& name, const std::string& anode,
                        const std::string& cathode, const DiodeParams& params) {
    ComponentParams record = params;
    require_sound("Diode", name, {{"anode", anode}, {"cathode", cathode}}, record);
    ensure_node(anode);
    ensure_node(cathode);
    add_component(Component{name, ComponentType::Diode, {anode, cathode}, std::move(record)});
}

void Circuit::add_switch(const std::string& name, const std::string& n1, const std::string& n2,
                         const std::string& ctrl_pos, const std::string& ctrl_neg,
                         const SwitchParams& params) {
    ComponentParams record = params;
    require_sound("Switch", name,
                  {{"n1", n1}, {"n2", n2}, {"ctrl_pos", ctrl_pos}, {"ctrl_neg", ctrl_neg}},
                  record);
    ensure_node(n1);
    ensure_node(n2);
    // The control terminals become ordinary circuit nodes too, numbered after n1 and n2 when they
    // are new.
    ensure_node(ctrl_pos);
    ensure_node(ctrl_neg);
    add_component(
        Component{name, ComponentType::Switch, {n1, n2, ctrl_pos, ctrl_neg}, std::move(record)});
}

void Circuit::add_mosfet(const std::string& name, const std::string& drain,
                         const std::string& gate, const std::string& source,
                         const MOSFETParams& params) {
    ComponentParams record = params;
    require_sound("MOSFET", name, {{"drain", drain}, {"gate", gate}, {"source", source}},
                  record);
    ensure_node(drain);
    ensure_node(gate);
    ensure_node(source);
    add_component(
        Component{name, ComponentType::MOSFET, {drain, gate, source}, std::move(record)});
}

void Circuit::add_igbt(const std::string& name, const std::string& collector,
                       const std::string& gate, const std::string& emitter,
                       const IGBTParams& params) {
    ComponentParams record = params;
    require_sound("IGBT", name,
                  {{"collector", collector}, {"gate", gate}, {"emitter", emitter}}, record);
    ensure_node(collector);
    ensure_node(gate);
    ensure_node(emitter);
    add_component(
        Component{name, ComponentType::IGBT, {collector, gate, emitter}, std::move(record)});
}

void Circuit::add_transformer(const std::string& name, const std::string& p1,
                              const std::string& p2, const std::string& s1,
                              const std::string& s2, const TransformerParams& params) {
    ComponentParams record = params;
    require_sound("Transformer", name, {{"p1", p1}, {"p2", p2}, {"s1", s1}, {"s2", s2}},
                  record);
    ensure_node(p1);
    ensure_node(p2);
    ensure_node(s1);
    ensure_node(s2);
    // Two branches, one per winding, named with _p and _s suffixes; for a transformer T1,
    // signal_name reports them as I(T1_p) and I(T1_s).
    add_branch(name + "_p");
    add_branch(name + "_s");
    add_component(
        Component{name, ComponentType::Transformer, {p1, p2, s1, s2}, std::move(record)});
}

void Circuit::add_component(Component component) { components_.push_back(std::move(component)); }

bool Circuit::is_ground(const std::string& name) {
    // Exact matches only: "Gnd" or "ground" are ordinary nodes.
    return name == "0" || name == "gnd" || name == "GND";
}

int Circuit::node_index(const std::string& name) const {
    if (is_ground(name)) {
        // Ground has no row in the node numbering, so it maps to -1; any other name must have been
        // registered by a builder.
        return -1;
    }
    auto it = node_map_.find(name);
    if (it == node_map_.end()) {
        throw std::runtime_error("Unknown node: " + name);
    }
    return it->second;
}

const std::string& Circuit::node_name(int index) const {
    if (index < 0 || index >= node_count()) {
        throw std::out_of_range("Node index out of range");
    }
    return node_names_[static_cast<size_t>(index)];
}

std::string Circuit::signal_name(int index) const {
    const int n = node_count();
    if (index >= 0 && index < n) {
        return "V(" + node_names_[static_cast<size_t>(index)] + ")";
    }
    // Branch currents follow the node voltages. With 2 nodes and L1 on branch 0, index 2 finds L1
    // in branch_map_ and gives "I(L1)". A negative index, or one past every branch, falls through
    // to "x[i]".
    if (index >= n) {
        for (const auto& entry : branch_map_) {
            if (entry.second == index - n) {
                return "I(" + entry.first + ")";
            }
        }
    }
    return "x[" + std::to_string(index) + "]";
}

const Component* Circuit::find_component(const std::string& name) const {
    // Linear scan; returns the first component with the name, or null when there is none.
    for (const auto& c : components_) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

namespace {

// A nonzero ic of a capacitor or inductor: under use_ic it starts a circuit
// without sources (an LC tank with a charged capacitor).
bool holds_initial_condition(const Component& c) {
    // Both the params alternative and the component type must agree before the ic counts.
    if (const auto* p = std::get_if<CapacitorParams>(&c.params)) {
        return c.type == ComponentType::Capacitor && p->ic != 0.0;
    }
    if (const auto* p = std::get_if<InductorParams>(&c.params)) {
        return c.type == ComponentType::Inductor && p->ic != 0.0;
    }
    return false;
}

}  // namespace

// The checks run in order: no components, then neither a source nor an initial condition, then no
// node named as ground; each of these returns false with its message.
bool Circuit::validate(std::string& error) const {
    if (components_.empty()) {
        error = "Circuit has no components";
        return false;
    }
    bool has_source = false;
    bool has_initial_condition = false;
    bool has_ground = false;
    for (const auto& c : components_) {
        if (c.type == ComponentType::VoltageSource || c.type == ComponentType::CurrentSource) {
            has_source = true;
        }
        has_initial_condition = has_initial_condition || holds_initial_condition(c);
        for (const auto& node : c.nodes) {
            if (is_ground(node)) {
                has_ground = true;
            }
        }
    }
    if (!has_source && !has_initial_condition) {
        error = "Circuit has no sources";
        return false;
    }
    if (!has_ground) {
        error = "Circuit has no ground connection";
        return false;
    }
    // A circuit that passes only through an initial condition still returns true, with this text
    // left in error as a warning. An LC tank on node 0 whose capacitor has ic 5 yields true and
    // this message; otherwise error is left untouched on success.
    if (!has_source) {
        error = "Circuit has no sources: it runs only with use_ic";
    }
    return true;
}

void Circuit::set_position(const std::string& component_name, const SchematicPosition& position) {
    // Overwrites any earlier position for the name; the name need not belong to a component.
    positions_[component_name] = position;
}

std::optional<SchematicPosition> Circuit::get_position(const std::string& component_name) const {
    auto it = positions_.find(component_name);
    if (it == positions_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool Circuit::has_position(const std::string& component_name) const {
    return positions_.count(component_name) != 0;
}

void Circuit::set_all_positions(const std::unordered_map<std::string, SchematicPosition>& positions) {
    // Assigning the map to itself is skipped; otherwise every stored position is replaced, so
    // names absent from the argument lose theirs.
    if (&positions == &positions_) {
        return;
    }
    positions_ = positions;
}

}  // namespace kelvor
