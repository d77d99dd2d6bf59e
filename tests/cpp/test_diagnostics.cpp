/*
 * Checks the diagnostic record and the validation result that collects diagnostics. It covers
 * default values, how add_info, add_warning and add_error set the validity flag, and that the
 * errors, warnings and infos filters return copies in insertion order. has_errors reads the stored
 * entries, not the is_valid flag, so the two can disagree when entries are appended directly.
 * Codes 0 to 15 map to fixed description texts, and any other integer cast to the enum gives the
 * unknown-code text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kelvor/diagnostics.h"

using namespace kelvor;

// A default Diagnostic is an Error with code E_NO_GROUND and every string and list empty; a
// default result is valid with no entries in any filter.
TEST(Diagnostics, DefaultRecords) {
    const Diagnostic d;
    EXPECT_EQ(d.severity, DiagnosticSeverity::Error);
    EXPECT_EQ(d.code, DiagnosticCode::E_NO_GROUND);
    EXPECT_TRUE(d.message.empty() && d.component_name.empty() && d.node_name.empty() &&
                d.parameter_name.empty() && d.related_components.empty());

    const ValidationResult r;
    EXPECT_TRUE(r.is_valid);
    EXPECT_FALSE(r.has_errors());
    EXPECT_FALSE(r.has_warnings());
    EXPECT_TRUE(r.diagnostics.empty() && r.errors().empty() && r.warnings().empty() &&
                r.infos().empty());
}

// Infos and warnings leave is_valid true and only add_error clears it. Entries go in as info,
// warning, error, info, and each filter must keep that relative order.
TEST(Diagnostics, OnlyErrorsInvalidateAndFiltersKeepOrder) {
    ValidationResult r;
    r.add_info(DiagnosticCode::I_IDEAL_SWITCH, "first info", "S1", "");
    r.add_warning(DiagnosticCode::W_FLOATING_NODE, "a warning", "", "n1");
    EXPECT_TRUE(r.is_valid);
    EXPECT_TRUE(r.has_warnings());
    EXPECT_FALSE(r.has_errors());

    r.add_error(DiagnosticCode::E_DUPLICATE_NAME, "an error", "R1", "n2");
    r.add_info(DiagnosticCode::I_NO_LOSS_MODEL, "second info", "D1", "");
    EXPECT_FALSE(r.is_valid);
    EXPECT_TRUE(r.has_errors());
    ASSERT_EQ(r.diagnostics.size(), 4u);

    // errors() must carry every field passed to add_error; parameter_name and related_components
    // stay empty because the call supplies only code, message, component and node.
    const auto errors = r.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].severity, DiagnosticSeverity::Error);
    EXPECT_EQ(errors[0].code, DiagnosticCode::E_DUPLICATE_NAME);
    EXPECT_EQ(errors[0].message, "an error");
    EXPECT_EQ(errors[0].component_name, "R1");
    EXPECT_EQ(errors[0].node_name, "n2");
    EXPECT_TRUE(errors[0].parameter_name.empty() && errors[0].related_components.empty());

    const auto infos = r.infos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].message, "first info");
    EXPECT_EQ(infos[1].message, "second info");
    EXPECT_EQ(r.warnings().size(), 1u);
    EXPECT_EQ(r.warnings()[0].node_name, "n1");

    // Copies: changing the result afterwards leaves them as they were.
    r.diagnostics[0].message = "changed";
    EXPECT_EQ(infos[0].message, "first info");
}

// Pushing straight onto diagnostics bypasses add_error, so is_valid stays true while has_errors,
// which scans the entries, still sees the default Error entry.
TEST(Diagnostics, HasErrorsLooksAtTheEntries) {
    ValidationResult r;
    Diagnostic d;  // an Error by default
    r.diagnostics.push_back(d);
    EXPECT_TRUE(r.is_valid);  // appended directly: the flag is not touched
    EXPECT_TRUE(r.has_errors());
}

// The table index equals the integer value of the code, so texts[code] is the expected description
// for codes 0 to 15.
TEST(Diagnostics, CodeDescriptions) {
    const char* texts[] = {
        "No ground reference node found in circuit",
        "Voltage sources connected in a loop",
        "Inductors form a loop with voltage sources",
        "Node has no DC path to ground",
        "Component parameter out of valid range",
        "Referenced node does not exist",
        "Duplicate component name",
        "Circuit has no components",
        "Node with single connection may be floating",
        "Very low impedance path detected",
        "Unusually high voltage may occur",
        "No initial condition specified for energy storage element",
        "Timestep may be too large for circuit dynamics",
        "Using ideal switch model",
        "Loss model not available for this component",
        "Parallel voltage sources detected",
    };
    for (int32_t code = 0; code < 16; ++code) {
        EXPECT_EQ(diagnostic_code_description(static_cast<DiagnosticCode>(code)), texts[code])
            << code;
    }
    // Values past the last code, negative values and both int32 limits must all give the same
    // fallback text rather than read outside the table.
    for (int32_t code : {16, 1000, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(diagnostic_code_description(static_cast<DiagnosticCode>(code)),
                  "Unknown diagnostic code")
            << code;
    }
}
