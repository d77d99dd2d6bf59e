// Trapezoidal and BDF2 companions of capacitors and inductors, and the
// transient assembly that integrates by them from a DynamicHistory. Every
// companion puts its matrix entries on the positions of its backward-Euler
// counterpart, so this assembly has the backward-Euler pattern.

#include <string>
#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

using detail::StampSink;

namespace {

double voltage_across(const Eigen::VectorXd& x, int n1, int n2) {
    return detail::node_voltage(x, n1) - detail::node_voltage(x, n2);
}

// i = (2C/dt)(v - v_prev) - i_prev, with i_prev estimated by the backward
// difference over the previous step.
void capacitor_trapezoidal_kernel(StampSink& sink, Eigen::VectorXd& b, const CapacitorParams& p,
                                  int n1, int n2, const DynamicHistory& h, double dt) {
    const double c = p.capacitance;
    const double geq = 2.0 * c / dt;
    const double v_prev = voltage_across(h.x_prev, n1, n2);
    double ic = 0.0;
    if (h.has_prev2 && h.dt_prev > 0) {
        ic = c * (v_prev - voltage_across(h.x_prev2, n1, n2)) / h.dt_prev;
    }
    sink.conductance(n1, n2, geq);
    detail::inject_current(b, n1, n2, geq * v_prev + ic);
}

// i = (C/dt)(1.5 v - 2 v_prev + 0.5 v_prev2), the equal-step coefficients.
void capacitor_bdf2_kernel(StampSink& sink, Eigen::VectorXd& b, const CapacitorParams& p, int n1,
                           int n2, const DynamicHistory& h, double dt) {
    if (!h.has_prev2) {
        detail::stamp_capacitor_transient_kernel(sink, b, p, n1, n2, h.x_prev, dt);
        return;
    }
    const double c = p.capacitance;
    sink.conductance(n1, n2, 1.5 * c / dt);
    detail::inject_current(b, n1, n2,
                           (2.0 * c / dt) * voltage_across(h.x_prev, n1, n2) -
                               (0.5 * c / dt) * voltage_across(h.x_prev2, n1, n2));
}

// Row k: V(n1) - V(n2) - (2L/dt) i = -(2L/dt) i_prev - v_prev.
void inductor_trapezoidal_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p,
                                 int n1, int n2, int k, const DynamicHistory& h, double dt) {
    const double g = 2.0 * p.inductance / dt;
    detail::stamp_branch_incidence_kernel(sink, n1, n2, k);
    sink.add(k, k, -g);
    b[k] = -g * h.x_prev[k] - voltage_across(h.x_prev, n1, n2);
}

// Row k: V(n1) - V(n2) - (1.5L/dt) i = (0.5L/dt) i_prev2 - (2L/dt) i_prev.
void inductor_bdf2_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p, int n1,
                          int n2, int k, const DynamicHistory& h, double dt) {
    if (!h.has_prev2) {
        detail::stamp_inductor_transient_kernel(sink, b, p, n1, n2, k, h.x_prev, dt);
        return;
    }
    const double l = p.inductance;
    detail::stamp_branch_incidence_kernel(sink, n1, n2, k);
    sink.add(k, k, -(1.5 * l / dt));
    b[k] = (0.5 * l / dt) * h.x_prev2[k] - (2.0 * l / dt) * h.x_prev[k];
}

enum class Companion { BackwardEuler, Trapezoidal, BDF2 };

// GEAR2 integrates as the trapezoidal rule; a value outside the enumeration
// falls back to backward Euler.
Companion companion_of(IntegrationMethod method) {
    switch (method) {
        case IntegrationMethod::Trapezoidal:
        case IntegrationMethod::GEAR2:
            return Companion::Trapezoidal;
        case IntegrationMethod::BDF2:
            return Companion::BDF2;
        default:
            return Companion::BackwardEuler;
    }
}

}  // namespace

void MNAAssembler::check_history(const DynamicHistory& history) const {
    check_size(history.x_prev, "history.x_prev");
    if (history.has_prev2) {
        check_size(history.x_prev2, "history.x_prev2");
    }
}

// Component by component through the public stamps, as the backward-Euler
// assembly stamps them (the same kernels in the same order), with the
// chosen companions for capacitors and inductors. Not a run's path, so it
// keeps to the stamps' lookups by name.
void MNAAssembler::assemble_transient(SparseMatrix& J, Eigen::VectorXd& b,
                                      const DynamicHistory& history, double dt,
                                      IntegrationMethod method) {
    check_unchanged();
    check_history(history);
    if (b.size() != num_unknowns_) {
        b.resize(num_unknowns_);
    }
    b.setZero();
    const Companion companion = companion_of(method);
    const Eigen::VectorXd& x_prev = history.x_prev;
    triplets_.clear();
    int transformer = 0;
    for (const Component& c : circuit_->components()) {
        switch (c.type) {
            case ComponentType::Resistor:
                stamp_resistor(triplets_, b, c);
                break;
            case ComponentType::Capacitor:
                if (companion == Companion::Trapezoidal) {
                    stamp_capacitor_trapezoidal(triplets_, b, c, history, dt);
                } else if (companion == Companion::BDF2) {
                    stamp_capacitor_bdf2(triplets_, b, c, history, dt);
                } else {
                    stamp_capacitor_transient(triplets_, b, c, x_prev, dt);
                }
                break;
            case ComponentType::Inductor: {
                const int k = branch_index_.at(c.name);
                if (companion == Companion::Trapezoidal) {
                    stamp_inductor_trapezoidal(triplets_, b, c, k, history, dt);
                } else if (companion == Companion::BDF2) {
                    stamp_inductor_bdf2(triplets_, b, c, k, history, dt);
                } else {
                    stamp_inductor_transient(triplets_, b, c, k, x_prev, dt);
                }
                break;
            }
            case ComponentType::VoltageSource:
                // At t = 0; evaluate_sources puts in the step's value.
                stamp_voltage_source(triplets_, b, c, branch_index_.at(c.name), 0.0);
                break;
            case ComponentType::Diode:
                stamp_diode_capacitance(triplets_, b, c, x_prev, x_prev, dt);
                break;
            case ComponentType::Switch:
                if (const SwitchState* state = find_switch_state(c.name)) {
                    stamp_switch(triplets_, b, c, *state);
                }
                break;
            case ComponentType::MOSFET:
                stamp_mosfet_capacitances(triplets_, b, c, x_prev, dt);
                break;
            case ComponentType::Transformer:
                stamp_transformer_transient(triplets_, b, c, branch_index_.at(c.name + "_p"),
                                            branch_index_.at(c.name + "_s"), x_prev, dt,
                                            magnetizing_currents_[transformer]);
                ++transformer;
                break;
            default:
                break;  // current sources enter through evaluate_sources; IGBTs add nothing
        }
    }
    J.resize(num_unknowns_, num_unknowns_);
    J.setFromTriplets(triplets_.begin(), triplets_.end());
}

void MNAAssembler::stamp_capacitor_trapezoidal(Triplets& triplets, Eigen::VectorXd& b,
                                               const Component& component,
                                               const DynamicHistory& history, double dt) {
    const auto& p = std::get<CapacitorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    check_size(b, "b");
    check_history(history);
    StampSink sink = StampSink::to_triplets(triplets);
    capacitor_trapezoidal_kernel(sink, b, p, n1, n2, history, dt);
}

void MNAAssembler::stamp_capacitor_bdf2(Triplets& triplets, Eigen::VectorXd& b,
                                        const Component& component, const DynamicHistory& history,
                                        double dt) {
    const auto& p = std::get<CapacitorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    check_size(b, "b");
    check_history(history);
    StampSink sink = StampSink::to_triplets(triplets);
    capacitor_bdf2_kernel(sink, b, p, n1, n2, history, dt);
}

void MNAAssembler::stamp_inductor_trapezoidal(Triplets& triplets, Eigen::VectorXd& b,
                                              const Component& component, int branch,
                                              const DynamicHistory& history, double dt) {
    const auto& p = std::get<InductorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    check_branch(branch);
    check_size(b, "b");
    check_history(history);
    StampSink sink = StampSink::to_triplets(triplets);
    inductor_trapezoidal_kernel(sink, b, p, n1, n2, branch, history, dt);
}

void MNAAssembler::stamp_inductor_bdf2(Triplets& triplets, Eigen::VectorXd& b,
                                       const Component& component, int branch,
                                       const DynamicHistory& history, double dt) {
    const auto& p = std::get<InductorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    check_branch(branch);
    check_size(b, "b");
    check_history(history);
    StampSink sink = StampSink::to_triplets(triplets);
    inductor_bdf2_kernel(sink, b, p, n1, n2, branch, history, dt);
}

}  // namespace kelvor
