#pragma once

// The first point of a run from initial conditions (use_ic).

#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "kelvor/mna_assembler.h"
#include "kelvor/newton_solver.h"

namespace kelvor::detail {

// The circuit's algebraic equations at time t with every capacitor holding
// its `ic` and every inductor carrying its `ic`: the sources at t, resistors,
// switches, transformers and devices as in the DC system (switches in the
// state of the iterate, unless follow_switches is cleared), each capacitor
// the voltage constraint V(n1) - V(n2) = ic and each inductor the current
// constraint i = ic. A capacitor with a terminal at ground fixes its node:
// that node's row holds the constraint in place of its current balance,
// since the capacitor's current is not wanted. One between two other nodes
// carries its current as an extra unknown after the circuit's own.
//
// An `ic` that cannot hold gives way, and its element takes its DC part
// (capacitor open, inductor shorted), so that the sources hold:
//  - a capacitor whose nodes voltage sources and the capacitors before it
//    already join (across a source, or closing a loop of sources and
//    capacitors);
//  - an inductor whose nodes nothing but current sources and the inductors
//    before it would join otherwise (in series with a current source, or the
//    only path to a node), whose current the rest of the circuit fixes.
// The charge or flux such a conflict moves flows in the run's first step,
// whose companions start from every `ic`.
class InitialPointSystem : public NewtonSystem {
public:
    InitialPointSystem(MNAAssembler& assembler, double t);

    // Unknowns: the circuit's, then one current per floating capacitor held.
    int size() const { return size_; }
    void evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& F) override;
    const Eigen::SparseMatrix<double>& jacobian() const override { return J_; }

    // The circuit's solution vector within an iterate.
    Eigen::VectorXd circuit_state(const Eigen::VectorXd& x) const {
        return x.head(assembler_.num_unknowns());
    }

    bool follow_switches = true;

private:
    // A component with its node and branch indices resolved once.
    struct Part {
        const Component* component;
        int node[4];
        int branch[2];
        int state;  // switch: index of its SwitchState, -1 when none
        bool held;  // capacitor or inductor held at its ic
    };
    // A held capacitor between two nodes, or an inductor: the row of its
    // constraint (its current's index, or its branch) and its value.
    struct Held {
        int n1;
        int n2;
        int index;
        double ic;
    };

    MNAAssembler& assembler_;
    double t_;
    int size_ = 0;
    std::vector<Part> parts_;
    std::vector<Held> capacitors_;
    std::vector<Held> inductors_;
    // Per unknown: the node voltage a grounded capacitor fixes, or NaN.
    std::vector<double> fixed_;
    MNAAssembler::Triplets triplets_;
    Eigen::VectorXd x_state_;
    Eigen::VectorXd b_;
    Eigen::SparseMatrix<double> J_;
};

}  // namespace kelvor::detail
