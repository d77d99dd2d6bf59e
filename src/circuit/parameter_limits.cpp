#include "parameter_limits.h"

#include <cmath>
#include <cstddef>
#include <variant>

#include "../common/fixed_format.h"

namespace kelvor::detail {

namespace {

// NaN is refused under every limit: every comparison of the models is false
// for it, so a NaN threshold leaves a switch open (or an IGBT closed) with no
// error. An infinity is refused where a run cannot use it.
enum class Limit {
    Finite,
    // An infinity means something: an infinite `roff`, `rds_off` or `rce_off`
    // is an open circuit, an infinite `rds_on` a channel that never conducts,
    // an infinite period a single pulse.
    Number,
    // Above 0 and finite: a capacitance or inductance, or an emission
    // coefficient, thermal voltage or junction potential, which the models
    // divide by.
    Positive,
    // Above 0; +inf is an open circuit (a resistor).
    PositiveOrOpen,
    // 0 or more and finite: a junction capacitance, transit time or leakage
    // current, which a negative value turns into nonsense.
    NonNegative,
    // 0 or more; +inf is accepted, as for a resistance.
    NonNegativeOrOpen,
    // A junction grading coefficient, in [0, 1): 0.5 for an abrupt
    // junction, 0.33 for a linearly graded one.
    Grading,
};

// What is wrong with `value` under `limit`, or empty when it is within it.
// A resistance, capacitance or inductance of 0 or less, or NaN, keeps the
// text the builders gave it before the other limits.
std::string refusal(double value, Limit limit) {
    const bool positive = limit == Limit::Positive || limit == Limit::PositiveOrOpen;
    const bool non_negative = limit == Limit::NonNegative || limit == Limit::NonNegativeOrOpen;
    const char* range = positive                  ? "must be positive"
                        : non_negative            ? "must be non-negative"
                        : limit == Limit::Grading ? "must be in [0, 1)"
                                                  : nullptr;
    if ((positive && 0 >= value) || (non_negative && value < 0) ||
        (limit == Limit::Grading && (value < 0 || value >= 1))) {
        return range;
    }
    if (std::isnan(value)) {
        return std::string(range != nullptr         ? range
                           : limit == Limit::Number ? "must be a number"
                                                    : "must be finite") +
               ", not nan";
    }
    if (std::isinf(value) && (limit == Limit::Finite || limit == Limit::Positive ||
                              limit == Limit::NonNegative)) {
        return "must be finite, not " + format_argument(value);
    }
    return {};
}

class Walk {
public:
    explicit Walk(const RefusalHandler& refused) : refused_(refused) {}

    void operator()(const ResistorParams& p) {
        field("resistance", p.resistance, Limit::PositiveOrOpen);
    }
    void operator()(const CapacitorParams& p) {
        field("capacitance", p.capacitance, Limit::Positive);
        field("ic", p.ic, Limit::Finite);
    }
    void operator()(const InductorParams& p) {
        field("inductance", p.inductance, Limit::Positive);
        field("ic", p.ic, Limit::Finite);
    }
    void operator()(const VoltageSourceParams& p) { std::visit(*this, p.waveform); }
    void operator()(const CurrentSourceParams& p) { std::visit(*this, p.waveform); }
    // A negative cj0 or tt would be taken for none, an `m` outside [0, 1)
    // give the depletion charge another form. `rs` and `ibv` take no part in
    // a run and `bv` only in the recovery estimate, which a negative `bv`
    // would make a gain.
    void operator()(const DiodeParams& p) {
        field("is", p.is, Limit::Finite);
        field("n", p.n, Limit::Positive);
        field("rs", p.rs, Limit::NonNegativeOrOpen);
        field("vt", p.vt, Limit::Positive);
        field("cj0", p.cj0, Limit::NonNegative);
        field("vj", p.vj, Limit::Positive);
        field("m", p.m, Limit::Grading);
        field("tt", p.tt, Limit::NonNegative);
        field("bv", p.bv, Limit::NonNegativeOrOpen);
        field("ibv", p.ibv, Limit::NonNegative);
    }
    // The conduction and switching losses multiply by `ron`: infinite, they
    // would be NaN. An infinite `roff` is an open switch.
    void operator()(const SwitchParams& p) {
        field("ron", p.ron, Limit::Finite);
        field("roff", p.roff, Limit::Number);
        field("vth", p.vth, Limit::Finite);
    }
    // An infinite `rds_on` is a channel that never conducts, an infinite
    // `rds_off` an open one; the square-law fields make infinite currents.
    void operator()(const MOSFETParams& p) {
        field("vth", p.vth, Limit::Finite);
        field("kp", p.kp, Limit::Finite);
        field("lambda", p.lambda, Limit::Finite);
        field("w", p.w, Limit::Finite);
        field("l", p.l, Limit::Finite);
        field("is_body", p.is_body, Limit::Finite);
        field("n_body", p.n_body, Limit::Positive);
        field("cgs", p.cgs, Limit::Finite);
        field("cgd", p.cgd, Limit::Finite);
        field("cds", p.cds, Limit::Finite);
        field("rds_on", p.rds_on, Limit::Number);
        field("rds_off", p.rds_off, Limit::Number);
    }
    // The conduction loss multiplies by `rce_on`, as a switch's by `ron`.
    void operator()(const IGBTParams& p) {
        field("vth", p.vth, Limit::Finite);
        field("vce_sat", p.vce_sat, Limit::Finite);
        field("rce_on", p.rce_on, Limit::Finite);
        field("rce_off", p.rce_off, Limit::Number);
        field("tf", p.tf, Limit::Finite);
        field("tr", p.tr, Limit::Finite);
        field("cies", p.cies, Limit::Finite);
        field("is_diode", p.is_diode, Limit::Finite);
        field("n_diode", p.n_diode, Limit::Positive);
        field("vf_diode", p.vf_diode, Limit::Finite);
    }
    void operator()(const TransformerParams& p) {
        field("turns_ratio", p.turns_ratio, Limit::Finite);
        field("lm", p.lm, Limit::Finite);
        field("ll1", p.ll1, Limit::Finite);
        field("ll2", p.ll2, Limit::Finite);
    }

    void operator()(const DCWaveform& w) { field("value", w.value, Limit::Finite); }
    void operator()(const PulseWaveform& w) {
        field("v1", w.v1, Limit::Finite);
        field("v2", w.v2, Limit::Finite);
        field("td", w.td, Limit::Finite);
        field("tr", w.tr, Limit::Finite);
        field("tf", w.tf, Limit::Finite);
        field("pw", w.pw, Limit::Finite);
        field("period", w.period, Limit::Number);
    }
    void operator()(const SineWaveform& w) {
        field("offset", w.offset, Limit::Finite);
        field("amplitude", w.amplitude, Limit::Finite);
        field("frequency", w.frequency, Limit::Finite);
        field("delay", w.delay, Limit::Finite);
        field("damping", w.damping, Limit::Finite);
    }
    // A waveform may hold many points: a name is made only for a refusal.
    void operator()(const PWLWaveform& w) {
        for (size_t i = 0; i < w.points.size() && going_; ++i) {
            point(i, "time", w.points[i].first);
            point(i, "value", w.points[i].second);
        }
    }
    void operator()(const PWMWaveform& w) {
        field("v_off", w.v_off, Limit::Finite);
        field("v_on", w.v_on, Limit::Finite);
        field("frequency", w.frequency, Limit::Finite);
        field("duty", w.duty, Limit::Finite);
        field("dead_time", w.dead_time, Limit::Finite);
        field("phase", w.phase, Limit::Finite);
    }

private:
    void field(const char* name, double value, Limit limit) {
        if (!going_) {
            return;
        }
        const std::string text = refusal(value, limit);
        if (!text.empty()) {
            going_ = refused_(name, text);
        }
    }
    void point(size_t index, const char* part, double value) {
        if (!going_) {
            return;
        }
        const std::string text = refusal(value, Limit::Finite);
        if (!text.empty()) {
            going_ = refused_("points[" + std::to_string(index) + "] " + part, text);
        }
    }

    const RefusalHandler& refused_;
    bool going_ = true;
};

}  // namespace

void for_each_refusal(const ComponentParams& params, const RefusalHandler& refused) {
    Walk walk(refused);
    std::visit(walk, params);
}

}  // namespace kelvor::detail
