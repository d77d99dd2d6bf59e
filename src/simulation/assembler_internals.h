#pragma once

// The assembler's own records, shared by the files that implement it
// (mna_assembler.cpp, assembler_fast_path.cpp, switch_states.cpp).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelvor/mna_assembler.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace assembler_detail {

enum FaultKind : int { kNoFault = 0, kUnknownNode = 1, kMissingTerminal = 2 };

inline uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A run from initial conditions starts every capacitor at its `ic` and every
// inductor at its `ic`, whatever the state vector shows: a capacitor between
// two nodes that are not ground has no node of its own to carry it.
inline double previous_voltage(const CapacitorParams& p, int n1, int n2,
                               const Eigen::VectorXd& x_prev, bool initial_conditions) {
    return initial_conditions
               ? p.ic
               : detail::node_voltage(x_prev, n1) - detail::node_voltage(x_prev, n2);
}

inline double previous_current(const InductorParams& p, int k, const Eigen::VectorXd& x_prev,
                               bool initial_conditions) {
    return initial_conditions ? p.ic : x_prev[k];
}

}  // namespace assembler_detail

// A terminal that is missing or names no node. A directly appended component
// can have one; it is reported when the element is used.
struct MNAAssembler::Fault {
    int kind = assembler_detail::kNoFault;
    std::string message;
};

// A component with its node, branch, switch-state and transformer indices
// resolved once, so that no stamp looks anything up by name. Kept small: the
// per-step passes walk all of them.
struct MNAAssembler::Element {
    size_t component = 0;
    ComponentType type = ComponentType::Resistor;
    int node[4] = {-1, -1, -1, -1};
    int branch[2] = {-1, -1};
    int state = -1;          // switch: index into switch_states_, -1 when none
    int transformer = -1;    // transformer: index into the magnetising currents
    int storage = -1;        // energy-storing element: its first storage slot
    int fault = -1;          // index into faults_ for the terminals it stamps
    int control_fault = -1;  // index into faults_ for a switch's control terminals
};

// Capacitors and inductors carry copies of their records and indices, so the
// per-step history pass over a large circuit reads one compact array instead
// of every Component. Other kinds (and faulty elements) go through the
// element's generic stamp.
struct MNAAssembler::HistoryItem {
    enum Kind { Generic, Capacitor, Inductor } kind = Generic;
    int element = -1;
    int n1 = -1;
    int n2 = -1;
    int k = -1;
    CapacitorParams capacitor;
    InductorParams inductor;
    // C/dt or L/dt of the step whose matrix values are kept, so that a step
    // that keeps them divides nothing.
    double g = 0.0;
};

// One system kind (DC or transient) with a fixed compressed pattern: the
// union of the positions of its linear stamps and of the nonlinear stamps.
// Every entry a stamp emits has a precomputed slot in the value array.
struct MNAAssembler::FastSystem {
    SparseMatrix J;
    std::vector<int> slot_of_entry;  // linear entries first, then nonlinear ones
    std::vector<int> lin_begin;      // first entry of each element's linear stamps
    std::vector<int> nl_begin;       // first entry of each nonlinear element's stamps
    std::vector<int> nl_slots;       // distinct slots that nonlinear stamps reach
    // Slot values start at -0.0, which adds exactly: -0.0 + v == v for every v,
    // so each slot ends as the triplet sum in stamp order.
    std::vector<double> lin_values;
    std::vector<double> nl_values;
    Eigen::VectorXd b_lin;
    Eigen::VectorXd b_nl;
    Eigen::VectorXd b;
    // The linear matrix values depend only on dt, the integration rule's
    // alpha and the switch states: keep them.
    bool lin_valid = false;
    bool lin_rate_form = false;
    uint64_t lin_alpha_bits = 0;
    // The step's diodes carry their charge companions (transient system).
    bool charges = false;
    uint64_t lin_dt_bits = 0;
    std::vector<char> lin_switches;
    // The key of J's values: the source names this matrix (its pattern never
    // changes), the version goes up whenever a value of J changes.
    uint64_t source = new_matrix_source();
    uint64_t version = 0;
    // J x at product_x, kept while J keeps product_version: a step's first
    // iterate is the last one of the step before, whose product J x is known
    // when the matrix did not change in between.
    Eigen::VectorXd product;
    Eigen::VectorXd product_x;
    uint64_t product_version = 0;
    bool product_valid = false;

    // Puts the linear values into J, except at the slots devices reach (the
    // next evaluation writes those, and compares them then); moves the
    // version when a value changed bit for bit.
    void take_linear_values() {
        double* v = J.valuePtr();
        bool changed = false;
        size_t next_device_slot = 0;
        for (size_t s = 0; s < lin_values.size(); ++s) {
            if (next_device_slot < nl_slots.size() &&
                nl_slots[next_device_slot] == static_cast<int>(s)) {
                ++next_device_slot;
                continue;
            }
            changed = changed || assembler_detail::bits_of(v[s]) !=
                                     assembler_detail::bits_of(lin_values[s]);
            v[s] = lin_values[s];
        }
        if (changed) {
            ++version;
        }
    }

    const Eigen::VectorXd& product_at(const Eigen::VectorXd& x) {
        const bool known = product_valid && product_version == version &&
                           product_x.size() == x.size() &&
                           (x.size() == 0 ||  // an empty vector's data may be null
                            std::memcmp(product_x.data(), x.data(),
                                        sizeof(double) * static_cast<size_t>(x.size())) == 0);
        if (!known) {
            product_valid = false;
            product.noalias() = J * x;
            product_x = x;
            product_version = version;
            product_valid = true;
        }
        return product;
    }
};

}  // namespace kelvor
