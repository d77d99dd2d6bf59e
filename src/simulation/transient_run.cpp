// The transient loop behind every run: run_transient in its three forms,
// simulate and run_transient_with_progress, which switches on the progress
// reports, signal metadata and the two extra counters.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "kelvor/simulator.h"
#include "../common/fixed_format.h"
#include "stamp_kernels.h"

namespace kelvor {

namespace {

using Clock = std::chrono::system_clock;

double nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

int32_t saturate_to_int32(int64_t value) {
    return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(value);
}

// (tstop - tstart) / dt truncated toward zero, saturating instead of
// overflowing; -1 (not available) when it is not a number.
int64_t total_steps_estimate(double span, double dt) {
    const double q = span / dt;
    if (std::isnan(q)) {
        return -1;
    }
    if (q >= 0x1p63) {
        return std::numeric_limits<int64_t>::max();
    }
    if (q < -0x1p63) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(q);
}

// A step that is not a positive finite number, or a negative halving floor,
// would make the loop run forever or grow the result without bound.
void check_run_options(const SimulationOptions& o) {
    auto describe = [](double v) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
        return std::string(text, end.ptr);
    };
    if (!(std::isfinite(o.dt) && o.dt > 0)) {
        throw std::invalid_argument("dt must be a finite positive number, got " +
                                    describe(o.dt));
    }
    if (!(std::isfinite(o.dtmax) && o.dtmax > 0)) {
        throw std::invalid_argument("dtmax must be a finite positive number, got " +
                                    describe(o.dtmax));
    }
    if (!(o.dtmin >= 0)) {
        throw std::invalid_argument("dtmin must be zero or positive, got " + describe(o.dtmin));
    }
    // The halving floor above the growth ceiling: a failed step could never be
    // retried, and the end-of-span stretch would swallow whole spans.
    if (o.dtmin > o.dtmax) {
        throw std::invalid_argument("dtmin must not be greater than dtmax, got dtmin " +
                                    describe(o.dtmin) + " and dtmax " + describe(o.dtmax));
    }
    // A NaN bound would end the run at once with a result that looks complete,
    // and an infinite start would store a point at no time at all.
    if (!std::isfinite(o.tstart)) {
        throw std::invalid_argument("tstart must be a finite number, got " + describe(o.tstart));
    }
    if (std::isnan(o.tstop)) {
        throw std::invalid_argument("tstop must be a finite number, got " + describe(o.tstop));
    }
    // An infinite span would step forever; an empty span takes no step.
    if (o.tstop > o.tstart) {
        if (!std::isfinite(o.tstop)) {
            throw std::invalid_argument("tstop must be a finite number, got " +
                                        describe(o.tstop));
        }
    }
}

// The step a run starts with: dt, brought down to dtmax when it is larger,
// since growth only ever raises the step towards dtmax.
double first_step(const SimulationOptions& o) { return std::min(o.dt, o.dtmax); }

// The last step ends exactly at tstop. t accumulates step by step, so a run
// of fixed steps arrives a rounding error short of tstop (4 fs after 200 000
// steps of 10 ns), and such a sliver of a step can fail to converge where
// the circuit is fine. A remainder after the step from t that is within the
// rounding error the sum of the steps can carry, or a negligible fraction of
// the step (or below dtmin), is taken into this step instead. Only the
// rounding error may stretch the step beyond dtmax, so that a large dtmin
// cannot turn the rest of the span into one step.
bool remainder_is_negligible(const SimulationOptions& o, double t, double dt, int64_t accepted) {
    constexpr double kNegligible = 1e-7;  // of the step
    constexpr double kMostRounding = 1e-3;  // of the step: a stretch beyond is no rounding
    const double rest = o.tstop - (t + dt);
    const double rounding = static_cast<double>(accepted + 2) *
                            std::numeric_limits<double>::epsilon() *
                            std::max(std::fabs(o.tstop), std::fabs(o.tstart));
    if (rest <= std::min(rounding, kMostRounding * dt)) {
        return true;
    }
    return rest <= std::max(o.dtmin, kNegligible * dt) && o.tstop - t <= o.dtmax * (1.0 + 1e-9);
}

// Points a run is expected to store when every step is easy (the step grows
// by 1.2 up to dtmax), so that the result can be sized once instead of
// growing by doubling. Bounded: an estimate is only a reservation.
size_t expected_points(const SimulationOptions& o) {
    constexpr double kMaxReserved = 1 << 21;
    const double span = o.tstop - o.tstart;
    if (!(span > 0)) {
        return 1;
    }
    double t = 0.0;
    double dt = first_step(o);
    double steps = 0.0;
    for (int k = 0; k < 4096 && dt < o.dtmax && t < span; ++k) {
        t += dt;
        steps += 1.0;
        dt = std::min(o.dtmax, 1.2 * dt);
    }
    if (t < span) {
        steps += std::ceil((span - t) / dt);
    }
    double stored = o.streaming_decimation < 2 ? steps : std::floor(steps / o.streaming_decimation);
    stored += 3.0;  // the first point, and slack for rounding at the end
    if (o.streaming_rolling_buffer) {
        stored = std::min(stored, std::max(1.0, static_cast<double>(o.streaming_max_points)));
    }
    return static_cast<size_t>(std::min(stored, kMaxReserved));
}

// The stored points of a run. The rolling buffer is a ring inside the result's
// own vectors: a new point overwrites the oldest in place (no allocation), and
// finish() turns the ring back into time order.
class PointStore {
public:
    PointStore(SimulationResult& result, const SimulationOptions& o)
        : time_(result.time),
          data_(result.data),
          rolling_(o.streaming_rolling_buffer),
          limit_(o.streaming_max_points > 1 ? static_cast<uint64_t>(o.streaming_max_points) : 1) {
        const size_t expected = expected_points(o);
        time_.reserve(expected);
        data_.reserve(expected);
    }

    // The first point is stored whatever the settings.
    void append_first(double t, const Eigen::VectorXd& x) { push(t, x); }

    void append(double t, const Eigen::VectorXd& x) {
        if (rolling_ && time_.size() >= limit_) {
            time_[oldest_] = t;
            data_.assign(oldest_, x);
            oldest_ = (oldest_ + 1) % time_.size();
            return;
        }
        push(t, x);
    }

    void finish() {
        if (oldest_ != 0) {
            std::rotate(time_.begin(), time_.begin() + static_cast<long>(oldest_), time_.end());
            data_.rotate(oldest_);
            oldest_ = 0;
        }
    }

private:
    // Beyond the reservation, grow by half rather than double: the old and
    // new buffers coexist while the points move.
    void push(double t, const Eigen::VectorXd& x) {
        if (time_.size() == time_.capacity()) {
            const size_t capacity = time_.capacity() + time_.capacity() / 2 + 64;
            time_.reserve(capacity);
            data_.reserve(capacity);
        }
        time_.push_back(t);
        data_.push_back(x);
    }

    std::vector<double>& time_;
    StoredStates& data_;
    bool rolling_;
    uint64_t limit_;
    size_t oldest_ = 0;
};

void add_signal_info(SimulationResult& result, const Circuit& circuit, int index,
                     const std::string& name) {
    SignalInfo info;
    info.name = name;
    if (index < circuit.node_count()) {
        info.type = "voltage";
        info.unit = "V";
        info.nodes.push_back(circuit.node_name(index));
    } else {
        info.type = "current";
        info.unit = "A";
    }
    result.signal_info.push_back(std::move(info));
}

}  // namespace

// Marks the Simulator as running for the duration of a run, whichever way the
// run ends (an exception from a callback included).
class Simulator::RunGuard {
public:
    explicit RunGuard(Simulator& simulator) : simulator_(simulator) {
        simulator_.running_ = true;
    }
    ~RunGuard() {
        simulator_.running_ = false;
        simulator_.conduction_entries_cached_ = false;
        simulator_.apply_newton_settings();  // options given during the run
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    Simulator& simulator_;
};

SimulationResult Simulator::run_transient(const DataCallback& data_callback,
                                          const SwitchEventCallback& event_callback,
                                          SimulationControl* control) {
    return run(data_callback, event_callback, control, nullptr);
}

SimulationResult Simulator::run_transient(const DataCallback& data_callback) {
    return run(data_callback, SwitchEventCallback(), nullptr, nullptr);
}

SimulationResult Simulator::run_transient() {
    return run(DataCallback(), SwitchEventCallback(), nullptr, nullptr);
}

SimulationResult Simulator::run_transient_with_progress(const DataCallback& data_callback,
                                                        const SwitchEventCallback& event_callback,
                                                        SimulationControl* control,
                                                        const ProgressCallbackConfig& progress) {
    return run(data_callback, event_callback, control, &progress);
}

// Every switch is compared against the states held before the crossing, so
// the order of the switches does not change which are reported.
void Simulator::report_switch_changes(const Eigen::VectorXd& x_event, double t_event,
                                      SimulationResult& result,
                                      const SwitchEventCallback& event_callback) {
    const auto& components = circuit_.components();
    const auto& states = assembler_.switch_states();
    for (size_t index : switch_elements_) {
        const LossElement& e = loss_elements_[index];
        if (e.state < 0) {
            continue;
        }
        const Component& c = components[e.component];
        const auto& p = std::get<SwitchParams>(c.params);
        const SwitchState& state = states[static_cast<size_t>(e.state)];
        const double vc =
            detail::node_voltage(x_event, e.node[2]) - detail::node_voltage(x_event, e.node[3]);
        const bool closing = vc > p.vth;
        if (closing == state.is_on) {
            continue;
        }
        const double v =
            detail::node_voltage(x_event, e.node[0]) - detail::node_voltage(x_event, e.node[1]);
        const double i = v / (state.is_on ? p.ron : p.roff);
        calculate_switching_loss(c, state, v, i, closing);
        SimulationEvent event;
        event.time = t_event;
        event.type = closing ? SimulationEventType::SwitchClose : SimulationEventType::SwitchOpen;
        event.component = c.name;
        event.description = c.name + (closing ? " closed" : " opened");
        event.value1 = v;
        event.value2 = i;
        result.events.push_back(std::move(event));
        if (event_callback) {
            SwitchEvent notice;
            notice.switch_name = c.name;
            notice.time = t_event;
            notice.new_state = closing;
            notice.voltage = v;
            notice.current = i;
            event_callback(notice);
        }
    }
}

SimulationResult Simulator::run(const DataCallback& data_callback,
                                const SwitchEventCallback& event_callback,
                                SimulationControl* control,
                                const ProgressCallbackConfig* progress) {
    if (running_) {
        throw std::runtime_error("Simulator is already running");
    }
    check_run_options(options_);
    RunGuard guard(*this);
    // A callback may give the Simulator new options; they apply to the next run.
    const SimulationOptions opts = options_;
    const bool progress_run = progress != nullptr;
    const bool report_progress = progress_run && static_cast<bool>(progress->callback);

    // ---- Set-up ----
    SimulationResult result;
    const Clock::time_point start = Clock::now();
    ensure_numbering();
    ensure_loss_elements();
    reset_losses();
    conduction_entries_cached_ = true;

    const int n = assembler_.num_unknowns();
    result.signal_names.reserve(static_cast<size_t>(n));
    if (progress_run) {
        result.signal_info.reserve(static_cast<size_t>(n));
    }
    for (int i = 0; i < n; ++i) {
        result.signal_names.push_back(circuit_.signal_name(i));
        if (progress_run) {
            add_signal_info(result, circuit_, i, result.signal_names.back());
        }
    }

    Eigen::VectorXd x;
    int64_t newton_total = 0;
    if (opts.use_ic) {
        x = solve_initial_point(opts.tstart);
        assembler_.set_magnetizing_currents(assembler_.initial_magnetizing_currents());
    } else {
        NewtonResult dc = solve_dc();
        if (dc.status != SolverStatus::Success) {
            result.final_status = dc.status;
            result.error_message = "DC operating point failed: " + dc.message;
            return result;
        }
        x = std::move(dc.solution);
        newton_total += dc.iterations;
    }
    Eigen::VectorXd im = assembler_.initial_magnetizing_currents();
    Eigen::VectorXd& im_next = im_work_;
    im_next = im;
    const bool has_transformers = assembler_.num_transformers() > 0;

    assembler_.update_switch_states(x, opts.tstart);
    PointStore store(result, opts);
    store.append_first(opts.tstart, x);
    if (data_callback) {
        data_callback(opts.tstart, x);
    }

    const int64_t steps_estimate =
        total_steps_estimate(opts.tstop - opts.tstart, first_step(opts));
    Clock::time_point last_report = start;
    int64_t steps_since_report = 0;
    int64_t reductions = 0;
    int64_t slow_steps = 0;

    double t = opts.tstart;
    double dt = first_step(opts);
    int64_t accepted = 0;
    enum class Ending { Reached, Stopped, Failed } ending = Ending::Reached;
    SolverStatus failed_status = SolverStatus::Success;
    std::string failed_message;

    NewtonResult& R = work_result_;
    switch_on_before_.resize(assembler_.switch_states().size());
    int switches_with_state = 0;
    for (size_t index : switch_elements_) {
        if (loss_elements_[index].state >= 0) {
            ++switches_with_state;
        }
    }
    // At most one re-solved crossing per switch in a step (and one round in
    // any step).
    const size_t max_crossings = std::max<size_t>(1, static_cast<size_t>(switches_with_state));
    crossing_times_.resize(max_crossings);
    crossing_states_.resize(max_crossings);

    // ---- Loop ----
    while (t < opts.tstop) {
        if (control != nullptr) {
            if (control->should_stop()) {
                ending = Ending::Stopped;
                break;
            }
            while (control->should_pause()) {
                if (control->should_stop()) {
                    break;
                }
                control->wait_until_resumed();
            }
            if (control->should_stop()) {
                ending = Ending::Stopped;
                break;
            }
        }

        double t_next = t + dt;
        if (t_next > opts.tstop) {
            dt = opts.tstop - t;
            t_next = opts.tstop;
        } else if (remainder_is_negligible(opts, t, dt, accepted)) {
            dt = opts.tstop - t;
            t_next = opts.tstop;
        }

        // Until the first step is accepted, every solve from x starts the
        // capacitors and inductors at their initial conditions.
        const bool from_ic = opts.use_ic && accepted == 0;
        solve_step(t_next, dt, x, im, R, im_next, from_ic);
        bool failed = false;
        while (R.status != SolverStatus::Success) {
            dt *= 0.5;
            ++reductions;
            if (dt < opts.dtmin || !(dt > 0)) {
                failed = true;
                break;
            }
            t_next = t + dt;
            solve_step(t_next, dt, x, im, R, im_next, from_ic);
        }
        if (failed) {
            ending = Ending::Failed;
            failed_status = R.status;
            failed_message = R.message;
            break;
        }
        newton_total += R.iterations;
        if (R.iterations > 10) {
            ++slow_steps;
        }

        int final_iterations = R.iterations;
        // The last part of the step, booked with the accepted state: the whole
        // step unless it was split at a crossing.
        double loss_dt = dt;
        // Non-null when the accepted state was solved with the switch states
        // from before an event: conduction is booked with those.
        const char* booked_switches = nullptr;
        // Crossings solved on from, each a point of its own before the end.
        size_t crossings = 0;
        if (assembler_.check_switch_events(R.solution)) {
            const auto& states = assembler_.switch_states();
            // Each round locates one crossing, starting from the previous one
            // (the step's start in the first round), so that a second switch
            // crossing later in the same step is switched at its own instant.
            // One re-solve per round, at most one round per switch: a switch
            // chattering at its threshold cannot hold the step.
            double t_from = t;
            const Eigen::VectorXd* x_from = &x;
            const Eigen::VectorXd* im_from = &im;
            int rounds_left = switches_with_state;
            while (true) {
                for (size_t s = 0; s < states.size(); ++s) {
                    switch_on_before_[s] = static_cast<char>(states[s].is_on);
                }
                double t_event = t_next;
                bisect_event(t_from, t_next, *x_from, *im_from, R.solution, im_next, opts.dtmin,
                             t_event, x_event_, im_event_, from_ic && x_from == &x);
                report_switch_changes(x_event_, t_event, result, event_callback);
                assembler_.update_switch_states(x_event_, t_event);

                if (!(t_next - t_event > opts.dtmin)) {
                    R.solution.swap(x_event_);
                    im_next.swap(im_event_);
                    booked_switches = switch_on_before_.data();
                    break;
                }
                solve_step(t_next, t_next - t_event, x_event_, im_event_, mid_result_, im_next);
                if (mid_result_.status != SolverStatus::Success) {
                    // Never accept an unconverged iterate: the step ends at
                    // the crossing, with the state located there.
                    t_next = t_event;
                    loss_dt = t_event - t_from;
                    R.solution.swap(x_event_);
                    im_next.swap(im_event_);
                    booked_switches = switch_on_before_.data();
                    break;
                }
                std::swap(R, mid_result_);
                final_iterations = R.iterations;
                // What the change moves (a diode's stored charge, a node's
                // capacitance) flows in the rest of the step: the crossing is
                // a point of its own, and the part up to it is booked with
                // its state and the switch states before the change.
                book_conduction(x_event_, t_event - t_from, switch_on_before_.data());
                book_diode_states(x_event_, t_event - t_from);
                crossing_times_[crossings] = t_event;
                crossing_states_[crossings].swap(x_event_);
                ++crossings;
                loss_dt = t_next - t_event;
                if (--rounds_left <= 0 || !assembler_.check_switch_events(R.solution)) {
                    break;
                }
                im_crossing_.swap(im_event_);
                t_from = t_event;
                x_from = &crossing_states_[crossings - 1];
                im_from = &im_crossing_;
            }
        } else {
            assembler_.update_switch_states(R.solution, t_next);
        }

        book_conduction(R.solution, loss_dt, booked_switches);
        book_diode_states(R.solution, loss_dt);

        x.swap(R.solution);
        if (has_transformers) {
            im.swap(im_next);
            assembler_.set_magnetizing_currents(im);
        }
        t = t_next;
        ++accepted;
        ++steps_since_report;

        if (opts.streaming_decimation < 2 || accepted % opts.streaming_decimation == 0) {
            for (size_t c = 0; c < crossings; ++c) {
                store.append(crossing_times_[c], crossing_states_[c]);
            }
            store.append(t, x);
        }
        if (data_callback) {
            for (size_t c = 0; c < crossings; ++c) {
                data_callback(crossing_times_[c], crossing_states_[c]);
            }
            data_callback(t, x);
        }

        if (report_progress) {
            const Clock::time_point now = Clock::now();
            if (nanoseconds_between(last_report, now) / 1e6 >= progress->min_interval_ms ||
                steps_since_report >= progress->min_steps) {
                SimulationProgress report;
                report.current_time = t;
                report.total_time = opts.tstop;
                report.progress_percent = (t - opts.tstart) * 100.0 / (opts.tstop - opts.tstart);
                report.steps_completed = accepted;
                report.total_steps_estimate = steps_estimate;
                report.newton_iterations = final_iterations;
                report.convergence_warning = final_iterations > 10;
                report.elapsed_seconds = nanoseconds_between(start, now) / 1e9;
                if (report.progress_percent > 0.1) {
                    const double f = report.progress_percent / 100.0;
                    report.estimated_remaining_seconds = (report.elapsed_seconds / f) * (1.0 - f);
                }
                report.memory_bytes = -1;
                progress->callback(report);
                last_report = now;
                steps_since_report = 0;
            }
        }

        if (final_iterations <= 4 && dt < opts.dtmax) {
            dt = std::min(opts.dtmax, 1.2 * dt);
        }
    }

    // ---- Endings ----
    store.finish();
    result.total_steps = saturate_to_int32(accepted);
    result.newton_iterations_total = saturate_to_int32(newton_total);
    result.total_time_seconds = nanoseconds_between(start, Clock::now()) / 1e9;
    if (accepted > 0) {
        result.average_newton_iterations =
            static_cast<double>(newton_total) / static_cast<double>(accepted);
    }
    result.solver_info.method = opts.integration_method;
    result.solver_info.abstol = opts.abstol;
    result.solver_info.reltol = opts.reltol;
    result.solver_info.adaptive_timestep = opts.adaptive_timestep;
    if (ending == Ending::Stopped) {
        result.error_message = "Simulation stopped by user";
    } else if (ending == Ending::Failed) {
        result.final_status = failed_status;
        result.error_message = "Simulation failed at t=" + detail::format_fixed_exact(t) + ": " + failed_message;
    }
    if (progress_run) {
        result.convergence_failures = saturate_to_int32(slow_steps);
        result.timestep_reductions = saturate_to_int32(reductions);
    }
    return result;
}

}  // namespace kelvor
