"""Kelvor before and after a change: simulate() time of every case for two builds.

Each run is a process of its own (bench/kelvor_case.py), the two builds
alternate run by run (and which goes first alternates too), and the medians
are taken, so drift and other load fall on both alike.

    .venv/bin/python bench/before_after.py [--before COMMIT] [--reps 7] [--cases buck,ladder]

`before` is a commit (its module built once from `git archive`, see
outputs.py; default: the output baseline commit) or a directory holding a
_kelvor module; `after` defaults to build/python.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import outputs  # noqa: E402
from measure import run_measured  # noqa: E402


def simulate_seconds(module_dir: Path, netlist: Path) -> float:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(module_dir)
    proc = run_measured([sys.executable, str(HERE / "kelvor_case.py"), str(netlist)], env=env)
    import json

    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    record = json.loads(lines[-1]) if lines else {}
    if not record.get("ok"):
        raise RuntimeError(f"{netlist.name}: {record or proc.stderr.strip()[-300:]}")
    return float(record["simulate_s"])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", help="commit or module directory (default: the output baseline)")
    ap.add_argument("--after", default=str(outputs.module_dir_of_build()))
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--cases", help="comma-separated substrings of case names")
    ap.add_argument("--ladder", default="10,100,1000,10000,100000")
    args = ap.parse_args()

    before = args.before or outputs.default_baseline()
    before_dir = Path(before) if Path(before).is_dir() else outputs.build_module(before)
    after_dir = Path(args.after)
    work = Path(tempfile.mkdtemp(prefix="kelvor-ab-"))
    try:
        cases = outputs.output_cases([int(x) for x in args.ladder.split(",")], work)
        if args.cases:
            wanted = [w.strip() for w in args.cases.split(",") if w.strip()]
            cases = [c for c in cases if any(w in c.name for w in wanted)]
        print(f"| Case | before s ({before}) | after s | after / before |")
        print("|---|---|---|---|")
        for case in cases:
            times: dict[str, list[float]] = {"before": [], "after": []}
            for rep in range(args.reps):
                order = [("before", before_dir), ("after", after_dir)]
                for label, module in (order if rep % 2 == 0 else order[::-1]):
                    times[label].append(simulate_seconds(module, case.netlist))
            b, a = statistics.median(times["before"]), statistics.median(times["after"])
            print(f"| {case.title} | {b:.4g} | {a:.4g} | {a / b:.2f} |", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
