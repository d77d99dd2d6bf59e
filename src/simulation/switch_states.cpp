// The switches' run-time states: moved by their control voltages, checked
// for events, settled one at a time, looked up by name.

#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

#include "assembler_internals.h"
#include "kelvor/mna_assembler.h"

namespace kelvor {

using namespace assembler_detail;

// Returns the voltage between control nodes node[2] and node[3], together with the threshold vth.
// If the element has a recorded control fault, that fault is raised before either node is read.
MNAAssembler::SwitchControl MNAAssembler::switch_control(const Element& e,
                                                        const Eigen::VectorXd& x) const {
    if (e.control_fault >= 0) {
        raise_fault(faults_[e.control_fault]);
    }
    return {detail::node_voltage(x, e.node[2]) - detail::node_voltage(x, e.node[3]),
            std::get<SwitchParams>(component_of(e).params).vth};
}

namespace {

// Moves a state to what the control voltage vc asks for, recording t at a
// change; a NaN control voltage changes nothing. True when it changed.
bool follow_control(SwitchState& state, double vc, double vth, double t) {
    // The control voltage is stored even when the state does not change.
    state.control_voltage = vc;
    if (vc > vth) {
        if (!state.is_on) {
            state.is_on = true;
            state.turn_on_time = t;
            return true;
        }
    } else if (vc <= vth && state.is_on) {
        state.is_on = false;
        state.turn_off_time = t;
        return true;
    }
    return false;
}

}  // namespace

void MNAAssembler::update_switch_states(const Eigen::VectorXd& x, double t) {
    check_unchanged();
    check_size(x, "x");
    for (int index : switch_elements_) {
        const Element& e = elements_[index];
        // Elements without a state slot are skipped.
        if (e.state < 0) {
            continue;
        }
        const SwitchControl ctl = switch_control(e, x);
        // All switches are judged against the same x in one pass, so the result does not depend on
        // the order of the switches.
        follow_control(switch_states_[e.state], ctl.voltage, ctl.vth, t);
    }
}

bool MNAAssembler::check_switch_events(const Eigen::VectorXd& x) const {
    check_unchanged();
    check_size(x, "x");
    for (int index : switch_elements_) {
        const Element& e = elements_[index];
        if (e.state < 0) {
            continue;
        }
        const SwitchControl ctl = switch_control(e, x);
        // Only reports a disagreement and changes no state.
        if ((ctl.voltage > ctl.vth) != switch_states_[e.state].is_on) {
            return true;
        }
    }
    return false;
}

// Moves only the first disagreeing switch, in switch_elements_ order, and returns true. It returns
// false once every state agrees, so repeated calls settle switches one at a time.
bool MNAAssembler::update_first_switch_state(const Eigen::VectorXd& x, double t) {
    check_unchanged();
    check_size(x, "x");
    for (int index : switch_elements_) {
        const Element& e = elements_[index];
        if (e.state < 0) {
            continue;
        }
        const SwitchControl ctl = switch_control(e, x);
        SwitchState& state = switch_states_[e.state];
        if ((ctl.voltage > ctl.vth) != state.is_on &&
            follow_control(state, ctl.voltage, ctl.vth, t)) {
            return true;
        }
    }
    return false;
}

void MNAAssembler::set_switch_states(const std::vector<SwitchState>& states) {
    if (states.size() != switch_states_.size()) {
        throw std::invalid_argument("Switch states: expected " +
                                    std::to_string(switch_states_.size()) + " entries");
    }
    // Only the count is checked; the states are copied whole as given.
    switch_states_ = states;
}

// Linear search that returns the first state with the name; nullptr if there is none.
SwitchState* MNAAssembler::find_switch_state(const std::string& name) {
    for (auto& s : switch_states_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

const SwitchState* MNAAssembler::find_switch_state(const std::string& name) const {
    for (const auto& s : switch_states_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace kelvor
