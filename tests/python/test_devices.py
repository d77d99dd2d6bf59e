"""The devices submodule: its creation, the sixteen presets and their values."""

import math
import sys

import pytest

import _kelvor as k
from helpers import options

devices = k.devices

# Name, returned class, docstring, in registration order.
PRESETS = [
    ("diode_1N4007", "DiodeParams", "General purpose rectifier diode 1N4007 (1000V, 1A)"),
    ("diode_1N4148", "DiodeParams", "Small signal fast switching diode 1N4148 (100V)"),
    ("diode_1N5819", "DiodeParams", "Schottky diode 1N5819 (40V, low forward voltage)"),
    ("diode_MUR860", "DiodeParams", "Fast recovery diode MUR860 (600V, 8A, 50ns)"),
    ("diode_C3D10065A", "DiodeParams", "SiC Schottky diode C3D10065A (650V, zero recovery)"),
    ("mosfet_IRF540N", "MOSFETParams", "N-channel MOSFET IRF540N (100V, 33A, 44mOhm)"),
    ("mosfet_IRFZ44N", "MOSFETParams", "N-channel MOSFET IRFZ44N (55V, 49A, 17.5mOhm)"),
    ("mosfet_IRF9540", "MOSFETParams", "P-channel MOSFET IRF9540 (-100V, -23A)"),
    ("mosfet_BSC0902NS", "MOSFETParams", "High-efficiency MOSFET BSC0902NS (30V, 2.1mOhm)"),
    ("mosfet_EPC2001C", "MOSFETParams", "GaN FET EPC2001C (100V, 4mOhm, ultra-fast)"),
    ("igbt_IRG4PC40UD", "IGBTParams", "General purpose IGBT IRG4PC40UD (600V, 40A)"),
    ("igbt_IRG4BC30KD", "IGBTParams", "High-speed IGBT IRG4BC30KD (600V, 30A)"),
    ("igbt_IKW40N120H3", "IGBTParams", "High-voltage IGBT IKW40N120H3 (1200V, 40A)"),
    ("switch_ideal", "SwitchParams", "Ideal switch (1uOhm on, 1TOhm off)"),
    ("switch_relay", "SwitchParams", "Mechanical relay model (100mOhm contact)"),
    ("switch_ssr", "SwitchParams", "Solid-state relay model (20mOhm)"),
]
NAMES = [name for name, _, _ in PRESETS]

NMOS, PMOS = k.MOSFETType.NMOS, k.MOSFETType.PMOS

# The Python-visible fields of each preset; the others are checked in the engine's tests
# and, for a few, through runs below.
DIODE = ("is_", "n", "rs", "vt", "ideal")
MOSFET = ("type", "vth", "kp", "lambda_", "w", "l", "body_diode", "rds_on")
IGBT = ("vth", "vce_sat", "rce_on", "rce_off", "tf", "tr", "cies", "body_diode", "is_diode",
        "n_diode", "vf_diode")
SWITCH = ("ron", "roff", "vth", "initial_state")
VALUES = {
    "diode_1N4007": (DIODE, (2.55e-9, 1.75, 0.042, 0.026, False)),
    "diode_1N4148": (DIODE, (2.52e-9, 1.752, 0.568, 0.026, False)),
    "diode_1N5819": (DIODE, (1e-5, 1.1, 0.04, 0.026, False)),
    "diode_MUR860": (DIODE, (3.3e-9, 1.8, 0.02, 0.026, False)),
    "diode_C3D10065A": (DIODE, (1e-15, 1.05, 0.065, 0.026, False)),
    "mosfet_IRF540N": (MOSFET, (NMOS, 4.0, 2e-5, 0.01, 1.0, 1.0, True, 0.044)),
    "mosfet_IRFZ44N": (MOSFET, (NMOS, 4.0, 2e-5, 0.01, 1.0, 1.0, True, 0.0175)),
    "mosfet_IRF9540": (MOSFET, (PMOS, -4.0, 1e-5, 0.01, 1.0, 1.0, True, 0.117)),
    "mosfet_BSC0902NS": (MOSFET, (NMOS, 1.8, 2e-5, 0.01, 1.0, 1.0, True, 0.0021)),
    "mosfet_EPC2001C": (MOSFET, (NMOS, 1.4, 5e-5, 0.005, 1.0, 1.0, False, 0.004)),
    "igbt_IRG4PC40UD": (IGBT, (5.5, 1.5, 0.01, 1e9, 1.5e-7, 5e-8, 2.6e-9, True, 1e-12, 1.0, 1.5)),
    "igbt_IRG4BC30KD": (IGBT, (5.0, 1.65, 0.02, 1e9, 6e-8, 2.5e-8, 1.4e-9, True, 1e-12, 1.0, 1.2)),
    "igbt_IKW40N120H3": (IGBT, (6.0, 1.95, 0.025, 1e9, 1.3e-7, 4e-8, 3.2e-9, True, 1e-12, 1.0,
                                1.7)),
    "switch_ideal": (SWITCH, (1e-6, 1e12, 0.5, False)),
    "switch_relay": (SWITCH, (0.1, 1e9, 3.0, False)),
    "switch_ssr": (SWITCH, (0.02, 1e10, 1.5, False)),
}


def test_submodule_is_entered_in_the_module_table():
    assert sys.modules[k.__name__ + ".devices"] is devices
    assert devices.__name__ == k.__name__ + ".devices"
    assert devices.__doc__ == "Pre-defined device parameter library"
    assert devices.__file__ is k.__file__
    assert [n for n in vars(devices) if not n.startswith("__")] == NAMES
    assert list(vars(k)).index("devices") == list(vars(k)).index("__version__") - 1


@pytest.mark.parametrize("name, cls, doc", PRESETS, ids=NAMES)
def test_signature_and_docstring(name, cls, doc):
    assert devices.__dict__[name].__doc__.split("\n") == [f"{name}() -> {k.__name__}.{cls}", "",
                                                          doc, ""]
    assert type(getattr(devices, name)()) is getattr(k, cls)


@pytest.mark.parametrize("name", NAMES)
def test_visible_fields_hold_the_table_values(name):
    record = getattr(devices, name)()
    fields, values = VALUES[name]
    for field, value in zip(fields, values, strict=True):
        got = getattr(record, field)
        assert got == value and type(got) is type(value), field


@pytest.mark.parametrize("name", [n for n in NAMES if n.startswith("mosfet_")])
def test_mosfet_kp_effective_is_kp(name):
    record = getattr(devices, name)()
    assert record.kp_effective() == record.kp


def test_preset_defaults_differ_from_the_record_defaults():
    assert devices.diode_1N4007().ideal is False and k.DiodeParams().ideal is True
    assert devices.mosfet_IRF540N().w == 1.0 and k.MOSFETParams().w == 1e-4


@pytest.mark.parametrize("name", NAMES)
def test_each_call_returns_a_new_record(name):
    preset = getattr(devices, name)
    fields, values = VALUES[name]
    field = next(f for f, v in zip(fields, values) if type(v) is float)
    first, second = preset(), preset()
    assert first is not second
    setattr(first, field, 123.0)
    assert getattr(second, field) == getattr(preset(), field) == values[fields.index(field)]


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None,), {})])
def test_presets_take_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        devices.switch_ideal(*args, **kwargs)


def test_hidden_fields_cannot_be_set():
    record = devices.diode_MUR860()
    with pytest.raises(AttributeError):
        record.cj0 = 0.0


# ---------------------------------------------------------------------------
# The fields without a Python attribute reach the engine with the record.


def diode_current(d, v):
    nvt = d.n * d.vt
    return d.is_ * (math.exp(min(40 * nvt, v) / nvt) - 1)


def test_diode_recovery_energy_uses_the_preset_tt_and_bv():
    # 5 V through the diode into 10 ohm, then the source reverses: the diode turns
    # off and books |i| tt bv 0.35 for the current of its last conducting step.
    d = devices.diode_MUR860()
    source = k.PWLWaveform()
    source.points = [(0.0, 5.0), (1e-4, 5.0), (1.01e-4, -5.0)]
    c = k.Circuit()
    c.add_voltage_source("V1", "in", "0", source)
    c.add_diode("D1", "in", "out", d)
    c.add_resistor("R1", "out", "0", 10.0)
    sim = k.Simulator(c, options(2e-4, 1e-7))
    r = sim.run_transient()
    assert r.final_status == k.SolverStatus.Success
    a, b = r.signal_names.index("V(in)"), r.signal_names.index("V(out)")
    current = [diode_current(d, x[a] - x[b]) for x in r.data]
    stored = [i for i, nxt in zip(current, current[1:]) if i > 1e-6 >= nxt]
    assert len(stored) == 1
    expected = stored[0] * 5e-8 * 600.0 * 0.35
    assert sim.power_losses().reverse_recovery_loss == pytest.approx(expected, rel=1e-9)
    assert expected > 0


def test_diode_junction_capacitance_uses_the_preset_cj0_and_vj():
    # 1 uA charges the reverse-biased junction: the charge 2 cj0 vj (sqrt(1 + V/vj) - 1)
    # equals I t.
    c = k.Circuit()
    c.add_current_source("I1", "k", "0", 1e-6)
    c.add_diode("D1", "0", "k", devices.diode_C3D10065A())
    r = k.simulate(c, options(1e-4, 1e-7, use_ic=True))
    assert r.final_status == k.SolverStatus.Success
    cj0, vj = 3.5e-11, 1.2
    expected = vj * ((1 + 1e-6 * r.time[-1] / (2 * cj0 * vj)) ** 2 - 1)
    assert r.data[-1][r.signal_names.index("V(k)")] == pytest.approx(expected, rel=2e-3)


def test_mosfet_gate_charges_through_the_preset_cgs_and_cgd():
    # A 10 V step through 1 kOhm into the gate from the DC point, drain held at 10 V:
    # the gate node carries cgs + cgd, so V(g) reaches 1 - 1/e of 10 V after
    # R (cgs + cgd).
    step = k.PWLWaveform()
    step.points = [(0.0, 0.0), (1e-15, 10.0)]
    c = k.Circuit()
    c.add_voltage_source("Vg", "in", "0", step)
    c.add_voltage_source("Vd", "d", "0", 10.0)
    c.add_resistor("Rg", "in", "g", 1e3)
    c.add_mosfet("M1", "d", "g", "0", devices.mosfet_IRF540N())
    tau = 1e3 * (2.5e-9 + 3e-10)
    r = k.simulate(c, options(tau, tau / 2000))
    assert r.final_status == k.SolverStatus.Success
    assert r.time[-1] == pytest.approx(tau)
    v_gate = r.data[-1][r.signal_names.index("V(g)")]
    assert v_gate == pytest.approx(10.0 * (1 - math.exp(-1)), rel=1e-3)
