"""Run one benchmark case through Kelvor's Python API, in a process of its own.

Prints one JSON line: timings, step counts and status; with --out it also saves
the time vector and the requested signals to an .npz file, as the ngspice run
writes its vectors. With --memory it reports the peak resident memory of the
run instead. Exit code 3 means the Kelvor API is not available.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import time

# Options keys of a netlist's "simulation" block and the SimulationOptions fields they set.
OPTION_FIELDS = {
    "tstart": "tstart", "tstop": "tstop", "dt": "dt", "dtmin": "dtmin", "dtmax": "dtmax",
    "abstol": "abstol", "reltol": "reltol", "maxiter": "max_newton_iterations", "uic": "use_ic",
    # the bench's own keys (the options document has none of these)
    "adaptive": "adaptive_timestep", "lte_rtol": "lte_rtol", "lte_atol": "lte_atol",
}
API = ("parse_netlist_file", "SimulationOptions", "simulate")
# The bench's own "method" key (the options document has none), named as ngspice's
# .options method: the SimulationOptions.integration_method it selects.
METHODS = {"euler": "BackwardEuler", "trap": "Trapezoidal", "gear": "BDF2"}


def options_from_settings(kelvor, settings: dict):
    """SimulationOptions from a netlist's "simulation" block."""
    opts = kelvor.SimulationOptions()
    for key, value in settings.items():
        if key == "method":
            opts.integration_method = getattr(kelvor.IntegrationMethod, METHODS[value])
        elif key in OPTION_FIELDS:
            field = OPTION_FIELDS[key]
            setattr(opts, field, value if isinstance(value, bool) else
                    int(value) if field == "max_newton_iterations" else float(value))
    return opts


def emit(record: dict, code: int = 0) -> None:
    print(json.dumps(record), flush=True)
    sys.exit(code)


def proc_status_kib(key: str) -> int:
    with open("/proc/self/status") as fh:
        m = re.search(rf"^{key}:\s+(\d+) kB", fh.read(), re.M)
    return int(m.group(1)) if m else -1


def reset_peak_rss() -> bool:
    """Make VmHWM start again from the present RSS, so that it measures only what follows."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("netlist")
    ap.add_argument("--signals", default="", help="logical=Kelvor name, comma-separated")
    ap.add_argument("--out", help="save time and signals to this .npz")
    ap.add_argument("--tstop", type=float, help="override the netlist's tstop")
    ap.add_argument("--memory", action="store_true", help="report the run's peak memory")
    ap.add_argument("--all-out", help="save time, every stored signal and the run's counts "
                    "and events to this .npz (for the output comparison)")
    args = ap.parse_args()

    try:
        import _kelvor
    except ImportError as exc:
        emit({"ok": False, "available": False, "reason": f"cannot import _kelvor: {exc}"}, 3)
    missing = [name for name in API if not hasattr(_kelvor, name)]
    if missing:
        emit({"ok": False, "available": False,
              "reason": "Kelvor API not available yet (missing " + ", ".join(missing) + ")"}, 3)

    with open(args.netlist) as fh:
        settings = json.load(fh).get("simulation", {})
    if args.tstop is not None:
        settings["tstop"] = args.tstop

    t_parse = time.perf_counter()
    circuit = _kelvor.parse_netlist_file(args.netlist)
    parse_s = time.perf_counter() - t_parse
    opts = options_from_settings(_kelvor, settings)

    if args.memory:
        startup_peak = proc_status_kib("VmHWM") * 1024
        peak_reset = reset_peak_rss()
        rss_before = proc_status_kib("VmRSS") * 1024
    t0 = time.perf_counter()
    res = _kelvor.simulate(circuit, opts)
    simulate_s = time.perf_counter() - t0
    record = {
        "available": True,
        "simulate_s": simulate_s,
        "parse_s": parse_s,
        "total_time_seconds": float(res.total_time_seconds),
        "total_steps": int(res.total_steps),
        "newton_iterations_total": int(res.newton_iterations_total),
        "final_status": str(res.final_status),
        "error_message": res.error_message,
    }
    record["ok"] = int(res.final_status) == 0 and not res.error_message

    if args.memory:
        # Read the peak before anything converts the result into Python objects.
        peak = proc_status_kib("VmHWM") * 1024
        rss_after = proc_status_kib("VmRSS") * 1024
        points, nsig = int(res.num_points()), int(res.num_signals())
        record.update({
            "points": points, "signals": nsig,
            "stored_bytes": points * (1 + nsig) * 8,
            "rss_before": rss_before,
            "peak_increase": peak - rss_before if peak_reset else -1,
            "retained_increase": rss_after - rss_before,
            "peak_reset": peak_reset,
            # this process's own high-water mark (its mm is fresh since exec)
            "process_peak": max(startup_peak, peak),
        })

    if args.out:
        import numpy as np

        wanted = [item.split("=", 1) for item in args.signals.split(",") if item]
        names = list(res.signal_names)
        missing_sig = [k for _, k in wanted if k not in names]
        if missing_sig:
            record["ok"] = False
            record["reason"] = f"signals not in the result: {missing_sig}; have {names[:10]}"
        else:
            idx = [names.index(k) for _, k in wanted]
            cols = np.array([row[idx] for row in res.data], dtype=float).reshape(-1, len(idx))
            arrays = {logical: cols[:, j] for j, (logical, _) in enumerate(wanted)}
            np.savez(args.out, time=np.asarray(res.time, dtype=float), **arrays)
        record["points"] = len(res.time)
    if args.all_out:
        save_all(args.all_out, res)
        record["points"] = len(res.time)
    emit(record)


def save_all(path: str, res) -> None:
    """Every stored point of every signal, at full precision, with what else must not change."""
    import numpy as np

    data = np.vstack([np.asarray(row, dtype=float) for row in res.data]) if len(res.data) else \
        np.zeros((0, len(res.signal_names)))
    events = [(float(e.time), int(e.type), e.component, e.description, float(e.value1),
               float(e.value2)) for e in res.events]
    np.save(path + ".data.npy", data)
    np.savez(path, time=np.asarray(res.time, dtype=float),
             names=np.array(list(res.signal_names), dtype=str),
             counts=np.array([int(res.total_steps), int(res.newton_iterations_total)]),
             status=np.array([str(res.final_status), res.error_message], dtype=str),
             event_times=np.array([e[0] for e in events], dtype=float),
             event_values=np.array([[e[4], e[5]] for e in events], dtype=float).reshape(-1, 2),
             event_text=np.array([f"{e[1]} {e[2]} {e[3]}" for e in events], dtype=str))


if __name__ == "__main__":
    main()
