// The assembler's fast path: one compressed pattern per system kind (DC,
// transient) with a precomputed slot for every entry a stamp emits, the
// linear part of a step built once and the devices added per Newton iterate;
// and the Newton systems over it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "assembler_internals.h"
#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

using detail::StampSink;
using namespace assembler_detail;

// Records every stamp once as triplets to fix the pattern and each entry's value slot. Linear
// stamps come per element, then nonlinear ones at the zero state. The recorded values only size
// the pattern, so dt 1.0 and zero vectors serve. Later passes replay the same stamps in the same
// order through seek, so each stamp must emit the same number of entries, in the same order, as
// here.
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
    // With no nonlinear devices nl_begin stays empty, so no device entries are recorded and
    // nl_slots ends empty.
    sys.nl_begin.resize(has_nonlinear_ ? nonlinear_elements_.size() : 0);
    // Charge companions are reserved only in the transient system and only when some diode tracks
    // charge.
    sys.charges = transient && !charge_prev_.empty();
    for (size_t j = 0; j < sys.nl_begin.size(); ++j) {
        sys.nl_begin[j] = static_cast<int>(triplets_.size());
        const Element& e = elements_[nonlinear_elements_[j]];
        stamp_nonlinear(e, sink, scratch, zeros);
        // The charge companion records a zero conductance even at zero capacitance, so its
        // positions exist whatever bias later evaluations see.
        if (sys.charges && charge_of_nonlinear_[j] >= 0) {
            stamp_diode_charge(e, sink, scratch, zeros, 0.0, 1.0);
        }
    }

    sys.J.resize(n, n);
    // setFromTriplets sums duplicate positions, so each matrix position appears once however many
    // stamps touch it.
    sys.J.setFromTriplets(triplets_.begin(), triplets_.end());
    sys.J.makeCompressed();
    const int* outer = sys.J.outerIndexPtr();
    const int* inner = sys.J.innerIndexPtr();
    sys.slot_of_entry.resize(triplets_.size());
    for (size_t k = 0; k < triplets_.size(); ++k) {
        const int col = triplets_[k].col();
        // In compressed column storage, column col holds its rows sorted in inner[outer[col],
        // outer[col+1]). The binary search finds the recorded row there, and its offset is the
        // entry's index into valuePtr.
        const int* pos = std::lower_bound(inner + outer[col], inner + outer[col + 1],
                                          triplets_[k].row());
        sys.slot_of_entry[k] = static_cast<int>(pos - inner);
    }
    // Entries from linear_entries onward are the device stamps; their distinct sorted slots are
    // the only ones evaluate_system rewrites.
    sys.nl_slots.assign(sys.slot_of_entry.begin() + static_cast<long>(linear_entries),
                        sys.slot_of_entry.end());
    std::sort(sys.nl_slots.begin(), sys.nl_slots.end());
    sys.nl_slots.erase(std::unique(sys.nl_slots.begin(), sys.nl_slots.end()), sys.nl_slots.end());

    const size_t nnz = static_cast<size_t>(sys.J.nonZeros());
    // The -0.0 fill follows the FastSystem invariant that a slot's sum starts exactly at its first
    // stamp.
    sys.lin_values.assign(nnz, -0.0);
    sys.nl_values.assign(nnz, -0.0);
    sys.b_lin = zeros;
    sys.b_nl = zeros;
    sys.b = zeros;
    // Forces the first prepare to stamp and copy real linear values into J.
    sys.lin_valid = false;
    triplets_.clear();
}

bool MNAAssembler::switch_inputs_unchanged(const FastSystem& sys) const {
    // An empty snapshot from a system never prepared, or a changed switch count, reads as changed.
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
    rate_form_ = false;
    if (!dc_) {
        auto sys = std::make_unique<FastSystem>();
        build_fast_system(*sys, false);
        dc_ = std::move(sys);
    }
    FastSystem& sys = *dc_;
    // When dt-independent linear values still hold, the matrix entries go to a discarding sink and
    // only b_lin is restamped, since sources and right-hand terms still need recomputing.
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
        // Seeking to the element's first recorded entry keeps the sink's slot index aligned with
        // the order build_fast_system recorded.
        sink.seek(sys.lin_begin[i]);
        stamp_linear_dc(elements_[i], sink, sys.b_lin, true);
    }
    if (!keep_values) {
        // Copies into J all but the device slots and moves the version only if a value changed.
        sys.take_linear_values();
        keep_switches(sys.lin_switches, switch_states_);
        sys.lin_valid = true;
    }
    active_ = &sys;
}

void MNAAssembler::prepare_transient(const Eigen::VectorXd& x_prev, const Eigen::VectorXd& im_prev,
                                     double dt, double t, bool initial_conditions,
                                     const StepIntegration* rule,
                                     const IntegrationHistory* history) {
    check_unchanged();
    check_size(x_prev, "x_prev");
    // Sized against the transformer count because the transient stamps index magnetising currents
    // by transformer.
    if (im_prev.size() != num_transformers_) {
        throw std::invalid_argument("Magnetising currents: expected " +
                                    std::to_string(num_transformers_) + " entries");
    }
    active_ = nullptr;
    rate_form_ = false;
    // The betas must exist before any stamp or finish_step reads them; a throw here leaves active_
    // null and rate_form_ false.
    if (rule != nullptr) {
        prepare_rates(x_prev, im_prev, initial_conditions, *rule, history);
    }
    if (!transient_) {
        auto sys = std::make_unique<FastSystem>();
        build_fast_system(*sys, true);
        transient_ = std::move(sys);
    }
    FastSystem& sys = *transient_;
    const bool rate_form = rule != nullptr;
    // dt and alpha are compared bit for bit, so any change, even in the last bit, restamps the
    // linear values.
    const bool keep_values = sys.lin_valid && sys.lin_dt_bits == bits_of(dt) &&
                             sys.lin_rate_form == rate_form &&
                             (!rate_form || sys.lin_alpha_bits == bits_of(rule->alpha)) &&
                             switch_inputs_unchanged(sys);
    sys.b_lin.setZero();
    // Rate form with kept values: only the storage elements' history terms, built from the new
    // betas, change on the right-hand side.
    if (keep_values && rate_form) {
        for (const HistoryItem& h : history_items_) {
            stamp_storage_rate_history(elements_[h.element], sys.b_lin);
        }
    } else if (keep_values) {
        for (const HistoryItem& h : history_items_) {
            switch (h.kind) {
                case HistoryItem::Capacitor:
                    detail::inject_current(
                        sys.b_lin, h.n1, h.n2,
                        h.g * previous_voltage(h.capacitor, h.n1, h.n2, x_prev, initial_conditions));
                    break;
                case HistoryItem::Inductor:
                    // Assigned rather than added, since row k is this inductor's branch equation
                    // alone.
                    sys.b_lin[h.k] =
                        -h.g * previous_current(h.inductor, h.k, x_prev, initial_conditions);
                    break;
                case HistoryItem::Generic:
                    stamp_transient_history(elements_[h.element], sys.b_lin, x_prev, im_prev,
                                            dt, initial_conditions);
                    break;
            }
        }
    } else {
        // Dropping validity first means a stamp that throws leaves lin_valid false, so the next
        // prepare restamps instead of reusing partial values.
        sys.lin_valid = false;
        std::fill(sys.lin_values.begin(), sys.lin_values.end(), -0.0);
        StampSink sink = StampSink::to_slots(sys.lin_values.data(), sys.slot_of_entry.data());
        for (size_t i = 0; i < elements_.size(); ++i) {
            sink.seek(sys.lin_begin[i]);
            stamp_linear_transient(elements_[i], sink, sys.b_lin, x_prev, im_prev, dt, false,
                                   false, initial_conditions, rate_form);
        }
        sys.take_linear_values();
        keep_switches(sys.lin_switches, switch_states_);
        // As the history kernels form them: C/dt and L/dt.
        for (HistoryItem& h : history_items_) {
            if (h.kind == HistoryItem::Capacitor) {
                h.g = h.capacitor.capacitance / dt;
            } else if (h.kind == HistoryItem::Inductor) {
                h.g = h.inductor.inductance / dt;
            }
        }
        // Records the inputs these values were formed from, for the next step's keep test.
        sys.lin_dt_bits = bits_of(dt);
        sys.lin_rate_form = rate_form;
        sys.lin_alpha_bits = rate_form ? bits_of(rule->alpha) : 0;
        sys.lin_valid = true;
    }
    // Sources are evaluated at t on every step, kept values or not.
    evaluate_sources_from(sys.b_lin, t);
    // In the backward-difference form, each charged diode's Q(x_prev) and this dt feed the (Q -
    // Q_prev)/dt companion in evaluate_system; the rate form carries that history in the betas
    // instead.
    if (sys.charges && !rate_form) {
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

// The storage quantities at x_prev and their betas under the rule, which
// the companions of the step and finish_step read.
void MNAAssembler::prepare_rates(const Eigen::VectorXd& x_prev, const Eigen::VectorXd& im_prev,
                                 bool initial_conditions, const StepIntegration& rule,
                                 const IntegrationHistory* history) {
    // Trapezoidal reads the previous rates and BDF2 the values before x_prev; any other method
    // needs neither, and history may then be null.
    const bool needs_rates = rule.method == IntegrationMethod::Trapezoidal;
    const bool needs_before = rule.method == IntegrationMethod::BDF2;
    if ((needs_rates || needs_before) &&
        (history == nullptr ||
         (needs_rates ? history->rates.size() : history->before.size()) != num_storage_)) {
        throw std::invalid_argument("Integration history: expected " +
                                    std::to_string(num_storage_) + " storage entries");
    }
    // Written as !(x > 0) so that NaN is rejected along with zero and negatives.
    if (!(rule.h > 0) || !(rule.alpha > 0)) {
        throw std::invalid_argument("Integration rule: step and alpha must be positive");
    }
    storage_values(x_prev, im_prev, initial_conditions, y_prev_);
    betas_.resize(num_storage_);
    for (int j = 0; j < num_storage_; ++j) {
        // One beta per storage slot, from its value at x_prev and whichever history the method
        // needs, with 0.0 where the method needs none.
        betas_[j] = rule.beta(y_prev_[j], needs_rates ? history->rates[j] : 0.0,
                              needs_before ? history->before[j] : 0.0);
    }
    // evaluate_system later reads rule_.alpha for the rate-form diode charge.
    rule_ = rule;
    rate_form_ = true;
}

void MNAAssembler::evaluate_system(const Eigen::VectorXd& x, Eigen::VectorXd& F) {
    // Precondition: prepare_dc or prepare_transient has completed since the last failure; both
    // clear active_ before any work.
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
    // With no devices J is purely linear and fixed, so F = J x - b_lin and the cached product
    // serves repeated iterates at the same x.
    if (!has_nonlinear_) {
        const double* p = sys.product_at(x).data();
        const double* bl = sys.b_lin.data();
        for (Eigen::Index i = 0; i < n; ++i) {
            f[i] = p[i] - bl[i];
        }
        return;
    }
    // The device sink writes only slots in nl_slots, so only those need resetting to -0.0.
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
            // The rate form applies only when the active system is the transient one prepared with
            // a rule.
            if (rate_form_ && &sys == transient_.get()) {
                const double v =
                    detail::node_voltage(x, e.node[0]) - detail::node_voltage(x, e.node[1]);
                detail::stamp_diode_charge_rate_kernel(
                    sink, sys.b_nl, std::get<DiodeParams>(component_of(e).params), e.node[0],
                    e.node[1], v, rule_.alpha, betas_[e.storage]);
            } else {
                stamp_diode_charge(e, sink, sys.b_nl, x, charge_prev_[charge_of_nonlinear_[j]],
                                   charge_dt_);
            }
        }
    }
    // Only the slots the devices reach can change; the key's version moves
    // only when one of them does (an unchanged matrix needs no new factors).
    double* values = sys.J.valuePtr();
    bool changed = false;
    for (int s : sys.nl_slots) {
        // Each device slot in J is its kept linear sum plus this iterate's device sum.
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
    // Without devices b is never formed, and b_lin is the whole right-hand side.
    return has_nonlinear_ ? active_->b : active_->b_lin;
}

MatrixKey MNAAssembler::system_matrix_key() const {
    if (active_ == nullptr) {
        throw std::logic_error("No system prepared");
    }
    // The source stays fixed for this system's pattern, and the version moves only when a value of
    // J changes bit for bit.
    return {active_->source, active_->version};
}

void MNAAssembler::residual(const SparseMatrix& J, const Eigen::VectorXd& x,
                            const Eigen::VectorXd& b, Eigen::VectorXd& F) {
    // The general residual F = J x - b for any matrix and right-hand side.
    F.noalias() = J * x;
    F -= b;
}

// ---- Newton systems ----

void DCNewtonSystem::evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) {
    // Updating switch states from x first lets prepare_dc restamp the linear values only when a
    // switch actually flipped.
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
    // Relies on prepare_transient having set up the step; switch states and linear values are not
    // touched here.
    assembler_.evaluate_system(x, F);
}

const Eigen::SparseMatrix<double>& StepNewtonSystem::jacobian() const {
    return assembler_.system_matrix();
}

MatrixKey StepNewtonSystem::matrix_key() const { return assembler_.system_matrix_key(); }

}  // namespace kelvor
