#pragma once

// Stamp kernels shared by the triplet assemblies and the fast path. Each
// kernel works on resolved indices (-1 for ground) and sends its matrix
// entries to a StampSink, so that both paths run the very same arithmetic in
// the very same order.

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "kelvor/component.h"

namespace kelvor {
struct DynamicHistory;
enum class IntegrationMethod : int32_t;
}  // namespace kelvor

namespace kelvor::detail {

using Triplet = Eigen::Triplet<double, int>;

// Destination of a stamp's matrix entries. Entries on a ground row or column
// are dropped here, so every mode sees the same sequence of entries.
//  - Triplets: append to a triplet vector.
//  - Record: the same, used to collect a pattern; stamps whose presence
//    depends on the operating point emit their entries anyway.
//  - Slots: add into values[slots[cursor++]], the precomputed positions of
//    the entries in a fixed compressed pattern.
//  - Discard: drop (the matrix values are already known).
class StampSink {
public:
    enum class Mode { Triplets, Record, Slots, Discard };

    static StampSink to_triplets(std::vector<Triplet>& out) {
        StampSink s(Mode::Triplets);
        s.triplets_ = &out;
        return s;
    }
    static StampSink recording(std::vector<Triplet>& out) {
        StampSink s(Mode::Record);
        s.triplets_ = &out;
        return s;
    }
    static StampSink to_slots(double* values, const int* slots) {
        StampSink s(Mode::Slots);
        s.values_ = values;
        s.slots_ = slots;
        return s;
    }
    static StampSink discarding() { return StampSink(Mode::Discard); }

    bool is_recording() const { return mode_ == Mode::Record; }
    void seek(int cursor) { cursor_ = cursor; }

    void add(int row, int col, double value) {
        if (row < 0 || col < 0) {
            return;
        }
        switch (mode_) {
            case Mode::Triplets:
            case Mode::Record:
                triplets_->emplace_back(row, col, value);
                break;
            case Mode::Slots:
                values_[slots_[cursor_++]] += value;
                break;
            case Mode::Discard:
                break;
        }
    }

    // Conductance g between a and c.
    void conductance(int a, int c, double g) {
        add(a, a, g);
        add(a, c, -g);
        add(c, c, g);
        add(c, a, -g);
    }

private:
    explicit StampSink(Mode mode) : mode_(mode) {}

    Mode mode_;
    std::vector<Triplet>* triplets_ = nullptr;
    double* values_ = nullptr;
    const int* slots_ = nullptr;
    int cursor_ = 0;
};

inline double node_voltage(const Eigen::VectorXd& x, int node) { return node >= 0 ? x[node] : 0.0; }

// Current i injected into node `into` from node `from`.
inline void inject_current(Eigen::VectorXd& b, int into, int from, double i) {
    if (into >= 0) {
        b[into] += i;
    }
    if (from >= 0) {
        b[from] -= i;
    }
}

// A nonlinear current from a to c as its tangent g in parallel with the
// current ieq = i(V) - g V; J x - b then carries exactly i(V) at the iterate.
inline void linearized_device(StampSink& sink, Eigen::VectorXd& b, int a, int c, double g,
                              double ieq) {
    sink.conductance(a, c, g);
    if (a >= 0) {
        b[a] -= ieq;
    }
    if (c >= 0) {
        b[c] += ieq;
    }
}

// The *_history kernels write only the right-hand side of the transient
// stamp they belong to, with the same arithmetic: for a step whose matrix
// values are already known.

// Linear elements.
void stamp_resistor_kernel(StampSink& sink, const ResistorParams& p, int n1, int n2);
void stamp_capacitor_transient_kernel(StampSink& sink, Eigen::VectorXd& b,
                                      const CapacitorParams& p, int n1, int n2,
                                      const Eigen::VectorXd& x_prev, double dt);
// The incidence of branch current k between n1 and n2, and V(n1) - V(n2) in row k.
void stamp_branch_incidence_kernel(StampSink& sink, int n1, int n2, int k);
void stamp_inductor_transient_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p,
                                     int n1, int n2, int k, const Eigen::VectorXd& x_prev,
                                     double dt);
// The same with the previous voltage V(n1) - V(n2) or current given: a run
// from initial conditions takes each element's `ic` instead of the state's.
void stamp_capacitor_transient_kernel(StampSink& sink, Eigen::VectorXd& b,
                                      const CapacitorParams& p, int n1, int n2, double v_prev,
                                      double dt);
void stamp_inductor_transient_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p,
                                     int n1, int n2, int k, double i_prev, double dt);
// Their right-hand sides alone, from the previous voltage or current.
void stamp_capacitor_history_kernel(Eigen::VectorXd& b, const CapacitorParams& p, int n1, int n2,
                                    double v_prev, double dt);
void stamp_inductor_history_kernel(Eigen::VectorXd& b, const InductorParams& p, int k,
                                   double i_prev, double dt);

// Companions from a history: trapezoidal (also for GEAR2) or BDF2 (equal-step
// coefficients). For any other method they stamp nothing and return false:
// the element then takes its backward-Euler stamp.
bool stamp_capacitor_companion_kernel(StampSink& sink, Eigen::VectorXd& b,
                                      const CapacitorParams& p, int n1, int n2,
                                      const DynamicHistory& history, double dt,
                                      IntegrationMethod method);
bool stamp_inductor_companion_kernel(StampSink& sink, Eigen::VectorXd& b, const InductorParams& p,
                                     int n1, int n2, int k, const DynamicHistory& history,
                                     double dt, IntegrationMethod method);

// Companions in rate form, as a run's trapezoidal and BDF2 steps (and their
// backward-Euler restarts) integrate: the element's quantity y has the rate
// alpha y + beta over the step (kelvor::StepIntegration), beta from its
// history. Each emits the entries of its backward-Euler counterpart, in the
// same order, so both share the fast path's pattern. The *_history forms
// write only the right-hand side.
// Capacitor: i = C (alpha v + beta).
void stamp_capacitor_rate_kernel(StampSink& sink, Eigen::VectorXd& b, double c, int n1, int n2,
                                 double alpha, double beta);
void stamp_capacitor_rate_history_kernel(Eigen::VectorXd& b, double c, int n1, int n2,
                                         double beta);
// Inductor: V(n1) - V(n2) = L (alpha i + beta).
void stamp_inductor_rate_kernel(StampSink& sink, Eigen::VectorXd& b, double l, int n1, int n2,
                                int k, double alpha, double beta);
void stamp_inductor_rate_history_kernel(Eigen::VectorXd& b, double l, int k, double beta);

// Transformer; nodes are p1, p2, s1, s2.
void stamp_transformer_dc_kernel(StampSink& sink, Eigen::VectorXd& b, const TransformerParams& p,
                                 const int nodes[4], int kp, int ks);
void stamp_transformer_transient_kernel(StampSink& sink, Eigen::VectorXd& b,
                                        const TransformerParams& p, const int nodes[4], int kp,
                                        int ks, double dt, double magnetizing_current);
void stamp_transformer_history_kernel(Eigen::VectorXd& b, const TransformerParams& p,
                                      const int nodes[4], int kp, int ks,
                                      double magnetizing_current);

// The magnetising current im across the primary in rate form:
// V(p1) - V(p2) = lm (alpha im + beta).
void stamp_transformer_rate_kernel(StampSink& sink, Eigen::VectorXd& b, const TransformerParams& p,
                                   const int nodes[4], int kp, int ks, double alpha, double beta);
void stamp_transformer_rate_history_kernel(Eigen::VectorXd& b, const TransformerParams& p,
                                           const int nodes[4], int kp, int ks, double alpha,
                                           double beta);

// Switch.
void stamp_switch_kernel(StampSink& sink, const SwitchParams& p, bool is_on, int n1, int n2);

// ---- Device currents ----
// The stamps below linearise these; the loss accounting evaluates them, so a
// device dissipates exactly the current the solution carries.

// Exponential junction at V = V(a) - V(c): current, tangent and the
// equivalent current of its linearisation. Above the exponent limit 40·n·vt
// the tangent stays at its value at the limit and the current continues
// along it, i(V) = i(Vlim) + g (V - Vlim).
struct JunctionPoint {
    double current;
    double conductance;
    double equivalent;  // current - conductance · V
    double slope;       // the tangent without its lower bound: (is / n·vt)·e^(min(V, Vlim)/n·vt)
};

inline JunctionPoint exponential_junction_at(double is, double n, double vt, double v) {
    constexpr double kExponentLimit = 40.0;  // times n·vt: keeps exp() finite
    constexpr double kMinConductance = 1e-12;
    const double nvt = n * vt;
    const double vlim = kExponentLimit * nvt;
    const double e = std::exp(std::min(v, vlim) / nvt);
    const double i = is * (e - 1.0);
    const double slope = (is / nvt) * e;
    const double g = std::max(kMinConductance, slope);
    if (v > vlim) {
        return {i + g * (v - vlim), g, i - g * vlim, slope};
    }
    return {i, g, i - g * v, slope};
}

// Ideal diode: 1000 S forward (V > 0), 1e-9 S otherwise; i = g V.
inline double ideal_diode_conductance(double v) { return v > 0 ? 1000.0 : 1e-9; }

// Diode current at V = V(anode) - V(cathode), either model.
inline double diode_current(const DiodeParams& p, double v) {
    if (p.ideal) {
        return ideal_diode_conductance(v) * v;
    }
    return exponential_junction_at(p.is, p.n, p.vt, v).current;
}

// MOSFET channel at the actual Vgs and Vds: drain current (drain to source)
// and its derivatives. `on`: the polarity-corrected vgs is above the
// threshold (for a PMOS its magnitude, whatever sign it is stored with).
struct MosfetPoint {
    double id;
    double gm;
    double gds;
    bool on;
};
MosfetPoint mosfet_channel_at(const MOSFETParams& p, double Vgs, double Vds);

// IGBT collector-emitter path at Vge and Vce: current and conductance (not
// yet bounded below). `conducting`: gate on (Vge >= vth) and Vce above
// vce_sat, where the current is (Vce - vce_sat) / rce_on.
struct IgbtPoint {
    double current;
    double conductance;
    bool conducting;
};
IgbtPoint igbt_path_at(const IGBTParams& p, double vge, double vce);

// ---- Stamps ----

// Exponential junction from a to c with saturation current is and emission
// product n·vt, linearised at x.
void stamp_exponential_junction(StampSink& sink, Eigen::VectorXd& b, double is, double n,
                                double vt, int a, int c, const Eigen::VectorXd& x);
void stamp_diode_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p, int a, int c,
                        const Eigen::VectorXd& x);

// Charge a diode stores at V, Q = Qj + Qd, and its capacitance dQ/dV. Qj is
// the integral from 0 of the junction capacitance (power law in reverse bias,
// a straight line from 0 to 0.9·vj, held beyond); Qd = tt·i(V) with the
// junction current as exponential_junction_at continues it (none for an
// ideal diode).
struct DiodeCharge {
    double charge;
    double capacitance;
};
// Whether the diode stores any charge: cj0 > 0, or tt > 0 on a non-ideal one.
inline bool diode_has_charge(const DiodeParams& p) {
    return p.cj0 > 0 || (p.tt > 0 && !p.ideal);
}
DiodeCharge diode_charge_at(const DiodeParams& p, double v);
// The charge companion over a step of size dt from the state whose charge was
// q_prev, linearised at V: conductance C(V)/dt from a to c and the current
// C(V) V / dt - (Q(V) - q_prev) / dt injected into a, so that J x - b carries
// (Q(V) - q_prev) / dt. At V = Vp it is the held-capacitance companion.
void stamp_diode_charge_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p, int a,
                               int c, double v, double q_prev, double dt);
// The same with V from x and the previous voltage from x_prev; nothing for a
// diode with cj0 <= 0 and tt <= 0.
void stamp_diode_capacitance_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p,
                                    int a, int c, const Eigen::VectorXd& x,
                                    const Eigen::VectorXd& x_prev, double dt);

// A diode's charge in rate form, linearised at V: the current alpha Q(V) +
// beta from a to c, with conductance alpha C(V).
void stamp_diode_charge_rate_kernel(StampSink& sink, Eigen::VectorXd& b, const DiodeParams& p,
                                    int a, int c, double v, double alpha, double beta);

// MOSFET; terminals drain, gate, source.
void stamp_mosfet_kernel(StampSink& sink, Eigen::VectorXd& b, const MOSFETParams& p, int d, int g,
                         int s, const Eigen::VectorXd& x);
void stamp_mosfet_capacitances_kernel(StampSink& sink, Eigen::VectorXd& b, const MOSFETParams& p,
                                      int d, int g, int s, const Eigen::VectorXd& x_prev,
                                      double dt);
void stamp_mosfet_capacitances_history_kernel(Eigen::VectorXd& b, const MOSFETParams& p, int d,
                                              int g, int s, const Eigen::VectorXd& x_prev,
                                              double dt);

// The capacitances in rate form, each with its own beta (cgs, cgd, cds);
// those of 0 or less take no part.
void stamp_mosfet_capacitances_rate_kernel(StampSink& sink, Eigen::VectorXd& b,
                                           const MOSFETParams& p, int d, int g, int s,
                                           double alpha, const double beta[3]);
void stamp_mosfet_capacitances_rate_history_kernel(Eigen::VectorXd& b, const MOSFETParams& p,
                                                   int d, int g, int s, const double beta[3]);

// IGBT; terminals collector, gate, emitter.
void stamp_igbt_kernel(StampSink& sink, Eigen::VectorXd& b, const IGBTParams& p, int c, int g,
                       int e, const Eigen::VectorXd& x);

}  // namespace kelvor::detail
