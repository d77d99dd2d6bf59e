// Device presets. Every field is set here, none left to the record's
// defaults: the defaults differ from the presets in places callers rely on
// (diodes are ideal by default, MOSFET w and l are not 1).

#include "kelvor/device_presets.h"

namespace kelvor::devices {

namespace {

DiodeParams diode(double is, double n, double rs, double cj0, double vj, double tt, double bv,
                  double ibv) {
    DiodeParams p;
    p.is = is;
    p.n = n;
    p.rs = rs;
    p.vt = 0.026;
    p.ideal = false;
    p.cj0 = cj0;
    p.vj = vj;
    p.m = 0.5;
    p.tt = tt;
    p.bv = bv;
    p.ibv = ibv;
    return p;
}

struct MosfetValues {
    MOSFETType type;
    double vth;
    double kp;
    double lambda;
    bool body_diode;
    double is_body;
    double n_body;
    double cgs;
    double cgd;
    double cds;
    double rds_on;
};

MOSFETParams mosfet(const MosfetValues& v) {
    MOSFETParams p;
    p.type = v.type;
    p.vth = v.vth;
    p.kp = v.kp;
    p.lambda = v.lambda;
    p.w = 1.0;
    p.l = 1.0;
    p.body_diode = v.body_diode;
    p.is_body = v.is_body;
    p.n_body = v.n_body;
    p.cgs = v.cgs;
    p.cgd = v.cgd;
    p.cds = v.cds;
    p.rds_on = v.rds_on;
    p.rds_off = 1e9;
    return p;
}

IGBTParams igbt(double vth, double vce_sat, double rce_on, double tf, double tr, double cies,
                double vf_diode) {
    IGBTParams p;
    p.vth = vth;
    p.vce_sat = vce_sat;
    p.rce_on = rce_on;
    p.rce_off = 1e9;
    p.tf = tf;
    p.tr = tr;
    p.cies = cies;
    p.body_diode = true;
    p.is_diode = 1e-12;
    p.n_diode = 1.0;
    p.vf_diode = vf_diode;
    return p;
}

SwitchParams switch_model(double ron, double roff, double vth) {
    SwitchParams p;
    p.ron = ron;
    p.roff = roff;
    p.vth = vth;
    p.initial_state = false;
    return p;
}

}  // namespace

//                          is       n      rs     cj0      vj    tt    bv      ibv
DiodeParams diode_1N4007() { return diode(2.55e-9, 1.75, 0.042, 1.5e-11, 0.7, 3e-6, 1000.0, 5e-6); }
DiodeParams diode_1N4148() { return diode(2.52e-9, 1.752, 0.568, 4e-12, 0.65, 4e-9, 100.0, 1e-7); }
DiodeParams diode_1N5819() { return diode(1e-5, 1.1, 0.04, 1.1e-10, 0.35, 0.0, 40.0, 1e-3); }
DiodeParams diode_MUR860() { return diode(3.3e-9, 1.8, 0.02, 5e-11, 0.7, 5e-8, 600.0, 1e-5); }
DiodeParams diode_C3D10065A() { return diode(1e-15, 1.05, 0.065, 3.5e-11, 1.2, 0.0, 650.0, 1e-6); }

// Fields: type, vth, kp, lambda, body_diode, is_body, n_body, cgs, cgd, cds, rds_on.
MOSFETParams mosfet_IRF540N() {
    return mosfet({MOSFETType::NMOS, 4.0, 2e-5, 0.01, true, 1e-10, 1.3, 2.5e-9, 3e-10, 5e-10,
                   0.044});
}
MOSFETParams mosfet_IRFZ44N() {
    return mosfet({MOSFETType::NMOS, 4.0, 2e-5, 0.01, true, 1e-10, 1.3, 1.6e-9, 2.5e-10, 4e-10,
                   0.0175});
}
// The threshold keeps the datasheet's sign. The MOSFET stamp takes a PMOS
// threshold by its magnitude, so this record turns on once V(gate) - V(source)
// falls below -4 V, and is off without gate drive.
MOSFETParams mosfet_IRF9540() {
    return mosfet({MOSFETType::PMOS, -4.0, 1e-5, 0.01, true, 1e-10, 1.3, 1.2e-9, 2e-10, 3.5e-10,
                   0.117});
}
MOSFETParams mosfet_BSC0902NS() {
    return mosfet({MOSFETType::NMOS, 1.8, 2e-5, 0.01, true, 1e-10, 1.3, 2.8e-9, 8e-11, 3e-10,
                   0.0021});
}
// A GaN FET has no body diode.
MOSFETParams mosfet_EPC2001C() {
    return mosfet({MOSFETType::NMOS, 1.4, 5e-5, 0.005, false, 1e-14, 1.0, 1.5e-10, 2e-12, 7e-11,
                   0.004});
}

//                                vth   vce_sat rce_on  tf      tr      cies    vf_diode
IGBTParams igbt_IRG4PC40UD() { return igbt(5.5, 1.5, 0.01, 1.5e-7, 5e-8, 2.6e-9, 1.5); }
IGBTParams igbt_IRG4BC30KD() { return igbt(5.0, 1.65, 0.02, 6e-8, 2.5e-8, 1.4e-9, 1.2); }
IGBTParams igbt_IKW40N120H3() { return igbt(6.0, 1.95, 0.025, 1.3e-7, 4e-8, 3.2e-9, 1.7); }

//                                        ron   roff  vth
SwitchParams switch_ideal() { return switch_model(1e-6, 1e12, 0.5); }
SwitchParams switch_relay() { return switch_model(0.1, 1e9, 3.0); }
SwitchParams switch_ssr() { return switch_model(0.02, 1e10, 1.5); }

}  // namespace kelvor::devices
