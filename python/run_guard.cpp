#include "run_guard.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace kelvor::python {

namespace {

// Guarded by the interpreter lock. A marked object cannot go away while it is
// marked: the run's call holds references to the Python objects that own it.
std::unordered_set<const Simulator*>& running_simulators() {
    static auto* set = new std::unordered_set<const Simulator*>();
    return *set;
}

std::unordered_map<const Circuit*, int>& circuits_in_use() {
    static auto* map = new std::unordered_map<const Circuit*, int>();
    return *map;
}

}  // namespace

void ensure_simulator_idle(const Simulator& simulator) {
    if (running_simulators().count(&simulator) != 0) {
        throw std::runtime_error("Simulator is running");
    }
}

void ensure_circuit_unused(const Circuit& circuit) {
    if (circuits_in_use().count(&circuit) != 0) {
        throw std::runtime_error("Circuit is in use by a running simulation");
    }
}

RunMarks::RunMarks(const Simulator* simulator, const Circuit& circuit)
    : simulator_(simulator), circuit_(&circuit) {
    if (simulator_ != nullptr) {
        ensure_simulator_idle(*simulator_);
        running_simulators().insert(simulator_);
    }
    ++circuits_in_use()[circuit_];
}

void RunMarks::clear() {
    if (circuit_ == nullptr) {
        return;
    }
    if (simulator_ != nullptr) {
        running_simulators().erase(simulator_);
    }
    auto it = circuits_in_use().find(circuit_);
    if (it != circuits_in_use().end() && --it->second == 0) {
        circuits_in_use().erase(it);
    }
    circuit_ = nullptr;
}

}  // namespace kelvor::python
