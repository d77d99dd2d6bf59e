#pragma once

#include "kelvor/diagnostics.h"

namespace kelvor {

class Circuit;

// Examines the circuit's components for structural and parameter faults and
// reports each as a coded diagnostic; never throws for a fault of the circuit
// and never changes it. Invalid exactly when an Error was found.
ValidationResult validate_circuit(const Circuit& circuit);

}  // namespace kelvor
