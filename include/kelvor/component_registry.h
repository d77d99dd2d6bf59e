#pragma once

#include <cstdint>

namespace kelvor {

enum class ParameterType : int32_t {
    Real = 0,
    Integer = 1,
    Boolean = 2,
    Enum = 3,
    String = 4,
};

}  // namespace kelvor
