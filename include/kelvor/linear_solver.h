#pragma once

#include <cstdint>
#include <string>

#include <Eigen/Dense>

namespace kelvor {

enum class SolverStatus : int32_t {
    Success = 0,
    MaxIterationsReached = 1,
    SingularMatrix = 2,
    NumericalError = 3,
};

struct LinearSolveResult {
    Eigen::VectorXd solution;
    SolverStatus status = SolverStatus::Success;
    std::string message;
};

}  // namespace kelvor
