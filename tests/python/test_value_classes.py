import math

import pytest

import _kelvor as k

DEFAULTS = {
    "PulseWaveform": dict(v1=0.0, v2=0.0, td=0.0, tr=0.0, tf=0.0, pw=0.0, period=0.0),
    "SineWaveform": dict(offset=0.0, amplitude=0.0, frequency=0.0, delay=0.0, damping=0.0),
    "PWMWaveform": dict(v_off=0.0, v_on=5.0, frequency=10000.0, duty=0.5, dead_time=0.0,
                        phase=0.0, complementary=False),
    "DiodeParams": dict(is_=1e-14, n=1.0, rs=0.0, vt=0.026, ideal=True),
    "SwitchParams": dict(ron=1e-3, roff=1e9, vth=0.5, initial_state=False),
    "MOSFETParams": dict(vth=2.0, kp=2e-5, lambda_=0.0, w=1e-4, l=1e-5, body_diode=False,
                         rds_on=0.0),
    "IGBTParams": dict(vth=5.0, vce_sat=2.0, rce_on=0.01, rce_off=1e9, tf=0.0, tr=0.0, cies=0.0,
                       body_diode=True, is_diode=1e-12, n_diode=1.0, vf_diode=0.7),
    "TransformerParams": dict(turns_ratio=1.0, lm=1e-3, ll1=0.0, ll2=0.0),
    "SchematicPosition": dict(x=0.0, y=0.0, orientation=0, mirrored=False),
}


@pytest.mark.parametrize("cls_name", list(DEFAULTS))
def test_defaults_and_read_write(cls_name):
    cls = getattr(k, cls_name)
    obj = cls()
    for attr, value in DEFAULTS[cls_name].items():
        got = getattr(obj, attr)
        assert got == value and type(got) is type(value), (attr, got)
    # Every attribute is writable and stores the converted value.
    for attr, value in DEFAULTS[cls_name].items():
        new = (not value) if isinstance(value, bool) else value + 3
        setattr(obj, attr, new)
        assert getattr(obj, attr) == new
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


@pytest.mark.parametrize("cls_name", [n for n in DEFAULTS if n != "SchematicPosition"])
def test_argument_free_constructor_only(cls_name):
    with pytest.raises(TypeError):
        getattr(k, cls_name)(1.0)


def test_mosfet_type_and_hidden_fields():
    p = k.MOSFETParams()
    assert p.type == k.MOSFETType.NMOS
    assert p.kp_effective() == pytest.approx(2e-4, rel=1e-15)
    d = k.DiodeParams()
    with pytest.raises(AttributeError):
        d.cj0 = 1e-12
    with pytest.raises(AttributeError):
        _ = d.cj0


def test_dc_waveform_constructor():
    assert k.DCWaveform(3).value == 3.0 and type(k.DCWaveform(3).value) is float
    assert k.DCWaveform(value=2.5).value == 2.5
    with pytest.raises(TypeError):
        k.DCWaveform()
    with pytest.raises(TypeError):
        k.PulseWaveform(v1=1.0)
    with pytest.raises(TypeError):
        k.DCWaveform("1")


def test_pwm_computed_values():
    w = k.PWMWaveform()
    assert w.period() == pytest.approx(1e-4) and w.t_on() == pytest.approx(5e-5)
    w.frequency = 0.0
    assert w.period() == math.inf
    w.duty = 0.0
    assert math.isnan(w.t_on())
    m = k.MOSFETParams()
    m.l = 0.0
    m.kp = 0.0
    assert math.isnan(m.kp_effective())


def test_pwl_points_are_copied_lists():
    w = k.PWLWaveform()
    assert w.points == []
    w.points = [(0, 0), (0.001, 5)]
    assert w.points == [(0.0, 0.0), (0.001, 5.0)]
    w.points.append((1.0, 1.0))
    assert len(w.points) == 2
    with pytest.raises(TypeError):
        w.points = [(1.0,)]
    with pytest.raises(TypeError):
        w.points = [("a", 1.0)]


def test_schematic_position():
    assert k.SchematicPosition(100.0, 50.0, 90).to_dict() == {
        "x": 100.0, "y": 50.0, "orientation": 90, "mirrored": False}
    assert list(k.SchematicPosition(1, 2, 3, True).to_dict()) == ["x", "y", "orientation",
                                                                  "mirrored"]
    assert k.SchematicPosition(orientation=45).orientation == 45
    assert k.SchematicPosition.__doc__.startswith(
        "Schematic position for GUI layout persistence.")
    assert k.SchematicPosition.to_dict.__doc__.rstrip().endswith(
        "Convert to dictionary for JSON serialization.")
    p = k.SchematicPosition()
    with pytest.raises(TypeError):
        p.orientation = 1.5
    with pytest.raises(TypeError):
        p.orientation = 2**31
    with pytest.raises(TypeError):
        p.x = "1"
    p.x = 7  # an int converts to float
    assert p.x == 7.0 and type(p.x) is float


def test_comparison_is_identity():
    assert k.SwitchParams() != k.SwitchParams()
    a = k.SwitchParams()
    assert a == a


def test_no_pickling_of_records():
    import pickle
    with pytest.raises((TypeError, pickle.PicklingError)):
        pickle.dumps(k.DiodeParams())
