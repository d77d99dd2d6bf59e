// Measures one factorise-and-solve of circuit matrices by Eigen's SparseLU
// (pattern analysed once, supernode limit fitted as the engine does) and by a
// dense LU with partial pivoting (scatter into a zeroed dense matrix, then
// PartialPivLU, dynamic size and fixed size), over matrix sizes n, to find the
// size up to which the dense factorisation pays. bench/lu_threshold.sh builds
// and runs it.
//
// Matrix families, each the transient matrix the engine's assembler builds:
//   ladder   RC ladder of n - 2 sections (tridiagonal plus one source branch)
//   grid     k x k resistor mesh with a capacitor at each node
//   random   random circuit: resistors between random node pairs, a
//            capacitor per node, an inductor and a source every eight nodes

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseLU>

#include "kelvor/circuit.h"
#include "kelvor/mna_assembler.h"

namespace {

using SpMat = Eigen::SparseMatrix<double>;
using Clock = std::chrono::steady_clock;

class FittedSparseLU : public Eigen::SparseLU<SpMat, Eigen::COLAMDOrdering<int>> {
public:
    void fit_to(Eigen::Index n) {
        this->m_perfv.maxsuper = n + 8 < 128 ? n + 8 : 128;
    }
};

SpMat transient_matrix(const kelvor::Circuit& c) {
    kelvor::MNAAssembler a(c);
    SpMat J;
    Eigen::VectorXd b;
    a.assemble_transient(J, b, Eigen::VectorXd::Zero(a.num_unknowns()), 1e-6);
    J.makeCompressed();
    return J;
}

std::string node(int k) { return k == 0 ? "0" : "n" + std::to_string(k); }

SpMat ladder(int n) {
    kelvor::Circuit c;
    const int sections = std::max(1, n - 2);
    c.add_voltage_source("V1", "n1", "0", kelvor::DCWaveform(1.0));
    for (int k = 1; k <= sections; ++k) {
        c.add_resistor("R" + std::to_string(k), node(k), node(k + 1), 1e3);
        c.add_capacitor("C" + std::to_string(k), node(k + 1), "0", 1e-9);
    }
    return transient_matrix(c);
}

SpMat grid(int k) {
    kelvor::Circuit c;
    auto id = [k](int i, int j) { return node(1 + i * k + j); };
    c.add_voltage_source("V1", id(0, 0), "0", kelvor::DCWaveform(1.0));
    int r = 0;
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) {
            if (j + 1 < k) c.add_resistor("R" + std::to_string(r++), id(i, j), id(i, j + 1), 1e3);
            if (i + 1 < k) c.add_resistor("R" + std::to_string(r++), id(i, j), id(i + 1, j), 1e3);
            c.add_capacitor("C" + std::to_string(i * k + j), id(i, j), "0", 1e-9);
        }
    }
    return transient_matrix(c);
}

SpMat random_circuit(int nodes, std::mt19937& rng) {
    kelvor::Circuit c;
    std::uniform_int_distribution<int> pick(1, nodes);
    std::uniform_real_distribution<double> value(0.5, 2.0);
    c.add_voltage_source("V0", node(1), "0", kelvor::DCWaveform(1.0));
    for (int k = 1; k < nodes; ++k) {  // a spanning chain keeps every node connected
        c.add_resistor("Rc" + std::to_string(k), node(k), node(k + 1), 1e3 * value(rng));
    }
    for (int k = 0; k < nodes; ++k) {
        c.add_resistor("Rr" + std::to_string(k), node(pick(rng)), node(pick(rng)), 1e3 * value(rng));
        c.add_capacitor("C" + std::to_string(k), node(k + 1), "0", 1e-9 * value(rng));
        if (k % 8 == 7) {
            c.add_inductor("L" + std::to_string(k), node(pick(rng)), node(pick(rng)), 1e-4);
            c.add_voltage_source("V" + std::to_string(k), node(pick(rng)), "0",
                                 kelvor::DCWaveform(1.0));
        }
    }
    return transient_matrix(c);
}

template <typename F>
double ns_per_call(F&& f) {
    // Enough calls for about 20 ms, best of five rounds.
    int calls = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s > 0.004) {
            calls = std::max(1, static_cast<int>(calls * 0.02 / s));
            break;
        }
        calls *= 4;
    }
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / calls);
    }
    return best * 1e9;
}

volatile double sink;

double sparse_ns(const SpMat& A, const Eigen::VectorXd& b) {
    FittedSparseLU lu;
    lu.fit_to(A.cols());
    lu.analyzePattern(A);
    Eigen::VectorXd x(A.cols());
    return ns_per_call([&] {
        lu.factorize(A);
        x = lu.solve(b);
        sink = x[0];
    });
}

// The dense path as the solver runs it: zero, scatter, factorise, check the
// pivots against the columns' largest magnitudes, solve.
template <typename Matrix>
double dense_ns(const SpMat& A, const Eigen::VectorXd& b) {
    const Eigen::Index n = A.cols();
    Matrix D = Matrix::Zero(n, n);
    Eigen::PartialPivLU<Matrix> lu(D);
    Eigen::VectorXd col_max(n);
    Eigen::VectorXd x(n);
    return ns_per_call([&] {
        D.setZero();
        for (Eigen::Index j = 0; j < n; ++j) {
            double m = 0.0;
            for (SpMat::InnerIterator it(A, j); it; ++it) {
                D(it.index(), j) = it.value();
                m = std::max(m, std::abs(it.value()));
            }
            col_max[j] = m;
        }
        lu.compute(D);
        bool ok = true;
        for (Eigen::Index k = 0; k < n; ++k) {
            ok = ok && std::abs(lu.matrixLU()(k, k)) >= 1e-13 * col_max[k];
        }
        x = lu.solve(b);
        sink = x[0] + ok;
    });
}

template <int N>
double fixed_ns(const SpMat& A, const Eigen::VectorXd& b) {
    return dense_ns<Eigen::Matrix<double, N, N>>(A, b);
}

double fixed_dispatch(const SpMat& A, const Eigen::VectorXd& b) {
    switch (A.cols()) {
        case 2: return fixed_ns<2>(A, b);
        case 3: return fixed_ns<3>(A, b);
        case 4: return fixed_ns<4>(A, b);
        case 5: return fixed_ns<5>(A, b);
        case 6: return fixed_ns<6>(A, b);
        case 7: return fixed_ns<7>(A, b);
        case 8: return fixed_ns<8>(A, b);
        case 9: return fixed_ns<9>(A, b);
        case 10: return fixed_ns<10>(A, b);
        case 11: return fixed_ns<11>(A, b);
        case 12: return fixed_ns<12>(A, b);
        case 14: return fixed_ns<14>(A, b);
        case 16: return fixed_ns<16>(A, b);
        default: return -1.0;
    }
}

void row(const char* family, const SpMat& A) {
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(A.cols(), 1.0, 2.0);
    FittedSparseLU check;
    check.analyzePattern(A);
    check.factorize(A);
    if (check.info() != Eigen::Success) {
        return;  // a singular draw (say, two sources in parallel): nothing to time
    }
    const double s = sparse_ns(A, b);
    const double d = dense_ns<Eigen::MatrixXd>(A, b);
    const double f = fixed_dispatch(A, b);
    std::printf("| %s | %ld | %ld | %.0f | %.0f | %s | %.2f |\n", family,
                static_cast<long>(A.cols()), static_cast<long>(A.nonZeros()), s, d,
                f < 0 ? "" : std::to_string(static_cast<long>(f + 0.5)).c_str(), d / s);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("| family | n | nnz | SparseLU ns | dense ns | fixed-size dense ns | dense / sparse |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (int n : {3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 36, 40, 48, 64, 96}) {
        row("ladder", ladder(n));
    }
    for (int k : {2, 3, 4, 5, 6, 7, 8, 10}) {
        row("grid", grid(k));
    }
    std::mt19937 rng(7);
    for (int nodes : {4, 6, 8, 10, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80}) {
        for (int draw = 0; draw < 2; ++draw) {
            row("random", random_circuit(nodes, rng));
        }
    }
    return 0;
}
