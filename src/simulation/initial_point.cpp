// The first point of a run from initial conditions: the circuit's algebraic
// equations with the capacitors and inductors held at their `ic`.

#include "initial_point.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>

#include "stamp_kernels.h"

namespace kelvor::detail {

namespace {

// Union-find over node indices shifted by one, so that ground is 0.
class NodeSets {
public:
    // Slot i stands for node i - 1, so ground's index -1 lands in slot 0 and the vector needs one
    // slot more than the node count; each slot starts as its own root.
    explicit NodeSets(int nodes) : parent_(static_cast<size_t>(nodes) + 1) {
        std::iota(parent_.begin(), parent_.end(), 0);
    }
    // Returns the root slot, not a node index, so its results are only compared with each other,
    // as joined does.
    int find(int node) {
        size_t i = static_cast<size_t>(node + 1);
        while (parent_[i] != static_cast<int>(i)) {
            // Path halving: each visited slot is pointed at its grandparent, which shortens later
            // searches without recursion.
            parent_[i] = parent_[static_cast<size_t>(parent_[i])];
            i = static_cast<size_t>(parent_[i]);
        }
        return static_cast<int>(i);
    }
    bool joined(int a, int b) { return find(a) == find(b); }
    // Links a's root under b's root with no rank; joining a set with itself just rewrites its root
    // to itself.
    void join(int a, int b) { parent_[static_cast<size_t>(find(a))] = find(b); }

private:
    std::vector<int> parent_;
};

// A type that returns 0 gets no Part, so it takes no part in the node sets or in evaluate.
size_t terminal_count(ComponentType type) {
    switch (type) {
        case ComponentType::MOSFET:
        case ComponentType::IGBT:
            return 3;
        case ComponentType::Transformer:
            return 4;
        case ComponentType::Resistor:
        case ComponentType::Capacitor:
        case ComponentType::Inductor:
        case ComponentType::VoltageSource:
        case ComponentType::CurrentSource:
        case ComponentType::Diode:
        case ComponentType::Switch:
            return 2;
        default:
            return 0;  // controlled sources: nothing stamps them
    }
}

}  // namespace

// Resolves the parts once; evaluate then reuses their nodes, branches and switch slots on every
// call. size_ starts at the assembler's unknowns and grows by one for each floating held
// capacitor, whose current becomes an extra unknown after them.
InitialPointSystem::InitialPointSystem(MNAAssembler& assembler, double t)
    : assembler_(assembler), t_(t) {
    const Circuit& circuit = assembler.circuit();
    const int nodes = circuit.node_count();
    const auto& branches = assembler.branch_index();
    size_ = assembler.num_unknowns();

    // Resolved as the stamps resolve them, with their errors for a missing
    // terminal or an unknown node.
    std::unordered_map<std::string, int> state_of;
    const auto& states = assembler.switch_states();
    // Walking backwards lets an earlier state overwrite a later one of the same name.
    for (size_t s = states.size(); s-- > 0;) {
        state_of[states[s].name] = static_cast<int>(s);  // the first of a name wins
    }
    for (const Component& c : circuit.components()) {
        Part p{&c, {-1, -1, -1, -1}, {-1, -1}, -1, false};
        const size_t terminals = terminal_count(c.type);
        if (terminals == 0) {
            continue;
        }
        for (size_t k = 0; k < terminals; ++k) {
            // A component listing fewer nodes than its type needs is an error, raised before any
            // node of it is resolved.
            if (k >= c.nodes.size()) {
                throw std::out_of_range("Component " + c.name + " has " +
                                        std::to_string(c.nodes.size()) + " terminals, needs " +
                                        std::to_string(terminals));
            }
            p.node[k] = circuit.node_index(c.nodes[k]);
        }
        if (c.type == ComponentType::Inductor || c.type == ComponentType::VoltageSource) {
            // map::at throws std::out_of_range when the assembler has no branch of that name.
            p.branch[0] = branches.at(c.name);
        } else if (c.type == ComponentType::Transformer) {
            p.branch[0] = branches.at(c.name + "_p");
            p.branch[1] = branches.at(c.name + "_s");
        } else if (c.type == ComponentType::Switch) {
            const auto it = state_of.find(c.name);
            // A switch with no state of its name keeps -1 and is never stamped, which leaves it
            // open.
            p.state = it == state_of.end() ? -1 : it->second;
        }
        parts_.push_back(p);
    }

    // Capacitors hold unless voltage sources and the capacitors held before
    // them already join their nodes.
    NodeSets fixed(nodes);
    // Voltage sources are joined before any capacitor. A capacitor in parallel with a source, or
    // one closing a loop of sources and held capacitors, is then never held, because its ic would
    // contradict voltages already fixed.
    for (const Part& p : parts_) {
        if (p.component->type == ComponentType::VoltageSource) {
            fixed.join(p.node[0], p.node[1]);
        }
    }
    // NaN marks a row that keeps its own equation; a number is the voltage that replaces that row.
    fixed_.assign(static_cast<size_t>(size_), std::numeric_limits<double>::quiet_NaN());
    for (Part& p : parts_) {
        if (p.component->type != ComponentType::Capacitor) {
            continue;
        }
        const int n1 = p.node[0];
        const int n2 = p.node[1];
        if (fixed.joined(n1, n2)) {
            continue;
        }
        fixed.join(n1, n2);
        p.held = true;
        const double ic = std::get<CapacitorParams>(p.component->params).ic;
        // A grounded capacitor needs no extra unknown. With n2 at ground and ic 5, node n1 is
        // fixed at 5; with n1 at ground, n2 is fixed at -5.
        if (n2 < 0) {
            fixed_[static_cast<size_t>(n1)] = ic;
        } else if (n1 < 0) {
            fixed_[static_cast<size_t>(n2)] = 0.0 - ic;
        } else {
            // With both terminals floating, a new unknown carries its current; it is numbered
            // size_ before the increment.
            capacitors_.push_back({n1, n2, size_++, ic});
        }
    }
    // Extends the marks over the new capacitor rows, which are never fixed.
    fixed_.resize(static_cast<size_t>(size_), std::numeric_limits<double>::quiet_NaN());

    // Inductors hold unless only they and current sources would join their
    // nodes: every other element can carry whatever current KCL asks of it.
    NodeSets carried(nodes);
    for (const Part& p : parts_) {
        switch (p.component->type) {
            case ComponentType::Resistor:
            case ComponentType::VoltageSource:
            case ComponentType::Switch:
            case ComponentType::Diode:
                carried.join(p.node[0], p.node[1]);
                break;
            case ComponentType::Capacitor:
                if (p.held) {
                    carried.join(p.node[0], p.node[1]);
                }
                break;
            // Only terminals 0 and 2 are joined, since the gate carries no current.
            case ComponentType::MOSFET:
            case ComponentType::IGBT:
                carried.join(p.node[0], p.node[2]);
                break;
            case ComponentType::Transformer:
                carried.join(p.node[0], p.node[1]);
                carried.join(p.node[2], p.node[3]);
                break;
            default:
                break;
        }
    }
    for (Part& p : parts_) {
        if (p.component->type != ComponentType::Inductor) {
            continue;
        }
        // Holding its current would need another path to carry it. When only current sources and
        // earlier unheld inductors link its nodes, it stays a short instead. Joining it means a
        // later inductor in parallel is held, with this short taking the difference.
        if (!carried.joined(p.node[0], p.node[1])) {
            carried.join(p.node[0], p.node[1]);  // shorted: it carries what the circuit gives it
            continue;
        }
        // A held inductor reuses its own branch unknown, so it adds no row.
        p.held = true;
        inductors_.push_back(
            {p.node[0], p.node[1], p.branch[0], std::get<InductorParams>(p.component->params).ic});
    }
}

// Rebuilds J_ and b_ at x and returns F = J x - b. The nonlinear stamps linearize at x itself, so
// F is the circuit's residual there and J the matrix a Newton step solves with.
void InitialPointSystem::evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) {
    const int n = assembler_.num_unknowns();
    if (x.size() != size_) {
        throw std::invalid_argument("Initial point: iterate of the wrong size");
    }
    // The stamps and switch updates see only the assembler's unknowns; the capacitor currents
    // appended after them are left out.
    x_state_ = x.head(n);
    // With follow_switches set, switch states track the iterate, so J can change from one call to
    // the next.
    if (follow_switches) {
        assembler_.update_switch_states(x_state_, t_);
    }
    const auto& states = assembler_.switch_states();
    triplets_.clear();
    b_.setZero(size_);
    StampSink sink = StampSink::to_triplets(triplets_);
    for (const Part& p : parts_) {
        const Component& c = *p.component;
        const int* nd = p.node;
        switch (c.type) {
            case ComponentType::Resistor:
                stamp_resistor_kernel(sink, std::get<ResistorParams>(c.params), nd[0], nd[1]);
                break;
            case ComponentType::Inductor:
                if (!p.held) {
                    stamp_branch_incidence_kernel(sink, nd[0], nd[1], p.branch[0]);
                }
                break;
            case ComponentType::VoltageSource:
                stamp_branch_incidence_kernel(sink, nd[0], nd[1], p.branch[0]);
                b_[p.branch[0]] = assembler_.evaluate_waveform(
                    std::get<VoltageSourceParams>(c.params).waveform, t_);
                break;
            case ComponentType::CurrentSource:
                inject_current(b_, nd[0], nd[1],
                               assembler_.evaluate_waveform(
                                   std::get<CurrentSourceParams>(c.params).waveform, t_));
                break;
            case ComponentType::Switch:
                if (p.state >= 0) {
                    stamp_switch_kernel(sink, std::get<SwitchParams>(c.params),
                                        states[static_cast<size_t>(p.state)].is_on, nd[0], nd[1]);
                }
                break;
            case ComponentType::Transformer:
                stamp_transformer_dc_kernel(sink, b_, std::get<TransformerParams>(c.params), nd,
                                            p.branch[0], p.branch[1]);
                break;
            case ComponentType::Diode:
                stamp_diode_kernel(sink, b_, std::get<DiodeParams>(c.params), nd[0], nd[1],
                                   x_state_);
                break;
            case ComponentType::MOSFET:
                stamp_mosfet_kernel(sink, b_, std::get<MOSFETParams>(c.params), nd[0], nd[1],
                                    nd[2], x_state_);
                break;
            case ComponentType::IGBT:
                stamp_igbt_kernel(sink, b_, std::get<IGBTParams>(c.params), nd[0], nd[1], nd[2],
                                  x_state_);
                break;
            default:
                break;  // capacitors: open, or held below
        }
    }
    // Each held capacitor's current column enters the KCL rows of its two nodes, and its own row
    // reads V(n1) - V(n2) = ic.
    for (const Held& h : capacitors_) {
        // The capacitor's current leaves n1 and enters n2; its row holds the voltage.
        sink.add(h.n1, h.index, 1.0);
        sink.add(h.n2, h.index, -1.0);
        sink.add(h.index, h.n1, 1.0);
        sink.add(h.index, h.n2, -1.0);
        b_[h.index] = h.ic;
    }
    // A held inductor's branch row becomes I = ic in place of its voltage equation, while the
    // current still enters KCL at both nodes.
    for (const Held& h : inductors_) {
        sink.add(h.n1, h.index, 1.0);
        sink.add(h.n2, h.index, -1.0);
        sink.add(h.index, h.index, 1.0);
        b_[h.index] = h.ic;
    }
    // A node a grounded capacitor fixes: its voltage in place of its balance.
    size_t kept = 0;
    // Compacts in place and in order, dropping every entry in a fixed node's row, including the
    // entries just added by held elements.
    for (const auto& entry : triplets_) {
        if (std::isnan(fixed_[static_cast<size_t>(entry.row())])) {
            triplets_[kept++] = entry;
        }
    }
    triplets_.resize(kept);
    for (int i = 0; i < size_; ++i) {
        const double v = fixed_[static_cast<size_t>(i)];
        if (!std::isnan(v)) {
            // The fixed row is the identity, so F there is x[i] - v.
            triplets_.emplace_back(i, i, 1.0);
            b_[i] = v;
        }
    }
    J_.resize(size_, size_);
    // setFromTriplets sums duplicate entries, so stamps that land on the same row and column add
    // up.
    J_.setFromTriplets(triplets_.begin(), triplets_.end());
    F.noalias() = J_ * x;
    F -= b_;
}

}  // namespace kelvor::detail
