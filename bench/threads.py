"""K concurrent runs on K Python threads against the same K runs in K processes.

Each of the K workers builds its own circuit from the case's netlist, waits
until all K are ready, then runs simulate() `repeat` times back to back. The
throughput is the number of runs over the span from the first start to the
last end. Threads share one interpreter (simulate releases its lock while the
engine works); processes share nothing, so their column shows the machine's
own ceiling (cores, memory bandwidth, other load). Measurements alternate
between the two forms, and the best of `rounds` measurements of each is taken.

    .venv/bin/python bench/threads.py [--case bench/circuits/buck_exp.json] [--ks 1,2,4,8]

With the _kelvor on PYTHONPATH (bench/run.sh sets it). Prints a JSON line per
measurement and the table; run_bench.py puts the table into bench/README.md.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_CASE = HERE / "circuits" / "buck_exp.json"
TARGET = 0.9  # thread throughput over process throughput


def load(netlist: str):
    import _kelvor

    sys.path.insert(0, str(HERE))
    from kelvor_case import options_from_settings

    with open(netlist) as fh:
        settings = json.load(fh).get("simulation", {})
    circuit = _kelvor.parse_netlist_file(netlist)
    opts = options_from_settings(_kelvor, settings)
    return _kelvor, circuit, opts


def run_repeated(kelvor, circuit, opts, repeat: int) -> tuple[float, float]:
    start = time.perf_counter()
    for _ in range(repeat):
        result = kelvor.simulate(circuit, opts)
        if int(result.final_status) != 0:
            raise RuntimeError(f"run failed: {result.error_message}")
        del result
    return start, time.perf_counter()


def worker_main(netlist: str, repeat: int) -> None:
    """A process worker: ready, wait for the go line, run, report the span."""
    kelvor, circuit, opts = load(netlist)
    kelvor.simulate(circuit, opts)  # warm: first-touch of the allocator and caches
    print("ready", flush=True)
    sys.stdin.readline()
    start, end = run_repeated(kelvor, circuit, opts, repeat)
    print(json.dumps({"start": start, "end": end}), flush=True)


def measure_processes(netlist: str, k: int, repeat: int, env: dict | None = None) -> float:
    env = dict(os.environ) if env is None else env
    procs = [subprocess.Popen([sys.executable, __file__, "--worker", netlist, "--repeat", str(repeat)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
             for _ in range(k)]
    try:
        for p in procs:
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError("worker failed to start")
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        spans = [json.loads(p.stdout.readline()) for p in procs]
    finally:
        for p in procs:
            p.wait()
    return k * repeat / (max(s["end"] for s in spans) - min(s["start"] for s in spans))


def measure_threads(netlist: str, k: int, repeat: int, env: dict | None = None) -> float:
    """K threads of this interpreter, each prepared exactly as a process worker is."""
    barrier = threading.Barrier(k)
    spans: list[tuple[float, float]] = [(0.0, 0.0)] * k
    errors: list[BaseException] = []

    def body(i: int) -> None:
        try:
            kelvor, circuit, opts = load(netlist)
            kelvor.simulate(circuit, opts)  # warm, on this thread's own allocator arena
        except BaseException as exc:  # reported below, the measurement is void
            errors.append(exc)
            barrier.abort()
            return
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            return
        try:
            spans[i] = run_repeated(kelvor, circuit, opts, repeat)
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(k)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return k * repeat / (max(e for _, e in spans) - min(s for s, _ in spans))


def measure(netlist: str, ks: list[int], repeat: int, rounds: int, log=print,
            env: dict | None = None) -> list[dict]:
    rows = []
    for k in ks:
        threads, procs = [], []
        for r in range(rounds):
            # Alternate which form goes first, to spread drift over both.
            order = (("threads", measure_threads), ("processes", measure_processes))
            for name, fn in (order if r % 2 == 0 else order[::-1]):
                value = fn(netlist, k, repeat, env)
                (threads if name == "threads" else procs).append(value)
                log(json.dumps({"k": k, "form": name, "runs_per_s": value}))
        # The best of each form: on a shared machine the speed of a whole run
        # changes by up to 1.7x from one second to the next, and the best
        # measurements compare the two forms at the machine's own speed.
        t, p = max(threads), max(procs)
        rows.append({"k": k, "threads": t, "processes": p, "ratio": t / p, "single": None})
    base = rows[0]["processes"] if rows and rows[0]["k"] == 1 else None
    for row in rows:
        row["single"] = base
    return rows


def table(rows: list[dict]) -> list[str]:
    out = ["| K | threads runs/s | processes runs/s | threads / processes | target | met? "
           "| processes vs K × one process |",
           "|---|---|---|---|---|---|---|"]
    for r in rows:
        scale = "" if not r["single"] else f"{r['processes'] / (r['k'] * r['single']):.2f}"
        out.append(f"| {r['k']} | {r['threads']:.2f} | {r['processes']:.2f} | {r['ratio']:.2f} "
                   f"| ≥ {TARGET:g} | {'met' if r['ratio'] >= TARGET else '**missed**'} | {scale} |")
    return out


def default_ks() -> list[int]:
    n = os.cpu_count() or 1
    return sorted({k for k in (1, 2, 4, n) if k <= n})


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--case", default=str(DEFAULT_CASE), help="Kelvor JSON netlist")
    ap.add_argument("--ks", help="comma-separated K values (default 1,2,4,cores)")
    ap.add_argument("--repeat", type=int, default=5, help="runs per worker")
    ap.add_argument("--rounds", type=int, default=5, help="measurements per form and K")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker_main(args.worker, args.repeat)
        return 0
    ks = [int(x) for x in args.ks.split(",")] if args.ks else default_ks()
    rows = measure(args.case, ks, args.repeat, args.rounds)
    print("\n".join(table(rows)))
    return 0 if all(r["ratio"] >= TARGET for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
