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
#include "step_control.h"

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
        simulator_.run_method_ = IntegrationMethod::BackwardEuler;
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

// One run's loop, stage by stage: solve the step (halving it where Newton
// fails), locate the switching instants inside it, book the losses, store
// the point and call the data callback, report progress, choose the next
// step. A run whose method is not backward Euler carries each point's
// integration history beside it; a backward-Euler run carries none.
class Simulator::TransientLoop {
public:
    TransientLoop(Simulator& sim, const SimulationOptions& opts, SimulationResult& result,
                  const DataCallback& data_callback, const SwitchEventCallback& event_callback,
                  const ProgressCallbackConfig* progress, Clock::time_point start,
                  Eigen::VectorXd x, int64_t newton_total)
        : sim_(sim),
          opts_(opts),
          result_(result),
          data_callback_(data_callback),
          event_callback_(event_callback),
          progress_(progress),
          report_progress_(progress != nullptr && static_cast<bool>(progress->callback)),
          start_(start),
          method_(run_method(opts.integration_method)),
          rated_(method_ != IntegrationMethod::BackwardEuler),
          x_(std::move(x)),
          im_(sim.assembler_.initial_magnetizing_currents()),
          im_next_(sim.im_work_),
          hist_next_(sim.hist_work_),
          R_(sim.work_result_),
          store_(result, opts),
          newton_total_(newton_total),
          has_transformers_(sim.assembler_.num_transformers() > 0),
          adaptive_(opts.adaptive_timestep),
          control_(opts) {}

    enum class Ending { Reached, Stopped, Failed };

    Ending run(SimulationControl* control);
    void finish(Ending ending);

private:
    bool solve_the_step();
    void locate_crossings();
    void book();
    void store();
    void report();
    void choose_next_step();

    // Stops or waits as the controller asks; true when the run is to stop.
    bool stop_requested(SimulationControl* control);
    // The energy of one part of a step, from the state `from` to `to`: at its
    // end point for a backward-Euler part (its point carries its interval),
    // by the trapezoidal rule for a second-order one (its points are
    // instantaneous values); then the diode states at `to`.
    void book_part(const Eigen::VectorXd& from, const Eigen::VectorXd& to, double dt,
                   const char* switch_on, bool second_order);
    bool second_order_from(const IntegrationHistory& from) const {
        return rated_ && step_integration(method_, from, 1.0).method !=
                             IntegrationMethod::BackwardEuler;
    }
    // Adaptive runs: the storage quantities of the solved step's end and the
    // verdict on its truncation error; false when it is to be taken again.
    bool judge_the_step();

    Simulator& sim_;
    const SimulationOptions& opts_;
    SimulationResult& result_;
    const DataCallback& data_callback_;
    const SwitchEventCallback& event_callback_;
    const ProgressCallbackConfig* progress_;
    const bool report_progress_;
    const Clock::time_point start_;
    const IntegrationMethod method_;
    const bool rated_;

    // The accepted state at t, its magnetising currents and its history.
    Eigen::VectorXd x_;
    Eigen::VectorXd im_;
    IntegrationHistory hist_;
    // The step being taken, ending at t_next_.
    Eigen::VectorXd& im_next_;
    IntegrationHistory& hist_next_;
    NewtonResult& R_;

    PointStore store_;
    double t_ = 0.0;
    double dt_ = 0.0;
    double t_next_ = 0.0;
    int64_t accepted_ = 0;
    int64_t newton_total_ = 0;
    int64_t reductions_ = 0;
    int64_t slow_steps_ = 0;
    int64_t steps_since_report_ = 0;
    int64_t steps_estimate_ = 0;
    Clock::time_point last_report_;
    int switches_with_state_ = 0;
    const bool has_transformers_;

    // Of the step being taken: the iterations of its final solve, the
    // crossings solved on from, and its last part, which book() books: from
    // part_from_ over loss_dt_ with booked_switches_ (null: the present
    // states), second order or not.
    int final_iterations_ = 0;
    size_t crossings_ = 0;
    double loss_dt_ = 0.0;
    const char* booked_switches_ = nullptr;
    const Eigen::VectorXd* part_from_ = nullptr;
    bool part_second_order_ = false;

    SolverStatus failed_status_ = SolverStatus::Success;
    std::string failed_message_;

    // Adaptive step control: the next source corner, whether the step ends
    // on it, whether switches changed in the step, and the step the verdict
    // on the last one chose.
    const bool adaptive_;
    detail::StepControl control_;
    Eigen::VectorXd y_new_;
    Eigen::VectorXd units_;
    double next_corner_ = 0.0;
    bool at_corner_ = false;
    bool switched_ = false;
    double next_dt_ = 0.0;
};

bool Simulator::TransientLoop::stop_requested(SimulationControl* control) {
    if (control == nullptr) {
        return false;
    }
    if (control->should_stop()) {
        return true;
    }
    while (control->should_pause()) {
        if (control->should_stop()) {
            break;
        }
        control->wait_until_resumed();
    }
    return control->should_stop();
}

Simulator::TransientLoop::Ending Simulator::TransientLoop::run(SimulationControl* control) {
    sim_.assembler_.update_switch_states(x_, opts_.tstart);
    store_.append_first(opts_.tstart, x_);
    if (data_callback_) {
        data_callback_(opts_.tstart, x_);
    }

    steps_estimate_ = total_steps_estimate(opts_.tstop - opts_.tstart, first_step(opts_));
    last_report_ = start_;
    t_ = opts_.tstart;
    dt_ = first_step(opts_);
    im_next_ = im_;
    if (adaptive_) {
        sim_.assembler_.storage_values(x_, im_, false, y_new_);
        control_.restart(t_, y_new_);
        next_corner_ = sim_.assembler_.next_source_corner(t_);
    }

    sim_.switch_on_before_.resize(sim_.assembler_.switch_states().size());
    for (size_t index : sim_.switch_elements_) {
        if (sim_.loss_elements_[index].state >= 0) {
            ++switches_with_state_;
        }
    }
    // At most one re-solved crossing per switch in a step (and one round in
    // any step).
    const size_t max_crossings = std::max<size_t>(1, static_cast<size_t>(switches_with_state_));
    sim_.crossing_times_.resize(max_crossings);
    sim_.crossing_states_.resize(max_crossings);

    while (t_ < opts_.tstop) {
        if (stop_requested(control)) {
            return Ending::Stopped;
        }
        if (!solve_the_step()) {
            return Ending::Failed;
        }
        locate_crossings();
        book();
        store();
        report();
        choose_next_step();
    }
    return Ending::Reached;
}

bool Simulator::TransientLoop::solve_the_step() {
    t_next_ = t_ + dt_;
    if (t_next_ > opts_.tstop) {
        dt_ = opts_.tstop - t_;
        t_next_ = opts_.tstop;
    } else if (remainder_is_negligible(opts_, t_, dt_, accepted_)) {
        dt_ = opts_.tstop - t_;
        t_next_ = opts_.tstop;
    }
    // An adaptive step does not carry a large step across a source's corner:
    // it ends on the corner, with the sources as they are just before it.
    at_corner_ = adaptive_ && next_corner_ <= t_next_;
    if (at_corner_) {
        t_next_ = next_corner_;
        dt_ = t_next_ - t_;
    }

    // Until the first step is accepted, every solve from x starts the
    // capacitors and inductors at their initial conditions.
    const bool from_ic = opts_.use_ic && accepted_ == 0;
    const IntegrationHistory* from = rated_ ? &hist_ : nullptr;
    IntegrationHistory* to = rated_ ? &hist_next_ : nullptr;
    while (true) {
        const double t_sources =
            at_corner_ ? t_next_ - std::max(1e-12 * std::fabs(t_next_), 1e-9 * dt_) : t_next_;
        sim_.solve_step(t_sources, dt_, x_, im_, R_, im_next_, from_ic, from, to);
        if (R_.status != SolverStatus::Success) {
            dt_ *= 0.5;
            ++reductions_;
            if (dt_ < opts_.dtmin || !(dt_ > 0)) {
                failed_status_ = R_.status;
                failed_message_ = R_.message;
                return false;
            }
            t_next_ = t_ + dt_;
            at_corner_ = false;
            continue;
        }
        if (!adaptive_ || judge_the_step()) {
            break;
        }
        // Rejected by its truncation error: taken again, shorter.
        ++reductions_;
        t_next_ = t_ + dt_;
        at_corner_ = false;
    }
    newton_total_ += R_.iterations;
    if (R_.iterations > 10) {
        ++slow_steps_;
    }
    final_iterations_ = R_.iterations;
    crossings_ = 0;
    loss_dt_ = dt_;
    booked_switches_ = nullptr;
    part_from_ = &x_;
    part_second_order_ = second_order_from(hist_);
    return true;
}

// A step whose switches change is split at the crossings instead; the run
// restarts after it.
bool Simulator::TransientLoop::judge_the_step() {
    if (sim_.assembler_.check_switch_events(R_.solution)) {
        next_dt_ = dt_;
        return true;
    }
    sim_.assembler_.storage_values(R_.solution, im_next_, false, y_new_);
    sim_.assembler_.storage_units(R_.solution, units_);
    const IntegrationMethod rule =
        rated_ ? step_integration(method_, hist_, dt_).method : IntegrationMethod::BackwardEuler;
    const detail::StepControl::Verdict verdict =
        control_.judge(t_next_, y_new_, units_, rule, dt_);
    if (verdict.accept) {
        next_dt_ = verdict.next;
        return true;
    }
    dt_ = verdict.next;
    return false;
}

// Each round locates one crossing, starting from the previous one (the
// step's start in the first round), so that a second switch crossing later
// in the same step is switched at its own instant. One re-solve per round,
// at most one round per switch: a switch chattering at its threshold cannot
// hold the step. The re-solve from an instant is the first step after it,
// taken by backward Euler.
void Simulator::TransientLoop::locate_crossings() {
    MNAAssembler& assembler = sim_.assembler_;
    switched_ = assembler.check_switch_events(R_.solution);
    if (!switched_) {
        assembler.update_switch_states(R_.solution, t_next_);
        return;
    }
    const bool from_ic = opts_.use_ic && accepted_ == 0;
    const auto& states = assembler.switch_states();
    std::vector<char>& before = sim_.switch_on_before_;
    double t_from = t_;
    const Eigen::VectorXd* x_from = &x_;
    const Eigen::VectorXd* im_from = &im_;
    const IntegrationHistory* hist_from = &hist_;
    int rounds_left = switches_with_state_;
    while (true) {
        for (size_t s = 0; s < states.size(); ++s) {
            before[s] = static_cast<char>(states[s].is_on);
        }
        part_from_ = x_from;
        part_second_order_ = second_order_from(*hist_from);
        double t_event = t_next_;
        sim_.bisect_event(t_from, t_next_, *x_from, *im_from, R_.solution, im_next_, opts_.dtmin,
                          t_event, sim_.x_event_, sim_.im_event_, from_ic && x_from == &x_,
                          rated_ ? hist_from : nullptr, rated_ ? &hist_next_ : nullptr,
                          rated_ ? &sim_.hist_event_ : nullptr);
        sim_.hist_event_.restart = true;
        sim_.report_switch_changes(sim_.x_event_, t_event, result_, event_callback_);
        assembler.update_switch_states(sim_.x_event_, t_event);

        if (!(t_next_ - t_event > opts_.dtmin)) {
            R_.solution.swap(sim_.x_event_);
            im_next_.swap(sim_.im_event_);
            hist_next_.swap(sim_.hist_event_);
            booked_switches_ = before.data();
            return;
        }
        sim_.solve_step(t_next_, t_next_ - t_event, sim_.x_event_, sim_.im_event_,
                        sim_.mid_result_, im_next_, false, rated_ ? &sim_.hist_event_ : nullptr,
                        rated_ ? &hist_next_ : nullptr);
        if (sim_.mid_result_.status != SolverStatus::Success) {
            // Never accept an unconverged iterate: the step ends at the
            // crossing, with the state located there.
            t_next_ = t_event;
            loss_dt_ = t_event - t_from;
            R_.solution.swap(sim_.x_event_);
            im_next_.swap(sim_.im_event_);
            hist_next_.swap(sim_.hist_event_);
            booked_switches_ = before.data();
            return;
        }
        std::swap(R_, sim_.mid_result_);
        final_iterations_ = R_.iterations;
        // What the change moves (a diode's stored charge, a node's
        // capacitance) flows in the rest of the step: the crossing is a
        // point of its own, and the part up to it is booked with its state
        // and the switch states before the change.
        book_part(*x_from, sim_.x_event_, t_event - t_from, before.data(), part_second_order_);
        sim_.crossing_times_[crossings_] = t_event;
        sim_.crossing_states_[crossings_].swap(sim_.x_event_);
        const Eigen::VectorXd& crossing = sim_.crossing_states_[crossings_];
        ++crossings_;
        loss_dt_ = t_next_ - t_event;
        part_from_ = &crossing;
        part_second_order_ = false;
        if (--rounds_left <= 0 || !assembler.check_switch_events(R_.solution)) {
            return;
        }
        sim_.im_crossing_.swap(sim_.im_event_);
        sim_.hist_crossing_.swap(sim_.hist_event_);
        sim_.hist_crossing_.restart = true;
        t_from = t_event;
        x_from = &crossing;
        im_from = &sim_.im_crossing_;
        hist_from = &sim_.hist_crossing_;
    }
}

void Simulator::TransientLoop::book_part(const Eigen::VectorXd& from, const Eigen::VectorXd& to,
                                         double dt, const char* switch_on, bool second_order) {
    if (second_order) {
        sim_.book_conduction(from, 0.5 * dt, switch_on);
        sim_.book_conduction(to, 0.5 * dt, switch_on);
    } else {
        sim_.book_conduction(to, dt, switch_on);
    }
    sim_.book_diode_states(to, dt);
}

// The step's last part (the whole step unless it was split at a crossing),
// then the step is accepted.
void Simulator::TransientLoop::book() {
    book_part(*part_from_, R_.solution, loss_dt_, booked_switches_, part_second_order_);
    x_.swap(R_.solution);
    if (has_transformers_) {
        im_.swap(im_next_);
        sim_.assembler_.set_magnetizing_currents(im_);
    }
    if (rated_) {
        hist_.swap(hist_next_);
    }
    t_ = t_next_;
    ++accepted_;
    ++steps_since_report_;
}

void Simulator::TransientLoop::store() {
    if (opts_.streaming_decimation < 2 || accepted_ % opts_.streaming_decimation == 0) {
        for (size_t c = 0; c < crossings_; ++c) {
            store_.append(sim_.crossing_times_[c], sim_.crossing_states_[c]);
        }
        store_.append(t_, x_);
    }
    if (data_callback_) {
        for (size_t c = 0; c < crossings_; ++c) {
            data_callback_(sim_.crossing_times_[c], sim_.crossing_states_[c]);
        }
        data_callback_(t_, x_);
    }
}

void Simulator::TransientLoop::report() {
    if (!report_progress_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!(nanoseconds_between(last_report_, now) / 1e6 >= progress_->min_interval_ms ||
          steps_since_report_ >= progress_->min_steps)) {
        return;
    }
    SimulationProgress report;
    report.current_time = t_;
    report.total_time = opts_.tstop;
    report.progress_percent = (t_ - opts_.tstart) * 100.0 / (opts_.tstop - opts_.tstart);
    report.steps_completed = accepted_;
    report.total_steps_estimate = steps_estimate_;
    report.newton_iterations = final_iterations_;
    report.convergence_warning = final_iterations_ > 10;
    report.elapsed_seconds = nanoseconds_between(start_, now) / 1e9;
    if (report.progress_percent > 0.1) {
        const double f = report.progress_percent / 100.0;
        report.estimated_remaining_seconds = (report.elapsed_seconds / f) * (1.0 - f);
    }
    report.memory_bytes = -1;
    progress_->callback(report);
    last_report_ = now;
    steps_since_report_ = 0;
}

// Adaptive: after a switching instant or a source's corner the run restarts
// at the small step dt (and at order one), with no point before the
// discontinuity in its error history; otherwise the step the verdict chose.
void Simulator::TransientLoop::choose_next_step() {
    if (!adaptive_) {
        if (final_iterations_ <= 4 && dt_ < opts_.dtmax) {
            dt_ = std::min(opts_.dtmax, 1.2 * dt_);
        }
        return;
    }
    sim_.assembler_.storage_values(x_, im_, false, y_new_);
    if (switched_ || at_corner_) {
        control_.restart(t_, y_new_);
        dt_ = first_step(opts_);
        hist_.restart = true;
        if (at_corner_) {
            next_corner_ = sim_.assembler_.next_source_corner(t_);
        }
        return;
    }
    control_.accept(t_, y_new_);
    dt_ = next_dt_;
}

void Simulator::TransientLoop::finish(Ending ending) {
    SimulationResult& result = result_;
    store_.finish();
    result.total_steps = saturate_to_int32(accepted_);
    result.newton_iterations_total = saturate_to_int32(newton_total_);
    result.total_time_seconds = nanoseconds_between(start_, Clock::now()) / 1e9;
    if (accepted_ > 0) {
        result.average_newton_iterations =
            static_cast<double>(newton_total_) / static_cast<double>(accepted_);
    }
    // The method used: the one asked for, under its own name (GEAR2 runs as
    // BDF2); a value outside the enumeration runs as backward Euler.
    const IntegrationMethod asked = opts_.integration_method;
    result.solver_info.method =
        run_method(asked) == IntegrationMethod::BackwardEuler ? IntegrationMethod::BackwardEuler
                                                              : asked;
    result.solver_info.abstol = opts_.abstol;
    result.solver_info.reltol = opts_.reltol;
    result.solver_info.adaptive_timestep = opts_.adaptive_timestep;
    if (ending == Ending::Stopped) {
        result.error_message = "Simulation stopped by user";
    } else if (ending == Ending::Failed) {
        result.final_status = failed_status_;
        result.error_message =
            "Simulation failed at t=" + detail::format_fixed_exact(t_) + ": " + failed_message_;
    }
    if (progress_ != nullptr) {
        result.convergence_failures = saturate_to_int32(slow_steps_);
        result.timestep_reductions = saturate_to_int32(reductions_);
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

    run_method_ = run_method(opts.integration_method);
    TransientLoop loop(*this, opts, result, data_callback, event_callback, progress, start,
                       std::move(x), newton_total);
    loop.finish(loop.run(control));
    return result;
}

}  // namespace kelvor
