"""Every stored signal of every benchmark case against a recorded reference run.

A change made for speed alone must not change what a run computes beyond
rounding. This records, for each case, the time vector, every stored signal at
full precision, the step and Newton-iteration counts, the status and the
switch events of a run, and compares two such recordings:

- time points, counts, status and events must be identical;
- each signal must stay within TOLERANCE of the reference, relative to that
  signal's largest magnitude over the run;
- a signal a case declares ill-conditioned (cases.Case.ill_conditioned) is not
  held to that bound itself; the well-conditioned differences it declares
  instead are;
- a case whose engine behaviour came after the baseline (cases.Case.needs_commit
  not an ancestor of the baseline commit) is recorded but not compared with the
  baseline, and the table says so.

    .venv/bin/python bench/outputs.py record LABEL     # with the _kelvor on PYTHONPATH
    .venv/bin/python bench/outputs.py compare REF NEW  # two recorded labels
    .venv/bin/python bench/outputs.py check [--baseline COMMIT]

`check` records the present build (build/python) and compares it with the
baseline commit's recording, recording that first when it is missing; the
baseline's extension module is built from `git archive` of that commit into
bench/results/ (nothing else of the checkout is touched). Recordings live in
bench/results/outputs/LABEL/.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

from cases import Case, fixed_cases, write_ladder  # noqa: E402

RESULTS = HERE / "results"
RECORDINGS = RESULTS / "outputs"
TOLERANCE = 1e-9
# The commit whose outputs the present engine must reproduce: the last engine
# that changed what a run computes (bench/README.md says which and why), so
# that changes made for speed alone are held to it.
BASELINE_FILE = HERE / "output_baseline.txt"
DEFAULT_LADDERS = [10, 100, 1000, 10000, 100000]


def default_baseline() -> str:
    return BASELINE_FILE.read_text().split()[0]


def output_cases(ladders: list[int], work: Path) -> list[Case]:
    return fixed_cases() + [write_ladder(n, work / "ladders") for n in ladders]


def module_dir_of_build() -> Path:
    return REPO / "build" / "python"


def record(label: str, module_dir: Path, cases: list[Case], timeout: float = 1800.0) -> Path:
    """Run every case with the _kelvor found in module_dir; keep the runs under label."""
    out = RECORDINGS / label
    out.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    env["PYTHONPATH"] = str(module_dir)
    for case in cases:
        target = out / case.name
        proc = subprocess.run([sys.executable, str(HERE / "kelvor_case.py"), str(case.netlist),
                               "--all-out", str(target)], env=env, capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
        info = json.loads(lines[-1]) if lines else {}
        if proc.returncode != 0 or not info.get("ok"):
            raise RuntimeError(f"{case.name}: run failed: {info or proc.stderr.strip()[-300:]}")
        print(f"  recorded {label}/{case.name}: {info['points']} points", flush=True)
    (out / "meta.json").write_text(json.dumps({"module": str(module_dir),
                                               "cases": [c.name for c in cases]}))
    return out


def load(label: str, name: str) -> dict | None:
    base = RECORDINGS / label / name
    if not (base.with_name(name + ".npz")).exists():
        return None
    with np.load(str(base) + ".npz") as z:
        run = {k: z[k] for k in z.files}
    run["data"] = np.load(str(base) + ".data.npy", mmap_mode="r")
    return run


def signal_deviation(ref: np.ndarray, new: np.ndarray) -> float:
    """max |new - ref| over max |ref|; 0 for two identical signals, inf when only ref is 0."""
    err = float(np.max(np.abs(new - ref))) if ref.size else 0.0
    scale = float(np.max(np.abs(ref))) if ref.size else 0.0
    if err == 0.0:
        return 0.0
    return err / scale if scale > 0 else math.inf


def compare_case(case: Case, ref: dict, new: dict) -> dict:
    """The comparison of one case's two runs (see the module text)."""
    problems: list[str] = []
    names = [str(n) for n in ref["names"]]
    if [str(n) for n in new["names"]] != names:
        problems.append("signal names differ")
    for key, what in (("counts", "step / Newton-iteration counts"), ("status", "status")):
        if not np.array_equal(ref[key], new[key]):
            problems.append(f"{what} differ: {ref[key].tolist()} vs {new[key].tolist()}")
    if ref["time"].shape != new["time"].shape or not np.array_equal(ref["time"], new["time"]):
        problems.append("time points differ")
    same_events = (np.array_equal(ref["event_times"], new["event_times"])
                   and np.array_equal(ref["event_text"], new["event_text"]))
    if not same_events:
        problems.append(f"switch events differ ({len(ref['event_times'])} vs "
                        f"{len(new['event_times'])})")
    event_dev = 0.0
    if same_events and len(ref["event_values"]):
        event_dev = max(signal_deviation(ref["event_values"][:, j], new["event_values"][:, j])
                        for j in range(2))

    worst, worst_name, ill = 0.0, "", {}
    if not problems:
        index = {n: i for i, n in enumerate(names)}
        rd, nd = ref["data"], new["data"]
        for j, name in enumerate(names):
            dev = signal_deviation(np.asarray(rd[:, j]), np.asarray(nd[:, j]))
            if name in case.ill_conditioned:
                ill[name] = dev
                continue
            if dev > worst or not worst_name:
                worst, worst_name = dev, name
        for label, (plus, minus) in case.well_conditioned.items():
            a, b = index[plus], index[minus]
            dev = signal_deviation(np.asarray(rd[:, a]) - np.asarray(rd[:, b]),
                                   np.asarray(nd[:, a]) - np.asarray(nd[:, b]))
            if dev > worst:
                worst, worst_name = dev, label
        if event_dev > worst:
            worst, worst_name = event_dev, "event voltages and currents"
    ok = not problems and worst <= TOLERANCE
    return {"case": case.name, "title": case.title, "ok": ok, "problems": problems,
            "signals": len(names), "points": int(ref["time"].size),
            "events": int(len(ref["event_times"])), "worst": worst, "worst_signal": worst_name,
            "ill_conditioned": ill, "differences": list(case.well_conditioned)}


def compare(ref_label: str, new_label: str, cases: list[Case]) -> list[dict]:
    rows = []
    for case in cases:
        ref, new = load(ref_label, case.name), load(new_label, case.name)
        if ref is None or new is None:
            rows.append({"case": case.name, "title": case.title, "ok": False,
                         "problems": [f"no recording under {ref_label if ref is None else new_label}"],
                         "signals": 0, "points": 0, "events": 0, "worst": math.nan,
                         "worst_signal": "", "ill_conditioned": {}, "differences": []})
            continue
        rows.append(compare_case(case, ref, new))
    return rows


def build_module(commit: str) -> Path:
    """The _kelvor of a commit, built once from `git archive` into bench/results/."""
    home = RESULTS / f"module-{commit}"
    found = sorted(home.glob("_kelvor*.so"))
    if found:
        return home
    venv = REPO / ".venv" / "bin"
    src = Path(tempfile.mkdtemp(prefix=f"kelvor-{commit}-"))
    try:
        archive = subprocess.run(["git", "-C", str(REPO), "archive", commit], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
        pybind = subprocess.run([str(venv / "python"), "-m", "pybind11", "--cmakedir"],
                                check=True, capture_output=True, text=True).stdout.strip()
        build = src / "build"
        subprocess.run([str(venv / "cmake"), "-S", str(src), "-B", str(build), "-G", "Ninja",
                        f"-DCMAKE_MAKE_PROGRAM={venv / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={venv / 'python'}", f"-Dpybind11_DIR={pybind}",
                        "-DKELVOR_BUILD_TESTS=OFF"], check=True, capture_output=True)
        subprocess.run([str(venv / "cmake"), "--build", str(build), "--parallel",
                        str(os.cpu_count() or 2)], check=True, capture_output=True)
        home.mkdir(parents=True, exist_ok=True)
        for so in (build / "python").glob("_kelvor*.so"):
            shutil.copy2(so, home / so.name)
    finally:
        shutil.rmtree(src, ignore_errors=True)
    return home


def contains_commit(baseline: str, commit: str) -> bool:
    """Whether the baseline commit is commit itself or a descendant of it."""
    proc = subprocess.run(["git", "-C", str(REPO), "merge-base", "--is-ancestor", commit,
                           baseline], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if proc.returncode not in (0, 1):
        raise RuntimeError(f"cannot tell whether {baseline} contains {commit}: "
                           f"{proc.stderr.strip()}")
    return proc.returncode == 0


def split_by_baseline(baseline: str, cases: list[Case]) -> tuple[list[Case], list[Case]]:
    """(cases the baseline's engine runs as intended, cases that need a later engine)."""
    later = [c for c in cases if c.needs_commit and not contains_commit(baseline, c.needs_commit)]
    return [c for c in cases if c not in later], later


def not_compared(case: Case, baseline: str, present: dict) -> dict:
    return {"case": case.name, "title": case.title, "ok": None,
            "problems": [f"not compared: needs {case.needs_commit}, which {baseline} predates"],
            "signals": len(present["names"]), "points": int(present["time"].size),
            "events": int(len(present["event_times"])), "worst": math.nan, "worst_signal": "",
            "ill_conditioned": {}, "differences": []}


def check(baseline: str, cases: list[Case]) -> list[dict]:
    """Record the present build and compare it with the baseline commit's recording.

    A case that needs an engine later than the baseline is run by the present
    build only (it must still succeed) and shown as not compared.
    """
    ref_label = f"baseline-{baseline}"
    comparable, later = split_by_baseline(baseline, cases)
    if any(load(ref_label, c.name) is None for c in comparable):
        print(f"recording the outputs of {baseline} (building its module once)", flush=True)
        record(ref_label, build_module(baseline), comparable)
    record("present", module_dir_of_build(), cases)
    rows = compare(ref_label, "present", comparable)
    rows += [not_compared(c, baseline, load("present", c.name)) for c in later]
    order = {c.name: i for i, c in enumerate(cases)}
    return sorted(rows, key=lambda r: order[r["case"]])


def fmt_dev(x: float) -> str:
    return "n/a" if math.isnan(x) else ("0" if x == 0 else f"{x:.1e}")


def table(rows: list[dict], baseline: str) -> list[str]:
    head = ["Case", "signals × points", "events", "steps, iterations, times, events",
            "worst signal", "deviation", f"≤ {TOLERANCE:g}", "ill-conditioned (own deviation)"]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows:
        ill = ", ".join(f"{n} ({fmt_dev(d)})" for n, d in r["ill_conditioned"].items())
        if r["differences"]:
            ill += "; compared instead: " + ", ".join(r["differences"])
        out.append("| " + " | ".join([
            r["title"], f"{r['signals']} × {r['points']}", str(r["events"]),
            "identical" if not r["problems"] else "; ".join(r["problems"]),
            r["worst_signal"], fmt_dev(r["worst"]),
            "—" if r["ok"] is None else "met" if r["ok"] else "**missed**", ill,
        ]) + " |")
    return out


def summary(rows: list[dict]) -> str:
    skipped = [r["case"] for r in rows if r["ok"] is None]
    held = [r for r in rows if r["ok"] is not None]
    bad = [r["case"] for r in held if not r["ok"]]
    state = "n/a" if not held else "met" if not bad else "**missed**"
    return (f"- Every stored signal within {TOLERANCE:g} of the baseline's (relative to its "
            f"largest magnitude): {state} ({len(held) - len(bad)} "
            f"of {len(held)} cases" + (f"; missed: {', '.join(bad)}" if bad else "")
            + (f"; not compared, newer than the baseline: {', '.join(skipped)}" if skipped else "")
            + ")")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("label")
    rec.add_argument("--module-dir", default=str(module_dir_of_build()))
    cmp_ = sub.add_parser("compare")
    cmp_.add_argument("ref")
    cmp_.add_argument("new")
    chk = sub.add_parser("check")
    chk.add_argument("--baseline", default=None, help="commit (default: output_baseline.txt)")
    for p in (rec, cmp_, chk):
        p.add_argument("--cases", help="comma-separated substrings of case names")
        p.add_argument("--ladder", help="comma-separated ladder sizes (default "
                       + ",".join(map(str, DEFAULT_LADDERS)) + ")")
    args = ap.parse_args()

    ladders = [int(x) for x in args.ladder.split(",")] if args.ladder else DEFAULT_LADDERS
    work = Path(tempfile.mkdtemp(prefix="kelvor-outputs-"))
    try:
        cases = output_cases(ladders, work)
        if args.cases:
            wanted = [w.strip() for w in args.cases.split(",") if w.strip()]
            cases = [c for c in cases if any(w in c.name for w in wanted)]
        if args.cmd == "record":
            record(args.label, Path(args.module_dir), cases)
            return 0
        baseline = args.baseline or default_baseline() if args.cmd == "check" else args.ref
        rows = (check(baseline, cases) if args.cmd == "check"
                else compare(args.ref, args.new, cases))
        print("\n".join(table(rows, baseline)))
        print(summary(rows))
        return 0 if all(r["ok"] is not False for r in rows) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
