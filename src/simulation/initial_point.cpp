// The first point of a run from initial conditions: the circuit's algebraic
// equations with the capacitors and inductors held at their `ic`.

#include "initial_point.h"

#include <numeric>
#include <stdexcept>
#include <string>
#include <variant>

namespace kelvor::detail {

namespace {

// Union-find over node indices shifted by one, so that ground is 0.
class NodeSets {
public:
    explicit NodeSets(int nodes) : parent_(static_cast<size_t>(nodes) + 1) {
        std::iota(parent_.begin(), parent_.end(), 0);
    }
    int find(int node) {
        size_t i = static_cast<size_t>(node + 1);
        while (parent_[i] != static_cast<int>(i)) {
            parent_[i] = parent_[static_cast<size_t>(parent_[i])];
            i = static_cast<size_t>(parent_[i]);
        }
        return static_cast<int>(i);
    }
    bool joined(int a, int b) { return find(a) == find(b); }
    void join(int a, int b) { parent_[static_cast<size_t>(find(a))] = find(b); }

private:
    std::vector<int> parent_;
};

// Node index of a terminal; a missing terminal is reported as the stamps
// report it.
int terminal(const Circuit& circuit, const Component& c, size_t t) {
    if (t >= c.nodes.size()) {
        throw std::out_of_range("Component " + c.name + " has " + std::to_string(c.nodes.size()) +
                                " terminals, needs " + std::to_string(t + 1));
    }
    return circuit.node_index(c.nodes[t]);
}

}  // namespace

InitialPointSystem::InitialPointSystem(MNAAssembler& assembler, double t)
    : assembler_(assembler), t_(t) {
    const Circuit& circuit = assembler.circuit();
    const auto& components = circuit.components();
    const int nodes = circuit.node_count();
    role_.assign(components.size(), 0);
    size_ = assembler.num_unknowns();

    // Capacitors hold unless voltage sources and the capacitors held before
    // them already join their nodes.
    NodeSets fixed(nodes);
    for (const Component& c : components) {
        if (c.type == ComponentType::VoltageSource) {
            fixed.join(terminal(circuit, c, 0), terminal(circuit, c, 1));
        }
    }
    for (size_t i = 0; i < components.size(); ++i) {
        const Component& c = components[i];
        if (c.type != ComponentType::Capacitor) {
            continue;
        }
        const int n1 = terminal(circuit, c, 0);
        const int n2 = terminal(circuit, c, 1);
        if (fixed.joined(n1, n2)) {
            continue;
        }
        fixed.join(n1, n2);
        role_[i] = 1;
        capacitors_.push_back({i, n1, n2, size_++, std::get<CapacitorParams>(c.params).ic});
    }

    // Inductors hold unless only they and current sources would join their
    // nodes: every other element can carry whatever current KCL asks of it.
    NodeSets carried(nodes);
    for (size_t i = 0; i < components.size(); ++i) {
        const Component& c = components[i];
        switch (c.type) {
            case ComponentType::Resistor:
            case ComponentType::VoltageSource:
            case ComponentType::Switch:
            case ComponentType::Diode:
                carried.join(terminal(circuit, c, 0), terminal(circuit, c, 1));
                break;
            case ComponentType::Capacitor:
                if (role_[i]) {
                    carried.join(terminal(circuit, c, 0), terminal(circuit, c, 1));
                }
                break;
            case ComponentType::MOSFET:
            case ComponentType::IGBT:
                carried.join(terminal(circuit, c, 0), terminal(circuit, c, 2));
                break;
            case ComponentType::Transformer:
                carried.join(terminal(circuit, c, 0), terminal(circuit, c, 1));
                carried.join(terminal(circuit, c, 2), terminal(circuit, c, 3));
                break;
            default:
                break;
        }
    }
    for (size_t i = 0; i < components.size(); ++i) {
        const Component& c = components[i];
        if (c.type != ComponentType::Inductor) {
            continue;
        }
        const int n1 = terminal(circuit, c, 0);
        const int n2 = terminal(circuit, c, 1);
        if (!carried.joined(n1, n2)) {
            carried.join(n1, n2);  // shorted: it carries what the circuit gives it
            continue;
        }
        role_[i] = 1;
        inductors_.push_back({i, n1, n2, assembler.branch_index().at(c.name),
                              std::get<InductorParams>(c.params).ic});
    }
}

void InitialPointSystem::evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) {
    const int n = assembler_.num_unknowns();
    if (x.size() != size_) {
        throw std::invalid_argument("Initial point: iterate of the wrong size");
    }
    x_state_ = x.head(n);
    if (follow_switches) {
        assembler_.update_switch_states(x_state_, t_);
    }
    triplets_.clear();
    b_state_.setZero(n);
    const auto& components = assembler_.circuit().components();
    const auto& branches = assembler_.branch_index();
    for (size_t i = 0; i < components.size(); ++i) {
        const Component& c = components[i];
        switch (c.type) {
            case ComponentType::Resistor:
                assembler_.stamp_resistor(triplets_, b_state_, c);
                break;
            case ComponentType::Inductor:
                if (!role_[i]) {
                    assembler_.stamp_inductor_dc(triplets_, b_state_, c, branches.at(c.name));
                }
                break;
            case ComponentType::VoltageSource:
                assembler_.stamp_voltage_source(triplets_, b_state_, c, branches.at(c.name), t_);
                break;
            case ComponentType::CurrentSource:
                assembler_.stamp_current_source(b_state_, c, t_);
                break;
            case ComponentType::Switch:
                if (const SwitchState* state = assembler_.find_switch_state(c.name)) {
                    assembler_.stamp_switch(triplets_, b_state_, c, *state);
                }
                break;
            case ComponentType::Transformer:
                assembler_.stamp_transformer_dc(triplets_, b_state_, c, branches.at(c.name + "_p"),
                                                branches.at(c.name + "_s"));
                break;
            case ComponentType::Diode:
                assembler_.stamp_diode(triplets_, b_state_, c, x_state_);
                break;
            case ComponentType::MOSFET:
                assembler_.stamp_mosfet(triplets_, b_state_, c, x_state_);
                break;
            case ComponentType::IGBT:
                assembler_.stamp_igbt(triplets_, b_state_, c, x_state_);
                break;
            default:
                break;  // capacitors: open, or held below
        }
    }
    auto add = [this](int row, int col, double v) {
        if (row >= 0 && col >= 0) {
            triplets_.emplace_back(row, col, v);
        }
    };
    for (const Held& h : capacitors_) {
        // The capacitor's current leaves n1 and enters n2; its row holds the voltage.
        add(h.n1, h.index, 1.0);
        add(h.n2, h.index, -1.0);
        add(h.index, h.n1, 1.0);
        add(h.index, h.n2, -1.0);
    }
    for (const Held& h : inductors_) {
        add(h.n1, h.index, 1.0);
        add(h.n2, h.index, -1.0);
        add(h.index, h.index, 1.0);
        b_state_[h.index] = h.ic;
    }
    J_.resize(size_, size_);
    J_.setFromTriplets(triplets_.begin(), triplets_.end());
    F.noalias() = J_ * x;
    F.head(n) -= b_state_;
    for (const Held& h : capacitors_) {
        F[h.index] -= h.ic;
    }
}

}  // namespace kelvor::detail
