/*
 * Turns each parameter record, waveform and schematic position into a flat list of name and value
 * pairs, then compares two such lists entry by entry. Each of the five device records has a names
 * vector and a fields() overload written side by side, and the two must list fields in the same
 * order because named() pairs them by position. The named_fields overloads dispatch over the
 * variants with if constexpr and put the alternative's index first. circuit_difference runs its
 * checks in a fixed order and returns the message of the first one that fails, so a later
 * difference only shows once the earlier checks match.
 */
#pragma once

// Every field of the parameter records, waveforms and positions, for tests
// that compare whole records: names and values in declaration order, flags
// and the MOSFET type as 0 or 1. circuit_difference() compares two circuits
// by them, so that a field nobody thought of is compared too.

#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor/circuit.h"

namespace kelvor_test {

using kelvor::DiodeParams;
using kelvor::IGBTParams;
using kelvor::MOSFETParams;
using kelvor::SwitchParams;
using kelvor::TransformerParams;

// Booleans become 1.0 or 0.0 so they fit the all-double field lists and print as numbers in
// messages.
inline double flag(bool b) { return b ? 1.0 : 0.0; }

// Each name here pairs with the value at the same position in the fields() below it; swapping two
// entries in one list but not the other mislabels both in messages.
inline const std::vector<std::string> kDiodeFields = {"is", "n",  "rs", "vt", "ideal", "cj0",
                                                      "vj", "m", "tt", "bv", "ibv"};
inline std::vector<double> fields(const DiodeParams& p) {
    return {p.is, p.n, p.rs, p.vt, flag(p.ideal), p.cj0, p.vj, p.m, p.tt, p.bv, p.ibv};
}

inline const std::vector<std::string> kMosfetFields = {
    "type",    "vth",    "kp",  "lambda", "w",   "l",      "body_diode",
    "is_body", "n_body", "cgs", "cgd",    "cds", "rds_on", "rds_off"};
inline std::vector<double> fields(const MOSFETParams& p) {
    return {static_cast<double>(p.type), p.vth, p.kp, p.lambda, p.w, p.l, flag(p.body_diode),
            p.is_body, p.n_body, p.cgs, p.cgd, p.cds, p.rds_on, p.rds_off};
}

inline const std::vector<std::string> kIgbtFields = {
    "vth",  "vce_sat",    "rce_on",   "rce_off", "tf",      "tr",
    "cies", "body_diode", "is_diode", "n_diode", "vf_diode"};
inline std::vector<double> fields(const IGBTParams& p) {
    return {p.vth,  p.vce_sat,          p.rce_on,   p.rce_off, p.tf,      p.tr,
            p.cies, flag(p.body_diode), p.is_diode, p.n_diode, p.vf_diode};
}

inline const std::vector<std::string> kSwitchFields = {"ron", "roff", "vth", "initial_state"};
inline std::vector<double> fields(const SwitchParams& p) {
    return {p.ron, p.roff, p.vth, flag(p.initial_state)};
}

inline const std::vector<std::string> kTransformerFields = {"turns_ratio", "lm", "ll1", "ll2"};
inline std::vector<double> fields(const TransformerParams& p) {
    return {p.turns_ratio, p.lm, p.ll1, p.ll2};
}

using NamedFields = std::vector<std::pair<std::string, double>>;

// Pairs names and values up to the shorter of the two lists, so an extra trailing name or value is
// left out of the result rather than reported.
inline NamedFields named(const std::vector<std::string>& names, const std::vector<double>& values) {
    NamedFields out;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        out.emplace_back(names[i], values[i]);
    }
    return out;
}

// A waveform as its alternative's index followed by its fields.
inline NamedFields named_fields(const kelvor::Waveform& waveform) {
    // The index comes first, so two sources with different kinds of waveform differ at this entry
    // before any field is compared.
    NamedFields out{{"waveform", static_cast<double>(waveform.index())}};
    std::visit(
        [&out](const auto& w) {
            using T = std::decay_t<decltype(w)>;
            NamedFields f;
            if constexpr (std::is_same_v<T, kelvor::DCWaveform>) {
                f = {{"value", w.value}};
            } else if constexpr (std::is_same_v<T, kelvor::PulseWaveform>) {
                f = {{"v1", w.v1}, {"v2", w.v2}, {"td", w.td},        {"tr", w.tr},
                     {"tf", w.tf}, {"pw", w.pw}, {"period", w.period}};
            } else if constexpr (std::is_same_v<T, kelvor::SineWaveform>) {
                f = {{"offset", w.offset},
                     {"amplitude", w.amplitude},
                     {"frequency", w.frequency},
                     {"delay", w.delay},
                     {"damping", w.damping}};
            } else if constexpr (std::is_same_v<T, kelvor::PWLWaveform>) {
                // The point count comes first, so PWL waveforms with 2 and 3 points report "points
                // 2 != 3" instead of only saying that the number of fields differs.
                f = {{"points", static_cast<double>(w.points.size())}};
                for (size_t i = 0; i < w.points.size(); ++i) {
                    f.emplace_back("time " + std::to_string(i), w.points[i].first);
                    f.emplace_back("value " + std::to_string(i), w.points[i].second);
                }
            } else {
                // Putting the last alternative in a static_assert makes a new waveform kind a
                // compile error here until it gets its own branch.
                static_assert(std::is_same_v<T, kelvor::PWMWaveform>);
                f = {{"v_off", w.v_off},         {"v_on", w.v_on},   {"frequency", w.frequency},
                     {"duty", w.duty},           {"dead_time", w.dead_time},
                     {"phase", w.phase},         {"complementary", flag(w.complementary)}};
            }
            out.insert(out.end(), f.begin(), f.end());
        },
        waveform);
    return out;
}

// A parameter record as its alternative's index followed by its fields.
inline NamedFields named_fields(const kelvor::ComponentParams& params) {
    NamedFields out{{"params", static_cast<double>(params.index())}};
    std::visit(
        [&out](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            NamedFields f;
            if constexpr (std::is_same_v<T, kelvor::ResistorParams>) {
                f = {{"resistance", p.resistance}};
            } else if constexpr (std::is_same_v<T, kelvor::CapacitorParams>) {
                f = {{"capacitance", p.capacitance}, {"ic", p.ic}};
            } else if constexpr (std::is_same_v<T, kelvor::InductorParams>) {
                f = {{"inductance", p.inductance}, {"ic", p.ic}};
            } else if constexpr (std::is_same_v<T, kelvor::VoltageSourceParams> ||
                                 std::is_same_v<T, kelvor::CurrentSourceParams>) {
                // Both kinds of source share the waveform fields, so their list reads "params",
                // then "waveform", then the waveform's own fields.
                f = named_fields(p.waveform);
            } else if constexpr (std::is_same_v<T, DiodeParams>) {
                f = named(kDiodeFields, fields(p));
            } else if constexpr (std::is_same_v<T, SwitchParams>) {
                f = named(kSwitchFields, fields(p));
            } else if constexpr (std::is_same_v<T, MOSFETParams>) {
                f = named(kMosfetFields, fields(p));
            } else if constexpr (std::is_same_v<T, IGBTParams>) {
                f = named(kIgbtFields, fields(p));
            } else {
                // As with waveforms, a new kind of parameter record stops compilation here until
                // it is handled.
                static_assert(std::is_same_v<T, TransformerParams>);
                f = named(kTransformerFields, fields(p));
            }
            out.insert(out.end(), f.begin(), f.end());
        },
        params);
    return out;
}

inline NamedFields named_fields(const kelvor::SchematicPosition& p) {
    // Orientation is compared by its numeric value and mirrored as 0 or 1.
    return {{"x", p.x},
            {"y", p.y},
            {"orientation", static_cast<double>(p.orientation)},
            {"mirrored", flag(p.mirrored)}};
}

// Equal as doubles compare (so 0.0 and -0.0 are equal), and NaN equal to NaN.
inline bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

inline std::string value_text(double v) {
    std::ostringstream out;
    // Seventeen significant digits are enough to tell apart any two different doubles, so values
    // that differ never print the same in a message.
    out.precision(17);
    out << v;
    return out.str();
}

// The first difference of two field lists, prefixed with `where`; empty when none.
inline std::string fields_difference(const std::string& where, const NamedFields& a,
                                     const NamedFields& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Names are compared as well as values, so fields listed in a different order show up as a
        // name mismatch at the first shifted entry.
        if (a[i].first != b[i].first || !same_value(a[i].second, b[i].second)) {
            return where + ": " + a[i].first + " " + value_text(a[i].second) + " != " +
                   b[i].first + " " + value_text(b[i].second);
        }
    }
    // Only reached when the shared prefix matches: a list of one entry against a list of two whose
    // first entry is equal gives the count message.
    return a.size() == b.size() ? "" : where + ": a different number of fields";
}

// The first difference between two circuits: component names, kinds, nodes
// and every parameter field, the node numbering, the branch count and, when
// `positions` is set, the stored positions. Empty when they are the same.
inline std::string circuit_difference(const kelvor::Circuit& a, const kelvor::Circuit& b,
                                      bool positions = true) {
    const auto& ca = a.components();
    const auto& cb = b.components();
    // Checking the count first lets the loop below index both lists with the same i.
    if (ca.size() != cb.size()) {
        return "component count " + std::to_string(ca.size()) + " != " + std::to_string(cb.size());
    }
    for (size_t i = 0; i < ca.size(); ++i) {
        const std::string where = "component " + std::to_string(i) + " (" + ca[i].name + ")";
        // Names, kinds and nodes are compared index by index, so the same components listed in
        // another order count as different.
        if (ca[i].name != cb[i].name || ca[i].type != cb[i].type || ca[i].nodes != cb[i].nodes) {
            return where + ": name, kind or nodes differ";
        }
        const std::string d =
            fields_difference(where, named_fields(ca[i].params), named_fields(cb[i].params));
        if (!d.empty()) {
            return d;
        }
    }
    if (a.node_names() != b.node_names()) {
        return "node numbering differs";
    }
    if (a.branch_count() != b.branch_count()) {
        return "branch count differs";
    }
    if (positions) {
        const auto pa = a.all_positions();
        const auto pb = b.all_positions();
        // Equal counts, together with a lookup of each of a's names in b, catch a position that
        // only b has, which the loop over a would miss on its own.
        if (pa.size() != pb.size()) {
            return "position count differs";
        }
        for (const auto& [name, p] : pa) {
            // Positions are matched by component name, not by their order in all_positions.
            const auto q = b.get_position(name);
            if (!q) {
                return "no position for " + name;
            }
            const std::string d =
                fields_difference("position of " + name, named_fields(p), named_fields(*q));
            if (!d.empty()) {
                return d;
            }
        }
    }
    return "";
}

}  // namespace kelvor_test
