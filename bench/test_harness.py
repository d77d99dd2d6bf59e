"""Checks of the benchmark harness itself (no engine needed):
.venv/bin/python -m pytest -q bench/test_harness.py"""

import json
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cases  # noqa: E402
import metrics  # noqa: E402
import ngspice_tools  # noqa: E402


def write_raw(path: Path, names: list[str], rows: np.ndarray, binary: bool) -> None:
    head = ["Title: t", "Plotname: Transient Analysis", "Flags: real",
            f"No. Variables: {len(names)}", f"No. Points: {len(rows)}", "Variables:"]
    head += [f"\t{i}\t{n}\t{'time' if i == 0 else 'voltage'}" for i, n in enumerate(names)]
    if binary:
        path.write_bytes(("\n".join(head) + "\nBinary:\n").encode() + rows.astype("<f8").tobytes())
    else:
        body = []
        for k, row in enumerate(rows):
            body.append(f"{k}\t{float(row[0])!r}")
            body += [f"\t{float(v)!r}" for v in row[1:]]
        path.write_text("\n".join(head) + "\nValues:\n" + "\n".join(body) + "\n")


@pytest.mark.parametrize("binary", [True, False])
def test_read_raw_keeps_columns_apart(tmp_path, binary):
    rows = np.array([[0.0, 1.5, -2.0], [1e-6, 2.5, -3.0], [3e-6, 3.5, 4e-9]])
    write_raw(tmp_path / "x.raw", ["time", "v(out)", "i(L1)"], rows, binary)
    d = ngspice_tools.read_raw(tmp_path / "x.raw")
    assert list(d) == ["time", "v(out)", "i(l1)"]
    np.testing.assert_array_equal(d["i(l1)"], rows[:, 2])
    np.testing.assert_array_equal(d["time"], rows[:, 0])


def test_spice_numbers():
    assert ngspice_tools.spice_number("0.1u") == pytest.approx(1e-7)
    assert ngspice_tools.spice_number("5m") == pytest.approx(5e-3)
    assert ngspice_tools.spice_number("1meg") == pytest.approx(1e6)
    assert ngspice_tools.spice_number("100") == 100.0
    with pytest.raises(ValueError):
        ngspice_tools.spice_number("u1")


def test_acct_takes_the_last_report():
    text = ("Transient analysis time = 0.5\nAccepted timepoints = 10\n"
            "Transient analysis time = 0.031\nAccepted timepoints = 10012\n"
            "Transient iterations for the last time point = 0\nTransient iterations = 20022\n")
    stats = ngspice_tools.parse_acct(text)
    assert stats["analysis_s"] == 0.031
    assert stats["accepted"] == 10012
    assert stats["iterations"] == 20022


def test_wrapped_deck_runs_and_writes_once():
    deck = "title\nV1 a 0 1\n.tran 1u 1m 0 1u\n.end\n"
    text = ngspice_tools.wrap_deck(deck, "out.raw", ["v(a)"], tran=".tran 1u 2m 0 1u")
    lines = text.splitlines()
    assert ".tran 1u 2m 0 1u" in lines and ".tran 1u 1m 0 1u" not in lines
    assert lines.count(".end") == 1 and lines[-1] == ".end"
    assert lines.index("run") < lines.index("write out.raw v(a)") < lines.index(".endc")


def test_time_average_weights_by_time():
    # 0 for 9 s, then 10 for 1 s: the sample mean would be 5, the time mean is 1.
    t = np.array([0.0, 9.0, 9.0 + 1e-12, 10.0])
    y = np.array([0.0, 0.0, 10.0, 10.0])
    assert metrics.time_average(t, y) == pytest.approx(1.0, rel=1e-9)
    assert metrics.time_average(t, y, t0=9.5) == pytest.approx(10.0)


def test_backward_euler_closed_form_is_the_recursion():
    dt, tau, v = 1e-6, 1e-3, 5.0
    x, xs = 0.0, []
    for _ in range(1000):
        x = (x + dt / tau * v) / (1 + dt / tau)
        xs.append(x)
    t = dt * np.arange(1, 1001)
    np.testing.assert_allclose(metrics.rc_backward_euler(t, v, tau, dt), xs, rtol=1e-12)


def test_key_outputs_of_a_buck_and_a_bridge():
    t = np.linspace(0.0, 0.1, 10001)
    v = 9.0 + 0.5 * np.sin(2 * np.pi * 100 * t)
    out = metrics.key_outputs("bridge", t, {"vout": v}, {"ripple_from": 0.08})
    assert out["V(out) ripple (last period)"] == pytest.approx(1.0, rel=1e-3)
    assert out["V(out) average"] == pytest.approx(9.0, rel=1e-6)
    sig = {"vout": v, "il": np.full_like(t, 2.4), "vin": np.full_like(t, 48.0),
           "iin": np.full_like(t, -1.2)}
    out = metrics.key_outputs("buck", t, sig, {})
    assert out["I(L1) average"] == pytest.approx(2.4)
    assert out["Input energy (J)"] == pytest.approx(48.0 * 1.2 * 0.1, rel=1e-12)


def test_source_energy_holds_each_point_over_the_interval_that_ends_at_it():
    # 48 V; the switch turns on 0.1 ns into the second step, whose point at that
    # instant, solved before the change, carries no current: 3 A flows for
    # 0.0999 µs of that step and the whole third. The first point counts for nothing.
    t = np.array([0.0, 1e-7, 1.001e-7, 2e-7, 3e-7])
    i = np.array([-1e3, 0.0, 0.0, -3.0, -3.0])
    energy = metrics.source_energy(t, np.full(t.size, 48.0), i)
    assert energy == pytest.approx(48.0 * 3.0 * (0.999e-7 + 1e-7), rel=1e-12)
    # Power taken back into the source counts against it.
    assert metrics.source_energy(t, np.full(t.size, 48.0), -i) == pytest.approx(-energy)


def test_every_case_is_consistent_between_engines():
    for case in cases.fixed_cases():
        cases.check_consistent(case)
        names = {c["name"] for c in json.loads(case.netlist.read_text())["components"]}
        deck = case.deck.read_text().lower()
        for name in names:  # ngspice names its ideal diodes S<name>
            assert f"\n{name.lower()} " in deck or f"\ns{name.lower()} " in deck, (case.name, name)


def case_named(name):
    return next(c for c in cases.fixed_cases() if c.name == name)


@pytest.mark.parametrize("name, old, new, message", [
    ("buck_ideal", ".tran 0.1u 5m 0 0.1u", ".tran 0.1u 5m 0 1u", "dtmax"),
    ("ic_start", "C3 b c 100n IC=-3", "C3 b c 100n IC=3", "C3 starts at -3.0"),
    ("ic_start", "L1 c d 100m IC=2m", "L1 c d 100m", "L1 starts at 0.002"),
])
def test_inconsistent_deck_is_refused(tmp_path, name, old, new, message):
    case = case_named(name)
    bad = tmp_path / "bad.cir"
    assert old in case.deck.read_text()
    bad.write_text(case.deck.read_text().replace(old, new))
    case.deck = bad
    with pytest.raises(ValueError, match=message):
        cases.check_consistent(case)


@pytest.mark.parametrize("first", [1e-8, 0.0])
def test_signal_deviations_from_the_first_point_relative_to_the_peak(first):
    tk = np.arange(1001) * 1e-6
    # ngspice's own grid: a first point at 10 ns (uic) or at 0, then finer and coarser steps.
    tn = np.concatenate(([first, 2e-8, 4e-8], np.linspace(1e-7, 1e-3, 1500)))
    ramp = lambda t: -2.0 + 3e3 * t  # noqa: E731 (linear: interpolation is exact)
    kelvor = ramp(tk)
    kelvor[500] += 0.004
    devs = metrics.signal_deviations(tk, {"V(c)": kelvor}, tn, {"V(c)": ramp(tn)})
    d = devs["V(c)"]
    assert d["worst_t"] == tk[500] and d["worst"] == pytest.approx(0.004, rel=1e-9)
    assert d["peak"] == pytest.approx(abs(ramp(first)))
    assert d["rel"] == pytest.approx(0.004 / d["peak"])
    assert d["kelvor_start"] == -2.0 and d["ngspice_first_t"] == first
    # The first point is compared too, with ngspice's first.
    kelvor[0] = 0.0
    d = metrics.signal_deviations(tk, {"V(c)": kelvor}, tn, {"V(c)": ramp(tn)})["V(c)"]
    assert d["worst_t"] == 0.0 and d["worst"] == pytest.approx(abs(ramp(first)), rel=1e-9)


def test_cases_newer_than_the_baseline_are_left_out_of_its_comparison():
    import outputs

    fixed = cases.fixed_cases()
    second_order = ["buck_trap", "buck_gear"]
    compared, later = outputs.split_by_baseline("8d10079", fixed)  # before initial conditions
    assert [c.name for c in later] == ["ic_start"] + second_order
    assert [c.name for c in compared] == [c.name for c in fixed
                                          if c.name not in ["ic_start"] + second_order]
    compared, later = outputs.split_by_baseline(cases.INITIAL_CONDITIONS_COMMIT, fixed)
    assert [c.name for c in later] == second_order
    compared, later = outputs.split_by_baseline(cases.INTEGRATION_METHODS_COMMIT, fixed)
    assert later == [] and len(compared) == len(fixed)
    # The recorded baseline runs every case as intended, ic_start included.
    assert outputs.split_by_baseline(outputs.default_baseline(), fixed)[1] == []
    # Shown, but counted neither as met nor as missed.
    row = outputs.not_compared(case_named("ic_start"), "8d10079", fake_run([[1.0, 2.0, 3.0]]))
    assert row["ok"] is None and row["points"] == 1
    text = outputs.summary([{"case": "rc_step", "ok": True}, row])
    assert text.endswith(": met (1 of 1 cases; not compared, newer than the baseline: ic_start)")


def test_ladder_has_n_sections(tmp_path):
    case = cases.write_ladder(25, tmp_path)
    comps = json.loads(case.netlist.read_text())["components"]
    assert sum(c["type"] == "capacitor" for c in comps) == 25
    assert case.deck.read_text().count(" 1n IC=0") == 25
    assert comps[-1]["n1"] == "out" and [s[1] for s in case.signals] == ["V(out)", "V(n10)"]
    cases.check_consistent(case)


def fake_run(data, time=None, counts=(10, 20)):
    data = np.asarray(data, dtype=float)
    return {"names": np.array(["V(a)", "V(b)", "V(out)"]), "data": data,
            "time": np.arange(len(data), dtype=float) if time is None else time,
            "counts": np.array(counts), "status": np.array(["SolverStatus.Success", ""]),
            "event_times": np.zeros(0), "event_text": np.array([], dtype=str),
            "event_values": np.zeros((0, 2))}


def test_output_comparison_bounds_each_signal_and_replaces_ill_conditioned_ones():
    import outputs

    case = case_named("bridge_exp")  # V(a), V(b) declared ill-conditioned
    ref = fake_run([[5.0, -5.0, 8.0], [1.0, 1.0, 8.5]])
    # The common mode moves by 1e-6 (ill-conditioned), the difference and V(out) by rounding only.
    new = fake_run([[5.0 + 1e-6, -5.0 + 1e-6, 8.0], [1.0 + 1e-6, 1.0 + 1e-6, 8.5 + 8e-15]])
    row = outputs.compare_case(case, ref, new)
    assert row["ok"] and row["worst_signal"] == "V(out)"
    assert row["ill_conditioned"]["V(a)"] == pytest.approx(2e-7)

    new["data"][1, 2] += 1e-7  # a well-conditioned signal off by 1e-8 of its scale
    assert not outputs.compare_case(case, ref, new)["ok"]
    other = fake_run(ref["data"], counts=(10, 21))
    assert outputs.compare_case(case, ref, other)["problems"]


def test_step_averages_keep_the_charge_of_a_spike_within_its_step():
    import diode_charge as dc

    step = dc.STEP
    # 1000 A for 0.4 ns inside the third step, 2 A elsewhere, and a last short interval.
    t = np.array([0.0, 2.3 * step, 2.3 * step + 1e-10, 2.3 * step + 5e-10, 2.3 * step + 6e-10,
                  3.5 * step])
    y = np.array([2.0, 2.0, 1000.0, 1000.0, 2.0, 2.0])
    avg = dc.step_averages(t, y)
    assert len(avg) == 4
    spike = 998.0 * 4e-10 + 0.5 * 998.0 * 2e-10
    assert avg[2] == pytest.approx(2.0 + spike / step, rel=1e-12)
    np.testing.assert_allclose(avg[[0, 1, 3]], 2.0, rtol=1e-12)


@pytest.mark.parametrize("name", ["buck_mur860", "boost_1n4007"])
def test_diode_charge_gate_crosses_the_threshold_where_the_pwm_switches(name):
    import diode_charge as dc

    conv = next(c for c in dc.CONVERTERS if c.name == name)
    line = next(ln for ln in dc.deck(conv).splitlines() if ln.startswith("Vg "))
    v1, v2, td, tr, tf, pw, per = (ngspice_tools.spice_number(x)
                                   for x in line.split("PULSE(")[1].rstrip(")").split())
    frac = dc.MOSFETS[conv.mosfet]["vth"] / v2
    assert v1 == 0 and per == pytest.approx(1e-5)
    assert td + tr * frac == pytest.approx(5e-6, abs=1e-15)
    assert td + tr + pw + tf * (1 - frac) == pytest.approx(1e-5, abs=1e-15)
