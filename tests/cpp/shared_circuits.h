#pragma once

// Small circuits and device parameters that several engine tests build, so
// that tests of the same physics run on one and the same circuit.

#include "kelvor/circuit.h"

namespace kelvor_test {

using kelvor::Circuit;

// An exponential diode; the defaults are those of DiodeParams.
inline kelvor::DiodeParams exponential(double is = 1e-14, double n = 1.0, double vt = 0.026) {
    kelvor::DiodeParams p;
    p.ideal = false;
    p.is = is;
    p.n = n;
    p.vt = vt;
    return p;
}

// V1 charging C1 through R1: unknowns V(in), V(out), I(V1).
inline Circuit rc_circuit(double v = 5.0, double r = 1e3, double c = 1e-6) {
    Circuit circuit;
    circuit.add_voltage_source("V1", "in", "0", kelvor::DCWaveform(v));
    circuit.add_resistor("R1", "in", "out", r);
    circuit.add_capacitor("C1", "out", "0", c);
    return circuit;
}

// The RC with a node reached only through a capacitor: its DC point is singular.
inline Circuit rc_with_floating_node() {
    Circuit circuit = rc_circuit();
    circuit.add_capacitor("C2", "out", "float", 1e-6);
    return circuit;
}

// A series LC from a 1 V step: 1 mH from in to out, 1 uF from out to ground.
inline Circuit series_lc() {
    Circuit circuit;
    circuit.add_voltage_source("V1", "in", "0", kelvor::DCWaveform(1.0));
    circuit.add_inductor("L1", "in", "out", 1e-3);
    circuit.add_capacitor("C1", "out", "0", 1e-6);
    return circuit;
}

// V1 driving a load resistor R1 (out to ground) through the diode D1 (in to out).
inline Circuit diode_into_load(const kelvor::Waveform& source, double load,
                               const kelvor::DiodeParams& diode = exponential()) {
    Circuit circuit;
    circuit.add_voltage_source("V1", "in", "0", source);
    circuit.add_diode("D1", "in", "out", diode);
    circuit.add_resistor("R1", "out", "0", load);
    return circuit;
}

// A 10 V, 1 kHz sine through an exponential diode into 10 uF with 10 kOhm across it.
inline Circuit half_wave_rectifier() {
    Circuit circuit;
    circuit.add_voltage_source("V1", "in", "0", kelvor::SineWaveform{0.0, 10.0, 1000.0, 0.0, 0.0});
    circuit.add_diode("D1", "in", "out", exponential());
    circuit.add_capacitor("C1", "out", "0", 10e-6);
    circuit.add_resistor("R1", "out", "0", 10e3);
    return circuit;
}

// A control voltage that steps from `from` to `to` at t_cross.
inline kelvor::PWLWaveform control_step(double t_cross, double from, double to) {
    kelvor::PWLWaveform w;
    w.points = {{0.0, from}, {t_cross - 1e-12, from}, {t_cross + 1e-12, to}};
    return w;
}

// 10 V into a 10 ohm load through S1, whose control steps through vth (0.5)
// at t_cross, once.
inline Circuit switched_load(double t_cross, bool closing,
                             const kelvor::SwitchParams& sp = kelvor::SwitchParams()) {
    Circuit c;
    c.add_voltage_source("V1", "in", "0", kelvor::DCWaveform(10.0));
    c.add_voltage_source("Vc", "ctl", "0", control_step(t_cross, closing ? 0.0 : 1.0,
                                                         closing ? 1.0 : 0.0));
    c.add_switch("S1", "in", "out", "ctl", "0", sp);
    c.add_resistor("R1", "out", "0", 10.0);
    return c;
}

}  // namespace kelvor_test
