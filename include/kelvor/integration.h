#pragma once

#include <utility>

#include <Eigen/Dense>

#include "kelvor/simulation_records.h"

namespace kelvor {

// How a run integrates its energy-storing quantities: each capacitor's
// voltage, each inductor's current, each transformer's magnetising current,
// each diode's charge and each MOSFET capacitance's voltage. Over a step of
// size h ending at t_n, the rate of every quantity y is taken as
//
//     y'_n = alpha * y_n + beta,
//
// with alpha the same for all of them and beta from the quantity's history:
//  - backward Euler:  alpha = 1/h,  beta = -y_(n-1) / h;
//  - trapezoidal:     alpha = 2/h,  beta = -alpha * y_(n-1) - y'_(n-1), so
//                     (y'_n + y'_(n-1)) / 2 = (y_n - y_(n-1)) / h;
//  - BDF2, for steps of any ratio w = h / h_(n-1):
//                     alpha = (1 + 2w) / ((1 + w) h),
//                     beta = -(1 + w) / h * y_(n-1) + w^2 / ((1 + w) h) * y_(n-2).
// A companion is then the quantity's element stamped with that rate: a
// capacitor carries i = C y', an inductor v = L y', a diode i = Q'.
struct StepIntegration {
    // The rule of this step: BackwardEuler, Trapezoidal or BDF2.
    IntegrationMethod method = IntegrationMethod::BackwardEuler;
    double h = 0.0;
    double alpha = 0.0;
    double c1 = 0.0;  // BDF2: weight of y_(n-1) in beta
    double c2 = 0.0;  // BDF2: weight of y_(n-2) in beta

    // beta of a quantity whose value at the step's start is y, with the
    // rate and the previous value its history holds there.
    double beta(double y, double rate, double before) const {
        switch (method) {
            case IntegrationMethod::Trapezoidal:
                return -alpha * y - rate;
            case IntegrationMethod::BDF2:
                return c1 * y + c2 * before;
            default:
                return -y / h;
        }
    }
};

// What a solution point carries, beside its vector and its magnetising
// currents, for the integration of a step from it: the rate of each storage
// quantity there (trapezoidal), each quantity at the point before and the
// step from it (BDF2), and whether the next step restarts at order one.
// Entries are by the assembler's storage slots (MNAAssembler::num_storage).
struct IntegrationHistory {
    Eigen::VectorXd rates;
    Eigen::VectorXd before;
    double step_before = 0.0;
    // The run's first point and each switching instant: the trapezoidal rule
    // would ring across the discontinuity, and the point before the instant
    // belongs to the other switch configuration.
    bool restart = true;

    void swap(IntegrationHistory& other) noexcept {
        rates.swap(other.rates);
        before.swap(other.before);
        std::swap(step_before, other.step_before);
        std::swap(restart, other.restart);
    }
};

// The method a run of `requested` integrates by: BackwardEuler, Trapezoidal
// or BDF2 (GEAR2 is Gear's method of order two, BDF2); any value outside the
// enumeration is backward Euler.
IntegrationMethod run_method(IntegrationMethod requested);

// The rule of a step of size h from a point with history `from`, in a run
// whose method is `method` (as run_method gives it): backward Euler at a
// restart, and for BDF2 also where the point has no step before it.
StepIntegration step_integration(IntegrationMethod method, const IntegrationHistory& from,
                                 double h);

}  // namespace kelvor
