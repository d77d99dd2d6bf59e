#include "kelvor/mna_assembler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>

#include "stamp_kernels.h"

namespace kelvor {

using detail::StampSink;

namespace {

enum FaultKind : int { kNoFault = 0, kUnknownNode = 1, kMissingTerminal = 2 };

uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A run from initial conditions starts every capacitor at its `ic` and every
// inductor at its `ic`, whatever the state vector shows: a capacitor between
// two nodes that are not ground has no node of its own to carry it.
double previous_voltage(const CapacitorParams& p, int n1, int n2, const Eigen::VectorXd& x_prev,
                        bool initial_conditions) {
    return initial_conditions
               ? p.ic
               : detail::node_voltage(x_prev, n1) - detail::node_voltage(x_prev, n2);
}

double previous_current(const InductorParams& p, int k, const Eigen::VectorXd& x_prev,
                        bool initial_conditions) {
    return initial_conditions ? p.ic : x_prev[k];
}

}  // namespace

// A terminal that is missing or names no node. A directly appended component
// can have one; it is reported when the element is used.
struct MNAAssembler::Fault {
    int kind = kNoFault;
    std::string message;
};

[[noreturn]] void MNAAssembler::raise_fault(const Fault& fault) {
    if (fault.kind == kUnknownNode) {
        throw std::runtime_error(fault.message);
    }
    throw std::out_of_range(fault.message);
}

// A component with its node, branch, switch-state and transformer indices
// resolved once, so that no stamp looks anything up by name. Kept small: the
// per-step passes walk all of them.
struct MNAAssembler::Element {
    size_t component = 0;
    ComponentType type = ComponentType::Resistor;
    int node[4] = {-1, -1, -1, -1};
    int branch[2] = {-1, -1};
    int state = -1;          // switch: index into switch_states_, -1 when none
    int transformer = -1;    // transformer: index into the magnetising currents
    int fault = -1;          // index into faults_ for the terminals it stamps
    int control_fault = -1;  // index into faults_ for a switch's control terminals
};

// Capacitors and inductors carry copies of their records and indices, so the
// per-step history pass over a large circuit reads one compact array instead
// of every Component. Other kinds (and faulty elements) go through the
// element's generic stamp.
struct MNAAssembler::HistoryItem {
    enum Kind { Generic, Capacitor, Inductor } kind = Generic;
    int element = -1;
    int n1 = -1;
    int n2 = -1;
    int k = -1;
    CapacitorParams capacitor;
    InductorParams inductor;
};

// One system kind (DC or transient) with a fixed compressed pattern: the
// union of the positions of its linear stamps and of the nonlinear stamps.
// Every entry a stamp emits has a precomputed slot in the value array.
struct MNAAssembler::FastSystem {
    SparseMatrix J;
    std::vector<int> slot_of_entry;  // linear entries first, then nonlinear ones
    std::vector<int> lin_begin;      // first entry of each element's linear stamps
    std::vector<int> nl_begin;       // first entry of each nonlinear element's stamps
    std::vector<int> nl_slots;       // distinct slots that nonlinear stamps reach
    // Slot values start at -0.0, which adds exactly: -0.0 + v == v for every v,
    // so each slot ends as the triplet sum in stamp order.
    std::vector<double> lin_values;
    std::vector<double> nl_values;
    Eigen::VectorXd b_lin;
    Eigen::VectorXd b_nl;
    Eigen::VectorXd b;
    // The linear matrix values depend only on dt and the switch states: keep
    // them.
    bool lin_valid = false;
    // The step's diodes carry their charge companions (transient system).
    bool charges = false;
    uint64_t lin_dt_bits = 0;
    std::vector<char> lin_switches;
    // The key of J's values: the source names this matrix (its pattern never
    // changes), the version goes up whenever a value of J changes.
    uint64_t source = new_matrix_source();
    uint64_t version = 0;
    // J x at product_x, kept while J keeps product_version: a step's first
    // iterate is the last one of the step before, whose product J x is known
    // when the matrix did not change in between.
    Eigen::VectorXd product;
    Eigen::VectorXd product_x;
    uint64_t product_version = 0;
    bool product_valid = false;

    // Puts the linear values into J, except at the slots devices reach (the
    // next evaluation writes those, and compares them then); moves the
    // version when a value changed bit for bit.
    void take_linear_values() {
        double* v = J.valuePtr();
        bool changed = false;
        size_t next_device_slot = 0;
        for (size_t s = 0; s < lin_values.size(); ++s) {
            if (next_device_slot < nl_slots.size() &&
                nl_slots[next_device_slot] == static_cast<int>(s)) {
                ++next_device_slot;
                continue;
            }
            changed = changed || bits_of(v[s]) != bits_of(lin_values[s]);
            v[s] = lin_values[s];
        }
        if (changed) {
            ++version;
        }
    }

    const Eigen::VectorXd& product_at(const Eigen::VectorXd& x) {
        const bool known = product_valid && product_version == version &&
                           product_x.size() == x.size() &&
                           (x.size() == 0 ||  // an empty vector's data may be null
                            std::memcmp(product_x.data(), x.data(),
                                        sizeof(double) * static_cast<size_t>(x.size())) == 0);
        if (!known) {
            product_valid = false;
            product.noalias() = J * x;
            product_x = x;
            product_version = version;
            product_valid = true;
        }
        return product;
    }
};

MNAAssembler::~MNAAssembler() = default;
MNAAssembler::MNAAssembler(MNAAssembler&&) noexcept = default;
MNAAssembler& MNAAssembler::operator=(MNAAssembler&&) noexcept = default;

MNAAssembler::MNAAssembler(const Circuit& circuit) : circuit_(&circuit) {
    const auto& components = circuit.components();
    component_count_ = components.size();
    node_count_ = circuit.node_count();
    num_unknowns_ = node_count_;

    // Numbering, in component order; a repeated key keeps the later index.
    for (const auto& c : components) {
        switch (c.type) {
            case ComponentType::Inductor:
            case ComponentType::VoltageSource:
                branch_index_[c.name] = num_unknowns_;
                num_unknowns_ += 1;
                break;
            case ComponentType::Transformer:
                branch_index_[c.name + "_p"] = num_unknowns_;
                branch_index_[c.name + "_s"] = num_unknowns_ + 1;
                num_unknowns_ += 2;
                break;
            case ComponentType::Diode:
            case ComponentType::MOSFET:
            case ComponentType::IGBT:
                has_nonlinear_ = true;
                break;
            case ComponentType::Switch:
                switch_states_.push_back(SwitchState{
                    c.name, std::get<SwitchParams>(c.params).initial_state, 0.0, -1.0, -1.0});
                break;
            default:
                break;
        }
    }

    auto resolve = [&](const Component& c, size_t first, size_t count, Element& e, int& fault) {
        for (size_t t = first; t < first + count; ++t) {
            if (t >= c.nodes.size()) {
                fault = static_cast<int>(faults_.size());
                faults_.push_back({kMissingTerminal, "Component " + c.name + " has " +
                                                         std::to_string(c.nodes.size()) +
                                                         " terminals, needs " +
                                                         std::to_string(first + count)});
                return;
            }
            try {
                e.node[t] = circuit.node_index(c.nodes[t]);
            } catch (const std::runtime_error& err) {
                fault = static_cast<int>(faults_.size());
                faults_.push_back({kUnknownNode, err.what()});
                return;
            }
        }
    };

    for (size_t i = 0; i < components.size(); ++i) {
        const Component& c = components[i];
        Element e;
        e.component = i;
        e.type = c.type;
        size_t terminals = 0;
        switch (c.type) {
            case ComponentType::Resistor:
            case ComponentType::Capacitor:
            case ComponentType::CurrentSource:
            case ComponentType::Diode:
            case ComponentType::Switch:
                terminals = 2;
                break;
            case ComponentType::Inductor:
            case ComponentType::VoltageSource:
                terminals = 2;
                e.branch[0] = branch_index_.at(c.name);
                break;
            case ComponentType::MOSFET:
            case ComponentType::IGBT:
                terminals = 3;
                break;
            case ComponentType::Transformer:
                terminals = 4;
                e.branch[0] = branch_index_.at(c.name + "_p");
                e.branch[1] = branch_index_.at(c.name + "_s");
                e.transformer = num_transformers_++;
                break;
            default:
                continue;  // controlled sources: no stamp handles them
        }
        resolve(c, 0, terminals, e, e.fault);
        if (c.type == ComponentType::Switch) {
            resolve(c, 2, 2, e, e.control_fault);
            for (size_t s = 0; s < switch_states_.size(); ++s) {
                if (switch_states_[s].name == c.name) {
                    e.state = static_cast<int>(s);
                    break;
                }
            }
            switch_elements_.push_back(static_cast<int>(elements_.size()));
        }
        if (c.type == ComponentType::VoltageSource || c.type == ComponentType::CurrentSource) {
            source_elements_.push_back(static_cast<int>(elements_.size()));
        }
        if (c.type == ComponentType::Diode || c.type == ComponentType::MOSFET ||
            c.type == ComponentType::IGBT) {
            nonlinear_elements_.push_back(static_cast<int>(elements_.size()));
            int charge = -1;
            if (c.type == ComponentType::Diode) {
                if (const auto* p = std::get_if<DiodeParams>(&c.params);
                    p && detail::diode_has_charge(*p)) {
                    charge = static_cast<int>(charge_prev_.size());
                    charge_prev_.push_back(0.0);
                }
            }
            charge_of_nonlinear_.push_back(charge);
        }
        if (c.type == ComponentType::Capacitor || c.type == ComponentType::Inductor ||
            c.type == ComponentType::Transformer || c.type == ComponentType::MOSFET) {
            HistoryItem h;
            h.element = static_cast<int>(elements_.size());
            if (e.fault < 0) {
                if (const auto* p = std::get_if<CapacitorParams>(&c.params);
                    p && c.type == ComponentType::Capacitor) {
                    h.kind = HistoryItem::Capacitor;
                    h.capacitor = *p;
                } else if (const auto* q = std::get_if<InductorParams>(&c.params);
                           q && c.type == ComponentType::Inductor) {
                    h.kind = HistoryItem::Inductor;
                    h.inductor = *q;
                }
            }
            h.n1 = e.node[0];
            h.n2 = e.node[1];
            h.k = e.branch[0];
            history_items_.push_back(h);
        }
        elements_.push_back(std::move(e));
    }
    magnetizing_currents_ = Eigen::VectorXd::Zero(num_transformers_);
}

void MNAAssembler::check_unchanged() const {
    if (circuit_->components().size() != component_count_) {
        throw std::runtime_error("Circuit changed since the assembler was built");
    }
}

void MNAAssembler::check_size(const Eigen::VectorXd& v, const char* what) const {
    if (v.size() != num_unknowns_) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(v.size()) +
                                    " entries, the system has " + std::to_string(num_unknowns_) +
                                    " unknowns");
    }
}

void MNAAssembler::check_branch(int branch) const {
    if (branch < 0 || branch >= num_unknowns_) {
        throw std::out_of_range("Branch index " + std::to_string(branch) +
                                " outside the system of " + std::to_string(num_unknowns_) +
                                " unknowns");
    }
}

const Component& MNAAssembler::component_of(const Element& e) const {
    return circuit_->components()[e.component];
}

int MNAAssembler::node_of(const Component& component, size_t terminal) const {
    if (terminal >= component.nodes.size()) {
        throw std::out_of_range("Component " + component.name + " has " +
                                std::to_string(component.nodes.size()) + " terminals, needs " +
                                std::to_string(terminal + 1));
    }
    const int index = circuit_->node_index(component.nodes[terminal]);
    if (index >= node_count_) {
        throw std::out_of_range("Node " + component.nodes[terminal] +
                                " was added after the assembler was built");
    }
    return index;
}

// ---- Per-element stamping, shared by every assembly ----

void MNAAssembler::stamp_linear_dc(const Element& e, StampSink& sink, Eigen::VectorXd& b,
                                   bool with_sources) {
    // Kinds this system leaves out never look at their terminals.
    if (e.fault >= 0 && e.type != ComponentType::Capacitor && e.type != ComponentType::Diode &&
        e.type != ComponentType::MOSFET && e.type != ComponentType::IGBT) {
        raise_fault(faults_[e.fault]);
    }
    const Component& c = component_of(e);
    const int* n = e.node;
    switch (e.type) {
        case ComponentType::Resistor:
            detail::stamp_resistor_kernel(sink, std::get<ResistorParams>(c.params), n[0], n[1]);
            break;
        case ComponentType::Capacitor:
            (void)std::get<CapacitorParams>(c.params);  // open circuit
            break;
        case ComponentType::Inductor:
            (void)std::get<InductorParams>(c.params);
            detail::stamp_branch_incidence_kernel(sink, n[0], n[1], e.branch[0]);
            break;
        case ComponentType::VoltageSource: {
            const auto& p = std::get<VoltageSourceParams>(c.params);
            detail::stamp_branch_incidence_kernel(sink, n[0], n[1], e.branch[0]);
            if (with_sources) {
                b[e.branch[0]] = evaluate_waveform(p.waveform, 0.0);
            }
            break;
        }
        case ComponentType::CurrentSource: {
            const auto& p = std::get<CurrentSourceParams>(c.params);
            if (with_sources) {
                detail::inject_current(b, n[0], n[1], evaluate_waveform(p.waveform, 0.0));
            }
            break;
        }
        case ComponentType::Switch:
            if (e.state >= 0) {
                detail::stamp_switch_kernel(sink, std::get<SwitchParams>(c.params),
                                            switch_states_[e.state].is_on, n[0], n[1]);
            }
            break;
        case ComponentType::Transformer:
            detail::stamp_transformer_dc_kernel(sink, b, std::get<TransformerParams>(c.params), n,
                                                e.branch[0], e.branch[1]);
            break;
        default:
            break;
    }
}

void MNAAssembler::stamp_linear_transient(const Element& e, StampSink& sink, Eigen::VectorXd& b,
                                          const Eigen::VectorXd& x_prev,
                                          const Eigen::VectorXd& im_prev, double dt,
                                          bool with_sources, bool hold_diode_capacitance,
                                          bool initial_conditions) {
    if (e.fault >= 0 && e.type != ComponentType::CurrentSource && e.type != ComponentType::IGBT) {
        raise_fault(faults_[e.fault]);
    }
    const Component& c = component_of(e);
    const int* n = e.node;
    switch (e.type) {
        case ComponentType::Resistor:
            detail::stamp_resistor_kernel(sink, std::get<ResistorParams>(c.params), n[0], n[1]);
            break;
        case ComponentType::Capacitor: {
            const auto& p = std::get<CapacitorParams>(c.params);
            detail::stamp_capacitor_transient_kernel(
                sink, b, p, n[0], n[1], previous_voltage(p, n[0], n[1], x_prev, initial_conditions),
                dt);
            break;
        }
        case ComponentType::Inductor: {
            const auto& p = std::get<InductorParams>(c.params);
            detail::stamp_inductor_transient_kernel(
                sink, b, p, n[0], n[1], e.branch[0],
                previous_current(p, e.branch[0], x_prev, initial_conditions), dt);
            break;
        }
        case ComponentType::VoltageSource: {
            // Stamped at t = 0; evaluate_sources puts in the step's value.
            const auto& p = std::get<VoltageSourceParams>(c.params);
            detail::stamp_branch_incidence_kernel(sink, n[0], n[1], e.branch[0]);
            if (with_sources) {
                b[e.branch[0]] = evaluate_waveform(p.waveform, 0.0);
            }
            break;
        }
        case ComponentType::Diode:
            if (hold_diode_capacitance) {
                detail::stamp_diode_capacitance_kernel(sink, b, std::get<DiodeParams>(c.params),
                                                       n[0], n[1], x_prev, x_prev, dt);
            }
            break;
        case ComponentType::Switch:
            if (e.state >= 0) {
                detail::stamp_switch_kernel(sink, std::get<SwitchParams>(c.params),
                                            switch_states_[e.state].is_on, n[0], n[1]);
            }
            break;
        case ComponentType::MOSFET:
            detail::stamp_mosfet_capacitances_kernel(sink, b, std::get<MOSFETParams>(c.params),
                                                     n[0], n[1], n[2], x_prev, dt);
            break;
        case ComponentType::Transformer:
            detail::stamp_transformer_transient_kernel(sink, b,
                                                       std::get<TransformerParams>(c.params), n,
                                                       e.branch[0], e.branch[1], dt,
                                                       im_prev[e.transformer]);
            break;
        default:
            break;  // current sources enter through evaluate_sources; IGBTs add nothing
    }
}

// The right-hand side of stamp_linear_transient alone, for a step whose
// matrix values are kept. Only the kinds in history_items_ write it.
void MNAAssembler::stamp_transient_history(const Element& e, Eigen::VectorXd& b,
                                           const Eigen::VectorXd& x_prev,
                                           const Eigen::VectorXd& im_prev, double dt,
                                           bool initial_conditions) {
    if (e.fault >= 0) {
        raise_fault(faults_[e.fault]);
    }
    const Component& c = component_of(e);
    const int* n = e.node;
    switch (e.type) {
        case ComponentType::Capacitor: {
            const auto& p = std::get<CapacitorParams>(c.params);
            detail::stamp_capacitor_history_kernel(
                b, p, n[0], n[1], previous_voltage(p, n[0], n[1], x_prev, initial_conditions), dt);
            break;
        }
        case ComponentType::Inductor: {
            const auto& p = std::get<InductorParams>(c.params);
            detail::stamp_inductor_history_kernel(
                b, p, e.branch[0], previous_current(p, e.branch[0], x_prev, initial_conditions),
                dt);
            break;
        }
        case ComponentType::MOSFET:
            detail::stamp_mosfet_capacitances_history_kernel(
                b, std::get<MOSFETParams>(c.params), n[0], n[1], n[2], x_prev, dt);
            break;
        case ComponentType::Transformer:
            detail::stamp_transformer_history_kernel(b, std::get<TransformerParams>(c.params), n,
                                                     e.branch[0], e.branch[1],
                                                     im_prev[e.transformer]);
            break;
        default:
            break;
    }
}

void MNAAssembler::stamp_nonlinear(const Element& e, StampSink& sink, Eigen::VectorXd& b,
                                   const Eigen::VectorXd& x) {
    if (e.fault >= 0) {
        raise_fault(faults_[e.fault]);
    }
    const Component& c = component_of(e);
    const int* n = e.node;
    switch (e.type) {
        case ComponentType::Diode:
            detail::stamp_diode_kernel(sink, b, std::get<DiodeParams>(c.params), n[0], n[1], x);
            break;
        case ComponentType::MOSFET:
            detail::stamp_mosfet_kernel(sink, b, std::get<MOSFETParams>(c.params), n[0], n[1],
                                        n[2], x);
            break;
        case ComponentType::IGBT:
            detail::stamp_igbt_kernel(sink, b, std::get<IGBTParams>(c.params), n[0], n[1], n[2],
                                      x);
            break;
        default:
            break;
    }
}

void MNAAssembler::stamp_diode_charge(const Element& e, StampSink& sink, Eigen::VectorXd& b,
                                      const Eigen::VectorXd& x, double q_prev, double dt) {
    const int* n = e.node;
    const double v = detail::node_voltage(x, n[0]) - detail::node_voltage(x, n[1]);
    detail::stamp_diode_charge_kernel(sink, b, std::get<DiodeParams>(component_of(e).params), n[0],
                                      n[1], v, q_prev, dt);
}

double MNAAssembler::diode_charge_of(const Element& e, const Eigen::VectorXd& x) const {
    if (e.fault >= 0) {
        raise_fault(faults_[e.fault]);
    }
    const double v = detail::node_voltage(x, e.node[0]) - detail::node_voltage(x, e.node[1]);
    return detail::diode_charge_at(std::get<DiodeParams>(component_of(e).params), v).charge;
}

void MNAAssembler::evaluate_sources_from(Eigen::VectorXd& b, double t) {
    for (int index : source_elements_) {
        const Element& e = elements_[index];
        if (e.fault >= 0) {
            raise_fault(faults_[e.fault]);
        }
        const Component& c = component_of(e);
        if (e.type == ComponentType::VoltageSource) {
            b[e.branch[0]] =
                evaluate_waveform(std::get<VoltageSourceParams>(c.params).waveform, t);
        } else {
            detail::inject_current(
                b, e.node[0], e.node[1],
                evaluate_waveform(std::get<CurrentSourceParams>(c.params).waveform, t));
        }
    }
}

// ---- Systems from triplets ----

namespace {

void reset_rhs(Eigen::VectorXd& b, int n) {
    if (b.size() != n) {
        b.resize(n);
    }
    b.setZero();
}

}  // namespace

void MNAAssembler::assemble_dc(SparseMatrix& J, Eigen::VectorXd& b) {
    check_unchanged();
    reset_rhs(b, num_unknowns_);
    triplets_.clear();
    StampSink sink = StampSink::to_triplets(triplets_);
    for (const Element& e : elements_) {
        stamp_linear_dc(e, sink, b, true);
    }
    J.resize(num_unknowns_, num_unknowns_);
    J.setFromTriplets(triplets_.begin(), triplets_.end());
}

void MNAAssembler::assemble_linear_transient(SparseMatrix& J, Eigen::VectorXd& b,
                                             const Eigen::VectorXd& x_prev, double dt,
                                             bool hold_diode_capacitance) {
    check_size(x_prev, "x_prev");
    reset_rhs(b, num_unknowns_);
    triplets_.clear();
    StampSink sink = StampSink::to_triplets(triplets_);
    for (const Element& e : elements_) {
        stamp_linear_transient(e, sink, b, x_prev, magnetizing_currents_, dt, true,
                               hold_diode_capacitance);
    }
    J.resize(num_unknowns_, num_unknowns_);
    J.setFromTriplets(triplets_.begin(), triplets_.end());
}

void MNAAssembler::assemble_transient(SparseMatrix& J, Eigen::VectorXd& b,
                                      const Eigen::VectorXd& x_prev, double dt) {
    check_unchanged();
    assemble_linear_transient(J, b, x_prev, dt, true);
}

// The sums J_lin + J_nl and b_lin + b_nl in this order, each part summed in
// stamp order: the fast path forms the very same values.
void MNAAssembler::assemble_step(SparseMatrix& J, Eigen::VectorXd& b, const Eigen::VectorXd& x,
                                 const Eigen::VectorXd& x_prev, double dt, double t) {
    check_unchanged();
    check_size(x, "x");
    assemble_linear_transient(J, b, x_prev, dt, false);
    evaluate_sources_from(b, t);
    if (!has_nonlinear_) {
        return;
    }
    Eigen::VectorXd b_nl;
    reset_rhs(b_nl, num_unknowns_);
    triplets_.clear();
    StampSink sink = StampSink::to_triplets(triplets_);
    for (size_t j = 0; j < nonlinear_elements_.size(); ++j) {
        const Element& e = elements_[nonlinear_elements_[j]];
        stamp_nonlinear(e, sink, b_nl, x);
        if (charge_of_nonlinear_[j] >= 0) {
            stamp_diode_charge(e, sink, b_nl, x, diode_charge_of(e, x_prev), dt);
        }
    }
    SparseMatrix J_nl(num_unknowns_, num_unknowns_);
    J_nl.setFromTriplets(triplets_.begin(), triplets_.end());
    J += J_nl;
    b += b_nl;
}

// As the backward-Euler assemble_transient, with the companions of `method` in
// place of the capacitors' and inductors' backward-Euler stamps
// (companion_stamps.cpp); every other element, and every element for backward
// Euler, is stamped the same way.
void MNAAssembler::assemble_transient(SparseMatrix& J, Eigen::VectorXd& b,
                                      const DynamicHistory& history, double dt,
                                      IntegrationMethod method) {
    check_unchanged();
    check_history(history);
    reset_rhs(b, num_unknowns_);
    triplets_.clear();
    StampSink sink = StampSink::to_triplets(triplets_);
    const Eigen::VectorXd& x_prev = history.x_prev;
    for (const Element& e : elements_) {
        bool stamped = false;
        if (e.type == ComponentType::Capacitor || e.type == ComponentType::Inductor) {
            if (e.fault >= 0) {
                raise_fault(faults_[e.fault]);
            }
            const Component& c = component_of(e);
            stamped = e.type == ComponentType::Capacitor
                          ? detail::stamp_capacitor_companion_kernel(
                                sink, b, std::get<CapacitorParams>(c.params), e.node[0],
                                e.node[1], history, dt, method)
                          : detail::stamp_inductor_companion_kernel(
                                sink, b, std::get<InductorParams>(c.params), e.node[0],
                                e.node[1], e.branch[0], history, dt, method);
        }
        if (!stamped) {
            stamp_linear_transient(e, sink, b, x_prev, magnetizing_currents_, dt, true, true);
        }
    }
    J.resize(num_unknowns_, num_unknowns_);
    J.setFromTriplets(triplets_.begin(), triplets_.end());
}

void MNAAssembler::evaluate_sources(Eigen::VectorXd& b, double t) {
    check_unchanged();
    check_size(b, "b");
    evaluate_sources_from(b, t);
}

void MNAAssembler::assemble_nonlinear(SparseMatrix& J, Eigen::VectorXd& b,
                                      const Eigen::VectorXd& x) {
    check_unchanged();
    check_size(x, "x");
    reset_rhs(b, num_unknowns_);
    triplets_.clear();
    StampSink sink = StampSink::to_triplets(triplets_);
    for (int index : nonlinear_elements_) {
        stamp_nonlinear(elements_[index], sink, b, x);
    }
    J.resize(num_unknowns_, num_unknowns_);
    J.setFromTriplets(triplets_.begin(), triplets_.end());
}

// ---- Switches ----

MNAAssembler::SwitchControl MNAAssembler::switch_control(const Element& e,
                                                        const Eigen::VectorXd& x) const {
    if (e.control_fault >= 0) {
        raise_fault(faults_[e.control_fault]);
    }
    return {detail::node_voltage(x, e.node[2]) - detail::node_voltage(x, e.node[3]),
            std::get<SwitchParams>(component_of(e).params).vth};
}

void MNAAssembler::update_switch_states(const Eigen::VectorXd& x, double t) {
    check_unchanged();
    check_size(x, "x");
    for (int index : switch_elements_) {
        const Element& e = elements_[index];
        if (e.state < 0) {
            continue;
        }
        const SwitchControl ctl = switch_control(e, x);
        const double vc = ctl.voltage;
        const double vth = ctl.vth;
        SwitchState& state = switch_states_[e.state];
        state.control_voltage = vc;
        if (vc > vth) {
            if (!state.is_on) {
                state.is_on = true;
                state.turn_on_time = t;
            }
        } else if (vc <= vth && state.is_on) {  // a NaN control voltage changes nothing
            state.is_on = false;
            state.turn_off_time = t;
        }
    }
}

bool MNAAssembler::check_switch_events(const Eigen::VectorXd& x) const {
    check_unchanged();
    check_size(x, "x");
    for (int index : switch_elements_) {
        const Element& e = elements_[index];
        if (e.state < 0) {
            continue;
        }
        const SwitchControl ctl = switch_control(e, x);
        if ((ctl.voltage > ctl.vth) != switch_states_[e.state].is_on) {
            return true;
        }
    }
    return false;
}

bool MNAAssembler::update_first_switch_state(const Eigen::VectorXd& x, double t) {
    check_unchanged();
    check_size(x, "x");
    for (int index : switch_elements_) {
        const Element& e = elements_[index];
        if (e.state < 0) {
            continue;
        }
        const SwitchControl ctl = switch_control(e, x);
        SwitchState& state = switch_states_[e.state];
        if (!std::isnan(ctl.voltage) && (ctl.voltage > ctl.vth) != state.is_on) {
            state.control_voltage = ctl.voltage;
            state.is_on = !state.is_on;
            (state.is_on ? state.turn_on_time : state.turn_off_time) = t;
            return true;
        }
    }
    return false;
}

void MNAAssembler::set_switch_states(const std::vector<SwitchState>& states) {
    if (states.size() != switch_states_.size()) {
        throw std::invalid_argument("Switch states: expected " +
                                    std::to_string(switch_states_.size()) + " entries");
    }
    switch_states_ = states;
}

SwitchState* MNAAssembler::find_switch_state(const std::string& name) {
    for (auto& s : switch_states_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

const SwitchState* MNAAssembler::find_switch_state(const std::string& name) const {
    for (const auto& s : switch_states_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// ---- Magnetising currents ----

Eigen::VectorXd MNAAssembler::initial_magnetizing_currents() const {
    return Eigen::VectorXd::Zero(num_transformers_);
}

Eigen::VectorXd MNAAssembler::initial_condition_state() const {
    check_unchanged();
    Eigen::VectorXd x = Eigen::VectorXd::Zero(num_unknowns_);
    for (const Element& e : elements_) {
        if (e.type != ComponentType::Capacitor && e.type != ComponentType::Inductor) {
            continue;
        }
        if (e.fault >= 0) {
            raise_fault(faults_[e.fault]);
        }
        const Component& c = component_of(e);
        if (e.type == ComponentType::Inductor) {
            x[e.branch[0]] = std::get<InductorParams>(c.params).ic;
            continue;
        }
        const double ic = std::get<CapacitorParams>(c.params).ic;
        const int n1 = e.node[0];
        const int n2 = e.node[1];
        if (n1 >= 0 && n2 < 0) {
            x[n1] = ic;
        } else if (n1 < 0 && n2 >= 0) {
            x[n2] = 0.0 - ic;  // +0.0 for an ic of 0, as the zero start
        }
    }
    return x;
}

void MNAAssembler::set_magnetizing_currents(const Eigen::VectorXd& im) {
    if (im.size() != num_transformers_) {
        throw std::invalid_argument("Magnetising currents: expected " +
                                    std::to_string(num_transformers_) + " entries");
    }
    magnetizing_currents_ = im;
}

void MNAAssembler::advance_magnetizing_currents(Eigen::VectorXd& im, const Eigen::VectorXd& x_new,
                                                double dt) const {
    check_unchanged();
    check_size(x_new, "x_new");
    if (im.size() != num_transformers_) {
        throw std::invalid_argument("Magnetising currents: expected " +
                                    std::to_string(num_transformers_) + " entries");
    }
    for (const Element& e : elements_) {
        if (e.type != ComponentType::Transformer) {
            continue;
        }
        if (e.fault >= 0) {
            raise_fault(faults_[e.fault]);
        }
        const auto& p = std::get<TransformerParams>(component_of(e).params);
        if (p.lm > 0) {
            const double v =
                detail::node_voltage(x_new, e.node[0]) - detail::node_voltage(x_new, e.node[1]);
            im[e.transformer] += (dt / p.lm) * v;
        }
    }
}

// ---- Fast path ----

void MNAAssembler::build_fast_system(FastSystem& sys, bool transient) {
    const int n = num_unknowns_;
    const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(n);
    const Eigen::VectorXd no_magnetizing = Eigen::VectorXd::Zero(num_transformers_);
    Eigen::VectorXd scratch = zeros;

    triplets_.clear();
    StampSink sink = StampSink::recording(triplets_);
    sys.lin_begin.resize(elements_.size());
    for (size_t i = 0; i < elements_.size(); ++i) {
        sys.lin_begin[i] = static_cast<int>(triplets_.size());
        if (transient) {
            stamp_linear_transient(elements_[i], sink, scratch, zeros, no_magnetizing, 1.0, false,
                                   false);
        } else {
            stamp_linear_dc(elements_[i], sink, scratch, false);
        }
    }
    const size_t linear_entries = triplets_.size();
    sys.nl_begin.resize(has_nonlinear_ ? nonlinear_elements_.size() : 0);
    sys.charges = transient && !charge_prev_.empty();
    for (size_t j = 0; j < sys.nl_begin.size(); ++j) {
        sys.nl_begin[j] = static_cast<int>(triplets_.size());
        const Element& e = elements_[nonlinear_elements_[j]];
        stamp_nonlinear(e, sink, scratch, zeros);
        if (sys.charges && charge_of_nonlinear_[j] >= 0) {
            stamp_diode_charge(e, sink, scratch, zeros, 0.0, 1.0);
        }
    }

    sys.J.resize(n, n);
    sys.J.setFromTriplets(triplets_.begin(), triplets_.end());
    sys.J.makeCompressed();
    const int* outer = sys.J.outerIndexPtr();
    const int* inner = sys.J.innerIndexPtr();
    sys.slot_of_entry.resize(triplets_.size());
    for (size_t k = 0; k < triplets_.size(); ++k) {
        const int col = triplets_[k].col();
        const int* pos = std::lower_bound(inner + outer[col], inner + outer[col + 1],
                                          triplets_[k].row());
        sys.slot_of_entry[k] = static_cast<int>(pos - inner);
    }
    sys.nl_slots.assign(sys.slot_of_entry.begin() + static_cast<long>(linear_entries),
                        sys.slot_of_entry.end());
    std::sort(sys.nl_slots.begin(), sys.nl_slots.end());
    sys.nl_slots.erase(std::unique(sys.nl_slots.begin(), sys.nl_slots.end()), sys.nl_slots.end());

    const size_t nnz = static_cast<size_t>(sys.J.nonZeros());
    sys.lin_values.assign(nnz, -0.0);
    sys.nl_values.assign(nnz, -0.0);
    sys.b_lin = zeros;
    sys.b_nl = zeros;
    sys.b = zeros;
    sys.lin_valid = false;
    triplets_.clear();
}

bool MNAAssembler::switch_inputs_unchanged(const FastSystem& sys) const {
    if (sys.lin_switches.size() != switch_states_.size()) {
        return false;
    }
    for (size_t s = 0; s < switch_states_.size(); ++s) {
        if (static_cast<char>(switch_states_[s].is_on) != sys.lin_switches[s]) {
            return false;
        }
    }
    return true;
}

namespace {

void keep_switches(std::vector<char>& snapshot, const std::vector<SwitchState>& states) {
    snapshot.resize(states.size());
    for (size_t s = 0; s < states.size(); ++s) {
        snapshot[s] = static_cast<char>(states[s].is_on);
    }
}

}  // namespace

// A system stays active only once fully prepared, and kept linear values
// are dropped before they are overwritten: an exception part-way (a bad
// component) leaves nothing half-built in use.
void MNAAssembler::prepare_dc() {
    check_unchanged();
    active_ = nullptr;
    if (!dc_) {
        auto sys = std::make_unique<FastSystem>();
        build_fast_system(*sys, false);
        dc_ = std::move(sys);
    }
    FastSystem& sys = *dc_;
    const bool keep_values = sys.lin_valid && switch_inputs_unchanged(sys);
    StampSink sink = keep_values
                         ? StampSink::discarding()
                         : StampSink::to_slots(sys.lin_values.data(), sys.slot_of_entry.data());
    if (!keep_values) {
        sys.lin_valid = false;
        std::fill(sys.lin_values.begin(), sys.lin_values.end(), -0.0);
    }
    sys.b_lin.setZero();
    for (size_t i = 0; i < elements_.size(); ++i) {
        sink.seek(sys.lin_begin[i]);
        stamp_linear_dc(elements_[i], sink, sys.b_lin, true);
    }
    if (!keep_values) {
        sys.take_linear_values();
        keep_switches(sys.lin_switches, switch_states_);
        sys.lin_valid = true;
    }
    active_ = &sys;
}

void MNAAssembler::prepare_transient(const Eigen::VectorXd& x_prev, const Eigen::VectorXd& im_prev,
                                     double dt, double t, bool initial_conditions) {
    check_unchanged();
    check_size(x_prev, "x_prev");
    if (im_prev.size() != num_transformers_) {
        throw std::invalid_argument("Magnetising currents: expected " +
                                    std::to_string(num_transformers_) + " entries");
    }
    active_ = nullptr;
    if (!transient_) {
        auto sys = std::make_unique<FastSystem>();
        build_fast_system(*sys, true);
        transient_ = std::move(sys);
    }
    FastSystem& sys = *transient_;
    const bool keep_values =
        sys.lin_valid && sys.lin_dt_bits == bits_of(dt) && switch_inputs_unchanged(sys);
    sys.b_lin.setZero();
    if (keep_values) {
        for (const HistoryItem& h : history_items_) {
            switch (h.kind) {
                case HistoryItem::Capacitor:
                    detail::stamp_capacitor_history_kernel(
                        sys.b_lin, h.capacitor, h.n1, h.n2,
                        previous_voltage(h.capacitor, h.n1, h.n2, x_prev, initial_conditions), dt);
                    break;
                case HistoryItem::Inductor:
                    detail::stamp_inductor_history_kernel(
                        sys.b_lin, h.inductor, h.k,
                        previous_current(h.inductor, h.k, x_prev, initial_conditions), dt);
                    break;
                case HistoryItem::Generic:
                    stamp_transient_history(elements_[h.element], sys.b_lin, x_prev, im_prev,
                                            dt, initial_conditions);
                    break;
            }
        }
    } else {
        sys.lin_valid = false;
        std::fill(sys.lin_values.begin(), sys.lin_values.end(), -0.0);
        StampSink sink = StampSink::to_slots(sys.lin_values.data(), sys.slot_of_entry.data());
        for (size_t i = 0; i < elements_.size(); ++i) {
            sink.seek(sys.lin_begin[i]);
            stamp_linear_transient(elements_[i], sink, sys.b_lin, x_prev, im_prev, dt, false,
                                   false, initial_conditions);
        }
        sys.take_linear_values();
        keep_switches(sys.lin_switches, switch_states_);
        sys.lin_dt_bits = bits_of(dt);
        sys.lin_valid = true;
    }
    evaluate_sources_from(sys.b_lin, t);
    if (sys.charges) {
        for (size_t j = 0; j < nonlinear_elements_.size(); ++j) {
            if (charge_of_nonlinear_[j] >= 0) {
                charge_prev_[charge_of_nonlinear_[j]] =
                    diode_charge_of(elements_[nonlinear_elements_[j]], x_prev);
            }
        }
        charge_dt_ = dt;
    }
    active_ = &sys;
}

void MNAAssembler::evaluate_system(const Eigen::VectorXd& x, Eigen::VectorXd& F) {
    if (active_ == nullptr) {
        throw std::logic_error("No system prepared");
    }
    check_unchanged();
    check_size(x, "x");
    FastSystem& sys = *active_;
    const Eigen::Index n = num_unknowns_;
    if (F.size() != n) {
        F.resize(n);
    }
    double* f = F.data();
    if (!has_nonlinear_) {
        const double* p = sys.product_at(x).data();
        const double* bl = sys.b_lin.data();
        for (Eigen::Index i = 0; i < n; ++i) {
            f[i] = p[i] - bl[i];
        }
        return;
    }
    for (int s : sys.nl_slots) {
        sys.nl_values[s] = -0.0;
    }
    sys.b_nl.setZero();
    StampSink sink = StampSink::to_slots(sys.nl_values.data(), sys.slot_of_entry.data());
    for (size_t j = 0; j < nonlinear_elements_.size(); ++j) {
        sink.seek(sys.nl_begin[j]);
        const Element& e = elements_[nonlinear_elements_[j]];
        stamp_nonlinear(e, sink, sys.b_nl, x);
        if (sys.charges && charge_of_nonlinear_[j] >= 0) {
            stamp_diode_charge(e, sink, sys.b_nl, x, charge_prev_[charge_of_nonlinear_[j]],
                               charge_dt_);
        }
    }
    // Only the slots the devices reach can change; the key's version moves
    // only when one of them does (an unchanged matrix needs no new factors).
    double* values = sys.J.valuePtr();
    bool changed = false;
    for (int s : sys.nl_slots) {
        const double v = sys.lin_values[s] + sys.nl_values[s];
        changed = changed || bits_of(v) != bits_of(values[s]);
        values[s] = v;
    }
    if (changed) {
        ++sys.version;
    }
    // F = J x - b, with b = b_lin + b_nl formed in the same pass.
    const double* p = sys.product_at(x).data();
    const double* bl = sys.b_lin.data();
    const double* bn = sys.b_nl.data();
    double* b = sys.b.data();
    for (Eigen::Index i = 0; i < n; ++i) {
        const double bi = bl[i] + bn[i];
        b[i] = bi;
        f[i] = p[i] - bi;
    }
}

const MNAAssembler::SparseMatrix& MNAAssembler::system_matrix() const {
    if (active_ == nullptr) {
        throw std::logic_error("No system prepared");
    }
    return active_->J;
}

const Eigen::VectorXd& MNAAssembler::system_rhs() const {
    if (active_ == nullptr) {
        throw std::logic_error("No system prepared");
    }
    return has_nonlinear_ ? active_->b : active_->b_lin;
}

MatrixKey MNAAssembler::system_matrix_key() const {
    if (active_ == nullptr) {
        throw std::logic_error("No system prepared");
    }
    return {active_->source, active_->version};
}

void MNAAssembler::residual(const SparseMatrix& J, const Eigen::VectorXd& x,
                            const Eigen::VectorXd& b, Eigen::VectorXd& F) {
    F.noalias() = J * x;
    F -= b;
}

// ---- Newton systems ----

void DCNewtonSystem::evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) {
    if (follow_switches) {
        assembler_.update_switch_states(x, 0.0);
    }
    assembler_.prepare_dc();
    assembler_.evaluate_system(x, F);
}

const Eigen::SparseMatrix<double>& DCNewtonSystem::jacobian() const {
    return assembler_.system_matrix();
}

MatrixKey DCNewtonSystem::matrix_key() const { return assembler_.system_matrix_key(); }

void StepNewtonSystem::evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) {
    assembler_.evaluate_system(x, F);
}

const Eigen::SparseMatrix<double>& StepNewtonSystem::jacobian() const {
    return assembler_.system_matrix();
}

MatrixKey StepNewtonSystem::matrix_key() const { return assembler_.system_matrix_key(); }

}  // namespace kelvor
