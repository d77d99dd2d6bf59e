// The coefficients of the integration methods and the restart rule.

#include "kelvor/integration.h"

namespace kelvor {

// Trapezoidal stays Trapezoidal, BDF2 and GEAR2 both run as BDF2, and any other request runs as
// BackwardEuler.
IntegrationMethod run_method(IntegrationMethod requested) {
    switch (requested) {
        case IntegrationMethod::Trapezoidal:
            return IntegrationMethod::Trapezoidal;
        case IntegrationMethod::BDF2:
        case IntegrationMethod::GEAR2:
            return IntegrationMethod::BDF2;
        default:
            return IntegrationMethod::BackwardEuler;
    }
}

StepIntegration step_integration(IntegrationMethod method, const IntegrationHistory& from,
                                 double h) {
    StepIntegration s;
    s.h = h;
    // A step restarts when the history asks for it, or when BDF2 has no positive previous step;
    // the negated comparison also restarts on a NaN step_before.
    const bool restart = from.restart ||
                         (method == IntegrationMethod::BDF2 && !(from.step_before > 0));
    if (restart || method == IntegrationMethod::BackwardEuler) {
        s.method = IntegrationMethod::BackwardEuler;
        s.alpha = 1.0 / h;
        return s;
    }
    s.method = method;
    if (method == IntegrationMethod::Trapezoidal) {
        s.alpha = 2.0 / h;
        return s;
    }
    // w is the ratio of this step to the previous one. With equal steps w = 1, giving alpha =
    // 3/(2h), c1 = -2/h and c2 = 1/(2h).
    const double w = h / from.step_before;
    s.alpha = (1.0 + 2.0 * w) / ((1.0 + w) * h);
    s.c1 = -(1.0 + w) / h;
    s.c2 = w * w / ((1.0 + w) * h);
    return s;
}

}  // namespace kelvor
