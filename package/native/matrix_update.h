#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "matrix/Matrix.h"

// One step of a tessaly.optim optimizer over its matrices: the network optimizers' update rules
// (training/update_rules.h) over any list of matrices, each with up to two state arrays of its
// shape (row-major doubles that the caller owns and keeps alive). Parameters are stepped in
// order, each entry row by row, as the network optimizers step a layer's W and b.
namespace tessaly::additions {

struct MatrixUpdate {
    enum class Rule { GradientDescent, Sgd, Adagrad, RmsProp, Adam };
    struct Settings {
        double learning_rate = 0.0;
        double momentum = 0.0;
        double weight_decay = 0.0;
        double epsilon = 0.0;
        double decay_rate = 0.0;
        double beta1 = 0.0;
        double beta2 = 0.0;
    };

    Rule rule = Rule::GradientDescent;
    std::vector<Matrix*> parameters;
    std::vector<bool> decays;                    // weight decay applies (not a bias)
    std::vector<std::array<double*, 2>> states;  // per parameter, as many as the rule keeps

    // t is the step being taken, counted from 1 (Adam's bias corrections).
    void step(const Settings& settings, std::int64_t t) const;

    // The same step over dense copies of the parameters: for each parameter, its values
    // (written) and gradients, row by row. Bit for bit the step over the nodes.
    struct Dense {
        double* values;
        const double* grads;
    };
    void stepDense(const Settings& settings, std::int64_t t, const std::vector<Dense>& dense) const;
    // What the network optimizers' resetGrad() does to a layer's matrices.
    void clearGradients() const;
};

}  // namespace tessaly::additions
