#pragma once

#include <cstdint>

namespace kelvor {

enum class ThermalNetworkType : int32_t {
    Foster = 0,
    Cauer = 1,
    Simple = 2,
};

}  // namespace kelvor
