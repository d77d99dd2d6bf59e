#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "kelvor/circuit.h"
#include "kelvor/component.h"
#include "kelvor/integration.h"
#include "kelvor/newton_solver.h"
#include "kelvor/simulation_records.h"
#include "kelvor/waveform.h"

namespace kelvor {

namespace detail {
class StampSink;
}

// Run-time state of one switch, held by the assembler in component order.
struct SwitchState {
    std::string name;
    bool is_on = false;
    double control_voltage = 0.0;
    double turn_on_time = -1.0;
    double turn_off_time = -1.0;
};

// The last two solutions, read by the trapezoidal and BDF2 companions.
struct DynamicHistory {
    Eigen::VectorXd x_prev;   // solution at the previous time point
    Eigen::VectorXd x_prev2;  // solution one time point before that
    double t_prev = 0.0;      // time of x_prev; the companions do not read it
    double dt_prev = 0.0;     // step from x_prev2 to x_prev
    bool has_prev2 = false;   // x_prev2 and dt_prev hold valid values
};

// Builds the modified-nodal-analysis systems J x = b of a circuit.
//
// Unknowns: node voltages by node index, then one branch current per
// inductor and voltage source and two per transformer (name + "_p", name +
// "_s"), in component order. A branch current is positive from the first
// terminal through the element to the second. For a node row, J x - b is the
// sum of the currents leaving the node minus the currents injected into it;
// for a branch row it is the branch equation.
//
// Two ways to assemble, with equal results:
//  - assemble_dc / assemble_transient / evaluate_sources / assemble_nonlinear,
//    assemble_step and the stamp_* functions build matrices from triplets;
//  - the fast path (prepare_dc / prepare_transient, then evaluate_system per
//    Newton iterate) keeps one compressed pattern per system kind with direct
//    value slots. Its Jacobian equals, entry for entry and bit for bit, the
//    system of assemble_step (for a DC point: assemble_dc plus
//    assemble_nonlinear), and its residual equals J x - b computed by
//    residual(). The linear part of a step is built once in
//    prepare_transient; each evaluate_system adds only the diode, MOSFET and
//    IGBT stamps and the diodes' charge companions at the iterate.
//
// Diode capacitances: in the steps the runs solve (assemble_step and the
// fast path) a diode's charge Q(V) moves by Q(V) - Q(Vp) over the step, its
// companion linearised at the iterate together with the diode itself.
// assemble_transient holds the capacitance of x_prev over the step instead,
// which is that companion at the iterate x = x_prev.
//
// Transformer magnetising currents are not unknowns. They form a small
// vector, one entry per transformer in component order (entries of
// transformers with lm <= 0 stay 0), which the caller keeps beside each
// solution state: zero after a DC point or a zero start, and after each
// converged step advanced by advance_magnetizing_currents() from the new
// state. The transient assembly reads the entry of the previous state.
//
// The assembler reads its circuit and never changes it; the circuit must
// outlive it. Node and branch indices are taken when it is built: an
// assembly after the circuit gained components throws std::runtime_error.
// A component appended directly with a terminal missing or naming no node is
// reported when it is stamped (std::out_of_range, or std::runtime_error
// "Unknown node: " + name); a parameter record of the wrong kind raises
// std::bad_variant_access there. Vectors of the wrong length raise
// std::invalid_argument.
//
// The fast path, as a Simulator uses it (NewtonSolver over the Newton
// systems declared at the end of this header):
//
//   DC point:  DCNewtonSystem dc(assembler);
//              newton.solve(VectorXd::Zero(n), dc, result);
//   one step:  assembler.prepare_transient(x_prev, im_prev, dt, t);
//              newton.solve(x_prev, step_system, result);   // StepNewtonSystem
//              // converged: im = im_prev, then
//              assembler.advance_magnetizing_currents(im, result.solution, dt);
//
// Each state the Simulator holds (the run's state, the bisection's lo and hi,
// the state at an event) carries its magnetising-current vector beside it.
// prepare_transient keeps the matrix values of the previous step when dt and
// the switch states are unchanged, and the linear solver skips refactorising
// a matrix identical to the last one of its pattern, so a fixed-step linear
// circuit factorises once per switch configuration.
class MNAAssembler {
public:
    using Triplet = Eigen::Triplet<double, int>;
    using Triplets = std::vector<Triplet>;
    using SparseMatrix = Eigen::SparseMatrix<double>;

    explicit MNAAssembler(const Circuit& circuit);

    const Circuit& circuit() const { return *circuit_; }
    bool has_nonlinear() const { return has_nonlinear_; }
    int num_unknowns() const { return num_unknowns_; }
    const std::unordered_map<std::string, int>& branch_index() const { return branch_index_; }
    // One state per switch in component order; find_switch_state gives
    // write access to one of them.
    const std::vector<SwitchState>& switch_states() const { return switch_states_; }

    // ---- Systems from triplets ----

    // DC system: capacitors open, inductors shorted, sources at t = 0.
    void assemble_dc(SparseMatrix& J, Eigen::VectorXd& b);
    // Backward-Euler system of one step of size dt after x_prev, with the
    // magnetising currents set by set_magnetizing_currents() (zero by
    // default). Sources are at t = 0 until evaluate_sources(). Diode
    // capacitances are those of x_prev, held over the step.
    void assemble_transient(SparseMatrix& J, Eigen::VectorXd& b, const Eigen::VectorXd& x_prev,
                            double dt);
    // The whole system of the step ending at t (size dt, after x_prev) at the
    // iterate x, as the runs solve it: the backward-Euler system without the
    // diode capacitances, with the sources at t, plus the nonlinear stamps at
    // x with each diode followed by its charge companion from x_prev; J and b
    // are the sums of those two parts.
    void assemble_step(SparseMatrix& J, Eigen::VectorXd& b, const Eigen::VectorXd& x,
                       const Eigen::VectorXd& x_prev, double dt, double t);
    // The transient system of one step with capacitors and inductors
    // integrated by `method` from the history: BDF2 (equal-step
    // coefficients), Trapezoidal or GEAR2 (both trapezoidal), and backward
    // Euler for BackwardEuler or any other value. Every other element is
    // stamped as in the backward-Euler assembly from history.x_prev, and the
    // matrix has that assembly's pattern. The runs do not use it. x_prev, and
    // x_prev2 when has_prev2 is set, must have num_unknowns() entries.
    void assemble_transient(SparseMatrix& J, Eigen::VectorXd& b, const DynamicHistory& history,
                            double dt, IntegrationMethod method);
    // Puts the source values at time t into an assembled transient system.
    void evaluate_sources(Eigen::VectorXd& b, double t);
    // Diodes, MOSFETs and IGBTs linearised at x.
    void assemble_nonlinear(SparseMatrix& J, Eigen::VectorXd& b, const Eigen::VectorXd& x);

    double evaluate_waveform(const Waveform& waveform, double t) const;

    // Stamps: append matrix entries to triplets and write into b. Node
    // indices come from the circuit by name; branch indices are absolute.
    void stamp_resistor(Triplets& triplets, Eigen::VectorXd& b, const Component& component);
    void stamp_capacitor_dc(Triplets& triplets, Eigen::VectorXd& b, const Component& component);
    void stamp_capacitor_transient(Triplets& triplets, Eigen::VectorXd& b,
                                   const Component& component, const Eigen::VectorXd& x_prev,
                                   double dt);
    void stamp_inductor_dc(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                           int branch);
    void stamp_inductor_transient(Triplets& triplets, Eigen::VectorXd& b,
                                  const Component& component, int branch,
                                  const Eigen::VectorXd& x_prev, double dt);
    void stamp_voltage_source(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                              int branch, double t);
    void stamp_current_source(Eigen::VectorXd& b, const Component& component, double t);
    void stamp_transformer_dc(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                              int branch_p, int branch_s);
    // magnetizing_current: the magnetising current of the previous state.
    void stamp_transformer_transient(Triplets& triplets, Eigen::VectorXd& b,
                                     const Component& component, int branch_p, int branch_s,
                                     const Eigen::VectorXd& x_prev, double dt,
                                     double magnetizing_current = 0.0);
    // Companions of the history assembly, on the backward-Euler positions.
    // Trapezoidal capacitor: 2C/dt with the previous current estimated by a
    // backward difference over dt_prev (0 without a second point).
    void stamp_capacitor_trapezoidal(Triplets& triplets, Eigen::VectorXd& b,
                                     const Component& component, const DynamicHistory& history,
                                     double dt);
    // BDF2 capacitor: 1.5C/dt; backward Euler without a second point.
    void stamp_capacitor_bdf2(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                              const DynamicHistory& history, double dt);
    // Trapezoidal inductor: (v + v_prev) / 2 = L (i - i_prev) / dt.
    void stamp_inductor_trapezoidal(Triplets& triplets, Eigen::VectorXd& b,
                                    const Component& component, int branch,
                                    const DynamicHistory& history, double dt);
    // BDF2 inductor: -1.5L/dt on the diagonal; backward Euler without a
    // second point.
    void stamp_inductor_bdf2(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                             int branch, const DynamicHistory& history, double dt);
    void stamp_switch(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                      const SwitchState& state);
    void stamp_diode(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                     const Eigen::VectorXd& x);
    // The charge companion of the diode's capacitance over a step of size dt
    // from x_prev, linearised at x; with x = x_prev, the capacitance of x_prev
    // held over the step.
    void stamp_diode_capacitance(Triplets& triplets, Eigen::VectorXd& b,
                                 const Component& component, const Eigen::VectorXd& x,
                                 const Eigen::VectorXd& x_prev, double dt);
    void stamp_mosfet(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                      const Eigen::VectorXd& x);
    void stamp_mosfet_capacitances(Triplets& triplets, Eigen::VectorXd& b,
                                   const Component& component, const Eigen::VectorXd& x_prev,
                                   double dt);
    void stamp_igbt(Triplets& triplets, Eigen::VectorXd& b, const Component& component,
                    const Eigen::VectorXd& x);

    // ---- Switches ----

    // Moves each switch to the state its control voltage at x asks for
    // (closed when strictly above vth), recording t at each change.
    void update_switch_states(const Eigen::VectorXd& x, double t);
    // Whether any switch would change state at x; changes nothing.
    bool check_switch_events(const Eigen::VectorXd& x) const;
    // Moves only the first switch, in component order, whose control voltage
    // at x asks for the other state; false when none does.
    bool update_first_switch_state(const Eigen::VectorXd& x, double t);
    // Puts back states taken from switch_states() (std::invalid_argument for
    // another count).
    void set_switch_states(const std::vector<SwitchState>& states);
    SwitchState* find_switch_state(const std::string& name);
    const SwitchState* find_switch_state(const std::string& name) const;

    // ---- Transformer magnetising currents ----

    // The state a run with use_ic starts from: zero, except each inductor's
    // branch current, which is its `ic`, and the node of each capacitor with
    // one terminal at ground, which shows its `ic` (the later capacitor in
    // circuit order where two set one node).
    Eigen::VectorXd initial_condition_state() const;

    int num_transformers() const { return num_transformers_; }
    // A zero vector of num_transformers() entries: the state after a DC
    // point or a zero start.
    Eigen::VectorXd initial_magnetizing_currents() const;
    // im += (dt / lm) (V(p1) - V(p2)) at x_new, for every transformer with
    // lm > 0: call it after a converged step ending in x_new.
    void advance_magnetizing_currents(Eigen::VectorXd& im, const Eigen::VectorXd& x_new,
                                      double dt) const;
    // The previous-state magnetising currents that assemble_transient reads.
    void set_magnetizing_currents(const Eigen::VectorXd& im);
    const Eigen::VectorXd& magnetizing_currents() const { return magnetizing_currents_; }

    // ---- Fast path ----

    // Makes the DC system the active one and builds its linear part with the
    // present switch states.
    void prepare_dc();
    // Makes the transient system of the step ending at t (size dt, after the
    // state x_prev with magnetising currents im_prev) the active one and
    // builds its linear part: companions, switches, sources at t. With
    // initial_conditions, every capacitor's companion takes its `ic` as the
    // previous voltage and every inductor's its `ic` as the previous current,
    // in place of x_prev's (the first step of a run with use_ic); everything
    // else still reads x_prev.
    //
    // With a rule, every energy-storing element (capacitor, inductor,
    // transformer magnetising branch, diode charge, MOSFET capacitance) is
    // stamped in the rule's rate form (integration.h), each from its value
    // at x_prev (an `ic` as above) and its entries of `history`: the rates
    // for a trapezoidal rule, the previous values for BDF2. Without one the
    // step is backward Euler as stamped by assemble_step.
    void prepare_transient(const Eigen::VectorXd& x_prev, const Eigen::VectorXd& im_prev,
                           double dt, double t, bool initial_conditions = false,
                           const StepIntegration* rule = nullptr,
                           const IntegrationHistory* history = nullptr);
    // After a step prepared with a rule has converged to x_new: the
    // magnetising currents of x_new (im holds those of x_prev on entry) and
    // the history x_new carries for the next step.
    void finish_step(const Eigen::VectorXd& x_new, Eigen::VectorXd& im,
                     IntegrationHistory& history) const;
    // Energy-storing quantities, the entries of an IntegrationHistory: one
    // per capacitor, inductor and transformer, three per MOSFET (its gate-
    // source, gate-drain and drain-source voltages) and one per diode that
    // stores charge, in component order.
    int num_storage() const { return num_storage_; }
    // Each storage quantity at the state (x, im): volts for capacitors and
    // MOSFET capacitances, amperes for inductors and magnetising branches,
    // coulombs for diode charges; an `ic` for capacitors and inductors with
    // initial_conditions.
    void storage_values(const Eigen::VectorXd& x, const Eigen::VectorXd& im,
                        bool initial_conditions, Eigen::VectorXd& y) const;
    // What one volt (or ampere) of each storage quantity is in its own unit
    // at x: a diode charge's capacitance C(V), 1 for every other quantity.
    void storage_units(const Eigen::VectorXd& x, Eigen::VectorXd& unit) const;
    // The first corner of a source waveform strictly after t (a pulse or PWM
    // edge, a PWL point, a sine's start), +inf when none follows.
    double next_source_corner(double t) const;
    // Completes the active system at the iterate x (nonlinear stamps) and
    // sets F = J x - b; system_matrix() and system_rhs() are then J and b.
    void evaluate_system(const Eigen::VectorXd& x, Eigen::VectorXd& F);
    const SparseMatrix& system_matrix() const;
    const Eigen::VectorXd& system_rhs() const;
    // Names the values of system_matrix() for the linear solver: it changes
    // whenever one of them does (see MatrixKey).
    MatrixKey system_matrix_key() const;

    // F = J x - b, the residual as every path of the engine computes it.
    static void residual(const SparseMatrix& J, const Eigen::VectorXd& x, const Eigen::VectorXd& b,
                         Eigen::VectorXd& F);

    ~MNAAssembler();
    MNAAssembler(MNAAssembler&&) noexcept;
    MNAAssembler& operator=(MNAAssembler&&) noexcept;
    MNAAssembler(const MNAAssembler&) = delete;
    MNAAssembler& operator=(const MNAAssembler&) = delete;

private:
    struct Element;     // a component with its indices resolved
    struct Fault;       // a bad terminal, reported when its element is used
    struct FastSystem;  // one system kind of the fast path
    struct HistoryItem; // the per-step right-hand-side part of one element

    [[noreturn]] static void raise_fault(const Fault& fault);
    void check_unchanged() const;
    void check_size(const Eigen::VectorXd& v, const char* what) const;
    void check_branch(int branch) const;
    void check_history(const DynamicHistory& history) const;
    const Component& component_of(const Element& e) const;
    // A switch's control voltage at x and its threshold.
    struct SwitchControl {
        double voltage;
        double vth;
    };
    SwitchControl switch_control(const Element& e, const Eigen::VectorXd& x) const;
    // Node index of a terminal, looked up by name; throws for a missing
    // terminal or a node outside this assembler's numbering.
    int node_of(const Component& component, size_t terminal) const;

    void stamp_linear_dc(const Element& e, detail::StampSink& sink, Eigen::VectorXd& b,
                         bool with_sources);
    // The backward-Euler linear system of a step from triplets, sources at
    // t = 0; hold_diode_capacitance as for stamp_linear_transient. The caller
    // has checked that the circuit is unchanged.
    void assemble_linear_transient(SparseMatrix& J, Eigen::VectorXd& b,
                                   const Eigen::VectorXd& x_prev, double dt,
                                   bool hold_diode_capacitance);
    // hold_diode_capacitance: stamp each diode's capacitance of x_prev, held
    // over the step; otherwise diodes add nothing (their charge companions
    // belong to the step's nonlinear stamps). initial_conditions: capacitors
    // and inductors start from their `ic`, not from x_prev.
    // rate_form: the energy-storing elements as stamp_storage_rate stamps them.
    void stamp_linear_transient(const Element& e, detail::StampSink& sink, Eigen::VectorXd& b,
                                const Eigen::VectorXd& x_prev, const Eigen::VectorXd& im_prev,
                                double dt, bool with_sources, bool hold_diode_capacitance,
                                bool initial_conditions = false, bool rate_form = false);
    void stamp_transient_history(const Element& e, Eigen::VectorXd& b,
                                 const Eigen::VectorXd& x_prev, const Eigen::VectorXd& im_prev,
                                 double dt, bool initial_conditions);
    void prepare_rates(const Eigen::VectorXd& x_prev, const Eigen::VectorXd& im_prev,
                       bool initial_conditions, const StepIntegration& rule,
                       const IntegrationHistory* history);
    // The energy-storing elements in the rate form of rule_ with betas_.
    void stamp_storage_rate(const Element& e, detail::StampSink& sink, Eigen::VectorXd& b);
    void stamp_storage_rate_history(const Element& e, Eigen::VectorXd& b);

    void stamp_nonlinear(const Element& e, detail::StampSink& sink, Eigen::VectorXd& b,
                         const Eigen::VectorXd& x);
    // A diode's charge companion at x over a step of size dt from the state
    // whose charge was q_prev.
    void stamp_diode_charge(const Element& e, detail::StampSink& sink, Eigen::VectorXd& b,
                            const Eigen::VectorXd& x, double q_prev, double dt);
    double diode_charge_of(const Element& e, const Eigen::VectorXd& x) const;
    void evaluate_sources_from(Eigen::VectorXd& b, double t);
    void build_fast_system(FastSystem& sys, bool transient);
    bool switch_inputs_unchanged(const FastSystem& sys) const;

    const Circuit* circuit_;
    bool has_nonlinear_ = false;
    std::unordered_map<std::string, int> branch_index_;
    int num_unknowns_ = 0;
    std::vector<SwitchState> switch_states_;

    size_t component_count_ = 0;
    int node_count_ = 0;
    int num_transformers_ = 0;
    std::vector<Element> elements_;
    std::vector<Fault> faults_;
    std::vector<int> nonlinear_elements_;
    std::vector<int> switch_elements_;
    std::vector<int> source_elements_;
    std::vector<HistoryItem> history_items_;  // kinds whose transient stamp writes b
    // Diodes that store charge: per entry of nonlinear_elements_, the index of
    // its previous charge in charge_prev_, -1 for every other device.
    std::vector<int> charge_of_nonlinear_;
    std::vector<double> charge_prev_;  // charges at the prepared step's x_prev
    double charge_dt_ = 0.0;           // the prepared step's dt
    int num_storage_ = 0;
    std::vector<int> storage_elements_;  // elements with storage slots, in order
    // The prepared step's rule, when it has one (rate_form_), the storage
    // quantities at its x_prev and their betas.
    bool rate_form_ = false;
    StepIntegration rule_;
    Eigen::VectorXd y_prev_;
    Eigen::VectorXd betas_;
    Eigen::VectorXd magnetizing_currents_;
    Triplets triplets_;
    std::unique_ptr<FastSystem> dc_;
    std::unique_ptr<FastSystem> transient_;
    FastSystem* active_ = nullptr;
};

// Newton systems over the assembler's fast path.
//
// DCNewtonSystem: at each iterate, update the switch states from x at t = 0
// (unless follow_switches is cleared: then they stay as they are), then the
// DC system plus the nonlinear stamps at x.
class DCNewtonSystem : public NewtonSystem {
public:
    explicit DCNewtonSystem(MNAAssembler& assembler) : assembler_(assembler) {}
    void evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) override;
    const Eigen::SparseMatrix<double>& jacobian() const override;
    MatrixKey matrix_key() const override;

    bool follow_switches = true;

private:
    MNAAssembler& assembler_;
};

// StepNewtonSystem: the transient system last made active by
// prepare_transient(), plus the nonlinear stamps at each iterate. Switch
// states are not touched.
class StepNewtonSystem : public NewtonSystem {
public:
    explicit StepNewtonSystem(MNAAssembler& assembler) : assembler_(assembler) {}
    void evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) override;
    const Eigen::SparseMatrix<double>& jacobian() const override;
    MatrixKey matrix_key() const override;

private:
    MNAAssembler& assembler_;
};

}  // namespace kelvor
