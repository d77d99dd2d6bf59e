#pragma once

#include <cstdint>

namespace kelvor {

enum class SimulationState : int32_t {
    Idle = 0,
    Running = 1,
    Paused = 2,
    Stopping = 3,
    Completed = 4,
    Error = 5,
};

}  // namespace kelvor
