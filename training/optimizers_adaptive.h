#pragma once

#include <cstdint>
#include <vector>

#include "training/Optimizer.h"

namespace tessaly {

// Scales each step by the root of the running sum of squared gradients.
class TESSALY_API AdagradOptimizer : public Optimizer {
public:
    AdagradOptimizer(double learning_rate, NeuralNetwork& model, double epsilon = 1e-8);

    void collectLayers() override;
    void optimize() override;
    OptimizerStateView stateView() override;

    double epsilon;
    std::vector<LayerState> accumulated_squares;  // parallel to trainable_layers
};

// Scales each step by the root of an exponential average of squared gradients.
class TESSALY_API RMSPropOptimizer : public Optimizer {
public:
    RMSPropOptimizer(double learning_rate, NeuralNetwork& model, double decay_rate = 0.9,
                     double epsilon = 1e-8);

    void collectLayers() override;
    void optimize() override;
    OptimizerStateView stateView() override;

    double decay_rate;
    double epsilon;
    std::vector<LayerState> mean_squares;  // parallel to trainable_layers
};

// First and second moments of one layer's W and b.
struct MomentState {
    explicit MomentState(const Linear& layer)
        : m_W(zeroGridLike(layer.W)), v_W(zeroGridLike(layer.W)),
          m_b(zeroGridLike(layer.b)), v_b(zeroGridLike(layer.b)) {}

    StateGrid m_W;
    StateGrid v_W;
    StateGrid m_b;
    StateGrid v_b;
};

class TESSALY_API AdamOptimizer : public Optimizer {
public:
    AdamOptimizer(double learning_rate, NeuralNetwork& model, double beta1 = 0.9,
                  double beta2 = 0.999, double epsilon = 1e-8);

    void collectLayers() override;
    void optimize() override;
    OptimizerStateView stateView() override;

    double beta1;
    double beta2;
    double epsilon;
    std::int32_t step_count = 0;  // optimize() calls since construction
    std::vector<MomentState> moments;  // parallel to trainable_layers
};

// Adam with weight decay decoupled from the moments; the decay never touches biases.
class TESSALY_API AdamWOptimizer : public Optimizer {
public:
    AdamWOptimizer(double learning_rate, NeuralNetwork& model, double beta1 = 0.9,
                   double beta2 = 0.999, double epsilon = 1e-8, double weight_decay = 0.0);

    void collectLayers() override;
    void optimize() override;
    OptimizerStateView stateView() override;

    double beta1;
    double beta2;
    double epsilon;
    double weight_decay;
    std::int32_t step_count = 0;
    std::vector<MomentState> moments;
};

}  // namespace tessaly
