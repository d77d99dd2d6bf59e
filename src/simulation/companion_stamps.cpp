// Trapezoidal and BDF2 companions of capacitors and inductors: those the
// runs use, in rate form (integration.h), and those of the history assembly,
// read from a DynamicHistory. Every companion puts its matrix entries on the
// positions of its backward-Euler counterpart, so the history assembly
// (beside the backward-Euler one in mna_assembler.cpp) and the runs' steps
// have the backward-Euler pattern.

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
    // With C = 1e-6 and dt = 1e-6, geq = 2 S.
    const double geq = 2.0 * c / dt;
    const double v_prev = voltage_across(h.x_prev, n1, n2);
    double ic = 0.0;
    // Without a second point or a positive previous step, i_prev is taken as zero.
    if (h.has_prev2 && h.dt_prev > 0) {
        ic = c * (v_prev - voltage_across(h.x_prev2, n1, n2)) / h.dt_prev;
    }
    sink.conductance(n1, n2, geq);
    detail::inject_current(b, n1, n2, geq * v_prev + ic);
}

// i = (C/dt)(1.5 v - 2 v_prev + 0.5 v_prev2), the equal-step coefficients.
void capacitor_bdf2_kernel(StampSink& sink, Eigen::VectorXd& b, const CapacitorParams& p, int n1,
                           int n2, const DynamicHistory& h, double dt) {
    // The first step has no second point and falls back to backward Euler, on the same positions.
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
    // The branch row gets the incidence entries plus -2L/dt on its diagonal, the same positions as
    // backward Euler.
    const double g = 2.0 * p.inductance / dt;
    detail::stamp_branch_incidence_kernel(sink, n1, n2, k);
    sink.add(k, k, -g);
    b[k] = -g * h.x_prev[k] - voltage_across(h.x_prev, n1, n2);
}

// Row k: V(n1) - V(n2) - (1.5L/dt) i = (0.5L/dt) i_prev2 - (2L/dt) i_prev.
void inductor_bdf2_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p, int n1,
                          int n2, int k, const DynamicHistory& h, double dt) {
    // Backward Euler stands in until a second point exists.
    if (!h.has_prev2) {
        detail::stamp_inductor_transient_kernel(sink, b, p, n1, n2, k, h.x_prev, dt);
        return;
    }
    const double l = p.inductance;
    detail::stamp_branch_incidence_kernel(sink, n1, n2, k);
    sink.add(k, k, -(1.5 * l / dt));
    // Assigned, as row k's right-hand side belongs to this branch alone.
    b[k] = (0.5 * l / dt) * h.x_prev2[k] - (2.0 * l / dt) * h.x_prev[k];
}

}  // namespace

namespace detail {

void stamp_capacitor_rate_kernel(StampSink& sink, Eigen::VectorXd& b, double c, int n1, int n2,
                                 double alpha, double beta) {
    // The companion current is C(alpha v + beta): conductance C·alpha, with the beta part on the
    // right-hand side.
    sink.conductance(n1, n2, c * alpha);
    stamp_capacitor_rate_history_kernel(b, c, n1, n2, beta);
}

void stamp_capacitor_rate_history_kernel(Eigen::VectorXd& b, double c, int n1, int n2,
                                         double beta) {
    // The history term is separate so that a step keeping its matrix values can restamp only this.
    inject_current(b, n1, n2, -c * beta);
}

void stamp_inductor_rate_kernel(StampSink& sink, Eigen::VectorXd& b, double l, int n1, int n2,
                                int k, double alpha, double beta) {
    stamp_branch_incidence_kernel(sink, n1, n2, k);
    // The branch row reads V(n1) - V(n2) - L·alpha·i = L·beta.
    sink.add(k, k, -l * alpha);
    stamp_inductor_rate_history_kernel(b, l, k, beta);
}

void stamp_inductor_rate_history_kernel(Eigen::VectorXd& b, double l, int k, double beta) {
    b[k] = l * beta;
}

bool stamp_capacitor_companion_kernel(StampSink& sink, Eigen::VectorXd& b,
                                      const CapacitorParams& p, int n1, int n2,
                                      const DynamicHistory& history, double dt,
                                      IntegrationMethod method) {
    switch (method) {
        case IntegrationMethod::Trapezoidal:
        // GEAR2 takes the trapezoidal companion here.
        case IntegrationMethod::GEAR2:
            capacitor_trapezoidal_kernel(sink, b, p, n1, n2, history, dt);
            return true;
        case IntegrationMethod::BDF2:
            capacitor_bdf2_kernel(sink, b, p, n1, n2, history, dt);
            return true;
        default:
            // False tells the caller that nothing was stamped.
            return false;  // backward Euler, also for a value outside the enumeration
    }
}

bool stamp_inductor_companion_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p,
                                     int n1, int n2, int k, const DynamicHistory& history,
                                     double dt, IntegrationMethod method) {
    switch (method) {
        case IntegrationMethod::Trapezoidal:
        case IntegrationMethod::GEAR2:
            inductor_trapezoidal_kernel(sink, b, p, n1, n2, k, history, dt);
            return true;
        case IntegrationMethod::BDF2:
            inductor_bdf2_kernel(sink, b, p, n1, n2, k, history, dt);
            return true;
        default:
            return false;
    }
}

}  // namespace detail

void MNAAssembler::check_history(const DynamicHistory& history) const {
    check_size(history.x_prev, "history.x_prev");
    // x_prev2 is checked only when has_prev2, since the kernels read it only then.
    if (history.has_prev2) {
        check_size(history.x_prev2, "history.x_prev2");
    }
}

void MNAAssembler::stamp_capacitor_trapezoidal(Triplets& triplets, Eigen::VectorXd& b,
                                               const Component& component,
                                               const DynamicHistory& history, double dt) {
    // std::get throws std::bad_variant_access when the component is not a capacitor.
    const auto& p = std::get<CapacitorParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    // Every check runs before the first triplet is appended, so a throw leaves triplets unchanged.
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
    // The branch index is validated before the kernel writes b[branch] and row branch.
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
