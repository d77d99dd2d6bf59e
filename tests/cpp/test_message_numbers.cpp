/*
 * Checks that the residual in the Newton solver's non-convergence message is printed as printf
 * "%f" prints it in the C locale, whatever locale the process has set. A one-iteration solve with
 * a constant residual and an identity Jacobian pins the reported residual to a chosen value.
 * snprintf, run under the C locale, supplies the expected text.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <string>

#include "kelvor/newton_solver.h"

using namespace kelvor;

namespace {

// The non-convergence message of a solve whose residual stays at `level`.
std::string message_for(double level) {
    // One iteration with adaptive damping off: F never changes with x, so the final residual the
    // message reports is the level itself.
    NewtonSolver newton;
    newton.max_iterations = 1;
    newton.adaptive_damping = false;
    const NewtonResult r =
        newton.solve(Eigen::VectorXd::Zero(1), [level](const Eigen::VectorXd&, Eigen::VectorXd& F,
                                                       Eigen::SparseMatrix<double>& J) {
            F = Eigen::VectorXd::Constant(1, level);
            J.resize(1, 1);
            J.setIdentity();
        });
    return r.message;
}

std::string c_printf(double value) {
    // 400 bytes hold "%f" of any double, since the largest prints about 309 digits plus a point
    // and six decimals.
    char text[400];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Tries locale names whose decimal separator is a comma and returns the first that setlocale
// accepts, leaving it active; returns null if none is installed.
const char* comma_locale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            return name;
        }
    }
    return nullptr;
}

}  // namespace

// Numbers in engine messages read as printf "%f" prints them in the C locale.
TEST(MessageNumbers, FixedNotationWithSixDecimals) {
    const std::string prefix = "Newton iteration did not converge after 1 iterations. Final residual: ";
    for (double v : {1e-7, 0.5, 2.0000005, 1234567.8912345, 1e20, 1e150,
                     double{INFINITY}, double{NAN}}) {
        EXPECT_EQ(message_for(v), prefix + c_printf(v)) << v;
    }
    EXPECT_EQ(message_for(0.5), prefix + "0.500000");
}

TEST(MessageNumbers, IgnoreProcessLocale) {
    const char* chosen = comma_locale();
    if (chosen == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    const std::string text = message_for(1.25);
    // Restores the C locale before checking, so later tests do not run under the comma locale even
    // if this check fails.
    std::setlocale(LC_ALL, "C");
    EXPECT_NE(text.find("Final residual: 1.250000"), std::string::npos) << chosen << ": " << text;
}
