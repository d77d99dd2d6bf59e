#pragma once

// Junction, case and sink temperatures of power devices from the power each
// one dissipates. Independent of the circuit simulator: callers pass the
// device powers of every step themselves.
//
// Units: temperatures in degrees C, thermal resistances in K/W, capacitances
// in J/K, times in s, powers in W.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvor {

enum class ThermalNetworkType : int32_t {
    Foster = 0,
    Cauer = 1,
    Simple = 2,
};

// One thermal RC stage.
struct ThermalRCStage {
    double rth = 0.0;
    double cth = 0.0;

    double tau() const { return rth * cth; }
};

// Junction-to-case Foster network, junction side first.
struct FosterNetwork {
    std::vector<ThermalRCStage> stages;

    double rth_total() const;
    // Junction-to-case impedance t seconds after a 1 W power step at t = 0. A
    // stage without a positive capacitance counts as settled, one without
    // resistance adds nothing, and at t = 0 only the settled stages count.
    double zth(double t) const;
};

// The thermal path of one device: junction to case (by `type`), then case to
// sink and sink to ambient. Cauer stages are used in steady state only.
struct ThermalModel {
    std::string device_name;
    ThermalNetworkType type = ThermalNetworkType::Simple;
    double rth_jc = 0.0;  // junction to case of a Simple model
    double rth_cs = 0.0;
    double rth_sa = 0.0;
    FosterNetwork foster;
    std::vector<ThermalRCStage> cauer_stages;
    double tj_max = 175.0;   // crossing it is a failure
    double tj_warn = 150.0;  // crossing it is a warning
    double tc_rds_on = 0.004;  // per K; carried for callers
    double tc_vth = -0.003;    // V/K; carried for callers

    double rth_ja() const;
};

// Run-time state of one device.
struct ThermalState {
    std::string device_name;
    double tj = 25.0;
    double tc = 25.0;
    double ts = 25.0;
    double power_in = 0.0;            // power of the last step
    std::vector<double> stage_rises;  // rise across each Foster stage
    double tj_peak = 25.0;
    double tj_peak_time = 0.0;
    bool warned = false;
    bool failed = false;
};

// Steps every device by a time increment under the powers given for that step,
// tracking peaks and issuing a warning and a failure once per device when the
// junction passes its limits.
//
// Models are copied in by add_model; states exist only for the models present
// at the last initialize. Device names are expected to be unique; where they
// are not, each state is still stepped with the model it was made from, while
// the lookups by name give the first of that name.
//
// A plain object for one thread at a time.
class ThermalSimulator {
public:
    struct ThermalWarning {
        std::string device_name;
        double temperature = 0.0;  // the junction temperature that crossed
        double time = 0.0;         // simulator time of that step
        bool is_failure = false;   // true for tj_max, false for tj_warn
    };

    // Refuses, with std::invalid_argument and before anything changes, a model
    // whose rth_jc, rth_cs or rth_sa, or the rth of a Foster or Cauer stage, is
    // not a finite, non-negative number, or a stage whose cth is not finite. A
    // cth of 0 or less is a stage without mass.
    void add_model(const ThermalModel& model);
    // Recreates the states from the models at the ambient, clears the warnings
    // and restarts the time.
    void initialize();
    // Advances every state by dt and returns the step's highest junction
    // temperature, at least the ambient. Devices missing from the map get no
    // power. A dt that is negative or not finite, or a power of a stepped
    // device that is not finite, is refused with std::invalid_argument and
    // changes nothing.
    double step(double dt, const std::unordered_map<std::string, double>& device_powers);

    // tj of the first state of that name, or the ambient.
    double junction_temp(const std::string& device_name) const;
    const ThermalModel* find_model(const std::string& device_name) const;
    // A state renamed through this pointer is stepped with the first model of
    // its new name, or left alone when there is none.
    ThermalState* find_state(const std::string& device_name);
    const ThermalState* find_state(const std::string& device_name) const;

    double adjust_rds_on(double rds_on_25c, double tj, double tc) const;
    double adjust_vth(double vth_25c, double tj, double tc) const;

    // Takes effect at the next step; computed states are left as they are.
    void set_ambient(double t_amb) { ambient_ = t_amb; }
    double ambient() const { return ambient_; }

    const std::vector<ThermalState>& states() const { return states_; }
    const std::vector<ThermalWarning>& warnings() const { return warnings_; }

private:
    // The model that steps state k, or null when none bears its name.
    const ThermalModel* stepping_model(size_t k) const;
    void issue(const ThermalState& state, bool is_failure);

    std::vector<ThermalModel> models_;
    std::vector<ThermalState> states_;
    // Index into models_ of the model each state was made from, by state.
    std::vector<size_t> state_models_;
    std::vector<ThermalWarning> warnings_;
    double ambient_ = 25.0;
    double time_ = 0.0;  // sum of the steps since initialize
};

// A typical four-stage Foster model of a MOSFET: rth_jc split evenly over
// time constants of 1 ms, 10 ms, 100 ms and 1 s. With rth_jc 0 the stages
// have no mass either (cth 0).
ThermalModel create_mosfet_thermal(const std::string& name, double rth_jc, double rth_cs,
                                   double rth_sa);

// A Foster network of num_stages stages fitted to a thermal impedance curve
// of (time, Zth) points. Points at t <= 0 are left out; the others must have
// strictly increasing times.
//
// Through three or more points the network's Zth(t) is fitted to every point
// by least squares on the relative error (relative to at least a millionth
// of the last Zth, and for a point at or below 0 to at least the smallest
// positive Zth of the curve), with the last point held:
// resistances by non-negative least squares, time constants refined by
// Levenberg-Marquardt in log tau, between a hundredth of the first time and
// the last time. The result depends on the points alone. Stages come in
// order of increasing tau, those without resistance (rth 0, cth 0, so tau 0)
// first; at most 16 stages, and no more than there are points, carry
// resistance.
//
// One or two points determine only the end value and the span: num_stages
// equal resistances summing to the last Zth, with time constants log-spaced
// from the first time to the last (for one stage, their geometric middle).
// So does a curve whose fitted numbers would not be finite (Zth near the
// largest double).
//
// A last Zth of 0 gives stages without mass (cth 0). An empty curve gives an
// empty network; with points, a negative count raises std::length_error and
// one above 1000000 std::invalid_argument, and so, when stages are asked for,
// does a curve with a time or Zth that is not finite, without a point at a
// positive time, with times out of order, or whose last Zth is negative or too
// small for a finite cth of the log-spaced network: every network it returns
// is one that add_model takes.
FosterNetwork fit_foster_network(const std::vector<std::pair<double, double>>& zth_curve,
                                 int num_stages);

}  // namespace kelvor
