/*
 * Builds and fills the modified nodal analysis system for a circuit: the unknowns are node
 * voltages followed by branch currents for inductors, voltage sources and transformer windings.
 * The constructor walks the components once and caches everything later calls need: an element per
 * stamped component with resolved nodes, branch numbers and storage slots, and index lists for
 * sources, switches, nonlinear devices and storage elements. The assemble functions clear the
 * shared triplet buffer, stamp each element through the per-element stamp functions and build a
 * sparse matrix from the triplets. Terminal errors found while building are stored as faults and
 * thrown only when an element that needs its terminals is stamped. The rate-form functions read
 * and write per-slot storage values and close a step by updating transformer magnetising currents
 * and the integration history.
 */
#include "kelvor/mna_assembler.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "assembler_internals.h"
#include "stamp_kernels.h"

namespace kelvor {

using detail::StampSink;
using namespace assembler_detail;

// Turns a stored fault into an exception: an unknown node rethrows as std::runtime_error, the same
// type node_index threw while building, and every other kind, such as a missing terminal, as
// std::out_of_range.
[[noreturn]] void MNAAssembler::raise_fault(const Fault& fault) {
    if (fault.kind == kUnknownNode) {
        throw std::runtime_error(fault.message);
    }
    throw std::out_of_range(fault.message);
}

MNAAssembler::~MNAAssembler() = default;
MNAAssembler::MNAAssembler(MNAAssembler&&) noexcept = default;
MNAAssembler& MNAAssembler::operator=(MNAAssembler&&) noexcept = default;

// Two passes over the components: the first numbers every branch unknown so that the second can
// look up any element's branch, whatever the component order. Faults are recorded here rather than
// thrown, so a circuit with a bad terminal can still be built.
MNAAssembler::MNAAssembler(const Circuit& circuit) : circuit_(&circuit) {
    const auto& components = circuit.components();
    component_count_ = components.size();
    node_count_ = circuit.node_count();
    // Node voltages take the first node_count_ unknowns; branch currents are numbered after them.
    num_unknowns_ = node_count_;

    // Numbering, in component order; a repeated key keeps the later index.
    for (const auto& c : components) {
        // With 3 nodes, a voltage source V1 and then a transformer T1 give V1 the unknown 3, T1_p
        // 4 and T1_s 5, leaving num_unknowns_ at 6.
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
                // Only a flag here; the nonlinear element list itself is filled in the second
                // pass.
                has_nonlinear_ = true;
                break;
            case ComponentType::Switch:
                // One state per switch in component order; the second pass matches each switch
                // element to its state by name.
                switch_states_.push_back(SwitchState{
                    c.name, std::get<SwitchParams>(c.params).initial_state, 0.0, -1.0, -1.0});
                break;
            default:
                break;
        }
    }

    // Resolves terminals first to first+count-1 into e.node. It stops at the first failure and
    // stores that fault's index in `fault`, so terminals before it stay resolved and later ones
    // are left as Element initialised them.
    auto resolve = [&](const Component& c, size_t first, size_t count, Element& e, int& fault) {
        for (size_t t = first; t < first + count; ++t) {
            // A component with fewer terminals than its kind needs, for example a resistor with
            // one node, gets a missing-terminal fault whose message gives the count it needs.
            if (t >= c.nodes.size()) {
                fault = static_cast<int>(faults_.size());
                faults_.push_back({kMissingTerminal, "Component " + c.name + " has " +
                                                         std::to_string(c.nodes.size()) +
                                                         " terminals, needs " +
                                                         std::to_string(first + count)});
                return;
            }
            // node_index throws std::runtime_error for a name the circuit does not know; its
            // message is kept, and raise_fault throws it again as the same type.
            try {
                e.node[t] = circuit.node_index(c.nodes[t]);
            } catch (const std::runtime_error& err) {
                fault = static_cast<int>(faults_.size());
                faults_.push_back({kUnknownNode, err.what()});
                return;
            }
        }
    };

    // Second pass: builds one Element per component kind that has a stamp, and records its index
    // in each list it belongs to.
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
                // at() finds the key, because the first pass inserted a branch for every inductor
                // and voltage source.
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
                // The transformer's position in magnetizing_currents_ and in the im vectors passed
                // to the later calls.
                e.transformer = num_transformers_++;
                break;
            default:
                continue;  // controlled sources: no stamp handles them
        }
        // A fault here does not drop the element: it is still added, and stamping it later raises
        // the fault.
        resolve(c, 0, terminals, e, e.fault);
        if (c.type == ComponentType::Switch) {
            // Terminals 2 and 3 of a switch are its control nodes; a fault there is kept apart in
            // control_fault and does not stop the switch being stamped.
            resolve(c, 2, 2, e, e.control_fault);
            // The first state with the same name wins, so two switches sharing a name both use the
            // earlier state.
            for (size_t s = 0; s < switch_states_.size(); ++s) {
                if (switch_states_[s].name == c.name) {
                    e.state = static_cast<int>(s);
                    break;
                }
            }
            // Indices are into elements_, taken before the push below, so each equals this
            // element's final position.
            switch_elements_.push_back(static_cast<int>(elements_.size()));
        }
        if (c.type == ComponentType::VoltageSource || c.type == ComponentType::CurrentSource) {
            source_elements_.push_back(static_cast<int>(elements_.size()));
        }
        if (c.type == ComponentType::Diode || c.type == ComponentType::MOSFET ||
            c.type == ComponentType::IGBT) {
            // nonlinear_elements_ and charge_of_nonlinear_ grow together, so entry j of one
            // describes entry j of the other.
            nonlinear_elements_.push_back(static_cast<int>(elements_.size()));
            int charge = -1;
            if (c.type == ComponentType::Diode) {
                if (const auto* p = std::get_if<DiodeParams>(&c.params);
                    p && detail::diode_has_charge(*p)) {
                    // Only a diode whose parameters carry charge gets a charge slot and one
                    // storage slot; other diodes, MOSFETs and IGBTs get -1.
                    charge = static_cast<int>(charge_prev_.size());
                    charge_prev_.push_back(0.0);
                    e.storage = num_storage_++;
                }
            }
            charge_of_nonlinear_.push_back(charge);
        }
        if (c.type == ComponentType::Capacitor || c.type == ComponentType::Inductor ||
            c.type == ComponentType::Transformer || c.type == ComponentType::MOSFET) {
            // Storage slots are handed out in component order, three for a MOSFET and one
            // otherwise: a capacitor then a MOSFET take slots 0 and 1 to 3, and the next storage
            // element starts at 4.
            e.storage = num_storage_;
            num_storage_ += c.type == ComponentType::MOSFET ? 3 : 1;
            HistoryItem h;
            h.element = static_cast<int>(elements_.size());
            // Only a capacitor or inductor without a fault gets a kind; transformers, MOSFETs and
            // faulted elements keep the default kind.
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
            // Nodes and branch are copied as resolved, even for a faulted element or a kind
            // without a branch.
            h.n1 = e.node[0];
            h.n2 = e.node[1];
            h.k = e.branch[0];
            history_items_.push_back(h);
        }
        // Covers the four kinds above and charged diodes, so every storage slot belongs to exactly
        // one listed element.
        if (e.storage >= 0) {
            storage_elements_.push_back(static_cast<int>(elements_.size()));
        }
        elements_.push_back(std::move(e));
    }
    // Magnetising currents start at zero, one per transformer, in the order given by
    // e.transformer.
    magnetizing_currents_ = Eigen::VectorXd::Zero(num_transformers_);
}

// Only the component count is compared; the cached elements refer to components by position.
void MNAAssembler::check_unchanged() const {
    if (circuit_->components().size() != component_count_) {
        throw std::runtime_error("Circuit changed since the assembler was built");
    }
}

// Vectors passed in must have one entry per unknown, nodes plus branches.
void MNAAssembler::check_size(const Eigen::VectorXd& v, const char* what) const {
    if (v.size() != num_unknowns_) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(v.size()) +
                                    " entries, the system has " + std::to_string(num_unknowns_) +
                                    " unknowns");
    }
}

// Accepts any unknown in [0, num_unknowns_), node or branch.
void MNAAssembler::check_branch(int branch) const {
    if (branch < 0 || branch >= num_unknowns_) {
        throw std::out_of_range("Branch index " + std::to_string(branch) +
                                " outside the system of " + std::to_string(num_unknowns_) +
                                " unknowns");
    }
}

// Looks up the component live in the circuit by its stored position, so parameters are read at
// each stamp rather than copied.
const Component& MNAAssembler::component_of(const Element& e) const {
    return circuit_->components()[e.component];
}

// Resolves a terminal against the circuit now rather than from the cache, and rejects node indices
// at or beyond node_count_, since the system built here has no unknown for them.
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
        // The same branch incidence as a voltage source but with nothing written to its branch
        // row, so in DC the inductor acts as a zero-volt source.
        case ComponentType::Inductor:
            (void)std::get<InductorParams>(c.params);
            detail::stamp_branch_incidence_kernel(sink, n[0], n[1], e.branch[0]);
            break;
        case ComponentType::VoltageSource: {
            const auto& p = std::get<VoltageSourceParams>(c.params);
            detail::stamp_branch_incidence_kernel(sink, n[0], n[1], e.branch[0]);
            // With with_sources false the source entries of b stay zero, to be written later by
            // evaluate_sources_from.
            if (with_sources) {
                b[e.branch[0]] = evaluate_waveform(p.waveform, 0.0);
            }
            break;
        }
        case ComponentType::CurrentSource: {
            const auto& p = std::get<CurrentSourceParams>(c.params);
            // A current source only touches b; it adds nothing to the matrix.
            if (with_sources) {
                detail::inject_current(b, n[0], n[1], evaluate_waveform(p.waveform, 0.0));
            }
            break;
        }
        case ComponentType::Switch:
            // A switch without a matched state has no stamp at all, so its terminals are left
            // open.
            if (e.state >= 0) {
                detail::stamp_switch_kernel(sink, std::get<SwitchParams>(c.params),
                                            switch_states_[e.state].is_on, n[0], n[1]);
            }
            break;
        // Transformer DC stamping may write b as well as the matrix.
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
                                          bool initial_conditions, bool rate_form) {
    // A fault is raised for every kind except current sources and IGBTs, which this function does
    // not stamp.
    if (e.fault >= 0 && e.type != ComponentType::CurrentSource && e.type != ComponentType::IGBT) {
        raise_fault(faults_[e.fault]);
    }
    // In rate form each storage element is stamped from alpha and its betas instead of its
    // companion; diodes are excluded because their charge is stamped with the device at each
    // iterate.
    if (rate_form && e.storage >= 0 && e.type != ComponentType::Diode) {
        stamp_storage_rate(e, sink, b);
        return;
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
        // With hold_diode_capacitance false the diode adds nothing here, and its charge has to be
        // stamped elsewhere, as assemble_step does.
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
        // A MOSFET's capacitances are linear in this step's stamp; its channel current is added by
        // stamp_nonlinear.
        case ComponentType::MOSFET:
            detail::stamp_mosfet_capacitances_kernel(sink, b, std::get<MOSFETParams>(c.params),
                                                     n[0], n[1], n[2], x_prev, dt);
            break;
        // The transformer uses the stored magnetising current from im_prev, indexed by its
        // transformer number.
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
    // Any fault is raised, even for kinds this function leaves alone.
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

// Stamps the Newton linearisation of one diode, MOSFET or IGBT at the iterate x; other kinds add
// nothing.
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

// The charge stamp uses the diode voltage at the current iterate x and the charge q_prev from the
// previous step. There is no fault check here; callers reach it after stamp_nonlinear, which
// checks.
void MNAAssembler::stamp_diode_charge(const Element& e, StampSink& sink, Eigen::VectorXd& b,
                                      const Eigen::VectorXd& x, double q_prev, double dt) {
    const int* n = e.node;
    const double v = detail::node_voltage(x, n[0]) - detail::node_voltage(x, n[1]);
    detail::stamp_diode_charge_kernel(sink, b, std::get<DiodeParams>(component_of(e).params), n[0],
                                      n[1], v, q_prev, dt);
}

// Charge at the diode voltage v(n1) - v(n2) taken from x, used by assemble_step to get the
// previous step's charge from x_prev.
double MNAAssembler::diode_charge_of(const Element& e, const Eigen::VectorXd& x) const {
    if (e.fault >= 0) {
        raise_fault(faults_[e.fault]);
    }
    const double v = detail::node_voltage(x, e.node[0]) - detail::node_voltage(x, e.node[1]);
    return detail::diode_charge_at(std::get<DiodeParams>(component_of(e).params), v).charge;
}

// Writes each source at time t: a voltage source sets its branch entry, replacing any earlier
// value, while a current source is injected between its nodes. b is not zeroed first.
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

// Resizes only when the size differs, then zeroes, so a vector of the right size keeps its
// storage.
void reset_rhs(Eigen::VectorXd& b, int n) {
    if (b.size() != n) {
        b.resize(n);
    }
    b.setZero();
}

}  // namespace

// DC system: capacitors open, sources at t = 0; the triplet buffer is cleared first because every
// assemble function shares it.
void MNAAssembler::assemble_dc(SparseMatrix& J, Eigen::VectorXd& b) {
    check_unchanged();
    reset_rhs(b, num_unknowns_);
    triplets_.clear();
    StampSink sink = StampSink::to_triplets(triplets_);
    for (const Element& e : elements_) {
        stamp_linear_dc(e, sink, b, true);
    }
    J.resize(num_unknowns_, num_unknowns_);
    // setFromTriplets sums duplicate entries, so stamps from several elements on one position add
    // up.
    J.setFromTriplets(triplets_.begin(), triplets_.end());
}

// Leaves check_unchanged to its callers; x_prev must have one entry per unknown.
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

// Backward-Euler step with diode capacitance held at x_prev and sources at t = 0.
void MNAAssembler::assemble_transient(SparseMatrix& J, Eigen::VectorXd& b,
                                      const Eigen::VectorXd& x_prev, double dt) {
    check_unchanged();
    assemble_linear_transient(J, b, x_prev, dt, true);
}

// The sums J_lin + J_nl and b_lin + b_nl in this order, each part summed in
// stamp order: the fast path forms the very same values.
void MNAAssembler::assemble_step(SparseMatrix& J, Eigen::VectorXd& b, const Eigen::VectorXd& x,
                                 const Eigen::VectorXd& x_prev, double dt, double t) {
    // Builds the linear part, then the nonlinear part into separate J_nl and b_nl, and adds them,
    // so its values match summing the two systems built on their own.
    check_unchanged();
    check_size(x, "x");
    // hold_diode_capacitance is false because charged diodes are stamped below with the nonlinear
    // devices, at x.
    assemble_linear_transient(J, b, x_prev, dt, false);
    // Replaces the t = 0 voltage source values with those at t and injects current sources, which
    // the linear pass left out.
    evaluate_sources_from(b, t);
    // Without diodes, MOSFETs or IGBTs the linear system is the whole system.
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
        // The charge slot index is used only as a flag; the previous charge is taken from x_prev
        // each time.
        if (charge_of_nonlinear_[j] >= 0) {
            stamp_diode_charge(e, sink, b_nl, x, diode_charge_of(e, x_prev), dt);
        }
    }
    // J_nl has the same size as J, which assemble_linear_transient set, so the sum is defined.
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
        // A companion kernel returns false when it does not handle the method; the element then
        // gets the backward-Euler stamp below.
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
        // Every other element, and any capacitor or inductor the companion kernel declined, gets
        // the ordinary transient stamp with diode capacitance held.
        if (!stamped) {
            stamp_linear_transient(e, sink, b, x_prev, magnetizing_currents_, dt, true, true);
        }
    }
    J.resize(num_unknowns_, num_unknowns_);
    J.setFromTriplets(triplets_.begin(), triplets_.end());
}

// Public form of evaluate_sources_from: b must already have one entry per unknown and is not
// cleared.
void MNAAssembler::evaluate_sources(Eigen::VectorXd& b, double t) {
    check_unchanged();
    check_size(b, "b");
    evaluate_sources_from(b, t);
}

// Only the nonlinear devices' linearisation at x; charged diodes' charge is not included here.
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

// ---- Magnetising currents ----

Eigen::VectorXd MNAAssembler::initial_magnetizing_currents() const {
    // One zero per transformer, the same start the constructor gives magnetizing_currents_.
    return Eigen::VectorXd::Zero(num_transformers_);
}

// Starts from zero and fills in initial conditions: each inductor's ic goes to its branch current,
// and a capacitor sets a node only when exactly one terminal has a negative index.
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
        // A capacitor with ic 5 from node 2 to a negative index sets x[2] = 5; the other way round
        // gives x[2] = -5. Between two indexed nodes nothing is set.
        if (n1 >= 0 && n2 < 0) {
            x[n1] = ic;
        } else if (n1 < 0 && n2 >= 0) {
            x[n2] = 0.0 - ic;  // +0.0 for an ic of 0, as the zero start
        }
    }
    return x;
}

// Replaces the stored currents that the assemble calls pass to each transformer stamp as im_prev.
void MNAAssembler::set_magnetizing_currents(const Eigen::VectorXd& im) {
    if (im.size() != num_transformers_) {
        throw std::invalid_argument("Magnetising currents: expected " +
                                    std::to_string(num_transformers_) + " entries");
    }
    magnetizing_currents_ = im;
}

// Moves each transformer's magnetising current forward by dt times the winding voltage over lm,
// taking the voltage across terminals 0 and 1 at x_new.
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
        // With lm = 0.001, dt = 1e-6 and 10 V across the winding, the current rises by 0.01; a
        // transformer with lm not above zero keeps its value.
        if (p.lm > 0) {
            const double v =
                detail::node_voltage(x_new, e.node[0]) - detail::node_voltage(x_new, e.node[1]);
            im[e.transformer] += (dt / p.lm) * v;
        }
    }
}

// ---- Energy-storing elements in rate form ----

void MNAAssembler::storage_values(const Eigen::VectorXd& x, const Eigen::VectorXd& im,
                                  bool initial_conditions, Eigen::VectorXd& y) const {
    using detail::node_voltage;
    // y is resized to num_storage_ and every slot is written, since each slot belongs to a storage
    // element.
    if (y.size() != num_storage_) {
        y.resize(num_storage_);
    }
    // Each element writes its slots starting at e.storage: a capacitor voltage, an inductor
    // current, a transformer's magnetising current from im, three MOSFET voltages or a diode's
    // charge.
    for (int index : storage_elements_) {
        const Element& e = elements_[index];
        if (e.fault >= 0) {
            raise_fault(faults_[e.fault]);
        }
        const Component& c = component_of(e);
        const int* n = e.node;
        double* out = y.data() + e.storage;
        switch (e.type) {
            case ComponentType::Capacitor:
                out[0] = previous_voltage(std::get<CapacitorParams>(c.params), n[0], n[1], x,
                                          initial_conditions);
                break;
            case ComponentType::Inductor:
                out[0] = previous_current(std::get<InductorParams>(c.params), e.branch[0], x,
                                          initial_conditions);
                break;
            case ComponentType::Transformer:
                out[0] = im[e.transformer];
                break;
            case ComponentType::MOSFET:
                out[0] = node_voltage(x, n[1]) - node_voltage(x, n[2]);  // gate-source
                out[1] = node_voltage(x, n[1]) - node_voltage(x, n[0]);  // gate-drain
                out[2] = node_voltage(x, n[0]) - node_voltage(x, n[2]);  // drain-source
                break;
            case ComponentType::Diode:
                out[0] = detail::diode_charge_at(std::get<DiodeParams>(c.params),
                                                 node_voltage(x, n[0]) - node_voltage(x, n[1]))
                             .charge;
                break;
            default:
                break;
        }
    }
}

// Gives each storage slot a scale: 1 everywhere, except diode slots, which get the diode
// capacitance at x.
void MNAAssembler::storage_units(const Eigen::VectorXd& x, Eigen::VectorXd& unit) const {
    check_size(x, "x");
    unit.setOnes(num_storage_);
    for (int index : storage_elements_) {
        const Element& e = elements_[index];
        if (e.type != ComponentType::Diode) {
            continue;
        }
        if (e.fault >= 0) {
            raise_fault(faults_[e.fault]);
        }
        const double v = detail::node_voltage(x, e.node[0]) - detail::node_voltage(x, e.node[1]);
        unit[e.storage] =
            detail::diode_charge_at(std::get<DiodeParams>(component_of(e).params), v).capacitance;
    }
}

// Rate-form stamp for one storage element, using the rule's alpha and this element's betas from
// betas_ starting at its storage slot. Faults are checked by stamp_linear_transient before it gets
// here.
void MNAAssembler::stamp_storage_rate(const Element& e, StampSink& sink, Eigen::VectorXd& b) {
    const Component& c = component_of(e);
    const int* n = e.node;
    const double alpha = rule_.alpha;
    // A MOSFET receives this pointer and reads three betas, one per slot.
    const double* beta = betas_.data() + e.storage;
    switch (e.type) {
        case ComponentType::Capacitor:
            detail::stamp_capacitor_rate_kernel(
                sink, b, std::get<CapacitorParams>(c.params).capacitance, n[0], n[1], alpha,
                beta[0]);
            break;
        case ComponentType::Inductor:
            detail::stamp_inductor_rate_kernel(sink, b,
                                               std::get<InductorParams>(c.params).inductance,
                                               n[0], n[1], e.branch[0], alpha, beta[0]);
            break;
        case ComponentType::Transformer:
            detail::stamp_transformer_rate_kernel(sink, b, std::get<TransformerParams>(c.params),
                                                  n, e.branch[0], e.branch[1], alpha, beta[0]);
            break;
        case ComponentType::MOSFET:
            detail::stamp_mosfet_capacitances_rate_kernel(
                sink, b, std::get<MOSFETParams>(c.params), n[0], n[1], n[2], alpha, beta);
            break;
        default:
            break;  // a diode's charge is stamped with the device, at each iterate
    }
}

// Right-hand side of stamp_storage_rate alone, for a step whose matrix values are kept; the
// transformer's history also needs alpha.
void MNAAssembler::stamp_storage_rate_history(const Element& e, Eigen::VectorXd& b) {
    if (e.fault >= 0) {
        raise_fault(faults_[e.fault]);
    }
    const Component& c = component_of(e);
    const int* n = e.node;
    const double* beta = betas_.data() + e.storage;
    switch (e.type) {
        case ComponentType::Capacitor:
            detail::stamp_capacitor_rate_history_kernel(
                b, std::get<CapacitorParams>(c.params).capacitance, n[0], n[1], beta[0]);
            break;
        case ComponentType::Inductor:
            detail::stamp_inductor_rate_history_kernel(
                b, std::get<InductorParams>(c.params).inductance, e.branch[0], beta[0]);
            break;
        case ComponentType::Transformer:
            detail::stamp_transformer_rate_history_kernel(
                b, std::get<TransformerParams>(c.params), n, e.branch[0], e.branch[1],
                rule_.alpha, beta[0]);
            break;
        case ComponentType::MOSFET:
            detail::stamp_mosfet_capacitances_rate_history_kernel(
                b, std::get<MOSFETParams>(c.params), n[0], n[1], n[2], beta);
            break;
        default:
            break;
    }
}

// Each quantity's rate at x_new is alpha y + beta, the rate its companion
// carried over the step; the magnetising currents follow from their branch
// equation v = lm (alpha im + beta).
void MNAAssembler::finish_step(const Eigen::VectorXd& x_new, Eigen::VectorXd& im,
                               IntegrationHistory& history) const {
    // Needs a step prepared with an integration rule, which sets rate_form_, rule_, betas_ and
    // y_prev_.
    if (!rate_form_) {
        throw std::logic_error("No step prepared with an integration rule");
    }
    check_unchanged();
    check_size(x_new, "x_new");
    for (int index : storage_elements_) {
        const Element& e = elements_[index];
        if (e.type != ComponentType::Transformer) {
            continue;
        }
        const auto& p = std::get<TransformerParams>(component_of(e).params);
        if (p.lm > 0) {
            const double v =
                detail::node_voltage(x_new, e.node[0]) - detail::node_voltage(x_new, e.node[1]);
            // Solves v = lm (alpha im + beta) for im: with v = 2, lm = 0.5, beta = 1 and alpha =
            // 2, im = (4 - 1) / 2 = 1.5. This must come before storage_values, which reads im.
            im[e.transformer] = (v / p.lm - betas_[e.storage]) / rule_.alpha;
        }
    }
    // Storage values at x_new are read as solved values, not initial conditions.
    storage_values(x_new, im, false, history.rates);
    for (Eigen::Index j = 0; j < history.rates.size(); ++j) {
        // Turns each value y into its rate alpha y + beta, slot by slot.
        history.rates[j] = rule_.alpha * history.rates[j] + betas_[j];
    }
    // Stores the values and step size the step started from, and clears restart so the history is
    // treated as continuing.
    history.before = y_prev_;
    history.step_before = rule_.h;
    history.restart = false;
}

}  // namespace kelvor
