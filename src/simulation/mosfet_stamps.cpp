// MOSFET: switch-level model (rds_on > 0) or square-law model, each with an
// optional body diode, and the gate-source, gate-drain and drain-source
// capacitances.

#include <algorithm>
#include <cmath>
#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace detail {

namespace {

// Lower bound for the drain-source conductance, used when the channel is cut off and as a floor in
// triode and saturation, so the channel is never an exact open circuit in the matrix.
constexpr double kMinConductance = 1e-12;
// Thermal voltage in volts handed to the body-diode junction stamp.
constexpr double kBodyDiodeVt = 0.026;

// Backward-Euler companion of a capacitance between two terminals, with the
// voltage of the previous state: a conductance and a history current.
void capacitance_history(Eigen::VectorXd& b, double cap, int first, int second,
                         const Eigen::VectorXd& x_prev, double dt) {
    // Example: 1 nF over dt = 1 ns gives geq = 1 S, and a previous voltage of 5 V between the
    // terminals gives a 5 A history current.
    const double geq = cap / dt;
    inject_current(b, first, second,
                   geq * (node_voltage(x_prev, first) - node_voltage(x_prev, second)));
}

// Stamps the conductance cap/dt and its history current together; the history part alone is reused
// by the history kernel.
void capacitance_companion(StampSink& sink, Eigen::VectorXd& b, double cap, int first, int second,
                           const Eigen::VectorXd& x_prev, double dt) {
    sink.conductance(first, second, cap / dt);
    capacitance_history(b, cap, first, second, x_prev, dt);
}

}  // namespace

MosfetPoint mosfet_channel_at(const MOSFETParams& p, double Vgs, double Vds) {
    const bool nmos = p.type != MOSFETType::PMOS;
    // h folds PMOS onto the NMOS equations: voltages are multiplied by h on the way in and the
    // current on the way out, while gm and gds, as derivatives of h·f(h·V), need no sign change.
    const double h = nmos ? 1.0 : -1.0;
    const double vgs = h * Vgs;
    const double vds = h * Vds;
    // A PMOS threshold may be stored with either sign; its magnitude is used,
    // so vth 4 and vth -4 both turn on below V(gate) - V(source) = -4.
    const double vth = nmos ? p.vth : std::abs(p.vth);
    const bool on = vgs > vth;

    // Switch-level model: a linear resistor of rds_on or rds_off chosen by the gate, so id = G·Vds
    // and gm is 0; for example rds_on = 0.01 and Vds = 0.5 give G = 100 S and id = 50 A.
    if (p.rds_on > 0) {
        const double G = on ? 1.0 / p.rds_on : 1.0 / p.rds_off;
        return {h * G * vds, 0.0, G, on};
    }
    if (vgs <= vth) {  // cut off
        return {0.0, 0.0, kMinConductance, false};
    }
    const double beta = p.kp_effective();
    const double vov = vgs - vth;
    const double k = 1.0 + p.lambda * vds;
    // A negative vds also lands in this branch, so the same formula gives a reverse current.
    // Example: beta 2, vov 1, vds 0.5 and lambda 0 give i0 = 0.75, gm = 1 and gds = 1.
    if (vds < vov) {  // triode
        const double i0 = beta * (vov * vds - vds * vds / 2.0);
        return {h * i0 * k, beta * vds * k,
                std::max(kMinConductance, p.lambda * i0 + beta * (vov - vds) * k), true};
    }
    // saturation
    const double i0 = (beta / 2.0) * vov * vov;
    return {h * i0 * k, beta * vov * k, std::max(kMinConductance, p.lambda * i0), true};
}

void stamp_mosfet_kernel(StampSink& sink, Eigen::VectorXd& b, const MOSFETParams& p, int d, int g,
                         int s, const Eigen::VectorXd& x) {
    const bool nmos = p.type != MOSFETType::PMOS;
    const double Vgs = node_voltage(x, g) - node_voltage(x, s);
    const double Vds = node_voltage(x, d) - node_voltage(x, s);
    const MosfetPoint m = mosfet_channel_at(p, Vgs, Vds);
    const double id = m.id;
    const double gm = m.gm;
    const double gds = m.gds;
    // gm and gds are the derivatives by the actual Vgs and Vds for both
    // polarities, so ieq is formed with the actual voltages.
    const double ieq = id - gm * Vgs - gds * Vds;

    // The drain row gets gds·Vd + gm·Vg − (gds + gm)·Vs = gm·Vgs + gds·Vds, the linear part of the
    // channel current; the source row gets the same terms negated, so the current entering at one
    // terminal leaves at the other.
    sink.add(d, d, gds);
    sink.add(d, g, gm);
    sink.add(d, s, -gds - gm);
    sink.add(s, s, gds + gm);
    sink.add(s, g, -gm);
    sink.add(s, d, -gds);
    // Right-hand-side entries are written only for node indices of zero or more.
    if (d >= 0) {
        b[d] -= ieq;
    }
    if (s >= 0) {
        b[s] += ieq;
    }

    // Source and drain are passed in opposite order for NMOS and PMOS, so the body junction is
    // reversed along with the polarity.
    if (p.body_diode) {
        if (nmos) {
            stamp_exponential_junction(sink, b, p.is_body, p.n_body, kBodyDiodeVt, s, d, x);
        } else {
            stamp_exponential_junction(sink, b, p.is_body, p.n_body, kBodyDiodeVt, d, s, x);
        }
    }
}

void stamp_mosfet_capacitances_kernel(StampSink& sink, Eigen::VectorXd& b, const MOSFETParams& p,
                                      int d, int g, int s, const Eigen::VectorXd& x_prev,
                                      double dt) {
    // With none of the three capacitances positive, nothing is stamped.
    if (p.cgs <= 0 && p.cgd <= 0 && p.cds <= 0) {
        return;
    }
    if (p.cgs > 0) {
        capacitance_companion(sink, b, p.cgs, g, s, x_prev, dt);
    }
    if (p.cgd > 0) {
        capacitance_companion(sink, b, p.cgd, g, d, x_prev, dt);
    }
    if (p.cds > 0) {
        capacitance_companion(sink, b, p.cds, d, s, x_prev, dt);
    }
}

// Right-hand side only: it pairs with conductances cap/dt stamped with the same dt, and reads the
// previous terminal voltages from x_prev.
void stamp_mosfet_capacitances_history_kernel(Eigen::VectorXd& b, const MOSFETParams& p, int d,
                                              int g, int s, const Eigen::VectorXd& x_prev,
                                              double dt) {
    if (p.cgs > 0) {
        capacitance_history(b, p.cgs, g, s, x_prev, dt);
    }
    if (p.cgd > 0) {
        capacitance_history(b, p.cgd, g, d, x_prev, dt);
    }
    if (p.cds > 0) {
        capacitance_history(b, p.cds, d, s, x_prev, dt);
    }
}

// General integration form: each positive capacitance adds cap·alpha as a conductance and
// −cap·beta[k] as a current, with beta[0], beta[1], beta[2] for the gate-source, gate-drain and
// drain-source branches; alpha = 1/dt with beta[k] = −v_prev/dt reproduces the backward-Euler
// companion above.
void stamp_mosfet_capacitances_rate_kernel(StampSink& sink, Eigen::VectorXd& b,
                                           const MOSFETParams& p, int d, int g, int s,
                                           double alpha, const double beta[3]) {
    if (p.cgs > 0) {
        sink.conductance(g, s, p.cgs * alpha);
    }
    if (p.cgd > 0) {
        sink.conductance(g, d, p.cgd * alpha);
    }
    if (p.cds > 0) {
        sink.conductance(d, s, p.cds * alpha);
    }
    stamp_mosfet_capacitances_rate_history_kernel(b, p, d, g, s, beta);
}

void stamp_mosfet_capacitances_rate_history_kernel(Eigen::VectorXd& b, const MOSFETParams& p,
                                                   int d, int g, int s, const double beta[3]) {
    if (p.cgs > 0) {
        inject_current(b, g, s, -p.cgs * beta[0]);
    }
    if (p.cgd > 0) {
        inject_current(b, g, d, -p.cgd * beta[1]);
    }
    if (p.cds > 0) {
        inject_current(b, d, s, -p.cds * beta[2]);
    }
}

}  // namespace detail

// Terminals 0, 1 and 2 of the component are the drain, gate and source; std::get throws
// std::bad_variant_access if the component holds other parameters.
void MNAAssembler::stamp_mosfet(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                                const Eigen::VectorXd& x) {
    const auto& p = std::get<MOSFETParams>(component.params);
    const int d = node_of(component, 0);
    const int g = node_of(component, 1);
    const int s = node_of(component, 2);
    check_size(b, "b");
    check_size(x, "x");
    detail::StampSink sink = detail::StampSink::to_triplets(triplets);
    detail::stamp_mosfet_kernel(sink, b, p, d, g, s, x);
}

// Same terminal order as stamp_mosfet, with the previous state x_prev in place of the present
// iterate.
void MNAAssembler::stamp_mosfet_capacitances(Triplets& triplets, Eigen::VectorXd& b,
                                             const Component& component,
                                             const Eigen::VectorXd& x_prev, double dt) {
    const auto& p = std::get<MOSFETParams>(component.params);
    const int d = node_of(component, 0);
    const int g = node_of(component, 1);
    const int s = node_of(component, 2);
    check_size(b, "b");
    check_size(x_prev, "x_prev");
    detail::StampSink sink = detail::StampSink::to_triplets(triplets);
    detail::stamp_mosfet_capacitances_kernel(sink, b, p, d, g, s, x_prev, dt);
}

}  // namespace kelvor
