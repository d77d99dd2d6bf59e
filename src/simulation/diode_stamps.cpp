// Diode: ideal two-conductance model or exponential junction, and the charge
// of its depletion and diffusion capacitance.

#include <algorithm>
#include <cmath>
#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace detail {

// A current held flat at i(Vlim) above the exponent limit would contradict
// the tangent the Jacobian carries, and an iterate that overshoots the limit
// (a freewheeling diode taking an inductor current) would then creep back by
// i/g per Newton iteration; exponential_junction_at continues it instead.
void stamp_exponential_junction(StampSink& sink, Eigen::VectorXd& b, double is, double n,
                                double vt, int a, int c, const Eigen::VectorXd& x) {
    const double v = node_voltage(x, a) - node_voltage(x, c);
    const JunctionPoint j = exponential_junction_at(is, n, vt, v);
    linearized_device(sink, b, a, c, j.conductance, j.equivalent);
}

void stamp_diode_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p, int a, int c,
                        const Eigen::VectorXd& x) {
    if (p.ideal) {
        const double v = node_voltage(x, a) - node_voltage(x, c);
        linearized_device(sink, b, a, c, ideal_diode_conductance(v), 0.0);  // i = g v exactly
        return;
    }
    stamp_exponential_junction(sink, b, p.is, p.n, p.vt, a, c, x);
}

DiodeCharge diode_charge_at(const DiodeParams& p, double v) {
    double cap = 0.0;
    double charge = 0.0;
    if (p.cj0 > 0) {
        // Depletion capacitance; a straight line from the zero-bias value in
        // forward bias, where the power law would diverge, held at its value
        // at 0.9·vj beyond.
        const double vl = std::min(0.9 * p.vj, v);
        if (vl < 0) {
            cap = p.cj0 / std::pow(1.0 - vl / p.vj, p.m);
            // cj0 vj (1 - (1 - V/vj)^(1-m)) / (1 - m), a logarithm for m = 1;
            // log1p and expm1 keep small swings exact.
            const double lg = std::log1p(-vl / p.vj);
            charge = p.m == 1.0 ? -p.cj0 * p.vj * lg
                                : -p.cj0 * p.vj * std::expm1((1.0 - p.m) * lg) / (1.0 - p.m);
        } else {
            const double slope = p.m * p.cj0 / p.vj;
            cap = p.cj0 + slope * vl;
            charge = (p.cj0 + 0.5 * slope * vl) * vl;
        }
        if (v > vl) {
            charge += cap * (v - vl);
        }
    }
    if (p.tt > 0 && !p.ideal) {
        // One exponential for both: the diffusion capacitance is tt times the
        // junction's unbounded tangent, its charge tt times the current.
        const JunctionPoint j = exponential_junction_at(p.is, p.n, p.vt, v);
        cap += p.tt * j.slope;
        charge += p.tt * j.current;
    }
    return {charge, cap};
}

namespace {

// The charge companion linearised at V: conductance geq from a to c and the
// charge current `current` at V. Deep reverse bias can take a diffusion-only
// capacitance to zero; the pattern still reserves its positions.
void stamp_charge_companion(StampSink& sink, Eigen::VectorXd& b, int a, int c, double v,
                            double capacitance, double geq, double current) {
    if (capacitance <= 0) {
        if (sink.is_recording()) {
            sink.conductance(a, c, 0.0);
        }
        if (current != 0) {
            inject_current(b, a, c, -current);
        }
        return;
    }
    sink.conductance(a, c, geq);
    inject_current(b, a, c, geq * v - current);
}

}  // namespace

// A capacitance held at its value of the previous point over the step would
// charge a forward-to-reverse swing at the forward diffusion capacitance,
// many times the charge the diode stores; the companion moves Q(V) - Q(Vp).
void stamp_diode_charge_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p, int a,
                               int c, double v, double q_prev, double dt) {
    const DiodeCharge q = diode_charge_at(p, v);
    stamp_charge_companion(sink, b, a, c, v, q.capacitance, q.capacitance / dt,
                           (q.charge - q_prev) / dt);
}

void stamp_diode_charge_rate_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p,
                                    int a, int c, double v, double alpha, double beta) {
    const DiodeCharge q = diode_charge_at(p, v);
    stamp_charge_companion(sink, b, a, c, v, q.capacitance, alpha * q.capacitance,
                           alpha * q.charge + beta);
}

void stamp_diode_capacitance_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p,
                                    int a, int c, const Eigen::VectorXd& x,
                                    const Eigen::VectorXd& x_prev, double dt) {
    if (p.cj0 <= 0 && p.tt <= 0) {
        return;
    }
    const double v = node_voltage(x, a) - node_voltage(x, c);
    const double v_prev = node_voltage(x_prev, a) - node_voltage(x_prev, c);
    stamp_diode_charge_kernel(sink, b, p, a, c, v, diode_charge_at(p, v_prev).charge, dt);
}

}  // namespace detail

void MNAAssembler::stamp_diode(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                               const Eigen::VectorXd& x) {
    const auto& p = std::get<DiodeParams>(component.params);
    const int a = node_of(component, 0);
    const int c = node_of(component, 1);
    check_size(b, "b");
    check_size(x, "x");
    detail::StampSink sink = detail::StampSink::to_triplets(triplets);
    detail::stamp_diode_kernel(sink, b, p, a, c, x);
}

void MNAAssembler::stamp_diode_capacitance(Triplets& triplets, Eigen::VectorXd& b,
                                           const Component& component, const Eigen::VectorXd& x,
                                           const Eigen::VectorXd& x_prev, double dt) {
    const auto& p = std::get<DiodeParams>(component.params);
    const int a = node_of(component, 0);
    const int c = node_of(component, 1);
    check_size(b, "b");
    check_size(x, "x");
    check_size(x_prev, "x_prev");
    detail::StampSink sink = detail::StampSink::to_triplets(triplets);
    detail::stamp_diode_capacitance_kernel(sink, b, p, a, c, x, x_prev, dt);
}

}  // namespace kelvor
