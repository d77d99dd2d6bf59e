import gc
import math
import weakref

import pytest

import _kelvor as k

THERMAL_CLASSES = ["ThermalRCStage", "FosterNetwork", "ThermalModel", "ThermalState",
                   "ThermalWarning", "ThermalSimulator"]

# attribute -> default; order is registration order.
READ_WRITE = {
    "ThermalRCStage": [("rth", 0.0), ("cth", 0.0)],
    "ThermalModel": [
        ("device_name", ""), ("type", k.ThermalNetworkType.Simple), ("rth_jc", 0.0),
        ("rth_cs", 0.0), ("rth_sa", 0.0), ("tj_max", 175.0), ("tj_warn", 150.0),
    ],
}
STATE_FIELDS = [("device_name", ""), ("tj", 25.0), ("tc", 25.0), ("ts", 25.0),
                ("power_in", 0.0), ("tj_peak", 25.0), ("tj_peak_time", 0.0)]


def simple(name, rth_jc, rth_cs=0.0, rth_sa=0.0):
    m = k.ThermalModel()
    m.device_name, m.rth_jc, m.rth_cs, m.rth_sa = name, rth_jc, rth_cs, rth_sa
    return m


def stage(rth, cth):
    s = k.ThermalRCStage()
    s.rth, s.cth = rth, cth
    return s


def started(*models, ambient=None):
    sim = k.ThermalSimulator()
    if ambient is not None:
        sim.set_ambient(ambient)
    for m in models:
        sim.add_model(m)
    sim.initialize()
    return sim


def test_registration_order():
    names = list(k.__dict__)
    order = THERMAL_CLASSES + ["create_mosfet_thermal", "fit_foster_network", "devices"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    for name in THERMAL_CLASSES:
        assert getattr(k, name).__doc__ is None
    assert [n for n in k.ThermalModel.__dict__ if n in ("foster", "rth_ja")] == ["foster", "rth_ja"]
    assert list(k.FosterNetwork.__dict__).index("stages") < list(
        k.FosterNetwork.__dict__).index("zth")


@pytest.mark.parametrize("cls_name", list(READ_WRITE))
def test_read_write_defaults(cls_name):
    cls = getattr(k, cls_name)
    obj = cls()
    names = [n for n, _ in READ_WRITE[cls_name]]
    assert [n for n in cls.__dict__ if n in names] == names
    for name, default in READ_WRITE[cls_name]:
        got = getattr(obj, name)
        assert got == default and type(got) is type(default), name
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


def test_model_fields_and_hidden_engine_fields():
    m = k.ThermalModel()
    m.type = k.ThermalNetworkType.Cauer
    t = m.type
    assert t == k.ThermalNetworkType.Cauer and t is not k.ThermalNetworkType.Cauer
    m.type = k.ThermalNetworkType.Foster
    assert t == k.ThermalNetworkType.Cauer  # a copy, not a view
    for bad in (1, k.MOSFETType.PMOS, None):
        with pytest.raises(TypeError):
            m.type = bad
    m.device_name, m.rth_jc, m.tj_max = "Q9", 3, 200.0
    assert (m.device_name, m.rth_jc, m.tj_max) == ("Q9", 3.0, 200.0)
    for hidden in ("cauer_stages", "tc_rds_on", "tc_vth"):
        assert not hasattr(m, hidden)
    # No Cauer stages can be given from Python: junction to case is 0.
    m.type = k.ThermalNetworkType.Cauer
    m.rth_cs, m.rth_sa = 0.5, 1.0
    assert m.rth_ja() == 1.5


def test_state_and_warning_are_read_only():
    s = k.ThermalState()
    assert [n for n in k.ThermalState.__dict__ if n in dict(STATE_FIELDS)] == [
        n for n, _ in STATE_FIELDS]
    for name, default in STATE_FIELDS:
        got = getattr(s, name)
        assert got == default and type(got) is type(default), name
        with pytest.raises(AttributeError):
            setattr(s, name, got)
    for hidden in ("stage_rises", "warned", "failed"):
        assert not hasattr(s, hidden)

    with pytest.raises(TypeError, match="No constructor defined!"):
        k.ThermalWarning()
    sim = started(simple("S", 1.0))
    sim.step(0.5, {"S": 200.0})
    w = sim.warnings()[0]
    assert (w.device_name, w.temperature, w.time, w.is_failure) == ("S", 225.0, 0.5, False)
    for name in ("device_name", "temperature", "time", "is_failure"):
        with pytest.raises(AttributeError):
            setattr(w, name, getattr(w, name))


def test_rc_stage_and_network_values():
    s = stage(2.0, 0.5)
    assert s.tau() == 1.0
    net = k.FosterNetwork()
    assert net.stages == [] and net.rth_total() == 0.0 and net.zth(1.0) == 0.0
    net.stages = [s, stage(0.5, 0.0)]
    assert net.rth_total() == 2.5
    assert net.zth(t=1.0) == pytest.approx(2.0 * (1 - math.exp(-1)) + 0.5, rel=1e-15)


def test_mosfet_model_from_datasheet_values():
    m = k.create_mosfet_thermal("Q1", 0.8)
    assert m.rth_ja() == pytest.approx(2.3, rel=1e-15)
    assert (m.rth_cs, m.rth_sa, m.type) == (0.5, 1.0, k.ThermalNetworkType.Foster)
    assert [s.rth for s in m.foster.stages] == pytest.approx([0.2] * 4, rel=1e-15)
    assert [s.cth for s in m.foster.stages] == pytest.approx([0.005, 0.05, 0.5, 5.0], rel=1e-15)
    m2 = k.create_mosfet_thermal(name="Q2", rth_jc=1.0, rth_cs=0.0, rth_sa=2.0)
    assert m2.rth_ja() == 3.0 and m2.device_name == "Q2"
    assert k.create_mosfet_thermal.__doc__.rstrip().endswith(
        "Create a typical MOSFET thermal model with 4-stage Foster network")
    assert k.fit_foster_network.__doc__.rstrip().endswith(
        "Fit a Foster network from Zth curve datasheet points")


def test_foster_view_and_copies():
    m = k.ThermalModel()
    m.foster.stages = [k.ThermalRCStage()]  # through the view into the model
    assert len(m.foster.stages) == 1
    m.foster.stages.append(k.ThermalRCStage())
    assert len(m.foster.stages) == 1
    m.foster.stages[0].rth = 5.0  # an element is a copy
    assert m.foster.stages[0].rth == 0.0

    # The view keeps its model alive and writes into it.
    view = m.foster
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is not None
    view.stages = [stage(1.0, 1.0), stage(2.0, 1.0)]
    assert ref().foster.rth_total() == 3.0

    # Assignment copies the network in; elements survive the storage they came from.
    net = k.FosterNetwork()
    owner = ref()
    owner.foster = net
    net.stages = [stage(7.0, 1.0)]
    assert owner.foster.stages == []
    owner.foster = net
    kept = owner.foster.stages[0]
    from_view = view.stages
    owner.foster = k.FosterNetwork()
    view.stages = [stage(0.0, 0.0)] * 1000
    assert kept.rth == 7.0 and [s.rth for s in from_view] == [7.0]


def test_simulator_worked_numbers():
    assert k.ThermalSimulator().step(1e-3, {}) == 25.0
    sim = started(simple("S", 1.0, 0.5, 2.0))
    assert sim.step(dt=1.0, device_powers={"S": 10.0}) == 60.0
    s = sim.states()[0]
    assert (s.ts, s.tc, s.tj, s.power_in) == (45.0, 50.0, 60.0, 10.0)

    m = k.ThermalModel()
    m.device_name, m.type = "F", k.ThermalNetworkType.Foster
    m.foster.stages = [stage(1.0, 1.0)]
    for dt, rise in [(1.0, 10 * (1 - math.exp(-1))), (10.0, 10 * (1 - math.exp(-10))),
                     (20.0, 10.0)]:
        sim = started(m)
        sim.step(dt, {"F": 10.0})
        assert sim.junction_temp(device_name="F") == pytest.approx(25.0 + rise, rel=1e-14)

    sim = k.ThermalSimulator()
    assert sim.adjust_vth(3.0, 125.0) == pytest.approx(2.7, rel=1e-14)
    assert sim.adjust_rds_on(0.01, 125.0) == pytest.approx(0.014, rel=1e-14)
    assert sim.adjust_rds_on(rds_on_25c=0.01, tj=125.0, tc=0.01) == pytest.approx(0.02)
    assert sim.adjust_vth(vth_25c=3.0, tj=35.0, tc=0.1) == pytest.approx(4.0)


def test_warning_then_failure_once():
    sim = started(simple("S", 1.0))
    sim.step(1.0, {"S": 75.0})
    sim.step(0.5, {"S": 175.0})
    sim.step(1.0, {"S": 400.0})
    w = sim.warnings()
    assert [(x.is_failure, x.temperature, x.time) for x in w] == [
        (False, 200.0, 1.5), (True, 200.0, 1.5)]
    assert sim.states()[0].tj_peak == 425.0 and sim.states()[0].tj_peak_time == 2.5
    sim.initialize()
    assert sim.warnings() == [] and sim.states()[0].tj == 25.0


def test_states_are_copies_and_lifecycle():
    sim = started(k.create_mosfet_thermal("Q1", 0.8))
    sim.step(1.0, {"Q1": 10.0})
    states = sim.states()
    assert states[0].device_name == "Q1" and states[0].power_in == 10.0
    states.clear()
    assert len(sim.states()) == 1
    held = sim.states()[0]
    sim.step(1.0, {})
    assert held.power_in == 10.0 and sim.states()[0].power_in == 0.0

    sim.add_model(simple("late", 1.0))
    sim.step(1.0, {"late": 1000.0})
    assert [s.device_name for s in sim.states()] == ["Q1"]
    assert sim.junction_temp("late") == 25.0 and sim.warnings() == []
    sim.set_ambient(t_amb=40.0)
    assert sim.ambient() == 40.0 and sim.states()[0].tj < 40.0  # untouched until a step
    sim.initialize()
    assert [(s.device_name, s.tj) for s in sim.states()] == [("Q1", 40.0), ("late", 40.0)]

    model = simple("S", 1.0)
    sim = started(model)
    model.rth_jc = 100.0  # the simulator has its own copy
    assert sim.step(1.0, {"S": 1.0}) == 26.0


def test_duplicate_names_step_with_their_own_models():
    a = k.ThermalModel()
    a.device_name, a.type = "D", k.ThermalNetworkType.Foster
    a.foster.stages = [stage(1.0, 1e-3)]
    b = k.create_mosfet_thermal("D", 0.8, 0.0, 0.0)
    sim = started(a, b, simple("D", 2.0))
    assert sim.step(100.0, {"D": 5.0}) == 35.0
    assert [s.tj for s in sim.states()] == pytest.approx([30.0, 29.0, 35.0])
    assert sim.junction_temp("D") == pytest.approx(30.0)


def test_fitting():
    net = k.fit_foster_network([(1e-4, 0.01), (1.0, 0.5)], 3)
    assert [s.tau() for s in net.stages] == pytest.approx([1e-4, 1e-2, 1.0], rel=1e-12)
    assert [s.rth for s in net.stages] == pytest.approx([0.5 / 3] * 3, rel=1e-15)
    assert len(k.fit_foster_network([(1e-4, 0.01), (1.0, 0.5)]).stages) == 4
    one = k.fit_foster_network(zth_curve=[[1e-4, 0.01], (1.0, 0.5)], num_stages=1)
    assert len(one.stages) == 1 and one.stages[0].rth == 0.5
    assert one.stages[0].tau() == pytest.approx(1e-2, rel=1e-14)
    for n in (-1, 0, 10**9):
        assert k.fit_foster_network([], n).stages == []


# A datasheet-like curve: 15 points over six decades from a known four-stage
# network, (rth, tau) with time constants from 10 us to 80 ms.
KNOWN_STAGES = [(0.05, 1e-5), (0.15, 2e-4), (0.30, 4e-3), (0.20, 8e-2)]


def known_zth(t):
    return sum(r * -math.expm1(-t / tau) for r, tau in KNOWN_STAGES)


KNOWN_CURVE = [(10 ** (-6 + 6 * i / 14), known_zth(10 ** (-6 + 6 * i / 14))) for i in range(15)]


# The default four stages follow every point of the curve, and a 1 ms pulse of
# 40 W heats the junction as the curve says; the end points alone gave a rise
# 37 % too high.
def test_fit_follows_the_whole_curve_and_a_pulse():
    net = k.fit_foster_network(KNOWN_CURVE)
    assert len(net.stages) == 4
    assert [net.zth(t) for t, _ in KNOWN_CURVE] == pytest.approx(
        [z for _, z in KNOWN_CURVE], rel=0.05)
    taus = [s.tau() for s in net.stages]
    assert taus == sorted(taus)
    m = k.ThermalModel()
    m.device_name, m.type, m.foster = "Q1", k.ThermalNetworkType.Foster, net
    sim = started(m)
    for _ in range(100):
        sim.step(1e-5, {"Q1": 40.0})
    assert sim.junction_temp("Q1") - 25.0 == pytest.approx(40.0 * known_zth(1e-3), rel=0.05)


# More stages than the points determine: the count asked for, at most one
# per point carrying resistance, those without resistance or mass first.
def test_fit_with_more_stages_than_points():
    net = k.fit_foster_network([(1e-3, 0.1), (1e-2, 0.3), (1.0, 0.5)], 10)
    assert len(net.stages) == 10
    carrying = sum(s.rth > 0.0 for s in net.stages)
    assert 1 <= carrying <= 3
    assert [(s.rth, s.cth) for s in net.stages[:10 - carrying]] == [(0.0, 0.0)] * (10 - carrying)
    assert all(0.0 < s.rth < math.inf and 0.0 < s.cth < math.inf
               for s in net.stages[10 - carrying:])
    assert net.zth(1.0) == pytest.approx(0.5, rel=0.02)
    m = simple("Q1", 0.0)
    m.type, m.foster = k.ThermalNetworkType.Foster, net
    tj = started(m).step(1.0, {"Q1": 10.0})
    assert tj == pytest.approx(25.0 + 10.0 * net.zth(1.0), rel=1e-3)


@pytest.mark.parametrize("call,text", [
    (lambda: k.fit_foster_network([(1.0, 1.0)], -1),
     "cannot create std::vector larger than max_size()"),
    (lambda: k.fit_foster_network([(1.0, 1.0)], 10**9), "num_stages must not exceed 1000000"),
    (lambda: k.ThermalSimulator().step(float("nan"), {}),
     "dt must be a finite, non-negative number"),
    (lambda: k.ThermalSimulator().step(-1.0, {}), "dt must be a finite, non-negative number"),
    (lambda: k.ThermalSimulator().step(float("inf"), {}),
     "dt must be a finite, non-negative number"),
    (lambda: started(k.create_mosfet_thermal("Q1", 0.8)).step(1e-3, {"Q1": math.nan}),
     "power of Q1 must be a finite number, not nan"),
    (lambda: started(simple("S", 1.0)).step(1e-3, {"S": -math.inf}),
     "power of S must be a finite number, not -inf"),
    (lambda: k.fit_foster_network([(0.0, 0.0)]), "zth_curve has no point at a positive time"),
    (lambda: k.fit_foster_network([(0.0, 0.0), (1e-3, math.nan), (1.0, 0.5)]),
     "Zth of zth_curve[1] must be a finite number, not nan"),
    (lambda: k.fit_foster_network([(1e-3, 0.1), (math.inf, 0.5)], 1),
     "time of zth_curve[1] must be a finite number, not inf"),
    (lambda: k.fit_foster_network([(1e-3, 0.1), (1.0, -0.5)]),
     "Zth of zth_curve[1] must be a non-negative number, not -0.500000"),
    (lambda: k.fit_foster_network([(1e300, 0.1), (1e301, 1e-10)]),
     "Zth of zth_curve[1] is too small for its time: a fitted cth would not be finite"),
])
def test_value_errors(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == text


@pytest.mark.parametrize("call", [
    lambda: k.fit_foster_network([(1.0, 1.0)], 2**31),
    lambda: k.fit_foster_network([(1.0, 1.0)], 2.0),
    lambda: k.fit_foster_network([(1.0, 1.0, 1.0)]),
    lambda: k.ThermalSimulator().step(1.0, {1: 1.0}),
    lambda: k.ThermalSimulator().step(1.0, {"Q": "hot"}),
    lambda: k.ThermalSimulator().add_model(None),
    lambda: k.ThermalSimulator().add_model(k.ThermalState()),
    lambda: k.create_mosfet_thermal(None, 1.0),
])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("dt, power", [(-0.1, 1e6), (1e-3, math.nan), (1e-3, math.inf)])
def test_refused_step_changes_nothing(dt, power):
    sim = started(k.create_mosfet_thermal("Q", 0.8))
    sim.step(0.5, {"Q": 10.0})
    before = sim.junction_temp("Q")
    with pytest.raises(ValueError):
        sim.step(dt, {"Q": power})
    assert sim.junction_temp("Q") == before
    assert sim.states()[0].power_in == 10.0
    sim.step(0.25, {"Q": 1e3})
    assert sim.warnings()[0].time == 0.75


# Curves and stages that used to give NaN or infinite time constants, and so
# a network without dynamics: every time constant is now a positive number
# and zth rises from 0 to the last Zth.
@pytest.mark.parametrize("curve, stages, z_last", [
    ([(0, 0), (1e-3, 0.1), (1, 0.5)], 3, 0.5),
    ([(0, 0), (1e-3, 0.1), (1, 0.5)], 1, 0.5),
    ([(-1.0, 0.3), (1e-4, 0.01), (1.0, 0.5)], 4, 0.5),
    ([(1e-200, 0.5), (1e200, 0.8)], 4, 0.8),
])
def test_fitted_networks_have_dynamics(curve, stages, z_last):
    net = k.fit_foster_network(curve, stages)
    taus = [s.tau() for s in net.stages]
    assert len(taus) == stages and all(0 < t < math.inf for t in taus)
    assert net.zth(0.0) == 0.0
    assert 0.0 < net.zth(math.sqrt(taus[0] * taus[-1])) < z_last
    assert net.zth(1e10 * taus[-1]) == pytest.approx(z_last, rel=1e-12)


# After the points at t <= 0 are left out, times must strictly increase; the
# first point out of order is named, with the point before it, by their
# places in the list given. A datasheet curve read backwards used to fit to
# the Zth of its first point (rth_total 0.01 instead of 0.5).
@pytest.mark.parametrize("curve, text", [
    ([(1.0, 0.5), (1e-2, 0.3), (1e-4, 0.01)],
     "time of zth_curve[1] must be greater than that of zth_curve[0], not 0.010000"),
    ([(1e-4, 0.01), (1e-4, 0.02), (1.0, 0.5)],
     "time of zth_curve[1] must be greater than that of zth_curve[0], not 0.000100"),
    ([(0, 0), (1e-3, 0.1), (1e-2, 0.3), (5e-3, 0.2), (1.0, 0.5)],
     "time of zth_curve[3] must be greater than that of zth_curve[2], not 0.005000"),
    ([(1e-3, 0.1), (0.0, 0.0), (-1.0, 0.0), (1e-4, 0.05), (1.0, 0.5)],
     "time of zth_curve[3] must be greater than that of zth_curve[0], not 0.000100"),
    ([(1e-3, 0.1), (1.0, 0.5), (1.0, 0.5)],
     "time of zth_curve[2] must be greater than that of zth_curve[1], not 1.000000"),
])
@pytest.mark.parametrize("stages", [1, 4])
def test_curve_out_of_order_is_refused(curve, text, stages):
    with pytest.raises(ValueError) as e:
        k.fit_foster_network(curve, stages)
    assert str(e.value) == text
    assert k.fit_foster_network(curve, 0).stages == []


def mosfet_with_stage(index, rth, cth):
    m = k.create_mosfet_thermal("Q1", 0.8)
    stages = m.foster.stages
    stages[index] = stage(rth, cth)
    m.foster.stages = stages
    return m


# A resistance that is not a finite, non-negative number used to make tj NaN
# (step then returned the ambient as the hottest, with no warning) or put the
# junction below its case; a cth that is not finite describes no stage.
# add_model refuses the model, naming the device and the field, before the
# simulator changes.
@pytest.mark.parametrize("model, text", [
    (lambda: simple("Q1", math.nan, 0.5, 1.0),
     "rth_jc of Q1 must be a finite, non-negative number, not nan"),
    (lambda: k.create_mosfet_thermal("Q1", -1.0),
     "rth_jc of Q1 must be a finite, non-negative number, not -1.000000"),
    (lambda: k.create_mosfet_thermal("Q1", 0.8, math.inf),
     "rth_cs of Q1 must be a finite, non-negative number, not inf"),
    (lambda: k.create_mosfet_thermal("Q1", 0.8, 0.5, -0.5),
     "rth_sa of Q1 must be a finite, non-negative number, not -0.500000"),
    (lambda: mosfet_with_stage(1, math.nan, 1.0),
     "rth of foster.stages[1] of Q1 must be a finite, non-negative number, not nan"),
    (lambda: mosfet_with_stage(3, math.inf, 1.0),
     "rth of foster.stages[3] of Q1 must be a finite, non-negative number, not inf"),
    (lambda: mosfet_with_stage(0, -0.2, -0.005),
     "rth of foster.stages[0] of Q1 must be a finite, non-negative number, not -0.200000"),
    (lambda: mosfet_with_stage(2, 0.2, math.nan),
     "cth of foster.stages[2] of Q1 must be a finite number, not nan"),
    (lambda: mosfet_with_stage(0, 0.2, math.inf),
     "cth of foster.stages[0] of Q1 must be a finite number, not inf"),
    (lambda: mosfet_with_stage(1, 0.0, -math.inf),
     "cth of foster.stages[1] of Q1 must be a finite number, not -inf"),
])
def test_model_that_poisons_tj_is_refused(model, text):
    sim = started(simple("A", 1.0))
    sim.step(1.0, {"A": 10.0})
    with pytest.raises(ValueError) as e:
        sim.add_model(model())
    assert str(e.value) == text
    assert [(s.device_name, s.tj) for s in sim.states()] == [("A", 35.0)]
    sim.initialize()
    assert [s.device_name for s in sim.states()] == ["A"]
    assert sim.step(1.0, {"A": 10.0, "Q1": 100.0}) == 35.0


# A stage without resistance, from an rth_jc or a last Zth of 0, has no mass
# (cth 0, not tau / 0), so the builders' own models are taken by add_model.
@pytest.mark.parametrize("network", [
    lambda: k.create_mosfet_thermal("Q", 0.0).foster,
    lambda: k.fit_foster_network([(0.0, 0.0), (1e-3, 0.1), (1.0, 0.0)], 3),
])
def test_stages_without_resistance_have_no_mass(network):
    m = simple("Q", 0.0, 0.5, 1.0)
    m.type = k.ThermalNetworkType.Foster
    m.foster = network()
    assert [(s.rth, s.cth) for s in m.foster.stages] == [(0.0, 0.0)] * len(m.foster.stages)
    sim = started(m)
    assert sim.step(1e-3, {"Q": 10.0}) == 40.0


def network_of(*stages):
    net = k.FosterNetwork()
    net.stages = list(stages)
    return net


@pytest.mark.parametrize("network, t, expected", [
    (lambda: k.create_mosfet_thermal("Q", 0.0).foster, 1.0, 0.0),
    (lambda: k.fit_foster_network([(1e-3, 0.1), (1.0, 0.0)], 3), 1.0, 0.0),
    (lambda: network_of(stage(0.0, 1.0)), 0.0, 0.0),
    (lambda: network_of(stage(2.0, 0.5), stage(0.3, 0.0)), 0.0, 0.3),
])
def test_zth_is_a_number_for_stages_without_resistance(network, t, expected):
    assert network().zth(t) == expected


def test_constant_power_settles_at_junction_to_ambient():
    m = k.create_mosfet_thermal("Q", 0.8, 0.5, 1.0)
    sim = started(m, ambient=40.0)
    t, dt = 0.0, 1e-4
    while t < 30.0:
        sim.step(dt, {"Q": 25.0})
        t += dt
        s = sim.states()[0]
        assert s.tj - s.tc == pytest.approx(25.0 * m.foster.zth(t), rel=1e-9, abs=1e-12)
        dt *= 1.1
    assert sim.junction_temp("Q") == pytest.approx(40.0 + 25.0 * m.rth_ja(), rel=1e-12)
