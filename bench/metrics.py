"""Key outputs of a transient run, computed the same way for both engines.

Both engines store points at their own, non-uniform times, so every average
is a time-weighted (trapezoidal) mean over the stored points, never a mean of
the samples.
"""

from __future__ import annotations

import math

import numpy as np


def time_average(t: np.ndarray, y: np.ndarray, t0: float | None = None) -> float:
    """Trapezoidal mean of y over [t0, t_end] (t0 defaults to the first point)."""
    t = np.asarray(t, dtype=float)
    y = np.asarray(y, dtype=float)
    if t0 is not None and t0 > t[0]:
        # Start the window exactly at t0 so that engines with different grids agree.
        k = int(np.searchsorted(t, t0, side="right"))
        y0 = float(np.interp(t0, t, y))
        t = np.concatenate(([t0], t[k:]))
        y = np.concatenate(([y0], y[k:]))
    span = t[-1] - t[0]
    if span <= 0:
        return float(y[-1])
    return float(np.trapezoid(y, t) / span)


def source_energy(t: np.ndarray, v: np.ndarray, i: np.ndarray, trapezoidal: bool = False) -> float:
    """Energy a voltage source delivers over the run: the integral of −v·i over the stored points.

    The source's current flows into its positive terminal, so a source that
    delivers power carries a negative current. By default the sum of −v·i·Δt:
    each point's power holds over the interval that ends at it, as in a
    backward-Euler step (the first point counts for nothing): a point stored at
    a switching instant, solved with the switch states before the change,
    stands for the part of the step before it, and the step's end point for the
    rest. With trapezoidal, the trapezoidal rule: the points of a trapezoidal
    or BDF2 run are instantaneous values.
    """
    t = np.asarray(t, dtype=float)
    p = -np.asarray(v, dtype=float) * np.asarray(i, dtype=float)
    if trapezoidal:
        return float(np.trapezoid(p, t))
    return float(np.sum(p[1:] * np.diff(t)))


def ripple(t: np.ndarray, y: np.ndarray, t0: float) -> float:
    """Peak-to-peak of y over the points at or after t0."""
    t = np.asarray(t, dtype=float)
    y = np.asarray(y, dtype=float)
    window = y[t >= t0]
    return float(window.max() - window.min())


def value_at(t: np.ndarray, y: np.ndarray, when: float) -> float:
    return float(np.interp(when, np.asarray(t, float), np.asarray(y, float)))


def rc_backward_euler(t: np.ndarray, v_source: float, tau: float, dt: float) -> np.ndarray:
    """Closed form of backward Euler at a fixed step dt: v_n = V·(1 − (1/(1+dt/τ))^n)."""
    n = np.asarray(t, dtype=float) / dt
    return v_source * (1.0 - (1.0 / (1.0 + dt / tau)) ** n)


def rc_reference(params: dict, tstop: float) -> dict[str, float]:
    """Backward Euler's closed form for the outputs of the RC case that have one."""
    tau, dt, vs = params["tau"], params["dt"], params["vsource"]
    at = rc_backward_euler(np.array([tau, tstop]), vs, tau, dt)
    return {"V(out) at t=tau": float(at[0]), "V(out) final": float(at[1])}


def signal_deviations(tk: np.ndarray, kelvor: dict[str, np.ndarray], tn: np.ndarray,
                      ngspice: dict[str, np.ndarray]) -> dict[str, dict[str, float]]:
    """Each signal's worst |Kelvor − ngspice| over the run, relative to its peak |ngspice|.

    Compared at Kelvor's stored points from its first on, with ngspice
    interpolated linearly between its own (finer) points. ngspice's uic run
    stores no point at tstart (its first is 10 ns later), so Kelvor's first
    point, its consistent start, is held against ngspice's first.
    """
    tk = np.asarray(tk, dtype=float)
    tn = np.asarray(tn, dtype=float)
    at = tk <= tn[-1]
    if not at.any():
        raise ValueError("no stored step of Kelvor lies within ngspice's stored span")
    out = {}
    for name, yk in kelvor.items():
        yk = np.asarray(yk, dtype=float)
        yn = np.asarray(ngspice[name], dtype=float)
        err = np.abs(yk[at] - np.interp(tk[at], tn, yn))
        worst = int(np.argmax(err))
        peak = float(np.max(np.abs(yn)))
        out[name] = {
            "kelvor_start": float(yk[0]), "ngspice_first": float(yn[0]),
            "ngspice_first_t": float(tn[0]),
            "peak": peak, "kelvor_end": float(yk[-1]), "ngspice_end": float(yn[-1]),
            "worst": float(err[worst]), "worst_t": float(tk[at][worst]),
            "rel": float(err[worst]) / peak if peak > 0 else 0.0 if err[worst] == 0 else math.inf,
        }
    return out


def key_outputs(kind: str, t: np.ndarray, sig: dict[str, np.ndarray], params: dict) -> dict[str, float]:
    """The outputs that the table compares, by circuit kind.

    sig maps logical names ("vout", "il") to vectors parallel to t.
    """
    if kind == "ic":
        return {}  # compared signal by signal instead (signal_deviations)
    t = np.asarray(t, dtype=float)
    v = np.asarray(sig["vout"], dtype=float)
    out = {
        "V(out) final": float(v[-1]),
        "V(out) average": time_average(t, v),
    }
    if kind == "rc":
        tau, dt, vs = params["tau"], params["dt"], params["vsource"]
        out["V(out) at t=tau"] = value_at(t, v, tau)
        # Charge error against backward Euler's closed form at the fixed step,
        # worst point over the run, relative to the final charge V.
        mask = t > 0
        err = np.abs(v[mask] - rc_backward_euler(t[mask], vs, tau, dt)) / vs
        out["RC charge max error vs BE closed form"] = float(err.max()) if err.size else float("nan")
    elif kind == "buck":
        out["I(L1) average"] = time_average(t, np.asarray(sig["il"], dtype=float))
        out["Input energy (J)"] = source_energy(t, sig["vin"], sig["iin"],
                                                params.get("quadrature") == "trapezoidal")
    elif kind == "ladder" and "v10" in sig:
        v10 = np.asarray(sig["v10"], dtype=float)
        out["V(section 10) final"] = float(v10[-1])
        out["V(section 10) average"] = time_average(t, v10)
    elif kind == "bridge":
        out["V(out) ripple (last period)"] = ripple(t, v, params["ripple_from"])
    return out
