// Diode: ideal two-conductance model or exponential junction, and its
// depletion and diffusion capacitance.

#include <algorithm>
#include <cmath>
#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace detail {

namespace {

constexpr double kExponentLimit = 40.0;  // times n·vt, as in exponential_junction_at

}  // namespace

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

// Capacitance at x, held over the step as a backward-Euler companion with the
// voltage of x_prev.
void stamp_diode_capacitance_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p,
                                    int a, int c, const Eigen::VectorXd& x,
                                    const Eigen::VectorXd& x_prev, double dt) {
    if (p.cj0 <= 0 && p.tt <= 0) {
        return;
    }
    const double v = node_voltage(x, a) - node_voltage(x, c);
    const double v_prev = node_voltage(x_prev, a) - node_voltage(x_prev, c);
    double cap = 0.0;
    if (p.cj0 > 0) {
        // Depletion capacitance; a straight line from the zero-bias value in
        // forward bias, where the power law would diverge.
        const double vl = std::min(0.9 * p.vj, v);
        if (vl < 0) {
            cap = p.cj0 / std::pow(1.0 - vl / p.vj, p.m);
        } else {
            cap = p.cj0 + (p.m * p.cj0 / p.vj) * vl;
        }
    }
    if (p.tt > 0 && !p.ideal) {
        const double nvt = p.n * p.vt;
        cap += p.tt * (p.is / nvt) * std::exp(std::min(v, kExponentLimit * nvt) / nvt);
    }
    if (cap <= 0) {
        // Deep reverse bias can take a diffusion-only capacitance to zero; the
        // pattern still reserves its positions.
        if (sink.is_recording()) {
            sink.conductance(a, c, 0.0);
        }
        return;
    }
    const double geq = cap / dt;
    sink.conductance(a, c, geq);
    inject_current(b, a, c, geq * v_prev);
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
