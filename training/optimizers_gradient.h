#pragma once

#include <vector>

#include "training/Optimizer.h"

namespace tessaly {

// θ ← θ − g × learning_rate for every weight and bias.
class TESSALY_API GradientDescentOptimizer : public Optimizer {
public:
    GradientDescentOptimizer(double learning_rate, NeuralNetwork& model);

    void collectLayers() override;
    void optimize() override;
    OptimizerStateView stateView() override;
};

// Gradient descent with optional momentum and weight decay; the decay never touches biases.
class TESSALY_API SGDOptimizer : public Optimizer {
public:
    SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum = 0.0,
                 double weight_decay = 0.0);

    void collectLayers() override;
    void optimize() override;
    OptimizerStateView stateView() override;

    double momentum;
    double weight_decay;
    std::vector<LayerState> velocity;  // parallel to trainable_layers
};

}  // namespace tessaly
