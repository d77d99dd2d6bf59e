/*
 * Checks each built-in device preset against a table of expected numbers, then checks that a
 * preset given to a Circuit reaches its stored component unchanged. Each PresetCase pairs a
 * callable that flattens a preset through fields() with the field-name list for that device kind
 * and the expected values in the same order. One parameterised test walks every index, so a
 * mismatch is reported by field name. A separate test adds a diode and a MOSFET preset and reads
 * their params back out of the components' variant.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "kelvor/circuit.h"
#include "kelvor/device_presets.h"
#include "record_fields.h"

using namespace kelvor;

namespace {

using kelvor_test::fields;
using kelvor_test::kDiodeFields;
using kelvor_test::kIgbtFields;
using kelvor_test::kMosfetFields;
using kelvor_test::kSwitchFields;

// One row of the table. actual is only called inside the test. names points at a shared list whose
// length both actual and expected must match, and expected is read index by index against it.
struct PresetCase {
    std::string name;
    std::function<std::vector<double>()> actual;
    const std::vector<std::string>* names;
    std::vector<double> expected;
    // Lets gtest print a failing parameter as its case name rather than as the raw bytes of the
    // struct.
    friend void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }
};

// Wraps a preset factory so the preset is built only when the test calls actual(). Params is
// deduced from the factory's return type, so one helper serves diode, MOSFET, IGBT and switch
// presets alike.
template <typename Params>
std::function<std::vector<double>()> of(Params (*preset)()) {
    return [preset] { return fields(preset()); };
}

std::vector<PresetCase> preset_cases() {
    using namespace kelvor::devices;
    // The MOSFET type sits in the same flattened vector of doubles as the numeric fields, so the
    // expected rows write it as 0 for NMOS and 1 for PMOS.
    const double NMOS = 0.0, PMOS = 1.0;
    return {
        // is, n, rs, vt, ideal, cj0, vj, m, tt, bv, ibv
        {"diode_1N4007", of(diode_1N4007), &kDiodeFields,
         {2.55e-9, 1.75, 0.042, 0.026, 0, 1.5e-11, 0.7, 0.5, 3e-6, 1000.0, 5e-6}},
        {"diode_1N4148", of(diode_1N4148), &kDiodeFields,
         {2.52e-9, 1.752, 0.568, 0.026, 0, 4e-12, 0.65, 0.5, 4e-9, 100.0, 1e-7}},
        {"diode_1N5819", of(diode_1N5819), &kDiodeFields,
         {1e-5, 1.1, 0.04, 0.026, 0, 1.1e-10, 0.35, 0.5, 0.0, 40.0, 1e-3}},
        {"diode_MUR860", of(diode_MUR860), &kDiodeFields,
         {3.3e-9, 1.8, 0.02, 0.026, 0, 5e-11, 0.7, 0.5, 5e-8, 600.0, 1e-5}},
        {"diode_C3D10065A", of(diode_C3D10065A), &kDiodeFields,
         {1e-15, 1.05, 0.065, 0.026, 0, 3.5e-11, 1.2, 0.5, 0.0, 650.0, 1e-6}},
        // type, vth, kp, lambda, w, l, body_diode, is_body, n_body, cgs, cgd, cds, rds_on, rds_off
        {"mosfet_IRF540N", of(mosfet_IRF540N), &kMosfetFields,
         {NMOS, 4.0, 2e-5, 0.01, 1.0, 1.0, 1, 1e-10, 1.3, 2.5e-9, 3e-10, 5e-10, 0.044, 1e9}},
        {"mosfet_IRFZ44N", of(mosfet_IRFZ44N), &kMosfetFields,
         {NMOS, 4.0, 2e-5, 0.01, 1.0, 1.0, 1, 1e-10, 1.3, 1.6e-9, 2.5e-10, 4e-10, 0.0175, 1e9}},
        {"mosfet_IRF9540", of(mosfet_IRF9540), &kMosfetFields,
         {PMOS, -4.0, 1e-5, 0.01, 1.0, 1.0, 1, 1e-10, 1.3, 1.2e-9, 2e-10, 3.5e-10, 0.117, 1e9}},
        {"mosfet_BSC0902NS", of(mosfet_BSC0902NS), &kMosfetFields,
         {NMOS, 1.8, 2e-5, 0.01, 1.0, 1.0, 1, 1e-10, 1.3, 2.8e-9, 8e-11, 3e-10, 0.0021, 1e9}},
        {"mosfet_EPC2001C", of(mosfet_EPC2001C), &kMosfetFields,
         {NMOS, 1.4, 5e-5, 0.005, 1.0, 1.0, 0, 1e-14, 1.0, 1.5e-10, 2e-12, 7e-11, 0.004, 1e9}},
        // vth, vce_sat, rce_on, rce_off, tf, tr, cies, body_diode, is_diode, n_diode, vf_diode
        {"igbt_IRG4PC40UD", of(igbt_IRG4PC40UD), &kIgbtFields,
         {5.5, 1.5, 0.01, 1e9, 1.5e-7, 5e-8, 2.6e-9, 1, 1e-12, 1.0, 1.5}},
        {"igbt_IRG4BC30KD", of(igbt_IRG4BC30KD), &kIgbtFields,
         {5.0, 1.65, 0.02, 1e9, 6e-8, 2.5e-8, 1.4e-9, 1, 1e-12, 1.0, 1.2}},
        {"igbt_IKW40N120H3", of(igbt_IKW40N120H3), &kIgbtFields,
         {6.0, 1.95, 0.025, 1e9, 1.3e-7, 4e-8, 3.2e-9, 1, 1e-12, 1.0, 1.7}},
        // ron, roff, vth, initial_state
        {"switch_ideal", of(switch_ideal), &kSwitchFields, {1e-6, 1e12, 0.5, 0}},
        {"switch_relay", of(switch_relay), &kSwitchFields, {0.1, 1e9, 3.0, 0}},
        {"switch_ssr", of(switch_ssr), &kSwitchFields, {0.02, 1e10, 1.5, 0}},
    };
}

class Presets : public ::testing::TestWithParam<PresetCase> {};

// Each value is the double nearest to the table's decimal, so equality is exact.
TEST_P(Presets, EveryFieldHoldsItsTableValue) {
    const PresetCase& pc = GetParam();
    const std::vector<double> actual = pc.actual();
    // Both sizes are checked against the names list before the loop. A field added to a record, or
    // a table row of the wrong length, then fails plainly instead of indexing past the shorter
    // vector.
    ASSERT_EQ(actual.size(), pc.names->size());
    ASSERT_EQ(pc.expected.size(), pc.names->size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // Streaming the field name makes a failure say which field differs.
        EXPECT_EQ(actual[i], pc.expected[i]) << (*pc.names)[i];
    }
}

// Test names come from each case's name, so every name must be unique and use only letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Devices, Presets, ::testing::ValuesIn(preset_cases()),
                         [](const auto& info) { return info.param.name; });

// The fields Python cannot see reach the circuit's component with the record.
TEST(DevicePresets, HiddenFieldsReachTheCircuit) {
    Circuit c;
    c.add_diode("D1", "a", "0", devices::diode_MUR860());
    c.add_mosfet("M1", "a", "g", "0", devices::mosfet_EPC2001C());
    // The diode and the MOSFET are the only components, so they sit at indices 0 and 1 in
    // insertion order. std::get throws if the variant holds another type.
    const auto& d = std::get<DiodeParams>(c.components()[0].params);
    EXPECT_EQ(fields(d), fields(devices::diode_MUR860()));
    // tt and bv are also checked by value, so the test does not rest on fields() alone to cover
    // them.
    EXPECT_EQ(d.tt, 5e-8);
    EXPECT_EQ(d.bv, 600.0);
    const auto& m = std::get<MOSFETParams>(c.components()[1].params);
    EXPECT_EQ(fields(m), fields(devices::mosfet_EPC2001C()));
    EXPECT_EQ(m.cgs, 1.5e-10);
    // This preset has w and l both 1.0, so kp_effective() is expected to return kp unchanged.
    EXPECT_EQ(m.kp_effective(), m.kp);
}

}  // namespace
