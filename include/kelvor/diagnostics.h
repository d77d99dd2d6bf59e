#pragma once

#include <cstdint>

namespace kelvor {

enum class DiagnosticSeverity : int32_t {
    Error = 0,
    Warning = 1,
    Info = 2,
};

enum class DiagnosticCode : int32_t {
    E_NO_GROUND = 0,
    E_VOLTAGE_SOURCE_LOOP = 1,
    E_INDUCTOR_LOOP = 2,
    E_NO_DC_PATH = 3,
    E_INVALID_PARAMETER = 4,
    E_UNKNOWN_NODE = 5,
    E_DUPLICATE_NAME = 6,
    E_NO_COMPONENTS = 7,
    W_FLOATING_NODE = 8,
    W_SHORT_CIRCUIT = 9,
    W_HIGH_VOLTAGE = 10,
    W_MISSING_IC = 11,
    W_LARGE_TIMESTEP = 12,
    I_IDEAL_SWITCH = 13,
    I_NO_LOSS_MODEL = 14,
    I_PARALLEL_SOURCES = 15,
};

}  // namespace kelvor
