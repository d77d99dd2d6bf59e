// Thermal network simulator: model records, the three network types, limits,
// lifecycle, duplicate names, refused steps, Foster fitting, and the Foster
// step response against its thermal impedance.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvor/thermal_simulator.h"

using namespace kelvor;

namespace {

using Powers = std::unordered_map<std::string, double>;
using Warning = ThermalSimulator::ThermalWarning;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ThermalModel simple_model(const std::string& name, double rth_jc, double rth_cs, double rth_sa) {
    ThermalModel m;
    m.device_name = name;
    m.rth_jc = rth_jc;
    m.rth_cs = rth_cs;
    m.rth_sa = rth_sa;
    return m;
}

ThermalModel foster_model(const std::string& name, std::vector<ThermalRCStage> stages,
                          double rth_cs = 0.0, double rth_sa = 0.0) {
    ThermalModel m;
    m.device_name = name;
    m.type = ThermalNetworkType::Foster;
    m.foster.stages = std::move(stages);
    m.rth_cs = rth_cs;
    m.rth_sa = rth_sa;
    return m;
}

ThermalSimulator started(const std::vector<ThermalModel>& models, double ambient = 25.0) {
    ThermalSimulator sim;
    sim.set_ambient(ambient);
    for (const auto& m : models) {
        sim.add_model(m);
    }
    sim.initialize();
    return sim;
}

// ---- Records ----

TEST(ThermalRecords, MosfetModelFromDatasheetResistances) {
    const ThermalModel m = create_mosfet_thermal("Q1", 0.8, 0.5, 1.0);
    EXPECT_EQ(m.device_name, "Q1");
    EXPECT_EQ(m.type, ThermalNetworkType::Foster);
    EXPECT_EQ(m.rth_jc, 0.8);
    EXPECT_EQ(m.tj_max, 175.0);
    EXPECT_EQ(m.tj_warn, 150.0);
    EXPECT_EQ(m.tc_rds_on, 0.004);
    EXPECT_EQ(m.tc_vth, -0.003);
    EXPECT_TRUE(m.cauer_stages.empty());
    ASSERT_EQ(m.foster.stages.size(), 4u);
    const double cth[] = {0.005, 0.05, 0.5, 5.0};
    const double tau[] = {1e-3, 1e-2, 0.1, 1.0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(m.foster.stages[i].rth, 0.2);
        EXPECT_DOUBLE_EQ(m.foster.stages[i].cth, cth[i]);
        EXPECT_DOUBLE_EQ(m.foster.stages[i].tau(), tau[i]);
    }
    EXPECT_DOUBLE_EQ(m.foster.rth_total(), 0.8);
    EXPECT_DOUBLE_EQ(m.rth_ja(), 2.3);
}

TEST(ThermalRecords, DefaultsOfModelAndState) {
    const ThermalModel m;
    EXPECT_EQ(m.type, ThermalNetworkType::Simple);
    EXPECT_EQ(m.tj_max, 175.0);
    EXPECT_EQ(m.tj_warn, 150.0);
    EXPECT_EQ(m.rth_ja(), 0.0);
    const ThermalState s;
    EXPECT_EQ(s.tj, 25.0);
    EXPECT_EQ(s.tc, 25.0);
    EXPECT_EQ(s.ts, 25.0);
    EXPECT_EQ(s.tj_peak, 25.0);
    EXPECT_EQ(s.tj_peak_time, 0.0);
    EXPECT_FALSE(s.warned || s.failed);
}

TEST(ThermalRecords, FosterImpedanceCountsStagesWithoutCapacitanceAsSettled) {
    FosterNetwork f;
    EXPECT_EQ(f.rth_total(), 0.0);
    EXPECT_EQ(f.zth(1.0), 0.0);
    f.stages = {{2.0, 0.5}, {0.3, 0.0}, {0.2, -1.0}};  // tau 1 s, then two settled stages
    EXPECT_DOUBLE_EQ(f.rth_total(), 2.5);
    EXPECT_DOUBLE_EQ(f.zth(0.0), 0.5);
    EXPECT_DOUBLE_EQ(f.zth(1.0), 2.0 * (1.0 - std::exp(-1.0)) + 0.5);
    EXPECT_DOUBLE_EQ(f.zth(1e3), 2.5);
}

// zth is a number at every t >= 0: a stage without resistance adds nothing
// (its cth is often tau / 0), a stage with capacitance adds nothing at t = 0
// (e^(-0/0) otherwise), and one without capacitance adds its rth.
struct ZthCase {
    const char* name;
    std::vector<ThermalRCStage> stages;
    double t;
    double expected;
    friend void PrintTo(const ZthCase& c, std::ostream* os) { *os << c.name; }
};

class FosterImpedance : public ::testing::TestWithParam<ZthCase> {};

TEST_P(FosterImpedance, IsANumberAtEveryTime) {
    const ZthCase& k = GetParam();
    FosterNetwork f;
    f.stages = k.stages;
    EXPECT_DOUBLE_EQ(f.zth(k.t), k.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ThermalRecords, FosterImpedance,
    ::testing::Values(
        ZthCase{"NoResistanceInfiniteCapacitance", {{0.0, kInf}}, 1.0, 0.0},
        ZthCase{"NoResistanceInfiniteCapacitanceAtZero", {{0.0, kInf}}, 0.0, 0.0},
        ZthCase{"NoResistanceAtZero", {{0.0, 1.0}}, 0.0, 0.0},
        ZthCase{"CapacitanceAtZero", {{2.0, 0.5}}, 0.0, 0.0},
        ZthCase{"WithoutCapacitanceAddsItsResistance", {{0.5, 0.0}, {0.25, -1.0}}, 0.0, 0.75},
        ZthCase{"MixedAtZero", {{0.0, kInf}, {2.0, 0.5}, {0.3, 0.0}}, 0.0, 0.3},
        ZthCase{"MixedAtOneSecond",
                {{0.0, kInf}, {2.0, 0.5}, {0.3, 0.0}},
                1.0,
                2.0 * (1.0 - std::exp(-1.0)) + 0.3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThermalRecords, NetworksWithoutResistanceHaveZeroImpedance) {
    // A MOSFET model of rth_jc 0, and a fit whose last Zth is 0.
    const FosterNetwork mosfet = create_mosfet_thermal("Q", 0.0, 0.5, 1.0).foster;
    const FosterNetwork fitted = fit_foster_network({{1e-3, 0.1}, {1.0, 0.0}}, 3);
    for (const double t : {0.0, 1e-3, 1.0, 1e3}) {
        EXPECT_EQ(mosfet.zth(t), 0.0) << t;
        EXPECT_EQ(fitted.zth(t), 0.0) << t;
    }
}

TEST(ThermalRecords, JunctionToAmbientByNetworkType) {
    ThermalModel m = simple_model("D", 1.0, 0.5, 2.0);
    m.foster.stages = {{0.25, 1.0}, {0.5, 1.0}};
    m.cauer_stages = {{0.125, 1.0}, {0.0625, 0.0}};
    EXPECT_DOUBLE_EQ(m.rth_ja(), 3.5);
    m.type = ThermalNetworkType::Foster;
    EXPECT_DOUBLE_EQ(m.rth_ja(), 0.75 + 2.5);
    m.type = ThermalNetworkType::Cauer;
    EXPECT_DOUBLE_EQ(m.rth_ja(), 0.1875 + 2.5);
    m.type = static_cast<ThermalNetworkType>(7);  // any other value counts as Simple
    EXPECT_DOUBLE_EQ(m.rth_ja(), 3.5);
}

TEST(ThermalRecords, TemperatureAdjustedDeviceParameters) {
    const ThermalSimulator sim;
    EXPECT_NEAR(sim.adjust_rds_on(0.01, 125.0, 0.004), 0.014, 1e-15);
    EXPECT_NEAR(sim.adjust_vth(3.0, 125.0, -0.003), 2.7, 1e-15);
    EXPECT_EQ(sim.adjust_rds_on(0.01, 25.0, 0.5), 0.01);
    EXPECT_EQ(sim.adjust_vth(3.0, 25.0, 0.5), 3.0);
}

// ---- Stepping ----

TEST(ThermalStep, InitializeStartsEveryStateAtTheAmbient) {
    ThermalSimulator sim = started(
        {simple_model("R", 1, 1, 1), create_mosfet_thermal("Q", 1, 1, 1)}, 40.0);
    ASSERT_EQ(sim.states().size(), 2u);
    for (const auto& s : sim.states()) {
        EXPECT_EQ(s.tj, 40.0);
        EXPECT_EQ(s.tc, 40.0);
        EXPECT_EQ(s.ts, 40.0);
        EXPECT_EQ(s.tj_peak, 40.0);
        EXPECT_EQ(s.tj_peak_time, 0.0);
        EXPECT_EQ(s.power_in, 0.0);
    }
    EXPECT_TRUE(sim.states()[0].stage_rises.empty());
    EXPECT_EQ(sim.states()[1].stage_rises, std::vector<double>(4, 0.0));
}

TEST(ThermalStep, SimpleAndCauerModelsAreAtSteadyStateAtOnce) {
    ThermalModel cauer = simple_model("C", 9.0, 0.5, 2.0);  // rth_jc unused by Cauer
    cauer.type = ThermalNetworkType::Cauer;
    cauer.cauer_stages = {{0.75, 1e3}, {0.25, 1e6}};  // capacitances take no part
    ThermalSimulator sim = started({simple_model("S", 1.0, 0.5, 2.0), cauer});

    EXPECT_DOUBLE_EQ(sim.step(1e-6, {{"S", 10.0}, {"C", 10.0}}), 60.0);
    for (const auto& s : sim.states()) {
        EXPECT_DOUBLE_EQ(s.ts, 45.0) << s.device_name;
        EXPECT_DOUBLE_EQ(s.tc, 50.0) << s.device_name;
        EXPECT_DOUBLE_EQ(s.tj, 60.0) << s.device_name;
        EXPECT_EQ(s.power_in, 10.0);
    }
    // Without power both are back at the ambient in one step.
    EXPECT_EQ(sim.step(1e-6, {}), 25.0);
    for (const auto& s : sim.states()) {
        EXPECT_EQ(s.tj, 25.0);
        EXPECT_EQ(s.power_in, 0.0);
        EXPECT_DOUBLE_EQ(s.tj_peak, 60.0);
        EXPECT_DOUBLE_EQ(s.tj_peak_time, 1e-6);
    }
}

TEST(ThermalStep, SimpleTemperaturesAreSummedFromTheAmbient) {
    // The sums round differently from a chain built on ts, as the other types do.
    ThermalModel foster = foster_model("F", {}, 0.1, 0.1);
    ThermalSimulator sim = started({simple_model("S", 0.1, 0.1, 0.1), foster});
    sim.step(1.0, {{"S", 0.1}, {"F", 0.1}});
    const double p = 0.1;
    ASSERT_NE(25.0 + p * (0.1 + 0.1), (25.0 + p * 0.1) + p * 0.1);
    EXPECT_EQ(sim.states()[0].ts, 25.0 + p * 0.1);
    EXPECT_EQ(sim.states()[0].tc, 25.0 + p * (0.1 + 0.1));
    EXPECT_EQ(sim.states()[0].tj, 25.0 + p * (0.1 + 0.1 + 0.1));
    EXPECT_EQ(sim.states()[1].tc, (25.0 + p * 0.1) + p * 0.1);
}

struct FosterStepCase {
    double dt;
    double rise;  // expected stage rise after one step of 10 W from rest
};

class OneStageFoster : public ::testing::TestWithParam<FosterStepCase> {};

TEST_P(OneStageFoster, ExactExponentialUpToTenTimeConstants) {
    ThermalSimulator sim = started({foster_model("Q", {{1.0, 1.0}})});
    const FosterStepCase c = GetParam();
    sim.step(c.dt, {{"Q", 10.0}});
    EXPECT_DOUBLE_EQ(sim.states()[0].stage_rises[0], c.rise);
    EXPECT_DOUBLE_EQ(sim.junction_temp("Q"), 25.0 + c.rise);
}

INSTANTIATE_TEST_SUITE_P(ThermalStep, OneStageFoster,
                         ::testing::Values(FosterStepCase{1.0, 10.0 * (1.0 - std::exp(-1.0))},
                                           FosterStepCase{10.0, 10.0 * (1.0 - std::exp(-10.0))},
                                           FosterStepCase{20.0, 10.0},
                                           FosterStepCase{0.0, 0.0}));

TEST(ThermalStep, FosterWorkedNumberAndCooling) {
    ThermalSimulator sim = started({foster_model("Q", {{1.0, 1.0}}, 0.5, 1.0)});
    sim.step(1.0, {{"Q", 10.0}});
    const ThermalState& s = sim.states()[0];
    EXPECT_DOUBLE_EQ(s.ts, 35.0);
    EXPECT_DOUBLE_EQ(s.tc, 40.0);
    EXPECT_NEAR(s.tj - s.tc, 6.3212055882855767, 1e-12);
    // No power: case and sink at the ambient at once, the junction decays.
    const double rise = s.stage_rises[0];
    EXPECT_DOUBLE_EQ(sim.step(1.0, {}), 25.0 + rise * std::exp(-1.0));
    EXPECT_EQ(s.tc, 25.0);
    EXPECT_DOUBLE_EQ(s.tj_peak, 40.0 + rise);
    EXPECT_DOUBLE_EQ(s.tj_peak_time, 1.0);
}

TEST(ThermalStep, StagesWithoutPositiveTimeConstantSettleAtOnce) {
    ThermalSimulator sim =
        started({foster_model("Q", {{1.0, 0.0}, {2.0, -1.0}, {0.0, 5.0}, {0.0, -3.0}})});
    sim.step(1e-3, {{"Q", 2.0}});
    EXPECT_EQ(sim.states()[0].stage_rises, (std::vector<double>{2.0, 4.0, 0.0, 0.0}));
}

TEST(ThermalStep, PowersOfUnknownNamesAreIgnored) {
    ThermalSimulator sim = started({simple_model("S", 1.0, 0.0, 0.0)});
    EXPECT_EQ(sim.step(1.0, {{"X", 1e6}}), 25.0);
    EXPECT_EQ(sim.states()[0].tj, 25.0);
    EXPECT_TRUE(sim.warnings().empty());
}

TEST(ThermalStep, HottestStartsAtTheAmbientAndIgnoresNaN) {
    EXPECT_EQ(ThermalSimulator().step(1e-3, {}), 25.0);
    ThermalSimulator sim =
        started({foster_model("N", {{1.0, 1.0}}), simple_model("C", 1.0, 0.0, 0.0)});
    // C cools below the ambient under negative power; N's rise, set through
    // the state, is not a number.
    sim.find_state("N")->stage_rises[0] = kNaN;
    EXPECT_EQ(sim.step(1.0, {{"N", 1e3}, {"C", -5.0}}), 25.0);
    EXPECT_TRUE(std::isnan(sim.states()[0].tj));
    EXPECT_EQ(sim.states()[0].tj_peak, 25.0);
    EXPECT_TRUE(sim.warnings().empty());  // NaN never crosses a limit
    EXPECT_EQ(sim.step(1.0, {{"N", 1e3}, {"C", 50.0}}), 75.0);
}

TEST(ThermalStep, WarningBeforeFailureOncePerInitialize) {
    ThermalSimulator sim = started({simple_model("S", 1.0, 0.0, 0.0)});
    sim.step(0.5, {{"S", 75.0}});  // tj 100
    EXPECT_TRUE(sim.warnings().empty());
    sim.step(0.25, {{"S", 175.0}});  // tj 200: crosses both
    ASSERT_EQ(sim.warnings().size(), 2u);
    const Warning& w = sim.warnings()[0];
    const Warning& f = sim.warnings()[1];
    EXPECT_EQ(w.device_name, "S");
    EXPECT_FALSE(w.is_failure);
    EXPECT_TRUE(f.is_failure);
    EXPECT_EQ(w.temperature, 200.0);
    EXPECT_EQ(f.temperature, 200.0);
    EXPECT_EQ(w.time, 0.75);  // the step's new time
    EXPECT_EQ(f.time, 0.75);
    EXPECT_EQ(sim.states()[0].tj_peak_time, 0.75);
    EXPECT_TRUE(sim.states()[0].warned && sim.states()[0].failed);

    sim.step(1.0, {});
    sim.step(1.0, {{"S", 300.0}});
    EXPECT_EQ(sim.warnings().size(), 2u);

    sim.initialize();
    EXPECT_TRUE(sim.warnings().empty());
    sim.step(2.0, {{"S", 130.0}});  // only the warning limit: strictly above 150
    ASSERT_EQ(sim.warnings().size(), 1u);
    EXPECT_EQ(sim.warnings()[0].time, 2.0);
    EXPECT_EQ(sim.warnings()[0].temperature, 155.0);
}

TEST(ThermalStep, LimitsAreCrossedOnlyStrictly) {
    ThermalSimulator sim = started({simple_model("S", 1.0, 0.0, 0.0)});
    sim.step(1.0, {{"S", 125.0}});  // exactly tj_warn
    EXPECT_TRUE(sim.warnings().empty());
    EXPECT_EQ(sim.states()[0].tj_peak_time, 1.0);
    sim.step(1.0, {{"S", 125.0}});  // equal to the peak: no new peak time
    EXPECT_EQ(sim.states()[0].tj_peak_time, 1.0);
}

// ---- Lifecycle ----

TEST(ThermalLifecycle, ModelAddedAfterInitializeWaitsForTheNext) {
    ThermalSimulator sim = started({simple_model("A", 1.0, 0.0, 0.0)});
    sim.add_model(simple_model("B", 1.0, 0.0, 0.0));
    EXPECT_EQ(sim.states().size(), 1u);
    EXPECT_NE(sim.find_model("B"), nullptr);
    EXPECT_EQ(sim.find_state("B"), nullptr);
    sim.step(1.0, {{"A", 10.0}, {"B", 500.0}});
    EXPECT_EQ(sim.junction_temp("B"), 25.0);  // no state: the ambient
    EXPECT_TRUE(sim.warnings().empty());
    sim.initialize();
    ASSERT_EQ(sim.states().size(), 2u);
    EXPECT_EQ(sim.states()[1].device_name, "B");
    sim.step(1.0, {{"B", 10.0}});
    EXPECT_EQ(sim.junction_temp("B"), 35.0);
}

TEST(ThermalLifecycle, AmbientChangeReachesOnlyLaterSteps) {
    ThermalSimulator sim = started({create_mosfet_thermal("Q", 0.8, 0.5, 1.0)});
    sim.step(1e-3, {{"Q", 10.0}});
    const ThermalState before = sim.states()[0];
    sim.set_ambient(60.0);
    EXPECT_EQ(sim.ambient(), 60.0);
    EXPECT_EQ(sim.states()[0].tj, before.tj);
    EXPECT_EQ(sim.states()[0].ts, before.ts);
    EXPECT_EQ(sim.junction_temp("Q"), before.tj);
    EXPECT_EQ(sim.junction_temp("unknown"), 60.0);
    sim.step(0.0, {{"Q", 10.0}});
    EXPECT_DOUBLE_EQ(sim.states()[0].ts, 70.0);
    EXPECT_DOUBLE_EQ(sim.states()[0].tj, before.tj + 35.0);
    sim.initialize();
    EXPECT_EQ(sim.states()[0].tj, 60.0);
}

TEST(ThermalLifecycle, SimulatorKeepsCopiesOfTheModels) {
    ThermalModel m = simple_model("S", 1.0, 0.0, 0.0);
    ThermalSimulator sim;
    sim.add_model(m);
    m.rth_jc = 100.0;
    m.device_name = "other";
    sim.initialize();
    sim.step(1.0, {{"S", 10.0}});
    EXPECT_EQ(sim.junction_temp("S"), 35.0);
    EXPECT_EQ(sim.find_model("other"), nullptr);
}

TEST(ThermalLifecycle, RefusedIncrementChangesNothing) {
    ThermalSimulator sim = started({create_mosfet_thermal("Q", 0.8, 0.5, 1.0)});
    sim.step(0.5, {{"Q", 10.0}});
    const std::vector<double> rises = sim.states()[0].stage_rises;
    const double tj = sim.states()[0].tj;
    for (const double dt : {kNaN, -1e-9, -kInf, kInf}) {
        try {
            sim.step(dt, {{"Q", 1e6}});
            ADD_FAILURE() << "dt " << dt << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "dt must be a finite, non-negative number");
        }
        EXPECT_EQ(sim.states()[0].stage_rises, rises);
        EXPECT_EQ(sim.states()[0].tj, tj);
        EXPECT_EQ(sim.states()[0].power_in, 10.0);
    }
    // The time was not disturbed either: a later crossing carries 0.5 + 0.25.
    sim.step(0.25, {{"Q", 1e3}});
    ASSERT_EQ(sim.warnings().size(), 2u);
    EXPECT_EQ(sim.warnings()[0].time, 0.75);
}

// A power that is not finite would leave a Foster stage NaN for good (inf,
// then inf - inf at the next finite power): tj stays NaN and no limit is ever
// reported. The whole step is refused before any state, or the time, moves.
struct RefusedPower {
    const char* name;
    double power;
    const char* shown;
    friend void PrintTo(const RefusedPower& c, std::ostream* os) { *os << c.name; }
};

class NonFinitePower : public ::testing::TestWithParam<RefusedPower> {};

TEST_P(NonFinitePower, IsRefusedBeforeAnyStateMoves) {
    const RefusedPower& k = GetParam();
    // S comes first in state order, so a refusal found at Q1 must not leave S stepped.
    ThermalSimulator sim = started(
        {simple_model("S", 1.0, 0.0, 0.0), create_mosfet_thermal("Q1", 0.8, 0.5, 1.0)});
    sim.step(0.5, {{"S", 10.0}, {"Q1", 10.0}});
    const std::vector<double> rises = sim.states()[1].stage_rises;
    const double tj = sim.states()[1].tj;
    try {
        sim.step(1e-3, {{"S", 20.0}, {"Q1", k.power}});
        ADD_FAILURE() << "power accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("power of Q1 must be a finite number, not ") + k.shown);
    }
    EXPECT_EQ(sim.states()[0].tj, 35.0);
    EXPECT_EQ(sim.states()[0].power_in, 10.0);
    EXPECT_EQ(sim.states()[1].stage_rises, rises);
    EXPECT_EQ(sim.states()[1].tj, tj);
    EXPECT_EQ(sim.states()[1].power_in, 10.0);

    // The run the bad sample used to silence: 10 s at 500 W heads for
    // 25 + 500 * 2.3 and crosses both limits, at times that leave out the
    // refused step.
    double hottest = 0.0;
    for (int i = 0; i < 1000; ++i) {
        hottest = sim.step(1e-2, {{"Q1", 500.0}});
    }
    EXPECT_NEAR(hottest, 25.0 + 500.0 * 2.3, 0.05);
    ASSERT_EQ(sim.warnings().size(), 2u);
    EXPECT_EQ(sim.warnings()[0].device_name, "Q1");
    EXPECT_TRUE(sim.warnings()[1].is_failure);
    const double steps = (sim.warnings()[0].time - 0.5) / 1e-2;
    EXPECT_NEAR(steps, std::round(steps), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(ThermalLifecycle, NonFinitePower,
                         ::testing::Values(RefusedPower{"NaN", kNaN, "nan"},
                                           RefusedPower{"NaNWithSignBit",
                                                        std::copysign(kNaN, -1.0), "nan"},
                                           RefusedPower{"PlusInfinity", kInf, "inf"},
                                           RefusedPower{"MinusInfinity", -kInf, "-inf"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the powers a step uses are judged: names without a state, or a state
// that no model steps, are ignored as before.
TEST(ThermalLifecycle, UnusedPowersAreNotJudged) {
    ThermalSimulator sim =
        started({simple_model("A", 1.0, 0.0, 0.0), simple_model("B", 1.0, 0.0, 0.0)});
    sim.find_state("B")->device_name = "X";  // no model of that name: left alone
    EXPECT_EQ(sim.step(1.0, {{"A", 10.0}, {"X", kNaN}, {"unknown", kInf}}), 35.0);
    EXPECT_EQ(sim.states()[1].tj, 25.0);
}

// A resistance that is not a finite, non-negative number would make tj NaN
// (step then returns the ambient as the hottest and never reports a limit) or
// put the junction below its case; a cth that is not finite describes no
// stage. add_model refuses such a model, naming the device and the field,
// before the simulator changes. Resistances are judged before stages, Foster
// before Cauer, and both lists whatever the type.
struct RefusedModel {
    const char* name;
    ThermalModel model;
    const char* message;
    friend void PrintTo(const RefusedModel& c, std::ostream* os) { *os << c.name; }
};

ThermalModel with_stage(ThermalModel m, bool cauer, size_t index, ThermalRCStage stage) {
    std::vector<ThermalRCStage>& stages = cauer ? m.cauer_stages : m.foster.stages;
    stages.resize(index + 1, {0.25, 1.0});
    stages[index] = stage;
    return m;
}

ThermalModel cauer_model(const std::string& name) {
    ThermalModel m = simple_model(name, 0.0, 0.5, 1.0);
    m.type = ThermalNetworkType::Cauer;
    m.cauer_stages = {{0.5, 1.0}, {0.25, 10.0}};
    return m;
}

class ModelThatPoisonsTj : public ::testing::TestWithParam<RefusedModel> {};

TEST_P(ModelThatPoisonsTj, IsRefusedBeforeAnythingChanges) {
    const RefusedModel& k = GetParam();
    ThermalSimulator sim = started({simple_model("A", 1.0, 0.0, 0.0)});
    sim.step(1.0, {{"A", 10.0}});
    try {
        sim.add_model(k.model);
        ADD_FAILURE() << "model accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), k.message);
    }
    EXPECT_EQ(sim.find_model("Q1"), nullptr);
    EXPECT_EQ(sim.states().size(), 1u);
    EXPECT_EQ(sim.states()[0].tj, 35.0);
    sim.initialize();
    ASSERT_EQ(sim.states().size(), 1u);
    EXPECT_EQ(sim.states()[0].device_name, "A");
}

const ThermalModel kMosfet = create_mosfet_thermal("Q1", 0.8, 0.5, 1.0);

INSTANTIATE_TEST_SUITE_P(
    ThermalLifecycle, ModelThatPoisonsTj,
    ::testing::Values(
        RefusedModel{"RthJcNaN", simple_model("Q1", kNaN, 0.5, 1.0),
                     "rth_jc of Q1 must be a finite, non-negative number, not nan"},
        RefusedModel{"RthJcNegative", create_mosfet_thermal("Q1", -1.0, 0.5, 1.0),
                     "rth_jc of Q1 must be a finite, non-negative number, not -1.000000"},
        RefusedModel{"RthCsInfinite", simple_model("Q1", 1.0, kInf, 1.0),
                     "rth_cs of Q1 must be a finite, non-negative number, not inf"},
        RefusedModel{"RthSaNegative", simple_model("Q1", 1.0, 0.5, -0.5),
                     "rth_sa of Q1 must be a finite, non-negative number, not -0.500000"},
        RefusedModel{"RthSaMinusInfinity", simple_model("Q1", 1.0, 0.5, -kInf),
                     "rth_sa of Q1 must be a finite, non-negative number, not -inf"},
        RefusedModel{"FosterRthNaN", with_stage(kMosfet, false, 1, {kNaN, 1.0}),
                     "rth of foster.stages[1] of Q1 must be a finite, non-negative number, "
                     "not nan"},
        RefusedModel{"FosterRthInfinite", with_stage(kMosfet, false, 3, {kInf, 1.0}),
                     "rth of foster.stages[3] of Q1 must be a finite, non-negative number, "
                     "not inf"},
        RefusedModel{"FosterRthNegative", with_stage(kMosfet, false, 0, {-0.25, -4.0}),
                     "rth of foster.stages[0] of Q1 must be a finite, non-negative number, "
                     "not -0.250000"},
        RefusedModel{"FosterRthBeforeCth", with_stage(kMosfet, false, 2, {kNaN, kInf}),
                     "rth of foster.stages[2] of Q1 must be a finite, non-negative number, "
                     "not nan"},
        RefusedModel{"FosterCthNaN", with_stage(kMosfet, false, 2, {0.2, kNaN}),
                     "cth of foster.stages[2] of Q1 must be a finite number, not nan"},
        RefusedModel{"FosterCthInfinite", with_stage(kMosfet, false, 0, {0.2, kInf}),
                     "cth of foster.stages[0] of Q1 must be a finite number, not inf"},
        RefusedModel{"FosterCthMinusInfinity", with_stage(kMosfet, false, 1, {0.2, -kInf}),
                     "cth of foster.stages[1] of Q1 must be a finite number, not -inf"},
        RefusedModel{"FosterCthInfiniteWithoutResistance",
                     with_stage(kMosfet, false, 1, {0.0, kInf}),
                     "cth of foster.stages[1] of Q1 must be a finite number, not inf"},
        RefusedModel{"CauerRthNegative", with_stage(cauer_model("Q1"), true, 1, {-1.0, 1.0}),
                     "rth of cauer_stages[1] of Q1 must be a finite, non-negative number, "
                     "not -1.000000"},
        RefusedModel{"CauerCthNaN", with_stage(cauer_model("Q1"), true, 0, {0.5, kNaN}),
                     "cth of cauer_stages[0] of Q1 must be a finite number, not nan"},
        RefusedModel{"ResistanceBeforeStages",
                     with_stage(simple_model("Q1", 1.0, kNaN, 0.0), false, 0, {kNaN, 1.0}),
                     "rth_cs of Q1 must be a finite, non-negative number, not nan"},
        RefusedModel{"FosterStagesOfACauerModel",
                     with_stage(cauer_model("Q1"), false, 0, {kNaN, 1.0}),
                     "rth of foster.stages[0] of Q1 must be a finite, non-negative number, "
                     "not nan"},
        RefusedModel{"CauerStagesOfAFosterModel", with_stage(kMosfet, true, 0, {kInf, 1.0}),
                     "rth of cauer_stages[0] of Q1 must be a finite, non-negative number, "
                     "not inf"}),
    [](const auto& info) { return std::string(info.param.name); });

// The builders' own models pass: a stage without resistance, from an rth_jc
// or a last Zth of 0, gets no mass (cth 0) instead of tau / 0.
TEST(ThermalLifecycle, BuildersWithoutResistanceGiveModelsThatAreTaken) {
    ThermalModel fitted = foster_model("F", {}, 0.5, 1.0);
    fitted.foster = fit_foster_network({{0.0, 0.0}, {1e-3, 0.1}, {1.0, 0.0}}, 3);
    const ThermalModel mosfet = create_mosfet_thermal("Q", 0.0, 0.5, 1.0);
    for (const ThermalModel& m : {fitted, mosfet}) {
        ASSERT_FALSE(m.foster.stages.empty());
        for (const ThermalRCStage& s : m.foster.stages) {
            EXPECT_EQ(s.rth, 0.0) << m.device_name;
            EXPECT_EQ(s.cth, 0.0) << m.device_name;
        }
    }
    ThermalSimulator sim = started({fitted, mosfet});
    EXPECT_EQ(sim.step(1e-3, {{"F", 10.0}, {"Q", 10.0}}), 40.0);
    EXPECT_EQ(sim.states()[0].tj, 40.0);
    EXPECT_EQ(sim.states()[1].tj, 40.0);
}

// ---- Duplicate names ----

TEST(ThermalDuplicates, EachStateFollowsItsOwnModel) {
    ThermalSimulator sim = started({foster_model("D", {{1.0, 1.0}}),
                                    foster_model("D", {{0.5, 1e-3}, {0.5, 1e-3}, {0.5, 1e-3}}),
                                    simple_model("D", 2.0, 0.0, 0.0)});
    ASSERT_EQ(sim.states().size(), 3u);
    EXPECT_EQ(sim.states()[1].stage_rises.size(), 3u);
    EXPECT_TRUE(sim.states()[2].stage_rises.empty());
    EXPECT_EQ(sim.find_model("D")->foster.stages.size(), 1u);
    EXPECT_EQ(sim.find_state("D"), &sim.states()[0]);

    EXPECT_EQ(sim.step(20.0, {{"D", 4.0}}), 25.0 + 8.0);  // every stage settled
    EXPECT_DOUBLE_EQ(sim.states()[0].tj, 29.0);
    EXPECT_DOUBLE_EQ(sim.states()[1].tj, 31.0);
    EXPECT_DOUBLE_EQ(sim.states()[2].tj, 33.0);
    EXPECT_DOUBLE_EQ(sim.junction_temp("D"), 29.0);  // the first of that name
}

TEST(ThermalDuplicates, StateIsNeverAdvancedBeyondItsOwnRises) {
    ThermalSimulator sim = started({create_mosfet_thermal("Q", 0.8, 0.0, 0.0)});
    ThermalState* s = sim.find_state("Q");
    ASSERT_NE(s, nullptr);
    s->stage_rises.resize(1);
    sim.step(100.0, {{"Q", 10.0}});
    ASSERT_EQ(sim.states()[0].stage_rises.size(), 1u);
    EXPECT_DOUBLE_EQ(sim.states()[0].tj, 27.0);  // one settled stage of 0.2 K/W
}

TEST(ThermalDuplicates, RenamedStateFollowsTheModelOfItsName) {
    ThermalSimulator sim =
        started({simple_model("A", 1.0, 0.0, 0.0), create_mosfet_thermal("B", 0.8, 0.0, 0.0)});
    sim.find_state("B")->device_name = "A";  // now stepped with A's Simple model
    sim.find_state("A")->device_name = "X";  // no model of that name: left alone
    EXPECT_EQ(sim.step(1.0, {{"A", 10.0}, {"X", 10.0}}), 35.0);
    EXPECT_EQ(sim.states()[0].tj, 25.0);
    EXPECT_EQ(sim.states()[0].power_in, 0.0);
    EXPECT_EQ(sim.states()[1].tj, 35.0);
}

// ---- Fitting ----

// Two points determine the end value and the span only: equal resistances at
// log-spaced time constants. Points at t <= 0 do not count towards a third.
TEST(FosterFit, TwoPointsGiveLogSpacedTimeConstantsFromTheEndPoints) {
    const FosterNetwork f = fit_foster_network({{1e-4, 0.01}, {1.0, 0.5}}, 3);
    ASSERT_EQ(f.stages.size(), 3u);
    const double tau[] = {1e-4, 1e-2, 1.0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(f.stages[i].rth, 0.5 / 3);
        EXPECT_NEAR(f.stages[i].tau(), tau[i], tau[i] * 1e-12);
    }
    EXPECT_DOUBLE_EQ(f.rth_total(), 0.5);
    const FosterNetwork g =
        fit_foster_network({{-1.0, 0.3}, {0.0, 0.0}, {1e-4, 0.01}, {1.0, 0.5}}, 3);
    ASSERT_EQ(g.stages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.stages[i].rth, f.stages[i].rth);
        EXPECT_EQ(g.stages[i].cth, f.stages[i].cth);
    }
    // Spacing by a fractional exponent: four stages over three decades.
    const FosterNetwork h = fit_foster_network({{1e-3, 0.0}, {1.0, 2.0}}, 4);
    ASSERT_EQ(h.stages.size(), 4u);
    EXPECT_NEAR(h.stages[1].tau(), 1e-2, 1e-14);
    EXPECT_NEAR(h.stages[2].tau(), 1e-1, 1e-13);
}

TEST(FosterFit, OneStageTakesTheGeometricMiddle) {
    const FosterNetwork f = fit_foster_network({{1e-4, 0.01}, {1.0, 0.5}}, 1);
    ASSERT_EQ(f.stages.size(), 1u);
    EXPECT_EQ(f.stages[0].rth, 0.5);
    EXPECT_NEAR(f.stages[0].tau(), 1e-2, 1e-15);
}

TEST(FosterFit, CountsAndCurvesAtTheEdges) {
    for (const int n : {-1, 0, 4, 1000000000}) {
        EXPECT_TRUE(fit_foster_network({}, n).stages.empty()) << n;
    }
    EXPECT_TRUE(fit_foster_network({{1.0, 1.0}}, 0).stages.empty());

    for (const int n : {-1, -1000000000}) {
        try {
            fit_foster_network({{1.0, 1.0}}, n);
            ADD_FAILURE() << n;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
        }
    }
    for (const int n : {1000001, 1000000000}) {
        try {
            fit_foster_network({{1.0, 1.0}}, n);
            ADD_FAILURE() << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "num_stages must not exceed 1000000");
        }
    }
    const FosterNetwork most = fit_foster_network({{1e-3, 0.1}, {1.0, 1.0}}, 1000000);
    EXPECT_EQ(most.stages.size(), 1000000u);

    // A single point: every stage shares its time constant.
    const FosterNetwork one = fit_foster_network({{0.1, 2.0}}, 2);
    ASSERT_EQ(one.stages.size(), 2u);
    EXPECT_DOUBLE_EQ(one.stages[1].tau(), 0.1);
}

// Points at t <= 0 are left out: a curve written from (0, 0) fits over its
// positive times. The spacing is computed in logarithms, so end points whose
// ratio or product leaves the range of a double still give finite stages.
struct FitCase {
    const char* name;
    std::vector<std::pair<double, double>> curve;
    int stages;
    double z_last;
    std::vector<double> tau;
    friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

class FosterFitOfCurve : public ::testing::TestWithParam<FitCase> {};

TEST_P(FosterFitOfCurve, GivesFiniteLogSpacedStages) {
    const FitCase& k = GetParam();
    const FosterNetwork f = fit_foster_network(k.curve, k.stages);
    ASSERT_EQ(f.stages.size(), k.tau.size());
    for (size_t i = 0; i < k.tau.size(); ++i) {
        EXPECT_DOUBLE_EQ(f.stages[i].rth, k.z_last / k.stages) << i;
        EXPECT_TRUE(std::isfinite(f.stages[i].cth)) << i;
        EXPECT_NEAR(f.stages[i].tau(), k.tau[i], k.tau[i] * 1e-12) << i;
    }
    EXPECT_DOUBLE_EQ(f.rth_total(), k.z_last);
}

INSTANTIATE_TEST_SUITE_P(
    FosterFit, FosterFitOfCurve,
    ::testing::Values(
        FitCase{"StartsAtZero", {{0.0, 0.0}, {1e-3, 0.1}, {1.0, 0.5}}, 3, 0.5,
                {1e-3, std::sqrt(1e-3), 1.0}},
        FitCase{"OneStageStartingAtZero", {{0.0, 0.0}, {1e-4, 0.01}, {1.0, 0.5}}, 1, 0.5,
                {1e-2}},
        FitCase{"NegativeTimesAndATrailingZero",
                {{-1.0, 7.0}, {0.0, 0.0}, {1e-4, 0.01}, {1.0, 0.5}, {0.0, 9.0}}, 3, 0.5,
                {1e-4, 1e-2, 1.0}},
        FitCase{"RatioBeyondTheDoubles", {{1e-200, 0.5}, {1e200, 0.8}}, 4, 0.8,
                {1e-200, std::pow(10.0, -200.0 + 400.0 / 3.0),
                 std::pow(10.0, -200.0 + 800.0 / 3.0), 1e200}},
        FitCase{"OneStageProductBelowTheDoubles", {{1e-200, 0.5}, {1e-180, 0.8}}, 1, 0.8,
                {1e-190}},
        FitCase{"OneStageProductAboveTheDoubles", {{1e180, 0.5}, {1e200, 0.8}}, 1, 0.8,
                {1e190}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FosterFit, CurveFromZeroHasDynamics) {
    const FosterNetwork f = fit_foster_network({{0.0, 0.0}, {1e-3, 0.1}, {1.0, 0.5}}, 3);
    EXPECT_EQ(f.zth(0.0), 0.0);
    EXPECT_GT(f.zth(0.5), 0.0);
    EXPECT_LT(f.zth(0.5), 0.5);
    EXPECT_NEAR(f.zth(1e3), 0.5, 1e-12);
}

// ---- Fitting a whole curve ----

// A datasheet-like curve: 15 points over six decades sampled from a known
// four-stage network with time constants from 10 us to 80 ms.
FosterNetwork known_network() {
    FosterNetwork f;
    const double rth[] = {0.05, 0.15, 0.30, 0.20};
    const double tau[] = {1e-5, 2e-4, 4e-3, 8e-2};
    for (size_t i = 0; i < 4; ++i) {
        f.stages.push_back({rth[i], tau[i] / rth[i]});
    }
    return f;
}

std::vector<std::pair<double, double>> sampled(const FosterNetwork& f) {
    std::vector<std::pair<double, double>> curve;
    for (int k = 0; k < 15; ++k) {
        const double t = std::pow(10.0, -6.0 + 6.0 * k / 14.0);
        curve.emplace_back(t, f.zth(t));
    }
    return curve;
}

struct FitQuality {
    int stages;
    double tolerance;  // relative, at every point and for the pulse
};

void PrintTo(const FitQuality& q, std::ostream* os) { *os << q.stages << " stages"; }

class FosterFitOfKnownNetwork : public ::testing::TestWithParam<FitQuality> {};

// Every point is followed, the last within 2 %, and a 1 ms pulse of 40 W
// through the fitted network heats the junction as the curve says it does.
// The end points alone (equal resistances) are 20 times too high at 1 us,
// 37 % too high at 1 ms and 18 % too low at 139 ms.
TEST_P(FosterFitOfKnownNetwork, FollowsEveryPointAndAPulse) {
    const FitQuality q = GetParam();
    const FosterNetwork truth = known_network();
    const auto curve = sampled(truth);
    const FosterNetwork fit = fit_foster_network(curve, q.stages);
    ASSERT_EQ(fit.stages.size(), static_cast<size_t>(q.stages));
    for (const auto& [t, z] : curve) {
        EXPECT_NEAR(fit.zth(t) / z, 1.0, q.tolerance) << "t = " << t;
    }
    EXPECT_NEAR(fit.zth(1.0) / truth.zth(1.0), 1.0, 0.02);

    ThermalSimulator sim = started({foster_model("Q", fit.stages)});
    for (int i = 0; i < 100; ++i) {
        sim.step(1e-5, {{"Q", 40.0}});
    }
    EXPECT_NEAR((sim.junction_temp("Q") - 25.0) / (40.0 * truth.zth(1e-3)), 1.0, q.tolerance);
}

INSTANTIATE_TEST_SUITE_P(FosterFit, FosterFitOfKnownNetwork,
                         ::testing::Values(FitQuality{3, 0.25}, FitQuality{4, 0.05},
                                           FitQuality{5, 0.05}),
                         [](const auto& info) {
                             return std::to_string(info.param.stages) + "Stages";
                         });

TEST(FosterFit, FourStagesRecoverTheNetworkSampled) {
    const FosterNetwork truth = known_network();
    const FosterNetwork fit = fit_foster_network(sampled(truth), 4);
    ASSERT_EQ(fit.stages.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(fit.stages[i].rth, truth.stages[i].rth, 1e-6) << i;
        EXPECT_NEAR(fit.stages[i].tau(), truth.stages[i].tau(), truth.stages[i].tau() * 1e-5)
            << i;
    }
}

// Points at t <= 0 are left out before the fit, which depends on the points
// alone: the same curve gives the same network to the last bit.
TEST(FosterFit, LeavesOutPointsAtNonPositiveTimesAndIsDeterministic) {
    const auto curve = sampled(known_network());
    auto prefixed = curve;
    prefixed.insert(prefixed.begin(), {{-1.0, 7.0}, {0.0, 0.0}});
    prefixed.emplace_back(0.0, 9.0);
    const FosterNetwork a = fit_foster_network(curve, 5);
    const FosterNetwork b = fit_foster_network(prefixed, 5);
    const FosterNetwork c = fit_foster_network(curve, 5);
    ASSERT_EQ(b.stages.size(), a.stages.size());
    ASSERT_EQ(c.stages.size(), a.stages.size());
    for (size_t i = 0; i < a.stages.size(); ++i) {
        EXPECT_EQ(b.stages[i].rth, a.stages[i].rth) << i;
        EXPECT_EQ(b.stages[i].cth, a.stages[i].cth) << i;
        EXPECT_EQ(c.stages[i].rth, a.stages[i].rth) << i;
        EXPECT_EQ(c.stages[i].cth, a.stages[i].cth) << i;
    }
}

// Curves a user may well give that no Foster network follows exactly, and
// counts beyond what the points determine: the network has the stages asked
// for, in order of increasing tau with those without resistance (and mass)
// first, every number finite, the last point within 2 %, and add_model takes
// it.
struct OddCurve {
    const char* name;
    std::vector<std::pair<double, double>> curve;
    int stages;
    friend void PrintTo(const OddCurve& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::pair<double, double>> log_sampled(double from, double to, int points,
                                                   double (*zth)(double)) {
    std::vector<std::pair<double, double>> curve;
    for (int k = 0; k < points; ++k) {
        const double t = std::pow(10.0, from + (to - from) * k / (points - 1));
        curve.emplace_back(t, zth(t));
    }
    return curve;
}

class FosterFitOfOddCurve : public ::testing::TestWithParam<OddCurve> {};

TEST_P(FosterFitOfOddCurve, GivesAFiniteNetworkThroughTheLastPoint) {
    const OddCurve& k = GetParam();
    const FosterNetwork f = fit_foster_network(k.curve, k.stages);
    ASSERT_EQ(f.stages.size(), static_cast<size_t>(k.stages));
    double previous_tau = 0.0;
    for (const ThermalRCStage& s : f.stages) {
        ASSERT_TRUE(std::isfinite(s.rth) && s.rth >= 0.0) << s.rth;
        ASSERT_TRUE(std::isfinite(s.cth) && s.cth >= 0.0) << s.cth;
        EXPECT_EQ(s.rth == 0.0, s.cth == 0.0);
        EXPECT_GE(s.tau(), previous_tau);
        previous_tau = s.tau();
    }
    const auto& [t_last, z_last] = k.curve.back();
    EXPECT_NEAR(f.zth(t_last), z_last, 0.02 * z_last);
    EXPECT_TRUE(std::isfinite(f.rth_total()));

    ThermalModel m = foster_model("F", {});
    m.foster = f;
    ThermalSimulator sim = started({m});
    EXPECT_TRUE(std::isfinite(sim.step(t_last, {{"F", 1.0}})));
}

INSTANTIATE_TEST_SUITE_P(
    FosterFit, FosterFitOfOddCurve,
    ::testing::Values(
        OddCurve{"Flat", log_sampled(-5.0, 0.0, 10, [](double) { return 0.5; }), 4},
        OddCurve{"ZeroAtEarlyPoints",
                 {{1e-6, 0.0}, {1e-5, 0.0}, {1e-4, 0.01}, {1e-3, 0.1}, {1e-2, 0.4}, {1.0, 0.5}},
                 4},
        OddCurve{"NegativeAtAnEarlyPoint",
                 {{1e-4, -0.02}, {1e-3, 0.1}, {1e-2, 0.3}, {1.0, 0.5}},
                 4},
        OddCurve{"FallingToTheLastPoint", {{1e-3, 1.0}, {1e-2, 2.0}, {1.0, 0.5}}, 4},
        OddCurve{"StillRisingAtTheLastPoint",
                 log_sampled(-6.0, -2.0, 9, [](double t) { return std::sqrt(t); }), 4},
        OddCurve{"FromOneNanosecondToOneKilosecond",
                 log_sampled(-9.0, 3.0, 13,
                             [](double t) { return 0.8 * std::tanh(std::sqrt(t / 10.0)); }),
                 5},
        OddCurve{"SpanBeyondTheDoubles", {{1e-200, 0.1}, {1.0, 0.2}, {1e200, 0.5}}, 4},
        OddCurve{"WithinATenthOfADecade",
                 log_sampled(-3.0, -2.9, 8, [](double t) { return t; }), 4},
        OddCurve{"TinyZth", {{1e-3, 1e-300}, {1e-2, 2e-300}, {1.0, 5e-300}}, 3},
        OddCurve{"EarlierPointsDwarfingTheLast", {{1e-3, -1e300}, {1e-2, 1e300}, {1.0, 1e-300}}, 3},
        OddCurve{"OneStage", sampled(known_network()), 1},
        OddCurve{"MoreStagesThanPoints", {{1e-3, 0.1}, {1e-2, 0.3}, {1.0, 0.5}}, 20},
        OddCurve{"MostStages", sampled(known_network()), 1000000}),
    [](const auto& info) { return std::string(info.param.name); });

// Zth near the largest double, still rising at the last point: the fitted
// resistances, above the last Zth, would not be finite, and the log-spaced
// network stands.
TEST(FosterFit, FittedNumbersBeyondTheDoublesLeaveTheLogSpacedNetwork) {
    const std::vector<std::pair<double, double>> curve = {
        {1e-3, 1e300}, {1e-1, 1e307}, {1.0, 1.5e308}};
    const FosterNetwork f = fit_foster_network(curve, 3);
    const FosterNetwork spaced = fit_foster_network({curve.front(), curve.back()}, 3);
    ASSERT_EQ(f.stages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.stages[i].rth, spaced.stages[i].rth);
        EXPECT_EQ(f.stages[i].cth, spaced.stages[i].cth);
    }
}

// A curve that cannot be fitted is refused naming its point, once stages are
// asked for; the count checks and an empty request keep their answers.
TEST(FosterFit, CurvesThatCannotBeFittedAreRefused) {
    struct Case {
        std::vector<std::pair<double, double>> curve;
        const char* message;
    };
    const Case cases[] = {
        {{{0.0, 0.0}}, "zth_curve has no point at a positive time"},
        {{{-1.0, 0.1}, {0.0, 0.5}}, "zth_curve has no point at a positive time"},
        {{{0.0, 0.0}, {kNaN, 0.1}, {1.0, 0.5}},
         "time of zth_curve[1] must be a finite number, not nan"},
        {{{1e-3, 0.1}, {kInf, 0.5}}, "time of zth_curve[1] must be a finite number, not inf"},
        {{{-kInf, 0.0}, {1.0, 0.5}}, "time of zth_curve[0] must be a finite number, not -inf"},
        {{{1e-3, kNaN}, {1.0, 0.5}}, "Zth of zth_curve[0] must be a finite number, not nan"},
        {{{1e-3, 0.1}, {0.5, 0.2}, {1.0, -kInf}},
         "Zth of zth_curve[2] must be a finite number, not -inf"},
        // After the points at t <= 0 are left out, times must strictly
        // increase: the first point out of order is named, with the point
        // before it, by their places in the curve given.
        {{{1.0, 0.5}, {1e-2, 0.3}, {1e-4, 0.01}},
         "time of zth_curve[1] must be greater than that of zth_curve[0], not 0.010000"},
        {{{1e-3, 0.1}, {1e-3, 0.2}, {1.0, 0.5}},
         "time of zth_curve[1] must be greater than that of zth_curve[0], not 0.001000"},
        {{{0.0, 0.0}, {1e-3, 0.1}, {1e-2, 0.3}, {5e-3, 0.2}, {1.0, 0.5}},
         "time of zth_curve[3] must be greater than that of zth_curve[2], not 0.005000"},
        {{{1e-3, 0.1}, {0.0, 0.0}, {-1.0, 0.0}, {1e-4, 0.05}, {1.0, 0.5}},
         "time of zth_curve[3] must be greater than that of zth_curve[0], not 0.000100"},
        {{{1.0, 0.5}, {1.0, 0.5}},
         "time of zth_curve[1] must be greater than that of zth_curve[0], not 1.000000"},
        // Every network returned is one that add_model takes.
        {{{1e-3, 0.1}, {1.0, -0.5}, {0.0, 0.7}},
         "Zth of zth_curve[1] must be a non-negative number, not -0.500000"},
        {{{1e300, 0.1}, {1e301, 1e-10}},
         "Zth of zth_curve[1] is too small for its time: a fitted cth would not be finite"},
    };
    for (const Case& k : cases) {
        for (const int n : {1, 4}) {
            try {
                fit_foster_network(k.curve, n);
                ADD_FAILURE() << k.message << " accepted with " << n << " stages";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), k.message);
            }
        }
        EXPECT_TRUE(fit_foster_network(k.curve, 0).stages.empty()) << k.message;
        EXPECT_THROW(fit_foster_network(k.curve, -1), std::length_error) << k.message;
    }
}

// ---- Physics ----

// Under constant power a Foster model's junction rises above the case by P
// times the network's impedance at every instant, whatever the step sizes, and
// settles at the ambient plus P times the junction-to-ambient resistance.
TEST(ThermalPhysics, FosterStepResponseFollowsZthToSteadyState) {
    const ThermalModel m = create_mosfet_thermal("Q", 0.8, 0.5, 1.0);
    ThermalSimulator sim = started({m});
    const double p = 20.0;
    double t = 0.0;
    double dt = 1e-5;
    double worst = 0.0;
    while (t < 20.0) {
        sim.step(dt, {{"Q", p}});
        t += dt;
        const ThermalState& s = sim.states()[0];
        worst = std::max(worst, std::abs(s.tj - s.tc - p * m.foster.zth(t)));
        EXPECT_DOUBLE_EQ(s.tc, 25.0 + p * 1.5);
        dt *= 1.05;
    }
    // A stage is snapped to its target only once dt exceeds ten time constants,
    // long after it has settled, so the response stays exact.
    EXPECT_LT(worst, 1e-9);
    EXPECT_NEAR(sim.junction_temp("Q"), 25.0 + p * m.rth_ja(), 1e-6);
    EXPECT_NEAR(sim.states()[0].tj_peak, 25.0 + p * m.rth_ja(), 1e-6);

    // Halfway through, the slowest stage is at 1 - e^-1 of its share.
    ThermalSimulator half = started({m});
    for (int i = 0; i < 1000; ++i) {
        half.step(1e-3, {{"Q", p}});
    }
    const ThermalState& s = half.states()[0];
    EXPECT_NEAR(s.tj - s.tc, p * m.foster.zth(1.0), 1e-9);
    EXPECT_NEAR(s.stage_rises[3], p * 0.2 * (1.0 - std::exp(-1.0)), 1e-9);
}

}  // namespace
