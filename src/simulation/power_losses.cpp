// Power-loss accounting: switching-loss tables, switching and recovery
// energies, conduction energy per step, diode states and efficiency.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

#include "kelvor/simulator.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace {

constexpr double kConductingCurrent = 1e-6;  // A: a diode above it conducts

// Lower index of the interval that holds v (already clamped into the axis).
size_t lower_index(const std::vector<double>& axis, double v) {
    if (axis.size() < 2) {
        return 0;
    }
    for (size_t k = 0; k + 2 <= axis.size(); ++k) {
        if (axis[k + 1] >= v) {
            return k;
        }
    }
    return axis.size() - 2;
}

double interpolate(const std::vector<double>& voltages, const std::vector<double>& currents,
                   const std::vector<double>& grid, double v, double i) {
    // A grid of the wrong size counts as empty: nothing reads outside it.
    if (voltages.empty() || currents.empty() || grid.empty() ||
        grid.size() != voltages.size() * currents.size()) {
        return 0.0;
    }
    // Values outside the axes are held at the table edges rather than extrapolated.
    const double vc = std::max(std::min(voltages.back(), v), voltages.front());
    const double ic = std::max(std::min(currents.back(), i), currents.front());
    const size_t a = lower_index(voltages, vc);
    // With a one-point axis a1 equals a and the weight below is 0, so that axis drops out.
    const size_t a1 = std::min(a + 1, voltages.size() - 1);
    const size_t b = lower_index(currents, ic);
    const size_t b1 = std::min(b + 1, currents.size() - 1);
    const double r = a1 != a ? (vc - voltages[a]) / (voltages[a1] - voltages[a]) : 0.0;
    const double s = b1 != b ? (ic - currents[b]) / (currents[b1] - currents[b]) : 0.0;
    const size_t nv = voltages.size();
    // The grid is stored with the voltage index fastest: entry (va, cb) sits at cb·nv + va.
    auto at = [&](size_t va, size_t cb) { return grid[cb * nv + va]; };
    // Bilinear blend. Example: voltages {100, 200}, currents {10, 20}, grid {1, 2, 3, 4}, v = 150
    // and i = 15 give r = s = 0.5 and a result of 2.5.
    return (1 - r) * (1 - s) * at(a, b) + r * (1 - s) * at(a1, b) + (1 - r) * s * at(a, b1) +
           r * s * at(a1, b1);
}

// The same size rule interpolate applies, checked before interpolating to decide whether a grid
// may be used.
bool usable(const SwitchingLossTable& t, const std::vector<double>& grid) {
    return !grid.empty() && grid.size() == t.voltages.size() * t.currents.size();
}

}  // namespace

double SwitchingLossTable::interpolate_eon(double voltage, double current) const {
    return interpolate(voltages, currents, eon, voltage, current);
}

double SwitchingLossTable::interpolate_eoff(double voltage, double current) const {
    return interpolate(voltages, currents, eoff, voltage, current);
}

double SwitchingLossTable::interpolate_err(double voltage, double current) const {
    return interpolate(voltages, currents, err, voltage, current);
}

// Keyed by component name; a second call for the same name replaces the table.
void Simulator::set_switching_loss_table(const std::string& component_name,
                                         const SwitchingLossTable& table) {
    loss_tables_[component_name] = table;
}

double Simulator::calculate_switching_loss(const Component& component, const SwitchState&,
                                           double voltage, double current, bool turning_on) {
    double energy = 0.0;
    const auto table = loss_tables_.find(component.name);
    if (table != loss_tables_.end()) {
        // The table is read at |voltage| and |current|, so the sign of either does not change the
        // energy.
        const SwitchingLossTable& t = table->second;
        // An empty (or ill-sized) grid interpolates to 0.
        energy = turning_on ? t.interpolate_eon(std::abs(voltage), std::abs(current))
                            : t.interpolate_eoff(std::abs(voltage), std::abs(current));
    } else {
        const auto& p = std::get<SwitchParams>(component.params);
        // Without a table the energy is 0.5·|V·I|·1e-6·ron, so 400 V, 10 A and ron 0.1 give 2e-4;
        // std::get throws if the component holds no SwitchParams.
        energy = std::abs(voltage * current) * 0.5 * (1e-6 * p.ron);
    }
    // Every call adds to the turn-on or turn-off total and to the component's switching total.
    if (turning_on) {
        losses_.turn_on_loss += energy;
    } else {
        losses_.turn_off_loss += energy;
    }
    losses_.switching_by_component[component.name] += energy;
    return energy;
}

double Simulator::calculate_reverse_recovery_loss(const Component& component, double current,
                                                  double current_slope) {
    const auto& p = std::get<DiodeParams>(component.params);
    double energy;
    const auto table = loss_tables_.find(component.name);
    // The table is used only when its err grid fits the axes; it is read at the breakdown voltage
    // bv and |current|.
    if (table != loss_tables_.end() && usable(table->second, table->second.err)) {
        energy = table->second.interpolate_err(p.bv, std::abs(current));
    } else {
        // With no usable table and tt of zero or less, nothing is booked.
        if (p.tt <= 0) {
            return 0.0;
        }
        energy = std::abs(current) * p.tt * p.bv * 0.35;
        // A positive slope scales the energy by sqrt(slope / 1e8), capped at 2: 4e8 A/s doubles it
        // and 1e6 A/s gives a tenth. From book_diode_states the slope is (new − previous)/dt with
        // the new current below the previous one, so for a positive dt it is negative and no
        // scaling applies.
        if (current_slope > 0) {
            energy *= std::min(2.0, std::sqrt(std::abs(current_slope) / 1e8));
        }
    }
    losses_.reverse_recovery_loss += energy;
    losses_.switching_by_component[component.name] += energy;
    return energy;
}

// ---- Resolved elements ----

// Built over the components the present numbering covers, when first needed;
// a terminal that names no node throws here as it would in a stamp.
void Simulator::ensure_loss_elements() {
    if (loss_elements_valid_) {
        return;
    }
    loss_elements_.clear();
    switch_elements_.clear();
    const auto& components = circuit_.components();
    // Only the first numbered_components_ components are covered, and types other than these four
    // are skipped.
    for (size_t i = 0; i < numbered_components_ && i < components.size(); ++i) {
        const Component& c = components[i];
        size_t terminals = 0;
        switch (c.type) {
            case ComponentType::Switch:
                terminals = 4;
                break;
            case ComponentType::Diode:
                terminals = 2;
                break;
            case ComponentType::MOSFET:
            case ComponentType::IGBT:
                terminals = 3;
                break;
            default:
                continue;
        }
        LossElement e;
        e.component = i;
        e.type = c.type;
        for (size_t t = 0; t < terminals; ++t) {
            // Terminal counts are 4 for a switch, 2 for a diode and 3 for a MOSFET or IGBT;
            // conduction booking reads only the first two terminals of a switch.
            if (t >= c.nodes.size()) {
                throw std::out_of_range("Component " + c.name + " has " +
                                        std::to_string(c.nodes.size()) + " terminals, needs " +
                                        std::to_string(terminals));
            }
            const int index = circuit_.node_index(c.nodes[t]);
            if (index >= numbered_nodes_) {
                throw std::out_of_range("Node " + c.nodes[t] +
                                        " was added after the assembler was built");
            }
            e.node[t] = index;
        }
        // e.state becomes the index of the switch state with the same name; if none matches it
        // keeps its initial value, and book_conduction skips a switch whose state is negative.
        if (c.type == ComponentType::Switch) {
            const auto& states = assembler_.switch_states();
            for (size_t s = 0; s < states.size(); ++s) {
                if (states[s].name == c.name) {
                    e.state = static_cast<int>(s);
                    break;
                }
            }
            // switch_elements_ holds positions in loss_elements_, taken just before the push
            // below.
            switch_elements_.push_back(loss_elements_.size());
        }
        loss_elements_.push_back(e);
    }
    // The flag stays set until cleared elsewhere, so later calls reuse these elements.
    loss_elements_valid_ = true;
}

void Simulator::reset_losses() {
    losses_.conduction_loss = 0.0;
    losses_.turn_on_loss = 0.0;
    losses_.turn_off_loss = 0.0;
    losses_.reverse_recovery_loss = 0.0;
    losses_.conduction_by_component.clear();
    losses_.switching_by_component.clear();
    // conduction_by_component was just cleared, so the pointers into it are dropped; the diode
    // pointers stay, since diode_states_ is not touched.
    for (LossElement& e : loss_elements_) {
        e.conduction = nullptr;
    }
}

// During a run the entry is looked up once per component and kept (map
// entries never move); outside a run the map may have been changed by the
// caller, so it is looked up every time.
double& Simulator::conduction_entry(LossElement& e) {
    // operator[] creates a zero entry on first use, so a component gains an entry the first time
    // it books conduction.
    if (conduction_entries_cached_) {
        if (e.conduction == nullptr) {
            e.conduction =
                &losses_.conduction_by_component[circuit_.components()[e.component].name];
        }
        return *e.conduction;
    }
    return losses_.conduction_by_component[circuit_.components()[e.component].name];
}

// diode_states only ever gains entries, so a kept pointer stays valid.
Simulator::DiodeState& Simulator::diode_state(LossElement& e) {
    if (e.diode == nullptr) {
        // A first lookup creates the state with its default values.
        e.diode = &diode_states_[circuit_.components()[e.component].name];
    }
    return *e.diode;
}

void Simulator::check_state_vector(const Eigen::VectorXd& x, const char* what) const {
    if (x.size() != assembler_.num_unknowns()) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(x.size()) +
                                    " entries, the system has " +
                                    std::to_string(assembler_.num_unknowns()) + " unknowns");
    }
}

// ---- Conduction ----

void Simulator::book_conduction(const Eigen::VectorXd& x, double dt, const char* switch_on) {
    using detail::node_voltage;
    const auto& components = circuit_.components();
    const auto& states = assembler_.switch_states();
    // Each element adds power·dt both to the overall conduction total and to its own per-component
    // entry.
    for (LossElement& e : loss_elements_) {
        const Component& c = components[e.component];
        const int* n = e.node;
        double power = 0.0;
        switch (e.type) {
            case ComponentType::Switch: {
                if (e.state < 0) {
                    continue;
                }
                // A non-null switch_on overrides the assembler's is_on and is indexed by the same
                // state index.
                const bool on = switch_on ? switch_on[e.state] != 0 : states[e.state].is_on;
                if (!on) {
                    continue;
                }
                const auto& p = std::get<SwitchParams>(c.params);
                const double v = node_voltage(x, n[0]) - node_voltage(x, n[1]);
                // The current is v/ron, so the power is v²/ron: 0.1 V across 0.01 Ω gives 1 W.
                const double i = v / p.ron;
                power = i * i * p.ron;
                break;
            }
            case ComponentType::Diode: {
                const auto& p = std::get<DiodeParams>(c.params);
                const double v = node_voltage(x, n[0]) - node_voltage(x, n[1]);
                // Only a forward voltage books diode conduction.
                if (v > 0) {
                    power = detail::diode_current(p, v) * v;
                }
                break;
            }
            case ComponentType::MOSFET: {
                const auto& p = std::get<MOSFETParams>(c.params);
                const double vgs = node_voltage(x, n[1]) - node_voltage(x, n[2]);
                const double vds = node_voltage(x, n[0]) - node_voltage(x, n[2]);
                const detail::MosfetPoint m = detail::mosfet_channel_at(p, vgs, vds);
                // The same channel model as the stamp is used, so only the channel current counts
                // and no body-diode current is included.
                if (m.on) {
                    power = std::abs(m.id * vds);
                }
                break;
            }
            case ComponentType::IGBT: {
                const auto& p = std::get<IGBTParams>(c.params);
                const double vge = node_voltage(x, n[1]) - node_voltage(x, n[2]);
                const double vce = node_voltage(x, n[0]) - node_voltage(x, n[2]);
                const detail::IgbtPoint path = detail::igbt_path_at(p, vge, vce);
                if (path.conducting) {
                    const double ic = path.current;
                    // Example: ic = 10 A, rce_on = 0.05 and vce_sat = 1.5 give 5 + 15 = 20 W.
                    power = ic * ic * p.rce_on + p.vce_sat * ic;
                }
                break;
            }
            default:
                continue;
        }
        const double energy = power * dt;
        losses_.conduction_loss += energy;
        conduction_entry(e) += energy;
    }
}

void Simulator::accumulate_conduction_losses(const Eigen::VectorXd& x, double dt) {
    ensure_loss_elements();
    check_state_vector(x, "x");
    // A null switch_on makes switch conduction follow the assembler's present switch states.
    book_conduction(x, dt, nullptr);
}

// ---- Diode states ----

void Simulator::book_diode_states(const Eigen::VectorXd& x, double dt) {
    using detail::node_voltage;
    const auto& components = circuit_.components();
    for (LossElement& e : loss_elements_) {
        if (e.type != ComponentType::Diode) {
            continue;
        }
        const Component& c = components[e.component];
        const auto& p = std::get<DiodeParams>(c.params);
        const double v = node_voltage(x, e.node[0]) - node_voltage(x, e.node[1]);
        const double i = detail::diode_current(p, v);
        DiodeState& state = diode_state(e);
        const bool conducts = i > kConductingCurrent;
        // Recovery is booked once, on the step where a diode that carried more than the threshold
        // stops conducting, using the current from the previous step.
        if (state.conducting && !conducts && state.current > kConductingCurrent) {
            calculate_reverse_recovery_loss(c, state.current, (i - state.current) / dt);
        }
        state.current = i;
        state.conducting = conducts;
    }
}

// The second vector is not used.
void Simulator::update_diode_states(const Eigen::VectorXd& x, const Eigen::VectorXd&, double dt) {
    ensure_loss_elements();
    check_state_vector(x, "x");
    book_diode_states(x, dt);
}

// ---- Efficiency ----

EfficiencyResult Simulator::calculate_efficiency(
    const SimulationResult& result, const std::vector<std::string>& node_names,
    const std::vector<std::string>& source_names) const {
    EfficiencyResult out;
    const auto& time = result.time;
    // Fewer than two samples, or a time span that is not positive (NaN included), return the
    // default result.
    if (time.size() < 2 || !(time.back() - time.front() > 0)) {
        return out;
    }
    // Resolved for their errors alone; they do not enter the figures.
    for (const std::string& name : node_names) {
        // A name for which node_index throws std::runtime_error is ignored; other exceptions
        // propagate.
        try {
            (void)circuit_.node_index(name);
        } catch (const std::runtime_error&) {
        }
    }

    struct Source {
        long node;
        long branch;
    };
    std::vector<Source> sources;
    for (const std::string& name : source_names) {
        const Component* c = circuit_.find_component(name);
        // Names that are missing or not voltage sources are skipped.
        if (c == nullptr || c->type != ComponentType::VoltageSource) {
            continue;
        }
        // node is the index of the first terminal and branch the source's current unknown; either
        // is -1 when absent, and read then yields 0.
        const long node = c->nodes.empty() ? -1 : circuit_.node_index(c->nodes[0]);
        const auto branch = assembler_.branch_index().find(c->name);
        sources.push_back({node, branch == assembler_.branch_index().end() ? -1L
                                                                           : long{branch->second}});
    }

    auto read = [](const StoredStates::value_type& x, long index) {
        return index >= 0 && index < x.size() ? x[index] : 0.0;
    };
    double input = 0.0;
    // Rectangle rule: sample k stands for the interval from time[k-1] to time[k]; the loop stops
    // early if data is shorter than time.
    for (size_t k = 1; k < time.size(); ++k) {
        if (k >= result.data.size()) {
            break;
        }
        const StoredStates::value_type x = result.data[k];
        const double span = time[k] - time[k - 1];
        for (const Source& s : sources) {
            // V·(−I) for each source; only positive values, where the source delivers power, add
            // to the input. Example: 12 V and a branch current of −2 A over 1 µs add 2.4e-5 J.
            const double power = read(x, s.node) * -read(x, s.branch);
            if (power > 0) {
                input += power * span;
            }
        }
    }

    out.input_energy = input;
    out.loss_energy = losses_.turn_on_loss + losses_.turn_off_loss +
                      losses_.reverse_recovery_loss + losses_.conduction_loss;
    // Output is not measured: it is the input minus the total of all booked losses.
    out.output_energy = out.input_energy - out.loss_energy;
    // With no input energy the efficiency keeps its default; otherwise it is clamped to [0, 1].
    if (out.input_energy > 0) {
        out.efficiency = std::max(0.0, std::min(1.0, out.output_energy / out.input_energy));
    }
    // duration is positive here, as the check at the top ensures.
    const double duration = time.back() - time.front();
    out.average_input_power = out.input_energy / duration;
    out.average_output_power = out.output_energy / duration;
    out.average_loss_power = out.loss_energy / duration;
    return out;
}

}  // namespace kelvor
