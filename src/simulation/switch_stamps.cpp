// Voltage-controlled switch: a resistance of ron when closed, roff when open.
// The state itself is moved by MNAAssembler::update_switch_states.

#include <variant>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace detail {

void stamp_switch_kernel(StampSink& sink, const SwitchParams& p, bool is_on, int n1, int n2) {
    sink.conductance(n1, n2, is_on ? 1.0 / p.ron : 1.0 / p.roff);
}

}  // namespace detail

void MNAAssembler::stamp_switch(Triplets& triplets, Eigen::VectorXd&, const Component& component,
                                const SwitchState& state) {
    const auto& p = std::get<SwitchParams>(component.params);
    const int n1 = node_of(component, 0);
    const int n2 = node_of(component, 1);
    detail::StampSink sink = detail::StampSink::to_triplets(triplets);
    detail::stamp_switch_kernel(sink, p, state.is_on, n1, n2);
}

}  // namespace kelvor
