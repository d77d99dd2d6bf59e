/*
 * Describes a circuit element as plain data. The ComponentType tag says which kind a Component is,
 * its nodes name its terminals, and its params hold one per-kind record from ComponentParams, each
 * field starting at its default. The tag and the record are set independently, so a record of the
 * wrong kind surfaces only when the assembler stamps the element, as std::bad_variant_access.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kelvor/waveform.h"

namespace kelvor {

// Fixed numbering: the catalogue, the Python enum and the netlist writer rely on it.
enum class ComponentType : int32_t {
    Resistor = 0,
    Capacitor = 1,
    Inductor = 2,
    VoltageSource = 3,
    CurrentSource = 4,
    // The four controlled-source kinds, VCVS through CCCS, have no parameter record among the
    // ComponentParams alternatives.
    VCVS = 5,
    VCCS = 6,
    CCVS = 7,
    CCCS = 8,
    Diode = 9,
    Switch = 10,
    MOSFET = 11,
    IGBT = 12,
    Transformer = 13,
};

enum class MOSFETType : int32_t {
    NMOS = 0,
    PMOS = 1,
};

struct ResistorParams {
    double resistance = 0.0;
};

struct CapacitorParams {
    double capacitance = 0.0;
    // Initial voltage, read in place of the previous state only when a run starts with use_ic.
    double ic = 0.0;
};

struct InductorParams {
    double inductance = 0.0;
    // Initial branch current, read only when a run starts with use_ic.
    double ic = 0.0;
};

struct VoltageSourceParams {
    Waveform waveform = DCWaveform(0.0);
};

struct CurrentSourceParams {
    Waveform waveform = DCWaveform(0.0);
};

struct DiodeParams {
    double is = 1e-14;
    double n = 1.0;
    double rs = 0.0;
    double vt = 0.026;
    bool ideal = true;
    double cj0 = 0.0;
    double vj = 0.7;
    double m = 0.5;
    double tt = 0.0;
    double bv = 100.0;
    double ibv = 1e-10;
};

struct SwitchParams {
    double ron = 1e-3;
    double roff = 1e9;
    double vth = 0.5;
    bool initial_state = false;
};

struct MOSFETParams {
    MOSFETType type = MOSFETType::NMOS;
    double vth = 2.0;
    double kp = 2e-5;
    double lambda = 0.0;
    double w = 1e-4;
    double l = 1e-5;
    bool body_diode = false;
    double is_body = 1e-14;
    double n_body = 1.0;
    double cgs = 0.0;
    double cgd = 0.0;
    double cds = 0.0;
    double rds_on = 0.0;
    double rds_off = 1e9;

    // No divisor test: l == 0 gives an infinity or NaN.
    double kp_effective() const { return (kp * w) / l; }
};

struct IGBTParams {
    double vth = 5.0;
    double vce_sat = 2.0;
    double rce_on = 0.01;
    double rce_off = 1e9;
    double tf = 0.0;
    double tr = 0.0;
    double cies = 0.0;
    bool body_diode = true;
    double is_diode = 1e-12;
    double n_diode = 1.0;
    double vf_diode = 0.7;
};

struct TransformerParams {
    double turns_ratio = 1.0;
    // With lm <= 0 the transformer's magnetising-current entry stays 0.
    double lm = 1e-3;
    double ll1 = 0.0;
    double ll2 = 0.0;
};

using ComponentParams =
    std::variant<ResistorParams, CapacitorParams, InductorParams, VoltageSourceParams,
                 CurrentSourceParams, DiodeParams, SwitchParams, MOSFETParams, IGBTParams,
                 TransformerParams>;

struct Component {
    std::string name;
    ComponentType type = ComponentType::Resistor;
    // Node names in the kind's terminal order; a missing terminal throws std::out_of_range when
    // the element is stamped.
    std::vector<std::string> nodes;
    // A default-constructed variant holds its first alternative, ResistorParams, with resistance
    // 0.
    ComponentParams params;
};

// Place of a component in a schematic editor; nothing checks the values.
struct SchematicPosition {
    double x = 0.0;
    double y = 0.0;
    int32_t orientation = 0;
    bool mirrored = false;
};

}  // namespace kelvor
