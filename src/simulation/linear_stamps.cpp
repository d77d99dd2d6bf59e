// Resistors, capacitors, inductors and independent sources.

#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace detail {

// The conductance is the reciprocal of the resistance, so 2 ohm stamps 0.5 S between n1 and n2.
void stamp_resistor_kernel(StampSink& sink, const ResistorParams& p, int n1, int n2) {
    sink.conductance(n1, n2, 1.0 / p.resistance);
}

// Backward Euler: i = (C/dt)(v - v_prev), a conductance with a history current.
void stamp_capacitor_transient_kernel(StampSink& sink, Eigen::VectorXd& b,
                                      const CapacitorParams& p, int n1, int n2,
                                      const Eigen::VectorXd& x_prev, double dt) {
    // This overload reads the previous voltage across the capacitor from x_prev and passes it to
    // the overload that takes v_prev.
    stamp_capacitor_transient_kernel(sink, b, p, n1, n2,
                                     node_voltage(x_prev, n1) - node_voltage(x_prev, n2), dt);
}

void stamp_capacitor_transient_kernel(StampSink& sink, Eigen::VectorXd& b,
                                      const CapacitorParams& p, int n1, int n2, double v_prev,
                                      double dt) {
    // The companion conductance is C/dt; for example, 1 uF over a 1 us step gives 1 S.
    sink.conductance(n1, n2, p.capacitance / dt);
    stamp_capacitor_history_kernel(b, p, n1, n2, v_prev, dt);
}

// This writes only b, so the history current can be stamped without adding matrix entries. It
// recomputes geq as C/dt, so it agrees with the conductance above. For example, with geq = 1 S and
// v_prev = 5 V, it injects 5 A.
void stamp_capacitor_history_kernel(Eigen::VectorXd& b, const CapacitorParams& p, int n1, int n2,
                                    double v_prev, double dt) {
    const double geq = p.capacitance / dt;
    inject_current(b, n1, n2, geq * v_prev);
}

// These four entries place branch current k in the current balances of n1 (+1) and n2 (-1). They
// also make row k read V(n1) - V(n2), so the stamp is symmetric.
void stamp_branch_incidence_kernel(StampSink& sink, int n1, int n2, int k) {
    sink.add(n1, k, 1.0);
    sink.add(k, n1, 1.0);
    sink.add(n2, k, -1.0);
    sink.add(k, n2, -1.0);
}

// Row k: V(n1) - V(n2) - (L/dt) i = -(L/dt) i_prev, backward Euler of V = L di/dt.
void stamp_inductor_transient_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p,
                                     int n1, int n2, int k, const Eigen::VectorXd& x_prev,
                                     double dt) {
    // The branch current is itself an unknown, so the previous current is read directly as
    // x_prev[k].
    stamp_inductor_transient_kernel(sink, b, p, n1, n2, k, x_prev[k], dt);
}

void stamp_inductor_transient_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p,
                                     int n1, int n2, int k, double i_prev, double dt) {
    stamp_branch_incidence_kernel(sink, n1, n2, k);
    // For example, with L = 1 mH and dt = 1 us, this diagonal entry is -1000.
    sink.add(k, k, -(p.inductance / dt));
    stamp_inductor_history_kernel(b, p, k, i_prev, dt);
}

void stamp_inductor_history_kernel(Eigen::VectorXd& b, const InductorParams& p, int k,
                                   double i_prev, double dt) {
    const double g = p.inductance / dt;
    // The value is assigned, not added, so row k's right side holds only this term. For example, g
    // = 1000 with i_prev = 2 mA gives b[k] = -2.
    b[k] = -g * i_prev;
}

}  // namespace detail

using detail::StampSink;

// A resistor contributes only matrix entries, never a right-side term.
void MNAAssembler::stamp_resistor(Triplets& triplets, Eigen::VectorXd&,
                                  const Component& component) {
    const auto& p = std::get<ResistorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    StampSink sink = StampSink::to_triplets(triplets);
    detail::stamp_resistor_kernel(sink, p, n1, n2);
}

// std::get still throws std::bad_variant_access when the component's params are not
// CapacitorParams.
void MNAAssembler::stamp_capacitor_dc(Triplets&, Eigen::VectorXd&, const Component& component) {
    (void)std::get<CapacitorParams>(component.params);  // open circuit: no entries
}

void MNAAssembler::stamp_capacitor_transient(Triplets& triplets, Eigen::VectorXd& b,
                                             const Component& component,
                                             const Eigen::VectorXd& x_prev, double dt) {
    const auto& p = std::get<CapacitorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    // Both vectors are size-checked before the kernel indexes them by node.
    check_size(b, "b");
    check_size(x_prev, "x_prev");
    StampSink sink = StampSink::to_triplets(triplets);
    detail::stamp_capacitor_transient_kernel(sink, b, p, n1, n2, x_prev, dt);
}

void MNAAssembler::stamp_inductor_dc(Triplets& triplets, Eigen::VectorXd&,
                                     const Component& component, int branch) {
    (void)std::get<InductorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    // At DC an inductor is a short: with only the incidence stamped, row k enforces V(n1) - V(n2)
    // = 0, and its current remains an unknown.
    check_branch(branch);
    StampSink sink = StampSink::to_triplets(triplets);
    detail::stamp_branch_incidence_kernel(sink, n1, n2, branch);
}

void MNAAssembler::stamp_inductor_transient(Triplets& triplets, Eigen::VectorXd& b,
                                            const Component& component, int branch,
                                            const Eigen::VectorXd& x_prev, double dt) {
    const auto& p = std::get<InductorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    check_branch(branch);
    check_size(b, "b");
    check_size(x_prev, "x_prev");
    StampSink sink = StampSink::to_triplets(triplets);
    detail::stamp_inductor_transient_kernel(sink, b, p, n1, n2, branch, x_prev, dt);
}

void MNAAssembler::stamp_voltage_source(Triplets& triplets, Eigen::VectorXd& b,
                                        const Component& component, int branch, double t) {
    const auto& p = std::get<VoltageSourceParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    check_branch(branch);
    check_size(b, "b");
    StampSink sink = StampSink::to_triplets(triplets);
    detail::stamp_branch_incidence_kernel(sink, n1, n2, branch);
    // The right side of the branch row is the waveform at t, so that row enforces V(n1) - V(n2) =
    // source value.
    b[branch] = evaluate_waveform(p.waveform, t);
}

// A positive current leaves the source at npos into the circuit.
void MNAAssembler::stamp_current_source(Eigen::VectorXd& b, const Component& component, double t) {
    const auto& p = std::get<CurrentSourceParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    check_size(b, "b");
    // A current source touches only b; the waveform is evaluated at t and injected between the two
    // nodes.
    detail::inject_current(b, n1, n2, evaluate_waveform(p.waveform, t));
}

}  // namespace kelvor
