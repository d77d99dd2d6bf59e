"""Kelvor against ngspice, side by side, in one run on one machine.

Runs every case alternately through Kelvor and ngspice (each run in a process
of its own), takes medians, compares the key outputs, measures the memory of a
run that stores 10^6 points, prints the tables and writes them into
bench/README.md. See bench/README.md for what each column means.

    bench/run.sh            # installs what is missing, builds, then runs this
    .venv/bin/python bench/run_bench.py [--quick] [--reps N] [--cases a,b] ...
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import metrics  # noqa: E402
import ngspice_tools  # noqa: E402
import outputs  # noqa: E402
import threads  # noqa: E402
from cases import Case, check_consistent, fixed_cases, write_ladder  # noqa: E402
from measure import machine_description, run_measured  # noqa: E402

KELVOR_CHILD = HERE / "kelvor_case.py"
README = HERE / "README.md"
BEGIN, END = "<!-- bench-results:begin -->", "<!-- bench-results:end -->"
# The initial-conditions comparison is a block of its own, with its own run
# line, written whenever its case ran.
IC_BEGIN, IC_END = "<!-- initial-conditions:begin -->", "<!-- initial-conditions:end -->"
OUTPUT_TOLERANCE = 5e-3  # same models: key outputs within 0.5 % of ngspice
SIGNAL_TOLERANCE = 5e-3  # initial conditions: each signal within 0.5 % of its peak
# Below this both engines' values are zero for the purpose of a relative comparison.
ABS_FLOOR = 1e-6
RC_CLOSED_FORM_TOLERANCE = 5e-4  # RC charge within 0.05 % of backward Euler's closed form
MEMORY_TARGET = 1.5  # peak memory of the 10^6-point run over the stored data
SHORT_RUN_S = 1.0  # whole-process runs below this get SHORT_REPS_FACTOR times the runs
SHORT_REPS_FACTOR = 3


# --------------------------------------------------------------------------- runs

def kelvor_env() -> dict:
    env = dict(os.environ)
    build = REPO / "build" / "python"
    if build.is_dir() and str(build) not in env.get("PYTHONPATH", "").split(os.pathsep):
        # After the caller's own PYTHONPATH, which wins (run.sh sets it to build/python).
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(build)) if p)
    return env


def run_kelvor(args: list[str], timeout: float) -> dict:
    proc = run_measured([sys.executable, str(KELVOR_CHILD)] + args, env=kelvor_env(),
                        timeout=timeout)
    record: dict = {"wall_s": proc.wall_s}
    if proc.timed_out:
        record.update(ok=False, available=True, reason=f"timed out after {timeout:.0f} s")
        return record
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        tail = (proc.stderr.strip().splitlines() or [f"exit code {proc.returncode}"])[-1]
        record.update(ok=False, available=True, reason=f"Kelvor run failed: {tail}")
        return record
    record.update(json.loads(lines[-1]))
    if record.get("available", True) and not record.get("ok") and "reason" not in record:
        record["reason"] = f"{record.get('final_status')}: {record.get('error_message')}"
    return record


def kelvor_probe() -> tuple[bool, str]:
    """(API available, version or reason), from a process like the benchmark's own."""
    code = ("import _kelvor as k, json; api=('parse_netlist_file','SimulationOptions','simulate');"
            "m=[n for n in api if not hasattr(k,n)];"
            "print(json.dumps({'version': getattr(k,'__version__','?'), 'missing': m}))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=kelvor_env(), stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["import failed"])[-1]
        return False, f"cannot import _kelvor ({last})"
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    if info["missing"]:
        return False, (f"Kelvor {info['version']}: simulation API not available yet "
                       f"(missing {', '.join(info['missing'])})")
    return True, f"Kelvor {info['version']}"


def median(values: list[float]) -> float | None:
    values = [v for v in values if v is not None and not math.isnan(v)]
    return statistics.median(values) if values else None


def outputs_from(case: Case, t: np.ndarray, sig: dict[str, np.ndarray]) -> dict[str, float]:
    return metrics.key_outputs(case.kind, t, sig, case.params)


def compared_signals(case: Case, sig: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """Display name -> trace: the case's signals and its capacitor voltages across two nodes."""
    out = {s[1]: np.asarray(sig[s[0]], dtype=float) for s in case.signals}
    for label, (plus, minus) in case.params.get("across", {}).items():
        out[label] = np.asarray(sig[plus], dtype=float) - np.asarray(sig[minus], dtype=float)
    return out


def bench_case(case: Case, reps: int, work: Path, kelvor_ok: bool, timeout: float,
               kelvor_reason: str = "n/a") -> dict:
    vectors = [s[2] for s in case.signals]
    kelvor_args = [str(case.netlist), "--signals", ",".join(f"{s[0]}={s[1]}" for s in case.signals),
                   "--out", str(work / f"{case.name}.kelvor.npz")]
    k_runs: list[dict] = []
    n_runs: list[dict] = []
    k_outputs = n_outputs = None
    k_traces = n_traces = None  # (time, logical name -> vector) of each engine's first run
    k_fail = n_fail = None

    def do_kelvor() -> None:
        nonlocal k_outputs, k_fail, k_traces
        if not kelvor_ok or k_fail:
            return
        r = run_kelvor(kelvor_args, timeout)
        if not r.get("ok"):
            k_fail = r.get("reason", "failed")
            return
        k_runs.append(r)
        if k_outputs is None:
            with np.load(work / f"{case.name}.kelvor.npz") as z:
                k_traces = (z["time"], {s[0]: z[s[0]] for s in case.signals})
            k_outputs = outputs_from(case, *k_traces)

    def do_ngspice() -> None:
        nonlocal n_outputs, n_fail, n_traces
        if n_fail:
            return
        r = ngspice_tools.run_ngspice(case.deck, work, vectors, case.name, timeout=timeout)
        if not r.get("ok"):
            n_fail = r.get("reason", "failed")
            return
        data = r.pop("data")
        n_runs.append(r)
        if n_outputs is None:
            n_traces = (data["time"], {s[0]: data[s[2]] for s in case.signals})
            n_outputs = outputs_from(case, *n_traces)

    ngspice_reps = reps if case.ngspice_reps is None else min(reps, case.ngspice_reps)
    i = 0
    extended = False
    while i < reps:
        # Alternate the engines, and which of them goes first, to spread drift over both.
        for fn in ((do_kelvor, do_ngspice) if i % 2 == 0 else (do_ngspice, do_kelvor)):
            if fn is do_ngspice and i >= ngspice_reps:
                continue
            fn()
        i += 1
        # Runs of well under a second are cheap and the most exposed to a
        # burst of other load: such a case gets three times the runs.
        if i == reps and not extended and reps == ngspice_reps and k_runs and n_runs and \
                max(r["wall_s"] for r in k_runs + n_runs) < SHORT_RUN_S:
            reps = ngspice_reps = SHORT_REPS_FACTOR * reps
            extended = True

    k = {"runs": len(k_runs)}
    if k_runs:
        k.update({
            "wall_s": median([r["wall_s"] for r in k_runs]),
            "simulate_s": median([r["simulate_s"] for r in k_runs]),
            "engine_s": median([r["total_time_seconds"] for r in k_runs]),
            "steps": k_runs[0]["total_steps"],
            "newton": k_runs[0]["newton_iterations_total"],
            "points": k_runs[0].get("points"),
        })
    else:
        k["reason"] = k_fail or ("not run" if kelvor_ok else kelvor_reason)
    n = {"runs": len(n_runs)}
    if n_runs:
        n.update({
            "wall_s": median([r["wall_s"] for r in n_runs]),
            "analysis_s": median([r.get("analysis_s") for r in n_runs]),
            "steps": int(n_runs[0].get("accepted", -1)),
            "rejected": int(n_runs[0].get("rejected", -1)),
            "newton": int(n_runs[0].get("iterations", -1)),
        })
    else:
        n["reason"] = n_fail or "not run"

    ratio = None
    if k.get("simulate_s") is not None and n.get("analysis_s"):
        ratio = k["simulate_s"] / n["analysis_s"]

    reference = {}
    if case.kind == "rc":
        reference = metrics.rc_reference(case.params, float(case.options()["tstop"]))
    outputs = {}
    for name in (k_outputs or n_outputs or {}):
        kv = (k_outputs or {}).get(name)
        nv = (n_outputs or {}).get(name)
        ref = reference.get(name)
        outputs[name] = {
            "kelvor": kv, "ngspice": nv, "rel": rel_diff(kv, nv),
            "reference": ref, "kelvor_vs_ref": rel_diff(kv, ref), "ngspice_vs_ref": rel_diff(nv, ref),
        }
    deviations = {}
    if case.kind == "ic" and k_traces and n_traces:
        deviations = metrics.signal_deviations(
            k_traces[0], compared_signals(case, k_traces[1]),
            n_traces[0], compared_signals(case, n_traces[1]))
        for name, d in deviations.items():
            d["role"] = case.params.get("roles", {}).get(name, "")
    return {"name": case.name, "title": case.title, "kind": case.kind, "sections": case.sections,
            "same_model": case.same_model, "max_ratio": case.max_ratio,
            "ngspice_runs": len(n_runs),
            "kelvor": k, "ngspice": n, "ratio": ratio, "outputs": outputs,
            "deviations": deviations, "tstop": float(case.options()["tstop"])}


def rel_diff(a: float | None, b: float | None) -> float | None:
    if a is None or b is None:
        return None
    if b == 0:
        return 0.0 if a == 0 else math.inf
    return (a - b) / abs(b)


def bench_memory(points: int, work: Path, kelvor_ok: bool, timeout: float) -> dict:
    """Peak memory of an RC run at 1 µs steps that stores `points` points."""
    rc = fixed_cases()[0]
    tstop = points * 1e-6
    result: dict = {"points_target": points, "tstop": tstop}
    if kelvor_ok:
        r = run_kelvor([str(rc.netlist), "--tstop", repr(tstop), "--memory"], timeout)
        if r.get("ok") or r.get("points"):
            result["kelvor"] = r
        else:
            result["kelvor"] = {"reason": r.get("reason", "failed")}
    else:
        result["kelvor"] = {"reason": "n/a"}
    # ngspice for comparison: the same deck, its vectors kept in memory, no file written.
    base = ngspice_tools.run_ngspice(rc.deck, work, [], "memory_base", write=False, memory=True,
                                     tran=".tran 1u 10u 0 1u uic", timeout=timeout)
    full = ngspice_tools.run_ngspice(rc.deck, work, [], "memory_full", write=False, memory=True,
                                     tran=f".tran 1u {tstop!r} 0 1u uic", timeout=timeout)
    if full.get("ok") and base.get("ok") and full.get("peak_rss", -1) > 0:
        npts = int(full.get("accepted", points))
        result["ngspice"] = {
            "points": npts, "signals": 3, "stored_bytes": npts * 4 * 8,
            "peak_increase": full["peak_rss"] - base["peak_rss"], "process_peak": full["peak_rss"],
        }
    else:
        result["ngspice"] = {"reason": full.get("reason") or "peak memory not measurable (no GNU time)"}
    return result


# ------------------------------------------------------------------------ tables

def fmt_s(x: float | None) -> str:
    if x is None:
        return "n/a"
    return f"{x:.3g}" if x < 10 else f"{x:.1f}"


def fmt_us(x: float | None) -> str:
    if x is None:
        return "n/a"
    us = x * 1e6
    return f"{us:.3g}" if us < 1000 else f"{us:.0f}"


def fmt_v(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.6g}"


def fmt_pct(x: float | None) -> str:
    if x is None:
        return ""
    if math.isinf(x):
        return "inf"
    return f"{100 * x:+.3g} %"


def fmt_int(x) -> str:
    return "n/a" if x is None or x == -1 else f"{int(x):,}".replace(",", " ")


def verdict(ok: bool | None) -> str:
    return "n/a" if ok is None else ("met" if ok else "**missed**")


def table(header: list[str], rows: list[list[str]]) -> list[str]:
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return out


def timing_table(results: list[dict]) -> list[str]:
    rows = []
    for r in results:
        k, n = r["kelvor"], r["ngspice"]
        ratio = r["ratio"]
        if r["max_ratio"] is None:
            target, status = "—", "—"
        else:
            target = f"≤ {r['max_ratio']:g}"
            status = verdict(None if ratio is None else ratio <= r["max_ratio"])
        ng_steps = fmt_int(n.get("steps"))
        if n.get("rejected", -1) > 0:
            ng_steps += f" (+{fmt_int(n['rejected'])} rej.)"
        proc_ratio = (k["wall_s"] / n["wall_s"]) if k.get("wall_s") and n.get("wall_s") else None
        title = r["title"]
        if 0 < r.get("ngspice_runs", 0) < k.get("runs", 0):
            title += f" (ngspice run {r['ngspice_runs']}×)"
        rows.append([
            title,
            fmt_s(k.get("wall_s")), fmt_s(n.get("wall_s")),
            "n/a" if proc_ratio is None else f"{proc_ratio:.2f}",
            fmt_s(k.get("simulate_s")), fmt_s(k.get("engine_s")), fmt_s(n.get("analysis_s")),
            "n/a" if ratio is None else f"{ratio:.2f}", target, status,
            fmt_int(k.get("steps")), ng_steps,
            fmt_int(k.get("newton")), fmt_int(n.get("newton")),
        ])
    return table(["Case", "Kelvor process s", "ngspice process s", "process ratio", "Kelvor simulate() s",
                  "Kelvor engine s", "ngspice analysis s", "ratio", "target", "met?",
                  "Kelvor steps", "ngspice steps", "Kelvor Newton it.", "ngspice Newton it."], rows)


def output_ok(o: dict):
    """True/False against the 0.5 % tolerance, None when unknown, "tiny" when both ≈ 0."""
    kv, nv = o["kelvor"], o["ngspice"]
    if kv is None or nv is None:
        return None
    if abs(kv) < ABS_FLOOR and abs(nv) < ABS_FLOOR:
        return "tiny"
    return abs(o["rel"]) <= OUTPUT_TOLERANCE


def outputs_table(results: list[dict]) -> list[str]:
    rows = []
    for r in results:
        for name, o in r["outputs"].items():
            if name.startswith("RC charge"):
                continue  # an error measure, reported among the targets
            check = "(models differ)"
            if r["same_model"]:
                ok = output_ok(o)
                check = "(both ≈ 0)" if ok == "tiny" else verdict(ok)
            rows.append([
                r["title"], name, fmt_v(o["kelvor"]), fmt_v(o["ngspice"]), fmt_pct(o["rel"]),
                check,
                fmt_v(o["reference"]) if o["reference"] is not None else "",
                fmt_pct(o["kelvor_vs_ref"]), fmt_pct(o["ngspice_vs_ref"]),
            ])
    return table(["Case", "Output", "Kelvor", "ngspice", "Kelvor vs ngspice", "≤ 0.5 %",
                  "BE closed form", "Kelvor vs closed form", "ngspice vs closed form"], rows)


def fmt_t(x: float) -> str:
    if x < 1e-6:
        return f"{x * 1e9:.4g} ns"
    return f"{x * 1e6:.4g} µs" if x < 1e-3 else f"{x * 1e3:.4g} ms"


def signal_table(r: dict) -> list[str]:
    rows = []
    for name, d in r["deviations"].items():
        rows.append([
            name, d["role"], fmt_v(d["kelvor_start"]), fmt_v(d["ngspice_first"]), fmt_v(d["peak"]),
            fmt_v(d["kelvor_end"]), fmt_v(d["ngspice_end"]), f"{d['worst']:.3g}",
            fmt_t(d["worst_t"]),
            f"{100 * d['rel']:.3g} %", verdict(d["rel"] <= SIGNAL_TOLERANCE),
        ])
    return table(["Signal", "what", "Kelvor at t = 0", "ngspice, first point", "peak, ngspice",
                  f"Kelvor at {fmt_t(r['tstop'])}", f"ngspice at {fmt_t(r['tstop'])}",
                  "worst deviation", "at", "deviation / peak", "≤ 0.5 %"], rows)


def signal_target(r: dict) -> str:
    head = f"{r['title']}: each signal within 0.5 % of its peak against ngspice's uic run"
    devs = r["deviations"]
    if not devs:
        return head + ": n/a"
    name, d = max(devs.items(), key=lambda item: item[1]["rel"])
    bad = [n for n, x in devs.items() if x["rel"] > SIGNAL_TOLERANCE]
    return head + (f": {verdict(not bad)} ({len(devs) - len(bad)} of {len(devs)} signals; "
                   f"worst {name} {100 * d['rel']:.2g} %)")


def ic_report(meta: dict, results: list[dict]) -> str | None:
    """The block of the initial-conditions comparison, or None when no such case ran."""
    done = [r for r in results if r["kind"] == "ic"]
    if not done:
        return None
    commit = f" (commit {meta['commit']})" if meta.get("commit") else ""
    lines = [f"**Initial conditions against ngspice's uic.** Run of {meta['date']}; "
             f"{meta['ngspice']}; {meta['kelvor']}{commit}. Each signal compared at Kelvor's "
             "stored points from its first on, with ngspice interpolated linearly between "
             "its own points: the worst deviation (largest magnitude of Kelvor − ngspice) over "
             "the run, and that over the signal's peak (largest magnitude of ngspice's points). "
             "Kelvor's point at t = 0 is its consistent start (every capacitor at its ic, the "
             "inductor carrying its ic, the rest of the circuit following), held against "
             "ngspice's first point, which its uic run stores at 10 ns."]
    for r in done:
        lines.append("")
        if not r["deviations"]:
            reasons = "; ".join(f"{engine}: {r[key]['reason']}"
                                for key, engine in (("kelvor", "Kelvor"), ("ngspice", "ngspice"))
                                if not r[key].get("runs"))
            lines.append(f"{r['title']}: not compared ({reasons or 'no data'})")
            continue
        first = next(iter(r["deviations"].values()))["ngspice_first_t"]
        lines.append(f"{r['title']}; ngspice's uic run stores its first point at {fmt_t(first)}.")
        lines.append("")
        lines += signal_table(r)
        lines += ["", "Target: " + signal_target(r)]
    return "\n".join(lines) + "\n"


def ladder_rows(results: list[dict]) -> list[dict]:
    out = []
    for r in results:
        if r["kind"] != "ladder":
            continue
        k, n = r["kelvor"], r["ngspice"]
        k_ps = k["simulate_s"] / k["steps"] if k.get("steps") else None
        n_ps = n["analysis_s"] / n["steps"] if n.get("steps") and n.get("analysis_s") else None
        out.append({"N": r["sections"], "k_ps": k_ps, "n_ps": n_ps, "ratio": r["ratio"]})
    return out


def exponent(a: float | None, b: float | None, na: int, nb: int) -> float | None:
    if not a or not b:
        return None
    return math.log(b / a) / math.log(nb / na)


def ladder_table(results: list[dict]) -> list[str]:
    rows, prev = [], None
    for row in ladder_rows(results):
        ke = ne = None
        if prev:
            ke = exponent(prev["k_ps"], row["k_ps"], prev["N"], row["N"])
            ne = exponent(prev["n_ps"], row["n_ps"], prev["N"], row["N"])
        rows.append([
            str(row["N"]),
            fmt_us(row["k_ps"]),
            fmt_us(row["n_ps"]),
            "" if prev is None else ("n/a" if ke is None else f"{ke:.2f}"),
            "" if prev is None else ("n/a" if ne is None else f"{ne:.2f}"),
            "n/a" if row["ratio"] is None else f"{row['ratio']:.2f}",
        ])
        prev = row
    return table(["N", "Kelvor µs/step", "ngspice µs/step", "Kelvor growth exponent",
                  "ngspice growth exponent", "ratio"], rows)


def memory_table(mem: dict) -> list[str]:
    rows = []
    for engine in ("kelvor", "ngspice"):
        m = mem.get(engine, {})
        if "stored_bytes" not in m:
            rows.append([engine.capitalize() if engine == "kelvor" else engine,
                         "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", m.get("reason", "")])
            continue
        stored = m["stored_bytes"]
        peak = m.get("peak_increase", -1)
        ratio = peak / stored if peak > 0 else None
        note = ""
        if engine == "kelvor":
            note = verdict(None if ratio is None else ratio <= MEMORY_TARGET) + f" (≤ {MEMORY_TARGET:g})"
            if "retained_increase" in m:
                note += f"; retained after the run {m['retained_increase'] / 2**20:.1f} MiB"
        else:
            note = "for comparison: all vectors kept in memory"
        rows.append([engine.capitalize() if engine == "kelvor" else engine,
                     fmt_int(m["points"]), str(m["signals"]), f"{stored / 2**20:.1f}",
                     "n/a" if peak <= 0 else f"{peak / 2**20:.1f}",
                     "n/a" if ratio is None else f"{ratio:.2f}",
                     f"{m['process_peak'] / 2**20:.1f}", note])
    return table(["Engine", "points", "signals", "stored data MiB", "peak increase MiB",
                  "peak / stored", "process peak MiB", ""], rows)


def counts(met: int, missed: int, unknown: int) -> str:
    text = f"{met} met, {missed} missed"
    return text + (f", {unknown} not measured" if unknown else "")


def targets(results: list[dict], mem: dict, extra: dict) -> list[str]:
    lines = []
    ratios = [(r["title"], r["ratio"], r["max_ratio"]) for r in results if r["max_ratio"] is not None]
    known = [x for x in ratios if x[1] is not None]
    head = ("- Analysis time vs ngspice (exponential-diode buck ≤ 0.3, RC ladder N = 10000 ≤ 0.1, "
            "every other case ≤ 0.25)")
    if known:
        missed = [f"{t} ({q:.2f} > {m:g})" for t, q, m in known if q > m]
        lines.append(head + ": "
                     + counts(len(known) - len(missed), len(missed), len(ratios) - len(known))
                     + (f"; missed: {'; '.join(missed)}" if missed else ""))
    else:
        lines.append(head + ": n/a")
    lad = ladder_rows(results)
    if len(lad) >= 2 and all(r["k_ps"] for r in lad):
        ex = [exponent(a["k_ps"], b["k_ps"], a["N"], b["N"]) for a, b in zip(lad, lad[1:])]
        worst = max(ex)
        lines.append(f"- RC ladder cost per step at most linear in N up to N = {lad[-1]['N']}: "
                     f"{verdict(worst <= 1.1)} "
                     f"(exponents {', '.join(f'{e:.2f}' for e in ex)}; 1.1 allows for noise)")
    else:
        lines.append("- RC ladder cost per step at most linear in N: n/a")
    checks = [(r["title"], name, o) for r in results if r["same_model"]
              for name, o in r["outputs"].items()
              if not name.startswith("RC charge") and output_ok(o) != "tiny"]
    known = [c for c in checks if output_ok(c[2]) is not None]
    if known:
        bad = [f"{t}: {n} {fmt_pct(o['rel'])}" for t, n, o in known if not output_ok(o)]
        lines.append("- Key outputs within 0.5 % of ngspice (same models): "
                     + counts(len(known) - len(bad), len(bad), len(checks) - len(known))
                     + (f"; missed: {'; '.join(bad)}" if bad else ""))
    else:
        lines.append("- Key outputs within 0.5 % of ngspice (same models): n/a")
    lines += ["- " + signal_target(r) for r in results if r["kind"] == "ic"]
    rc = [r for r in results if r["kind"] == "rc"]
    if rc:
        o = rc[0]["outputs"].get("RC charge max error vs BE closed form", {})
        ke, ne = o.get("kelvor"), o.get("ngspice")
        lines.append("- RC charge within 0.05 % of backward Euler's closed form (worst point): "
                     f"{verdict(None if ke is None else ke <= RC_CLOSED_FORM_TOLERANCE)}"
                     + ("" if ke is None else f" (Kelvor {100 * ke:.2g} %)")
                     + ("" if ne is None else f"; ngspice {100 * ne:.2g} % with its own steps"))
    m = mem.get("kelvor", {})
    if m.get("peak_increase", -1) > 0:
        q = m["peak_increase"] / m["stored_bytes"]
        lines.append(f"- Peak memory of the {fmt_int(m['points'])}-point run ≤ 1.5 × stored data: "
                     f"{verdict(q <= MEMORY_TARGET)} ({q:.2f})")
    else:
        lines.append("- Peak memory of the 10^6-point run ≤ 1.5 × stored data: n/a")
    th = extra.get("threads")
    head = f"- K runs on K threads ≥ {threads.TARGET:g} × the throughput of K processes"
    if isinstance(th, list) and th:
        ok = all(r["ratio"] >= threads.TARGET for r in th)
        ks = ", ".join(str(r["k"]) for r in th)
        ratios = ", ".join(f"{r['ratio']:.2f}" for r in th)
        lines.append(head + f" (K = {ks}): {verdict(ok)} ({ratios})")
    else:
        lines.append(head + f": n/a ({th or 'not run'})")
    out = extra.get("outputs")
    if isinstance(out, dict):
        lines.append(outputs.summary(out["rows"]) + f"; baseline commit {out['baseline']}")
    else:
        lines.append(f"- Every stored signal within {outputs.TOLERANCE:g} of the baseline's: "
                     f"n/a ({out or 'not run'})")
    return lines


def report(meta: dict, results: list[dict], mem: dict, extra: dict) -> str:
    lines = [
        f"Run of {meta['date']} on {meta['machine']['cpu']}, {meta['machine']['cores']} cores"
        + (f", {meta['machine']['memory']}" if meta['machine']['memory'] else "")
        + f"; {meta['machine']['os']}; Python {meta['machine']['python']}; {meta['ngspice']}; "
        f"{meta['kelvor']}" + (f" (commit {meta['commit']})" if meta.get("commit") else "")
        + f". Medians of {meta['reps']} alternating runs ({SHORT_REPS_FACTOR * meta['reps']} for "
        f"cases whose runs take under {SHORT_RUN_S:g} s)"
        + (" (quick: smaller cases)" if meta["quick"] else "") + ".",
        "",
        "**Time.** Process: whole process, start to exit. Kelvor simulate(): the call in the "
        "running interpreter; engine: the run's `total_time_seconds`. ngspice analysis: its "
        "\"Transient analysis time\" (acct). Ratio: Kelvor simulate() over ngspice analysis "
        "(the targets); process ratio: whole processes.",
        "",
    ]
    lines += timing_table(results)
    notes = [f"- {engine}, {r['title']}: {r[key]['reason']}"
             for r in results for key, engine in (("kelvor", "Kelvor"), ("ngspice", "ngspice"))
             if not r[key].get("runs") and r[key].get("reason")]
    if notes and len({n.split(": ", 1)[1] for n in notes}) == 1 and len(notes) == len(results):
        notes = [f"- Kelvor, every case: {results[0]['kelvor']['reason']}"]
    if notes:
        lines += ["", "Not measured:", ""] + notes
    lines += ["", "**Key outputs.** Averages are time-weighted over the whole run; the ripple is "
              "peak to peak over the last mains period (80–100 ms); the input energy is the sum "
              "of −V(in)·I(Vin)·Δt over the stored points, each point's value over the interval "
              "that ends at it (the trapezoidal integral of the same power for the trapezoidal "
              "and BDF2 bucks, whose points are instantaneous values).", ""]
    lines += outputs_table(results)
    if ladder_rows(results):
        lines += ["", "**RC ladder scaling.** Time per step; the growth exponent is "
                  "log(cost ratio)/log(N ratio) from the previous N (1 = linear).", ""]
        lines += ladder_table(results)
    lines += ["", f"**Memory.** RC circuit at 1 µs steps for {mem['tstop']:g} s; stored data = "
              "points × (1 + signals) × 8 bytes; peak increase = peak resident memory during the "
              "run minus the resident memory just before it.", ""]
    lines += memory_table(mem)
    th = extra.get("threads")
    if isinstance(th, list) and th:
        lines += ["", f"**Threads against processes.** {extra['threads_case']}: K workers each run "
                  f"simulate() {extra['threads_repeat']} times on a circuit of their own, all "
                  "starting together; runs per second from the first start to the last end, "
                  f"the best of {extra['threads_rounds']} measurements of each form, taken "
                  "alternately. The last "
                  "column is the process throughput over K times that of one process: the "
                  "machine's own ceiling.", ""]
        lines += threads.table(th)
    out = extra.get("outputs")
    if isinstance(out, dict):
        lines += ["", f"**Outputs against the baseline.** Every stored signal of every case "
                  f"against the run of commit {out['baseline']} (bench/outputs.py): time points, "
                  "step and iteration counts, status and events must be identical, each signal "
                  f"within {outputs.TOLERANCE:g} of its largest magnitude.", ""]
        lines += outputs.table(out["rows"], out["baseline"])
    lines += ["", "**Targets.**", ""]
    lines += targets(results, mem, extra)
    return "\n".join(lines) + "\n"


def write_readme(text: str, begin: str = BEGIN, end: str = END) -> None:
    block = f"{begin}\n{text}{end}"
    if README.exists():
        current = README.read_text()
        if begin in current and end in current:
            head, rest = current.split(begin, 1)
            tail = rest.split(end, 1)[1]
            README.write_text(head + block + tail)
            return
        heading = "" if "\n## Latest results\n" in current else "\n\n## Latest results"
        README.write_text(current.rstrip("\n") + heading + "\n\n" + block + "\n")
    else:
        README.write_text("# Benchmarks\n\n## Latest results\n\n" + block + "\n")


# -------------------------------------------------------------------------- main

def git_commit() -> str | None:
    try:
        out = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL)
        return out.stdout.strip() or None
    except OSError:
        return None


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="2 repetitions, ladders up to N=1000, 10^5-point memory run; README untouched")
    ap.add_argument("--reps", type=int, help="runs per engine and case (default 5, quick 2)")
    ap.add_argument("--cases", help="comma-separated substrings of case names to run (e.g. buck,ladder)")
    ap.add_argument("--ladder", help="comma-separated ladder sizes (default 10,100,1000,10000)")
    ap.add_argument("--memory-points", type=int, help="points of the memory run (default 10^6)")
    ap.add_argument("--no-memory", action="store_true", help="skip the memory run")
    ap.add_argument("--no-threads", action="store_true", help="skip the threads/processes table")
    ap.add_argument("--threads-ks", help="comma-separated K values (default 1,2,4,cores)")
    ap.add_argument("--no-outputs", action="store_true",
                    help="skip the comparison of every stored signal with the baseline commit")
    ap.add_argument("--baseline", help="commit whose outputs are the reference "
                    "(default: bench/output_baseline.txt)")
    ap.add_argument("--write-readme", dest="readme", action="store_true", default=None,
                    help="write the tables into bench/README.md (default for full runs)")
    ap.add_argument("--no-readme", dest="readme", action="store_false")
    ap.add_argument("--save", metavar="LABEL", help="also keep the raw numbers as bench/results/LABEL.json")
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds allowed for one engine run")
    ap.add_argument("--keep", action="store_true", help="keep the work directory (decks, raw files)")
    args = ap.parse_args()

    reps = args.reps or (2 if args.quick else 5)
    ladders = ([int(x) for x in args.ladder.split(",")] if args.ladder
               else [10, 100, 1000] if args.quick else [10, 100, 1000, 10000, 100000])
    mem_points = args.memory_points or (10**5 if args.quick else 10**6)
    write = (not args.quick) if args.readme is None else args.readme

    if shutil.which("ngspice") is None:
        print("ngspice not found: run bench/run.sh, which installs it (apt-get install -y ngspice)",
              file=sys.stderr)
        return 2

    work = Path(tempfile.mkdtemp(prefix="kelvor-bench-"))
    kelvor_ok, kelvor_text = kelvor_probe()
    meta = {
        "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine_description(),
        "ngspice": ngspice_tools.ngspice_version(),
        "kelvor": kelvor_text,
        "commit": git_commit(),
        "reps": reps,
        "quick": args.quick,
    }
    print(f"{meta['kelvor']}; {meta['ngspice']}; {meta['machine']['cpu']}, "
          f"{meta['machine']['cores']} cores; work directory {work}", flush=True)
    if not kelvor_ok:
        print("Kelvor side: n/a (" + kelvor_text + "); running the ngspice side only", flush=True)

    all_cases = fixed_cases() + [write_ladder(n, work / "ladders") for n in ladders]
    if args.cases:
        wanted = [w.strip() for w in args.cases.split(",") if w.strip()]
        all_cases = [c for c in all_cases if any(w in c.name for w in wanted)]
    for case in all_cases:
        check_consistent(case)

    # One untimed run of each engine, so that neither pays for a cold file cache.
    ngspice_tools.run_ngspice(fixed_cases()[0].deck, work, ["v(out)"], "warmup")
    if kelvor_ok:
        run_kelvor([str(fixed_cases()[0].netlist)], args.timeout)

    results = []
    for case in all_cases:
        r = bench_case(case, reps, work, kelvor_ok, args.timeout, kelvor_text)
        results.append(r)
        k, n = r["kelvor"], r["ngspice"]
        print(f"  {case.name:14s} Kelvor {fmt_s(k.get('simulate_s')):>8s} s"
              f"{'' if k.get('runs') or not kelvor_ok else ' (' + k.get('reason', '') + ')'}"
              f"   ngspice {fmt_s(n.get('analysis_s')):>8s} s"
              f"{'' if n.get('runs') else ' (' + n.get('reason', '') + ')'}"
              f"   ratio {'n/a' if r['ratio'] is None else format(r['ratio'], '.2f')}", flush=True)

    mem = {"tstop": mem_points * 1e-6, "kelvor": {"reason": "skipped"}, "ngspice": {"reason": "skipped"}}
    if not args.no_memory:
        mem = bench_memory(mem_points, work, kelvor_ok, args.timeout)

    extra: dict = {}
    if not args.no_threads and kelvor_ok:
        env = kelvor_env()
        for path in reversed(env.get("PYTHONPATH", "").split(os.pathsep)):
            if path and path not in sys.path:
                sys.path.insert(0, path)
        case = next(c for c in fixed_cases() if c.name == "buck_exp")
        ks = ([int(x) for x in args.threads_ks.split(",")] if args.threads_ks
              else [1, 2] if args.quick else threads.default_ks())
        repeat, rounds = (3, 3) if args.quick else (5, 5)
        print(f"threads against processes: {case.name}, K = {ks}", flush=True)
        try:
            extra["threads"] = threads.measure(str(case.netlist), ks, repeat, rounds,
                                               log=lambda line: print("  " + line, flush=True),
                                               env=env)
            extra.update(threads_case=case.title, threads_repeat=repeat, threads_rounds=rounds)
        except (RuntimeError, OSError, ImportError) as exc:
            extra["threads"] = f"failed: {exc}"
    if not args.no_outputs and kelvor_ok:
        baseline = args.baseline or outputs.default_baseline()
        print(f"outputs against commit {baseline}", flush=True)
        try:
            extra["outputs"] = {"baseline": baseline, "rows": outputs.check(baseline, all_cases)}
        except (RuntimeError, OSError, subprocess.CalledProcessError) as exc:
            extra["outputs"] = f"failed: {exc}"

    text = report(meta, results, mem, extra)
    ic_text = ic_report(meta, results)
    print()
    print(text)
    if ic_text:
        print(ic_text)
    if write:
        write_readme(text)
        if ic_text:
            write_readme(ic_text, IC_BEGIN, IC_END)
        print(f"tables written to {README.relative_to(REPO)}")
    results_dir = HERE / "results"
    results_dir.mkdir(exist_ok=True)
    dump = {"meta": meta, "cases": results, "memory": mem, "extra": extra}
    for label in ["latest"] + ([args.save] if args.save else []):
        (results_dir / f"{label}.json").write_text(json.dumps(dump, indent=1, default=float))
    if args.keep:
        print(f"work directory kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
