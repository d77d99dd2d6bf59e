#include "kelvor/thermal_simulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "../common/fixed_format.h"
#include "foster_fit.h"

namespace kelvor {

namespace {

double sum_rth(const std::vector<ThermalRCStage>& stages) {
    double sum = 0.0;
    for (const auto& s : stages) {
        sum += s.rth;
    }
    return sum;
}

// Beyond this many time constants a stage is taken as settled.
constexpr double kSettledTauRatio = 10.0;

// The power of a state's device in this step: none when the map lacks it.
double power_of(const ThermalState& state,
                const std::unordered_map<std::string, double>& device_powers) {
    const auto found = device_powers.find(state.device_name);
    return found != device_powers.end() ? found->second : 0.0;
}

// Caps the fitted network so that a mistaken count cannot exhaust memory.
constexpr int kMaxFitStages = 1000000;

[[noreturn]] void refuse(const std::string& what, const std::string& must, double value) {
    throw std::invalid_argument(what + " must be " + must + ", not " +
                                detail::format_argument(value));
}

constexpr const char* kFinite = "a finite number";
constexpr const char* kResistance = "a finite, non-negative number";

bool is_resistance(double value) { return std::isfinite(value) && value >= 0.0; }

// A resistance that is not a number, or infinite (0 * inf without power),
// makes tj NaN; a negative one puts the junction below its case.
void check_resistance(double value, const char* field, const std::string& device_name) {
    if (!is_resistance(value)) {
        refuse(std::string(field) + " of " + device_name, kResistance, value);
    }
}

// A cth that is not finite describes no stage: a NaN one would pass for a
// stage without mass, an infinite one for a stage that never heats. One of 0
// or less is a stage without mass, which settles at once.
void check_stages(const std::vector<ThermalRCStage>& stages, const char* list,
                  const std::string& device_name) {
    for (size_t i = 0; i < stages.size(); ++i) {
        const ThermalRCStage& s = stages[i];
        if (is_resistance(s.rth) && std::isfinite(s.cth)) {
            continue;
        }
        const std::string where =
            std::string(list) + "[" + std::to_string(i) + "] of " + device_name;
        if (!is_resistance(s.rth)) {
            refuse("rth of " + where, kResistance, s.rth);
        }
        refuse("cth of " + where, kFinite, s.cth);
    }
}

// Every resistance and stage is judged, whichever the type uses: the
// simulator keeps the whole model and hands it back through find_model.
void check_model(const ThermalModel& model) {
    check_resistance(model.rth_jc, "rth_jc", model.device_name);
    check_resistance(model.rth_cs, "rth_cs", model.device_name);
    check_resistance(model.rth_sa, "rth_sa", model.device_name);
    check_stages(model.foster.stages, "foster.stages", model.device_name);
    check_stages(model.cauer_stages, "cauer_stages", model.device_name);
}

// The stage of a resistance and a time constant. Without resistance nothing
// is delayed, and tau / 0 would be an infinite cth: a stage without mass.
ThermalRCStage stage_of(double rth, double tau) { return {rth, rth == 0.0 ? 0.0 : tau / rth}; }

std::string curve_point(size_t i) { return "zth_curve[" + std::to_string(i) + "]"; }

// Equal resistances summing to the last Zth, time constants spaced evenly in
// log from the first time to the last: all that two points determine.
FosterNetwork log_spaced_network(double t0, double t_last, double z_last, int num_stages,
                                 const std::string& last_point) {
    FosterNetwork network;
    const double rth = z_last / num_stages;
    const auto add_stage = [&](double tau) {
        const ThermalRCStage s = stage_of(rth, tau);
        if (!std::isfinite(s.cth)) {
            throw std::invalid_argument("Zth of " + last_point +
                                        " is too small for its time: a fitted cth would not "
                                        "be finite");
        }
        network.stages.push_back(s);
    };
    network.stages.reserve(static_cast<size_t>(num_stages));
    if (num_stages == 1) {
        // Log-spacing has no step for one stage: take the geometric middle,
        // without forming the product, which can leave the range of a double.
        add_stage(std::sqrt(t0) * std::sqrt(t_last));
        return network;
    }
    // In logarithms throughout: t_last / t0, or t0 times a power of ten, can
    // leave the range of a double although every time constant is within it.
    const double log_t0 = std::log10(t0);
    const double decades = std::log10(t_last) - log_t0;
    for (int i = 0; i < num_stages; ++i) {
        const double fraction = static_cast<double>(i) / static_cast<double>(num_stages - 1);
        add_stage(std::pow(10.0, log_t0 + fraction * decades));
    }
    return network;
}

}  // namespace

double FosterNetwork::rth_total() const { return sum_rth(stages); }

double FosterNetwork::zth(double t) const {
    double z = 0.0;
    for (const auto& s : stages) {
        if (s.rth == 0.0) {
            // No resistance, no rise: its cth (often tau / 0) must not reach the sum.
            continue;
        }
        if (!(s.cth > 0.0)) {
            z += s.rth;
        } else if (t != 0.0) {
            z += s.rth * (1.0 - std::exp(-t / (s.rth * s.cth)));
        }
        // A stage with capacitance has not risen yet at t = 0, whatever its tau.
    }
    return z;
}

double ThermalModel::rth_ja() const {
    double jc = rth_jc;
    switch (type) {
        case ThermalNetworkType::Foster:
            jc = foster.rth_total();
            break;
        case ThermalNetworkType::Cauer:
            jc = sum_rth(cauer_stages);
            break;
        default:
            break;
    }
    return jc + rth_cs + rth_sa;
}

void ThermalSimulator::add_model(const ThermalModel& model) {
    check_model(model);
    models_.push_back(model);
}

void ThermalSimulator::initialize() {
    states_.clear();
    state_models_.clear();
    warnings_.clear();
    time_ = 0.0;
    states_.reserve(models_.size());
    state_models_.reserve(models_.size());
    for (size_t i = 0; i < models_.size(); ++i) {
        const ThermalModel& model = models_[i];
        ThermalState state;
        state.device_name = model.device_name;
        state.tj = state.tc = state.ts = state.tj_peak = ambient_;
        if (model.type == ThermalNetworkType::Foster) {
            state.stage_rises.assign(model.foster.stages.size(), 0.0);
        }
        states_.push_back(std::move(state));
        state_models_.push_back(i);
    }
}

// A state follows the model it was made from; one renamed since (through
// find_state) follows the first model of its new name, or none.
const ThermalModel* ThermalSimulator::stepping_model(size_t k) const {
    const ThermalModel* model = &models_[state_models_[k]];
    if (model->device_name != states_[k].device_name) {
        model = find_model(states_[k].device_name);
    }
    return model;
}

void ThermalSimulator::issue(const ThermalState& state, bool is_failure) {
    warnings_.push_back({state.device_name, state.tj, time_, is_failure});
}

double ThermalSimulator::step(double dt,
                              const std::unordered_map<std::string, double>& device_powers) {
    // A NaN or negative increment would poison or rewind the time and every
    // Foster state for good, after which no limit could ever be reported.
    if (!std::isfinite(dt) || dt < 0.0) {
        throw std::invalid_argument("dt must be a finite, non-negative number");
    }
    // So would a power that is not finite (inf - inf at the next step), and
    // every power is checked before the first state moves.
    for (size_t k = 0; k < states_.size(); ++k) {
        if (stepping_model(k) == nullptr) {
            continue;
        }
        const double p = power_of(states_[k], device_powers);
        if (!std::isfinite(p)) {
            throw std::invalid_argument("power of " + states_[k].device_name +
                                        " must be a finite number, not " +
                                        detail::format_argument(p));
        }
    }

    // The time moves first: peaks and warnings of this step carry the new time.
    time_ += dt;
    double hottest = ambient_;

    for (size_t k = 0; k < states_.size(); ++k) {
        ThermalState& state = states_[k];
        const ThermalModel* found_model = stepping_model(k);
        if (found_model == nullptr) {
            continue;
        }
        const ThermalModel& model = *found_model;

        const double p = power_of(state, device_powers);
        state.power_in = p;

        state.ts = ambient_ + p * model.rth_sa;
        switch (model.type) {
            case ThermalNetworkType::Foster: {
                const auto& stages = model.foster.stages;
                auto& rises = state.stage_rises;
                const size_t n = std::min(stages.size(), rises.size());
                double rise = 0.0;
                for (size_t i = 0; i < n; ++i) {
                    const double r = stages[i].rth;
                    const double c = stages[i].cth;
                    const double target = r * p;
                    const double tau = r * c;
                    if (c > 0.0 && tau > 0.0 && dt / tau <= kSettledTauRatio) {
                        // Exact response of an RC stage to power held over the step.
                        rises[i] += (target - rises[i]) * (1.0 - std::exp(-dt / tau));
                    } else {
                        rises[i] = target;
                    }
                    rise += rises[i];
                }
                state.tc = state.ts + p * model.rth_cs;
                state.tj = state.tc + rise;
                break;
            }
            case ThermalNetworkType::Cauer:
                // Steady state: the Cauer capacitances take no part.
                state.tc = state.ts + p * model.rth_cs;
                state.tj = state.tc + p * sum_rth(model.cauer_stages);
                break;
            default:
                state.tc = ambient_ + p * (model.rth_cs + model.rth_sa);
                state.tj = ambient_ + p * (model.rth_jc + model.rth_cs + model.rth_sa);
                break;
        }

        if (state.tj > state.tj_peak) {
            state.tj_peak = state.tj;
            state.tj_peak_time = time_;
        }
        if (state.tj > model.tj_warn && !state.warned) {
            state.warned = true;
            issue(state, false);
        }
        if (state.tj > model.tj_max && !state.failed) {
            state.failed = true;
            issue(state, true);
        }
        if (state.tj > hottest) {  // a NaN tj leaves it unchanged
            hottest = state.tj;
        }
    }
    return hottest;
}

double ThermalSimulator::junction_temp(const std::string& device_name) const {
    const ThermalState* state = find_state(device_name);
    return state != nullptr ? state->tj : ambient_;
}

const ThermalModel* ThermalSimulator::find_model(const std::string& device_name) const {
    for (const auto& model : models_) {
        if (model.device_name == device_name) {
            return &model;
        }
    }
    return nullptr;
}

ThermalState* ThermalSimulator::find_state(const std::string& device_name) {
    for (auto& state : states_) {
        if (state.device_name == device_name) {
            return &state;
        }
    }
    return nullptr;
}

const ThermalState* ThermalSimulator::find_state(const std::string& device_name) const {
    return const_cast<ThermalSimulator*>(this)->find_state(device_name);
}

double ThermalSimulator::adjust_rds_on(double rds_on_25c, double tj, double tc) const {
    return rds_on_25c * (1.0 + tc * (tj - 25.0));
}

double ThermalSimulator::adjust_vth(double vth_25c, double tj, double tc) const {
    return vth_25c + tc * (tj - 25.0);
}

ThermalModel create_mosfet_thermal(const std::string& name, double rth_jc, double rth_cs,
                                   double rth_sa) {
    ThermalModel model;
    model.device_name = name;
    model.type = ThermalNetworkType::Foster;
    model.rth_jc = rth_jc;
    model.rth_cs = rth_cs;
    model.rth_sa = rth_sa;
    const double rth = rth_jc * 0.25;
    for (const double tau : {1e-3, 1e-2, 0.1, 1.0}) {
        model.foster.stages.push_back(stage_of(rth, tau));
    }
    return model;
}

FosterNetwork fit_foster_network(const std::vector<std::pair<double, double>>& zth_curve,
                                 int num_stages) {
    if (zth_curve.empty()) {
        return {};
    }
    if (num_stages < 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    if (num_stages > kMaxFitStages) {
        throw std::invalid_argument("num_stages must not exceed 1000000");
    }
    if (num_stages == 0) {
        return {};
    }

    // Points at t <= 0 carry no time constant (a curve written from (0, 0)
    // is the natural form); the fit spans the points at positive times, which
    // must come in order: a curve read backwards would span nothing.
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t last = kNone;
    std::vector<double> times;
    std::vector<double> zth;
    for (size_t i = 0; i < zth_curve.size(); ++i) {
        const auto& point = zth_curve[i];
        if (!std::isfinite(point.first)) {
            refuse("time of " + curve_point(i), kFinite, point.first);
        }
        if (!std::isfinite(point.second)) {
            refuse("Zth of " + curve_point(i), kFinite, point.second);
        }
        if (point.first > 0.0) {
            if (last != kNone && !(point.first > zth_curve[last].first)) {
                refuse("time of " + curve_point(i), "greater than that of " + curve_point(last),
                       point.first);
            }
            last = i;
            times.push_back(point.first);
            zth.push_back(point.second);
        }
    }
    if (last == kNone) {
        throw std::invalid_argument("zth_curve has no point at a positive time");
    }
    // The network must be one that add_model takes: no negative resistance.
    if (zth.back() < 0.0) {
        refuse("Zth of " + curve_point(last), "a non-negative number", zth.back());
    }

    const FosterNetwork spaced = log_spaced_network(times.front(), times.back(), zth.back(),
                                                    num_stages, curve_point(last));
    // Two points determine no more than the end value and the span, and a
    // last Zth of 0 leaves no resistance to place.
    if (times.size() < 3 || zth.back() == 0.0) {
        return spaced;
    }
    const std::vector<detail::FittedStage> fitted =
        detail::fit_foster_stages(times, zth, num_stages);
    // Stages the points do not determine carry no resistance; they come
    // first, where their tau of 0 belongs.
    FosterNetwork network;
    network.stages.assign(static_cast<size_t>(num_stages) - fitted.size(), ThermalRCStage{});
    for (const detail::FittedStage& s : fitted) {
        if (s.rth == 0.0) {
            network.stages.push_back({});
        }
    }
    for (const detail::FittedStage& s : fitted) {
        if (s.rth > 0.0) {
            network.stages.push_back(stage_of(s.rth, s.tau));
        }
    }
    // Zth near the largest double: the fitted numbers could overflow, the
    // spaced ones cannot.
    for (const ThermalRCStage& s : network.stages) {
        if (!std::isfinite(s.rth) || !std::isfinite(s.cth)) {
            return spaced;
        }
    }
    return std::isfinite(network.rth_total()) ? network : spaced;
}

}  // namespace kelvor
