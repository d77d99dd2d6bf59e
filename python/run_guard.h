#pragma once

namespace kelvor {
class Circuit;
class Simulator;
}  // namespace kelvor

namespace kelvor::python {

// A run releases the interpreter lock while the engine iterates over its
// Simulator and Circuit, so another Python thread, or a callback on the
// simulating thread, could otherwise change them under it. The marks are kept
// per engine object and read and written only with the lock held.

// RuntimeError "Simulator is running" while a run of this Simulator executes.
void ensure_simulator_idle(const Simulator& simulator);

// RuntimeError "Circuit is in use by a running simulation" while any run on
// this circuit executes (several Simulators may share one circuit).
void ensure_circuit_unused(const Circuit& circuit);

// The marks of one run. Set with the lock held, after checking that the
// Simulator (null for a run without a Python Simulator) is idle; clear() must
// be called with the lock held once the run has ended. Marks never cleared
// (a daemon thread ended at interpreter exit) are simply left behind.
class RunMarks {
public:
    RunMarks(const Simulator* simulator, const Circuit& circuit);
    RunMarks(const RunMarks&) = delete;
    RunMarks& operator=(const RunMarks&) = delete;

    void clear();

private:
    const Simulator* simulator_;
    const Circuit* circuit_;
};

}  // namespace kelvor::python
