// IGBT: gate-controlled collector-emitter conductance with an optional
// anti-parallel diode.

#include <algorithm>
#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace detail {

namespace {

constexpr double kMinConductance = 1e-12;
constexpr double kDiodeVt = 0.026;

}  // namespace

// On (Vge >= vth) and Vce above vce_sat, the device conducts
// (Vce - vce_sat)·Gon; otherwise only the off-state current Goff·Vce. The
// current is continuous in Vce (up to Goff·vce_sat), so a conducting IGBT
// always has an operating point.
IgbtPoint igbt_path_at(const IGBTParams& p, double vge, double vce) {
    if (!(vge < p.vth) && vce > p.vce_sat) {
        const double gon = 1.0 / p.rce_on;
        return {(vce - p.vce_sat) * gon, gon, true};
    }
    const double goff = 1.0 / p.rce_off;
    return {goff * vce, goff, false};
}

void stamp_igbt_kernel(StampSink& sink, Eigen::VectorXd& b, const IGBTParams& p, int c, int g,
                       int e, const Eigen::VectorXd& x) {
    const double vge = node_voltage(x, g) - node_voltage(x, e);
    const double vce = node_voltage(x, c) - node_voltage(x, e);
    const IgbtPoint path = igbt_path_at(p, vge, vce);
    double G = path.conductance;
    const double I = path.current;
    G = std::max(kMinConductance, G);
    const double ieq = I - G * vce;

    sink.add(c, c, G);
    sink.add(c, g, 0.0);
    sink.add(c, e, -G);
    sink.add(e, e, G);
    sink.add(e, g, 0.0);
    sink.add(e, c, -G);
    if (c >= 0) {
        b[c] -= ieq;
    }
    if (e >= 0) {
        b[e] += ieq;
    }

    if (p.body_diode) {
        stamp_exponential_junction(sink, b, p.is_diode, p.n_diode, kDiodeVt, e, c, x);
    }
}

}  // namespace detail

void MNAAssembler::stamp_igbt(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                              const Eigen::VectorXd& x) {
    const auto& p = std::get<IGBTParams>(component.params);
    const int c = node_of(component, 0);
    const int g = node_of(component, 1);
    const int e = node_of(component, 2);
    check_size(b, "b");
    check_size(x, "x");
    detail::StampSink sink = detail::StampSink::to_triplets(triplets);
    detail::stamp_igbt_kernel(sink, b, p, c, g, e, x);
}

}  // namespace kelvor
