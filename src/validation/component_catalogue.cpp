// The fixed content of the component registry: texts, pins and editable
// parameters of every component kind. The parameter names are editor keys;
// only "resistance", "capacitance" and "inductance" are looked up by circuit
// validation, and the defaults are editor defaults, not record defaults.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor/component_registry.h"

namespace kelvor {

namespace {

// A short name for std::nullopt, so that a catalogue row can leave a default, minimum or maximum
// unset without spelling out the full constant in each argument list.
constexpr std::nullopt_t none = std::nullopt;

// Builds a Real parameter whose three optionals pass straight through in the order default,
// minimum, maximum, so the resistor row's 1000, 1e-9, 1e15 means a default of 1000 ohm and a range
// from 1e-9 to 1e15; enum_values is not set here.
ParameterMetadata real(std::string name, std::string display_name, std::string description,
                       std::optional<double> default_value, std::optional<double> min_value,
                       std::optional<double> max_value, std::string unit, bool required) {
    ParameterMetadata p;
    p.name = std::move(name);
    p.display_name = std::move(display_name);
    p.description = std::move(description);
    p.type = ParameterType::Real;
    p.default_value = default_value;
    p.min_value = min_value;
    p.max_value = max_value;
    p.unit = std::move(unit);
    p.required = required;
    return p;
}

// Builds an Enum parameter that is never required and gets no default or bounds; the values keep
// the order the row lists them in.
ParameterMetadata choice(std::string name, std::string display_name, std::string description,
                         std::vector<std::string> values) {
    ParameterMetadata p;
    p.name = std::move(name);
    p.display_name = std::move(display_name);
    p.description = std::move(description);
    p.type = ParameterType::Enum;
    p.enum_values = std::move(values);
    p.required = false;
    return p;
}

// Builds a String parameter that is always required and has no default; the controlled sources use
// it to name the source whose current they sense.
ParameterMetadata text(std::string name, std::string display_name, std::string description) {
    ParameterMetadata p;
    p.name = std::move(name);
    p.display_name = std::move(display_name);
    p.description = std::move(description);
    p.type = ParameterType::String;
    p.required = true;
    return p;
}

// The arguments come in a different order from the field assignments below: both flags come before
// the description, and loss comes before thermal. Because the two flags are plain bools, swapping
// them in a row still compiles.
ComponentMetadata entry(ComponentType type, std::string name, std::string display_name,
                        std::string category, std::string symbol_id, bool has_loss_model,
                        bool has_thermal_model, std::string description,
                        std::vector<PinMetadata> pins, std::vector<ParameterMetadata> parameters) {
    ComponentMetadata m;
    m.type = type;
    m.name = std::move(name);
    m.display_name = std::move(display_name);
    m.description = std::move(description);
    m.category = std::move(category);
    m.pins = std::move(pins);
    m.parameters = std::move(parameters);
    m.symbol_id = std::move(symbol_id);
    m.has_loss_model = has_loss_model;
    m.has_thermal_model = has_thermal_model;
    return m;
}

// Pins in the order p, n.
std::vector<PinMetadata> two_terminal() {
    return {{"p", "Positive terminal"}, {"n", "Negative terminal"}};
}

// With control pins, the voltage-controlled kinds get four pins. Without them, the
// current-controlled kinds keep only the output pair and name their sensed source through the
// control_source parameter instead.
std::vector<PinMetadata> controlled_output(bool with_control_pins) {
    std::vector<PinMetadata> pins = {{"p", "Output positive"}, {"n", "Output negative"}};
    if (with_control_pins) {
        pins.push_back({"ctrl_p", "Control positive"});
        pins.push_back({"ctrl_n", "Control negative"});
    }
    return pins;
}

}  // namespace

// Registers each kind once, in this order. validate_circuit runs its parameter checks only for a
// kind for which registry.get returns an entry.
void ComponentRegistry::register_all_components() {
    // Circuit validation skips the range check for a positive infinite resistance, which would
    // exceed the 1e15 maximum here. A value of 1e-7 lies inside this range yet is below the 1e-6
    // short-circuit threshold, so validation still warns about it.
    register_component(entry(
        ComponentType::Resistor, "resistor", "Resistor", "Passive", "resistor", true, true,
        "A two-terminal passive component that opposes current flow", two_terminal(),
        {real("resistance", "Resistance", "Resistance value in ohms", 1000, 1e-9, 1e15, "ohm",
              true)}));

    // ic is optional and unbounded. A nonzero ic in a circuit with no sources draws validation's
    // W_MISSING_IC warning.
    register_component(entry(
        ComponentType::Capacitor, "capacitor", "Capacitor", "Passive", "capacitor", false, false,
        "A two-terminal passive component that stores energy in an electric field",
        two_terminal(),
        {real("capacitance", "Capacitance", "Capacitance value in farads", 1e-6, 1e-15, 1000, "F",
              true),
         real("ic", "Initial Voltage", "Initial voltage across capacitor", 0, none, none, "V",
              false)}));

    register_component(entry(
        ComponentType::Inductor, "inductor", "Inductor", "Passive", "inductor", false, false,
        "A two-terminal passive component that stores energy in a magnetic field",
        two_terminal(),
        {real("inductance", "Inductance", "Inductance value in henrys", 1e-6, 1e-15, 1000, "H",
              true),
         real("ic", "Initial Current", "Initial current through inductor", 0, none, none, "A",
              false)}));

    // The five waveform choices correspond one-to-one with the value_at overloads for DC, sine,
    // pulse, PWL and PWM waveforms. Phase is the one bounded field here, from -360 to 360 degrees.
    register_component(entry(
        ComponentType::VoltageSource, "voltage_source", "Voltage Source", "Sources",
        "voltage_source", false, false, "An independent voltage source with configurable waveform",
        two_terminal(),
        {real("dc", "DC Value", "DC voltage value", 0, none, none, "V", false),
         real("amplitude", "Amplitude", "AC amplitude for sinusoidal source", 0, 0, none, "V",
              false),
         real("frequency", "Frequency", "Frequency for AC/Pulse sources", 0, 0, none, "Hz", false),
         real("phase", "Phase", "Phase offset in degrees", 0, -360, 360, "deg", false),
         choice("waveform", "Waveform", "Waveform type", {"dc", "sin", "pulse", "pwl", "pwm"})}));

    // Unlike the voltage source, this row offers no phase or waveform choice. The pin descriptions
    // fix the direction of positive current.
    register_component(entry(
        ComponentType::CurrentSource, "current_source", "Current Source", "Sources",
        "current_source", false, false, "An independent current source with configurable waveform",
        {{"p", "Positive terminal (current flows out)"},
         {"n", "Negative terminal (current flows in)"}},
        {real("dc", "DC Value", "DC current value", 0, none, none, "A", false),
         real("amplitude", "Amplitude", "AC amplitude for sinusoidal source", 0, 0, none, "A",
              false),
         real("frequency", "Frequency", "Frequency for AC/Pulse sources", 0, 0, none, "Hz",
              false)}));

    // Is and n have positive catalogue minimums. Validation separately reports an Is or n that is
    // zero or negative, whatever these bounds say.
    register_component(entry(
        ComponentType::Diode, "diode", "Diode", "Semiconductor", "diode", true, true,
        "A semiconductor device that allows current flow in one direction",
        {{"anode", "Anode (positive terminal)"}, {"cathode", "Cathode (negative terminal)"}},
        {real("Is", "Saturation Current", "Reverse saturation current", 1e-14, 1e-20, 1e-6, "A",
              false),
         real("n", "Ideality Factor", "Emission coefficient", 1, 0.5, 3, "", false),
         real("Vt", "Thermal Voltage", "Thermal voltage at operating temperature", 0.026, 0.01,
              0.1, "V", false),
         real("Vf", "Forward Voltage", "Forward voltage drop at rated current", 0.7, 0.2, 2, "V",
              false)}));

    // Validation reads the switch's resistance as ron or roff according to its initial state. An
    // initially closed switch with Ron of 1e-7, which is inside this range, is therefore reported
    // as a potential short.
    register_component(entry(
        ComponentType::Switch, "switch", "Switch", "Switching", "switch", true, false,
        "A voltage-controlled switch",
        {{"p", "Positive terminal"},
         {"n", "Negative terminal"},
         {"ctrl_p", "Control positive"},
         {"ctrl_n", "Control negative"}},
        {real("Ron", "On Resistance", "Resistance when switch is closed", 1e-3, 1e-9, 1e6, "ohm",
              true),
         real("Roff", "Off Resistance", "Resistance when switch is open", 1e9, 1, 1e15, "ohm",
              false),
         real("Vth", "Threshold Voltage", "Control voltage threshold for switching", 0.5, none,
              none, "V", false)}));

    // The symbol stays mosfet_n whichever type is chosen. The Rds_on minimum of 1e-6 equals
    // validation's low-resistance threshold, and its test is strictly below, so a value at this
    // minimum draws no short-circuit warning.
    register_component(entry(
        ComponentType::MOSFET, "mosfet", "MOSFET", "Semiconductor", "mosfet_n", true, true,
        "Metal-Oxide-Semiconductor Field-Effect Transistor",
        {{"drain", "Drain terminal"}, {"gate", "Gate terminal"}, {"source", "Source terminal"}},
        {real("Vth", "Threshold Voltage", "Gate-source threshold voltage", 2, 0.1, 10, "V", true),
         real("Kp", "Transconductance", "Transconductance parameter", 1e-4, 1e-9, 1, "A/V^2",
              false),
         real("W", "Width", "Channel width", 1e-4, 1e-9, 1, "m", false),
         real("L", "Length", "Channel length", 1e-5, 1e-9, 1e-3, "m", false),
         real("Rds_on", "On Resistance", "Drain-source on resistance", 0.01, 1e-6, 100, "ohm",
              false),
         choice("type", "Type", "NMOS or PMOS", {"nmos", "pmos"}),
         choice("model", "Model Level", "MOSFET model level",
                {"level1", "level2", "level3", "bsim3", "ekv"})}));

    // All three parameters have strictly positive lower bounds and none is required.
    register_component(entry(
        ComponentType::IGBT, "igbt", "IGBT", "Semiconductor", "igbt", true, true,
        "Insulated-Gate Bipolar Transistor",
        {{"collector", "Collector terminal"},
         {"gate", "Gate terminal"},
         {"emitter", "Emitter terminal"}},
        {real("Vce_sat", "Saturation Voltage", "Collector-emitter saturation voltage", 1.5, 0.5, 5,
              "V", false),
         real("Vge_th", "Gate Threshold", "Gate-emitter threshold voltage", 5, 2, 10, "V", false),
         real("gm", "Transconductance", "Transconductance", 10, 0.1, 100, "A/V", false)}));

    // The winding resistances may be zero: their minimum is 0, not a small positive value like the
    // inductance's 1e-9.
    register_component(entry(
        ComponentType::Transformer, "transformer", "Transformer", "Magnetic", "transformer", true,
        false, "Ideal or saturable transformer",
        {{"p1", "Primary positive"},
         {"n1", "Primary negative"},
         {"p2", "Secondary positive"},
         {"n2", "Secondary negative"}},
        {real("n", "Turns Ratio", "Primary to secondary turns ratio (N1/N2)", 1, 1e-3, 1000, "",
              true),
         real("Lp", "Primary Inductance", "Primary winding inductance", 1e-3, 1e-9, 1000, "H",
              false),
         real("Rp", "Primary Resistance", "Primary winding resistance", 0, 0, 1e6, "ohm", false),
         real("Rs", "Secondary Resistance", "Secondary winding resistance", 0, 0, 1e6, "ohm",
              false)}));

    // Gain has no bounds, so a negative or zero gain is within the catalogue.
    register_component(entry(
        ComponentType::VCVS, "vcvs", "VCVS", "Controlled Sources", "vcvs", false, false,
        "Voltage-Controlled Voltage Source", controlled_output(true),
        {real("gain", "Voltage Gain", "Output voltage / control voltage", 1, none, none, "V/V",
              true)}));

    // As with the VCVS, the transconductance is unbounded.
    register_component(entry(
        ComponentType::VCCS, "vccs", "VCCS", "Controlled Sources", "vccs", false, false,
        "Voltage-Controlled Current Source", controlled_output(true),
        {real("gm", "Transconductance", "Output current / control voltage", 1e-3, none, none,
              "A/V", true)}));

    // Only the output pair is given as pins. The control comes from the required control_source
    // name.
    register_component(entry(
        ComponentType::CCVS, "ccvs", "CCVS", "Controlled Sources", "ccvs", false, false,
        "Current-Controlled Voltage Source", controlled_output(false),
        {real("rm", "Transresistance", "Output voltage / control current", 1, none, none, "V/A",
              true),
         text("control_source", "Control Source", "Name of the current source to sense")}));

    // Same layout as the CCVS row, with a current gain in place of a transresistance.
    register_component(entry(
        ComponentType::CCCS, "cccs", "CCCS", "Controlled Sources", "cccs", false, false,
        "Current-Controlled Current Source", controlled_output(false),
        {real("gain", "Current Gain", "Output current / control current", 1, none, none, "A/A",
              true),
         text("control_source", "Control Source", "Name of the current source to sense")}));
}

}  // namespace kelvor
