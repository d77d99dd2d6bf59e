/*
 * Checks the component catalogue held by the ComponentRegistry singleton against a hand-written
 * copy of each entry, then the registry's lookups, category queries and parameter range checks.
 * expected_catalogue lists the expected entries in registration order, and the first test walks
 * that list alongside all_types and get, comparing the fields of each entry, pin and parameter.
 * Later tests cover the default-constructed records, the category and type queries, and a table of
 * validate_parameter cases run through one parameterized test. The last test races sixteen threads
 * on the first call to instance. Every test reaches the registry through registry(), so they all
 * share the one instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvor/component_registry.h"

using namespace kelvor;

namespace {

// Short alias so that the table rows can mark an absent default or limit with one word; it is the
// same empty-optional value as std::nullopt.
constexpr std::nullopt_t none = std::nullopt;

// One expected parameter row, filled by aggregate initialization, so the field order here must
// match the column order used in the table below: name, display name, description, type, default,
// min, max, unit, enum values, required.
struct ExpectedParameter {
    std::string name;
    std::string display_name;
    std::string description;
    ParameterType type;
    std::optional<double> default_value;
    std::optional<double> min_value;
    std::optional<double> max_value;
    std::string unit;
    std::vector<std::string> enum_values;
    bool required;
};

// One expected catalogue entry in the same column order as the rows below; pins use the registry's
// own PinMetadata, brace-built from a name and a description.
struct ExpectedEntry {
    ComponentType type;
    std::string name;
    std::string display_name;
    std::string category;
    std::string symbol_id;
    bool has_loss_model;
    bool has_thermal_model;
    std::string description;
    std::vector<PinMetadata> pins;
    std::vector<ExpectedParameter> parameters;
};

// The whole catalogue, in the order its entries are registered.
const std::vector<ExpectedEntry>& expected_catalogue() {
    // A function-local static, so the fourteen entries are built on the first call only and the
    // returned reference stays valid for the rest of the process.
    static const std::vector<ExpectedEntry> entries = {
    {ComponentType::Resistor, "resistor", "Resistor", "Passive", "resistor", true, true, "A two-terminal passive component that opposes current flow",
     {{"p", "Positive terminal"}, {"n", "Negative terminal"}},
     {
      {"resistance", "Resistance", "Resistance value in ohms", ParameterType::Real, 1000, 1e-9, 1e15, "ohm", {}, true}}},
    {ComponentType::Capacitor, "capacitor", "Capacitor", "Passive", "capacitor", false, false, "A two-terminal passive component that stores energy in an electric field",
     {{"p", "Positive terminal"}, {"n", "Negative terminal"}},
     {
      {"capacitance", "Capacitance", "Capacitance value in farads", ParameterType::Real, 1e-6, 1e-15, 1000, "F", {}, true},
      {"ic", "Initial Voltage", "Initial voltage across capacitor", ParameterType::Real, 0, none, none, "V", {}, false}}},
    {ComponentType::Inductor, "inductor", "Inductor", "Passive", "inductor", false, false, "A two-terminal passive component that stores energy in a magnetic field",
     {{"p", "Positive terminal"}, {"n", "Negative terminal"}},
     {
      {"inductance", "Inductance", "Inductance value in henrys", ParameterType::Real, 1e-6, 1e-15, 1000, "H", {}, true},
      {"ic", "Initial Current", "Initial current through inductor", ParameterType::Real, 0, none, none, "A", {}, false}}},
    {ComponentType::VoltageSource, "voltage_source", "Voltage Source", "Sources", "voltage_source", false, false, "An independent voltage source with configurable waveform",
     {{"p", "Positive terminal"}, {"n", "Negative terminal"}},
     {
      {"dc", "DC Value", "DC voltage value", ParameterType::Real, 0, none, none, "V", {}, false},
      {"amplitude", "Amplitude", "AC amplitude for sinusoidal source", ParameterType::Real, 0, 0, none, "V", {}, false},
      {"frequency", "Frequency", "Frequency for AC/Pulse sources", ParameterType::Real, 0, 0, none, "Hz", {}, false},
      {"phase", "Phase", "Phase offset in degrees", ParameterType::Real, 0, -360, 360, "deg", {}, false},
      {"waveform", "Waveform", "Waveform type", ParameterType::Enum, none, none, none, "", {"dc", "sin", "pulse", "pwl", "pwm"}, false}}},
    {ComponentType::CurrentSource, "current_source", "Current Source", "Sources", "current_source", false, false, "An independent current source with configurable waveform",
     {{"p", "Positive terminal (current flows out)"}, {"n", "Negative terminal (current flows in)"}},
     {
      {"dc", "DC Value", "DC current value", ParameterType::Real, 0, none, none, "A", {}, false},
      {"amplitude", "Amplitude", "AC amplitude for sinusoidal source", ParameterType::Real, 0, 0, none, "A", {}, false},
      {"frequency", "Frequency", "Frequency for AC/Pulse sources", ParameterType::Real, 0, 0, none, "Hz", {}, false}}},
    {ComponentType::Diode, "diode", "Diode", "Semiconductor", "diode", true, true, "A semiconductor device that allows current flow in one direction",
     {{"anode", "Anode (positive terminal)"}, {"cathode", "Cathode (negative terminal)"}},
     {
      {"Is", "Saturation Current", "Reverse saturation current", ParameterType::Real, 1e-14, 1e-20, 1e-6, "A", {}, false},
      {"n", "Ideality Factor", "Emission coefficient", ParameterType::Real, 1, 0.5, 3, "", {}, false},
      {"Vt", "Thermal Voltage", "Thermal voltage at operating temperature", ParameterType::Real, 0.026, 0.01, 0.1, "V", {}, false},
      {"Vf", "Forward Voltage", "Forward voltage drop at rated current", ParameterType::Real, 0.7, 0.2, 2, "V", {}, false}}},
    {ComponentType::Switch, "switch", "Switch", "Switching", "switch", true, false, "A voltage-controlled switch",
     {{"p", "Positive terminal"}, {"n", "Negative terminal"}, {"ctrl_p", "Control positive"}, {"ctrl_n", "Control negative"}},
     {
      {"Ron", "On Resistance", "Resistance when switch is closed", ParameterType::Real, 1e-3, 1e-9, 1e6, "ohm", {}, true},
      {"Roff", "Off Resistance", "Resistance when switch is open", ParameterType::Real, 1e9, 1, 1e15, "ohm", {}, false},
      {"Vth", "Threshold Voltage", "Control voltage threshold for switching", ParameterType::Real, 0.5, none, none, "V", {}, false}}},
    {ComponentType::MOSFET, "mosfet", "MOSFET", "Semiconductor", "mosfet_n", true, true, "Metal-Oxide-Semiconductor Field-Effect Transistor",
     {{"drain", "Drain terminal"}, {"gate", "Gate terminal"}, {"source", "Source terminal"}},
     {
      {"Vth", "Threshold Voltage", "Gate-source threshold voltage", ParameterType::Real, 2, 0.1, 10, "V", {}, true},
      {"Kp", "Transconductance", "Transconductance parameter", ParameterType::Real, 1e-4, 1e-9, 1, "A/V^2", {}, false},
      {"W", "Width", "Channel width", ParameterType::Real, 1e-4, 1e-9, 1, "m", {}, false},
      {"L", "Length", "Channel length", ParameterType::Real, 1e-5, 1e-9, 1e-3, "m", {}, false},
      {"Rds_on", "On Resistance", "Drain-source on resistance", ParameterType::Real, 0.01, 1e-6, 100, "ohm", {}, false},
      {"type", "Type", "NMOS or PMOS", ParameterType::Enum, none, none, none, "", {"nmos", "pmos"}, false},
      {"model", "Model Level", "MOSFET model level", ParameterType::Enum, none, none, none, "", {"level1", "level2", "level3", "bsim3", "ekv"}, false}}},
    {ComponentType::IGBT, "igbt", "IGBT", "Semiconductor", "igbt", true, true, "Insulated-Gate Bipolar Transistor",
     {{"collector", "Collector terminal"}, {"gate", "Gate terminal"}, {"emitter", "Emitter terminal"}},
     {
      {"Vce_sat", "Saturation Voltage", "Collector-emitter saturation voltage", ParameterType::Real, 1.5, 0.5, 5, "V", {}, false},
      {"Vge_th", "Gate Threshold", "Gate-emitter threshold voltage", ParameterType::Real, 5, 2, 10, "V", {}, false},
      {"gm", "Transconductance", "Transconductance", ParameterType::Real, 10, 0.1, 100, "A/V", {}, false}}},
    {ComponentType::Transformer, "transformer", "Transformer", "Magnetic", "transformer", true, false, "Ideal or saturable transformer",
     {{"p1", "Primary positive"}, {"n1", "Primary negative"}, {"p2", "Secondary positive"}, {"n2", "Secondary negative"}},
     {
      {"n", "Turns Ratio", "Primary to secondary turns ratio (N1/N2)", ParameterType::Real, 1, 1e-3, 1000, "", {}, true},
      {"Lp", "Primary Inductance", "Primary winding inductance", ParameterType::Real, 1e-3, 1e-9, 1000, "H", {}, false},
      {"Rp", "Primary Resistance", "Primary winding resistance", ParameterType::Real, 0, 0, 1e6, "ohm", {}, false},
      {"Rs", "Secondary Resistance", "Secondary winding resistance", ParameterType::Real, 0, 0, 1e6, "ohm", {}, false}}},
    {ComponentType::VCVS, "vcvs", "VCVS", "Controlled Sources", "vcvs", false, false, "Voltage-Controlled Voltage Source",
     {{"p", "Output positive"}, {"n", "Output negative"}, {"ctrl_p", "Control positive"}, {"ctrl_n", "Control negative"}},
     {
      {"gain", "Voltage Gain", "Output voltage / control voltage", ParameterType::Real, 1, none, none, "V/V", {}, true}}},
    {ComponentType::VCCS, "vccs", "VCCS", "Controlled Sources", "vccs", false, false, "Voltage-Controlled Current Source",
     {{"p", "Output positive"}, {"n", "Output negative"}, {"ctrl_p", "Control positive"}, {"ctrl_n", "Control negative"}},
     {
      {"gm", "Transconductance", "Output current / control voltage", ParameterType::Real, 1e-3, none, none, "A/V", {}, true}}},
    {ComponentType::CCVS, "ccvs", "CCVS", "Controlled Sources", "ccvs", false, false, "Current-Controlled Voltage Source",
     {{"p", "Output positive"}, {"n", "Output negative"}},
     {
      {"rm", "Transresistance", "Output voltage / control current", ParameterType::Real, 1, none, none, "V/A", {}, true},
      {"control_source", "Control Source", "Name of the current source to sense", ParameterType::String, none, none, none, "", {}, true}}},
    {ComponentType::CCCS, "cccs", "CCCS", "Controlled Sources", "cccs", false, false, "Current-Controlled Current Source",
     {{"p", "Output positive"}, {"n", "Output negative"}},
     {
      {"gain", "Current Gain", "Output current / control current", ParameterType::Real, 1, none, none, "A/A", {}, true},
      {"control_source", "Control Source", "Name of the current source to sense", ParameterType::String, none, none, none, "", {}, true}}},
    };
    return entries;
}

// Every test goes through this helper, so they all read the same singleton that instance()
// returns.
const ComponentRegistry& registry() { return ComponentRegistry::instance(); }

}  // namespace

TEST(ComponentCatalogue, EntriesMatchTheTableInOrder) {
    const auto& expected = expected_catalogue();
    const std::vector<ComponentType> types = registry().all_types();
    // Asserting the count first keeps types[i] in bounds below; a registry with an extra or
    // missing entry stops here instead of reading past the end.
    ASSERT_EQ(types.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ExpectedEntry& want = expected[i];
        // Tags each failure with the entry's name, since the checks below are otherwise identical
        // for all fourteen entries.
        SCOPED_TRACE(want.name);
        EXPECT_EQ(types[i], want.type);
        const ComponentMetadata* got = registry().get(want.type);
        // ASSERT rather than EXPECT, because the lines after it dereference got.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->type, want.type);
        EXPECT_EQ(got->name, want.name);
        EXPECT_EQ(got->display_name, want.display_name);
        EXPECT_EQ(got->description, want.description);
        EXPECT_EQ(got->category, want.category);
        EXPECT_EQ(got->symbol_id, want.symbol_id);
        EXPECT_EQ(got->has_loss_model, want.has_loss_model);
        EXPECT_EQ(got->has_thermal_model, want.has_thermal_model);

        // The sizes must match before the indexed loop; the pins are compared by position, so a
        // reordering fails just like a renaming does.
        ASSERT_EQ(got->pins.size(), want.pins.size());
        for (size_t k = 0; k < want.pins.size(); ++k) {
            EXPECT_EQ(got->pins[k].name, want.pins[k].name) << "pin " << k;
            EXPECT_EQ(got->pins[k].description, want.pins[k].description) << "pin " << k;
        }

        // Parameters are compared by position too, so the registration order of parameters within
        // an entry is part of what is checked.
        ASSERT_EQ(got->parameters.size(), want.parameters.size());
        for (size_t k = 0; k < want.parameters.size(); ++k) {
            const ParameterMetadata& p = got->parameters[k];
            const ExpectedParameter& w = want.parameters[k];
            SCOPED_TRACE(w.name);
            EXPECT_EQ(p.name, w.name);
            EXPECT_EQ(p.display_name, w.display_name);
            EXPECT_EQ(p.description, w.description);
            EXPECT_EQ(p.type, w.type);
            // Exact: the stored doubles are those of the literals.
            EXPECT_EQ(p.default_value, w.default_value);
            // Comparing optionals also compares presence: a limit written as none in the table
            // must be absent in the registry, and a limit that holds some value, such as infinity,
            // fails.
            EXPECT_EQ(p.min_value, w.min_value);
            EXPECT_EQ(p.max_value, w.max_value);
            EXPECT_EQ(p.unit, w.unit);
            EXPECT_EQ(p.enum_values, w.enum_values);
            EXPECT_EQ(p.required, w.required);
        }
    }
}

TEST(ComponentCatalogue, DefaultRecords) {
    // A default ParameterMetadata has empty texts, type Real, no default or limits, and is
    // required; so a parameter counts as optional only where the catalogue says so.
    const ParameterMetadata p;
    EXPECT_TRUE(p.name.empty() && p.display_name.empty() && p.description.empty() &&
                p.unit.empty() && p.enum_values.empty());
    EXPECT_EQ(p.type, ParameterType::Real);
    EXPECT_FALSE(p.default_value || p.min_value || p.max_value);
    EXPECT_TRUE(p.required);

    // A default ComponentMetadata takes the enumerator checked here as its type, with empty texts
    // and lists and both model flags off.
    const ComponentMetadata c;
    EXPECT_EQ(c.type, ComponentType::Resistor);
    EXPECT_TRUE(c.name.empty() && c.category.empty() && c.symbol_id.empty() && c.pins.empty() &&
                c.parameters.empty());
    EXPECT_FALSE(c.has_loss_model || c.has_thermal_model);
}

TEST(ComponentRegistry, CategoriesAndTypes) {
    // Categories come back distinct and in alphabetical order, not in registration order, where
    // Passive is first.
    EXPECT_EQ(registry().all_categories(),
              (std::vector<std::string>{"Controlled Sources", "Magnetic", "Passive",
                                        "Semiconductor", "Sources", "Switching"}));
    // Within a category the types keep their registration order, e.g. Resistor, Capacitor,
    // Inductor.
    EXPECT_EQ(registry().types_in_category("Passive"),
              (std::vector<ComponentType>{ComponentType::Resistor, ComponentType::Capacitor,
                                          ComponentType::Inductor}));
    EXPECT_EQ(registry().types_in_category("Semiconductor"),
              (std::vector<ComponentType>{ComponentType::Diode, ComponentType::MOSFET,
                                          ComponentType::IGBT}));
    EXPECT_EQ(registry().types_in_category("Controlled Sources"),
              (std::vector<ComponentType>{ComponentType::VCVS, ComponentType::VCCS,
                                          ComponentType::CCVS, ComponentType::CCCS}));
    EXPECT_EQ(registry().types_in_category("Sources").size(), 2u);
    EXPECT_EQ(registry().types_in_category("Switching").size(), 1u);
    EXPECT_EQ(registry().types_in_category("Magnetic").size(), 1u);
    // The category match is exact: a different case, a trailing space, the empty string or an
    // unknown name each yield an empty list.
    for (const char* other : {"passive", "Passive ", "", "Unknown"}) {
        EXPECT_TRUE(registry().types_in_category(other).empty()) << other;
    }

    // Collecting the integer values in a set shows fourteen distinct values whose smallest is 0
    // and largest 13, so all_types covers exactly 0 through 13 with no gaps.
    std::set<int32_t> values;
    for (ComponentType t : registry().all_types()) {
        values.insert(static_cast<int32_t>(t));
    }
    EXPECT_EQ(values.size(), 14u);
    EXPECT_EQ(*values.begin(), 0);
    EXPECT_EQ(*values.rbegin(), 13);

    // Values outside 0 to 13 on either side give nullptr instead of an entry.
    EXPECT_EQ(registry().get(static_cast<ComponentType>(20)), nullptr);
    EXPECT_EQ(registry().get(static_cast<ComponentType>(-1)), nullptr);
    // instance() hands out one object, and get returns the same pointer on each call, so pointers
    // into the registry can be compared and held.
    EXPECT_EQ(&ComponentRegistry::instance(), &registry());
    EXPECT_EQ(registry().get(ComponentType::Diode), registry().get(ComponentType::Diode));
}

// One validate_parameter case; type is a plain int32_t so that a case can name values no
// enumerator has, such as 20 or -1.
struct RangeCase {
    const char* label;
    int32_t type;
    const char* name;
    double value;
    bool ok;
    const char* message;  // the text left in the message on failure
};

// gtest calls this to print a parameter in its messages, so a failing case is reported by its
// label rather than by raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class ValidateParameter : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ValidateParameter, ResultAndMessage) {
    const RangeCase& c = GetParam();
    // A sentinel text, so the test can tell whether validate_parameter wrote to the message or
    // left it alone.
    std::string message = "previous";
    const bool ok = registry().validate_parameter(static_cast<ComponentType>(c.type), c.name,
                                                  c.value, &message);
    EXPECT_EQ(ok, c.ok);
    // Success leaves the message as it was.
    EXPECT_EQ(message, c.ok ? std::string("previous") : std::string(c.message));
    // A null message pointer must be accepted and give the same result as a call with a message.
    EXPECT_EQ(registry().validate_parameter(static_cast<ComponentType>(c.type), c.name, c.value,
                                            nullptr),
              c.ok);
}

// The integer types here are enum values, not catalogue positions: 9 reaches the parameter
// displayed as Ideality Factor, which only the diode has, and 13 reaches Turns Ratio, which only
// the transformer has. The expected texts show the failure format, the display name followed by
// "must be >=" or "must be <=", the limit with six decimals, a space and the unit. So the 1e-9
// minimum prints as 0.000000, and an empty unit still leaves the trailing space. Limits are
// inclusive, NaN is accepted, a parameter with no limits takes any value, and an unknown type is
// reported before the parameter name is looked at.
INSTANTIATE_TEST_SUITE_P(
    Limits, ValidateParameter,
    ::testing::Values(
        RangeCase{"in_range", 0, "resistance", 1000, true, ""},
        RangeCase{"at_minimum", 0, "resistance", 1e-9, true, ""},
        RangeCase{"at_maximum", 0, "resistance", 1e15, true, ""},
        RangeCase{"below_minimum", 0, "resistance", 1e-12, false,
                  "Resistance must be >= 0.000000 ohm"},
        RangeCase{"above_maximum", 0, "resistance", 2e15, false,
                  "Resistance must be <= 1000000000000000.000000 ohm"},
        RangeCase{"nan_passes", 0, "resistance", std::nan(""), true, ""},
        RangeCase{"display_name_is_no_key", 0, "Resistance", 1000, false,
                  "Unknown parameter: Resistance"},
        RangeCase{"unbounded", 1, "ic", -5, true, ""},
        RangeCase{"phase_inclusive", 3, "phase", 360, true, ""},
        RangeCase{"phase_above", 3, "phase", 361, false, "Phase must be <= 360.000000 deg"},
        RangeCase{"phase_below", 3, "phase", -361, false, "Phase must be >= -360.000000 deg"},
        RangeCase{"only_lower_limit", 4, "frequency", 1e30, true, ""},
        RangeCase{"empty_unit_keeps_space", 9, "n", 5, false,
                  "Ideality Factor must be <= 3.000000 "},
        RangeCase{"empty_unit_below", 13, "n", 0, false, "Turns Ratio must be >= 0.001000 "},
        RangeCase{"enum_has_no_limits", 11, "type", -1e300, true, ""},
        RangeCase{"controlled_source", 5, "gain", -1e9, true, ""},
        RangeCase{"unknown_type", 20, "resistance", 1, false, "Unknown component type"},
        RangeCase{"negative_type", -1, "resistance", 1, false, "Unknown component type"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.label); });

// Run as the first use in its own process (ctest runs each test alone): the
// registry is built once while all threads ask for it at the same moment.
TEST(ComponentRegistry, ConcurrentFirstUseBuildsOneRegistry) {
    // Sixteen threads each read the type count and the CCCS parameter count, 14 + 2 = 16, so each
    // must see a fully built registry, not just the same address.
    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    // Each thread bumps ready and then spins on go, so all of them reach instance() at about the
    // same moment rather than one after another as they start.
    std::atomic<int> ready{0};
    std::vector<const ComponentRegistry*> seen(kThreads, nullptr);
    std::vector<size_t> counts(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) {
            }
            const ComponentRegistry& r = ComponentRegistry::instance();
            seen[i] = &r;
            // Each thread writes only its own slot of seen and counts, and join() below makes
            // those writes visible to the main thread before they are read.
            counts[i] = r.all_types().size() + r.get(ComponentType::CCCS)->parameters.size();
        });
    }
    // The main thread waits until all sixteen threads are spinning before it releases them, so no
    // thread can reach instance() early and build the registry alone.
    while (ready.load() < kThreads) {
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        // Each thread must have got the same address the main thread now gets, which shows that
        // one registry was built for all of them.
        EXPECT_EQ(seen[i], &ComponentRegistry::instance());
        EXPECT_EQ(counts[i], 16u);
    }
}
