// Two-winding transformer: an ideal transformer, with the magnetising
// inductance across the primary in transient systems.

#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace detail {

namespace {

// Writes the matrix entries shared by every analysis. kp and ks are the primary and secondary
// branch-current unknowns. Ip enters the KCL row of p1 and leaves p2; Is does the same for s1 and
// s2.
void transformer_entries(StampSink& sink, const TransformerParams& p, const int nodes[4], int kp,
                         int ks) {
    const int p1 = nodes[0];
    const int p2 = nodes[1];
    const int s1 = nodes[2];
    const int s2 = nodes[3];
    // Worked example: with n = 2 and 5 V across the secondary, the primary has 10 V.
    const double n = p.turns_ratio;
    sink.add(p1, kp, 1.0);
    sink.add(p2, kp, -1.0);
    sink.add(s1, ks, 1.0);
    sink.add(s2, ks, -1.0);
    // V(p1) - V(p2) - n (V(s1) - V(s2)) = 0
    sink.add(kp, p1, 1.0);
    sink.add(kp, p2, -1.0);
    sink.add(kp, s1, -n);
    sink.add(kp, s2, n);
    // n Ip + Is = 0
    sink.add(ks, kp, n);
    sink.add(ks, ks, 1.0);
}

}  // namespace

void stamp_transformer_dc_kernel(StampSink& sink, Eigen::VectorXd& b, const TransformerParams& p,
                                 const int nodes[4], int kp, int ks) {
    transformer_entries(sink, p, nodes, kp, ks);
    // Both branch equations have a zero right side, so these entries are set rather than added to.
    // The DC stamp has no magnetising branch.
    b[kp] = 0.0;
    b[ks] = 0.0;
}

// The magnetising inductance lm across the primary by backward Euler: the
// conductance dt/lm in parallel with the magnetising current of the previous
// state, which flows from p1 to p2.
void stamp_transformer_transient_kernel(StampSink& sink, Eigen::VectorXd& b,
                                        const TransformerParams& p, const int nodes[4], int kp,
                                        int ks, double dt, double magnetizing_current) {
    transformer_entries(sink, p, nodes, kp, ks);
    // An lm of 0 or less means there is no magnetising branch, which also keeps the division below
    // defined.
    if (p.lm > 0) {
        // Worked example: with dt = 1e-6 and lm = 1e-3, the conductance is 1e-3 S.
        sink.conductance(nodes[0], nodes[1], dt / p.lm);
    }
    // The right side, including the zeroed branch rows, comes from the history kernel, which can
    // also be called on its own.
    stamp_transformer_history_kernel(b, p, nodes, kp, ks, magnetizing_current);
}

void stamp_transformer_history_kernel(Eigen::VectorXd& b, const TransformerParams& p,
                                      const int nodes[4], int kp, int ks,
                                      double magnetizing_current) {
    b[kp] = 0.0;
    b[ks] = 0.0;
    if (p.lm > 0) {
        // The previous magnetising current is held as a source, so that the backward Euler step
        // gives i = i_prev + (dt / lm) v.
        inject_current(b, nodes[0], nodes[1], -magnetizing_current);
    }
}

// The magnetising branch carries im = v / (lm alpha) - beta / alpha from p1
// to p2: the conductance 1 / (lm alpha) and a current source.
void stamp_transformer_rate_kernel(StampSink& sink, Eigen::VectorXd& b, const TransformerParams& p,
                                   const int nodes[4], int kp, int ks, double alpha, double beta) {
    // This form is v = lm (alpha im + beta). With alpha = 1/dt and beta = -i_prev/dt, the
    // conductance becomes dt/lm and beta/alpha becomes -i_prev, which is the same as the transient
    // kernel.
    transformer_entries(sink, p, nodes, kp, ks);
    if (p.lm > 0) {
        sink.conductance(nodes[0], nodes[1], 1.0 / (p.lm * alpha));
    }
    stamp_transformer_rate_history_kernel(b, p, nodes, kp, ks, alpha, beta);
}

void stamp_transformer_rate_history_kernel(Eigen::VectorXd& b, const TransformerParams& p,
                                           const int nodes[4], int kp, int ks, double alpha,
                                           double beta) {
    b[kp] = 0.0;
    b[ks] = 0.0;
    if (p.lm > 0) {
        // Injects beta / alpha, the same sign convention as the -magnetizing_current injected by
        // the transient history.
        inject_current(b, nodes[0], nodes[1], beta / alpha);
    }
}

}  // namespace detail

using detail::StampSink;

void MNAAssembler::stamp_transformer_dc(Triplets& triplets, Eigen::VectorXd& b,
                                        const Component& component, int branch_p, int branch_s) {
    const auto& p = std::get<TransformerParams>(component.params);
    const int nodes[4] = {node_of(component, 0), node_of(component, 1), node_of(component, 2),
                          node_of(component, 3)};
    // The branch indices and the size of b are checked before anything is stamped.
    check_branch(branch_p);
    check_branch(branch_s);
    check_size(b, "b");
    StampSink sink = StampSink::to_triplets(triplets);
    detail::stamp_transformer_dc_kernel(sink, b, p, nodes, branch_p, branch_s);
}

void MNAAssembler::stamp_transformer_transient(Triplets& triplets, Eigen::VectorXd& b,
                                               const Component& component, int branch_p,
                                               int branch_s, const Eigen::VectorXd& x_prev,
                                               double dt, double magnetizing_current) {
    const auto& p = std::get<TransformerParams>(component.params);
    const int nodes[4] = {node_of(component, 0), node_of(component, 1), node_of(component, 2),
                          node_of(component, 3)};
    check_branch(branch_p);
    check_branch(branch_s);
    check_size(b, "b");
    // x_prev is only checked for size here; the history arrives through magnetizing_current.
    check_size(x_prev, "x_prev");
    StampSink sink = StampSink::to_triplets(triplets);
    detail::stamp_transformer_transient_kernel(sink, b, p, nodes, branch_p, branch_s, dt,
                                               magnetizing_current);
}

}  // namespace kelvor
