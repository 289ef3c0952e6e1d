#include "training/optimizers_adaptive.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tessaly {

namespace {

// Counts one more optimize() call. It stops at the largest count instead of overflowing;
// by then both bias corrections are 1.0 to the last bit anyway.
void advance(std::int32_t& step_count) {
    if (step_count < std::numeric_limits<std::int32_t>::max()) ++step_count;
}

// The shared part of Adam and AdamW for one entry: updates both moments and returns the
// step a / (√v̂ + ε) that is subtracted from the value.
struct AdamStep {
    AdamStep(double beta1_, double beta2_, double epsilon_, double learning_rate_,
             std::int32_t t)
        : beta1(beta1_), beta2(beta2_), epsilon(epsilon_), learning_rate(learning_rate_),
          correction1(1.0 - std::pow(beta1_, static_cast<double>(t))),
          correction2(1.0 - std::pow(beta2_, static_cast<double>(t))) {}

    double operator()(double g, double& m, double& v) const {
        m = m * beta1 + (1.0 - beta1) * g;
        v = ((1.0 - beta2) * g) * g + beta2 * v;
        const double a = (m / correction1) * learning_rate;
        const double v_hat = v / correction2;
        return a / (std::sqrt(v_hat) + epsilon);
    }

    double beta1, beta2, epsilon, learning_rate;
    double correction1, correction2;  // 1 − β₁ᵗ and 1 − β₂ᵗ, the same for every entry
};

}  // namespace

AdagradOptimizer::AdagradOptimizer(double learning_rate, NeuralNetwork& model, double eps)
    : Optimizer(learning_rate, model), epsilon(eps) {
    collectLayers();
}

void AdagradOptimizer::collectLayers() {
    collectTrainableLayers();
    accumulated_squares = zeroStatesFor<LayerState>(trainable_layers);
}

void AdagradOptimizer::optimize() {
    const auto update = [this](double& theta, double g, double& G) {
        G = g * g + G;
        theta = theta - (learning_rate / (std::sqrt(G) + epsilon)) * g;
    };
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        updateEntries(trainable_layers[k]->W, update, accumulated_squares[k].W);
        updateEntries(trainable_layers[k]->b, update, accumulated_squares[k].b);
    }
}

RMSPropOptimizer::RMSPropOptimizer(double learning_rate, NeuralNetwork& model, double rho,
                                   double eps)
    : Optimizer(learning_rate, model), decay_rate(rho), epsilon(eps) {
    collectLayers();
}

void RMSPropOptimizer::collectLayers() {
    collectTrainableLayers();
    mean_squares = zeroStatesFor<LayerState>(trainable_layers);
}

void RMSPropOptimizer::optimize() {
    const auto update = [this](double& theta, double g, double& E) {
        E = ((1.0 - decay_rate) * g) * g + decay_rate * E;
        theta = theta - (learning_rate / (std::sqrt(E) + epsilon)) * g;
    };
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        updateEntries(trainable_layers[k]->W, update, mean_squares[k].W);
        updateEntries(trainable_layers[k]->b, update, mean_squares[k].b);
    }
}

AdamOptimizer::AdamOptimizer(double learning_rate, NeuralNetwork& model, double b1, double b2,
                             double eps)
    : Optimizer(learning_rate, model), beta1(b1), beta2(b2), epsilon(eps) {
    collectLayers();
}

void AdamOptimizer::collectLayers() {
    step_count = 0;
    collectTrainableLayers();
    moments = zeroStatesFor<MomentState>(trainable_layers);
}

void AdamOptimizer::optimize() {
    advance(step_count);
    const AdamStep adam(beta1, beta2, epsilon, learning_rate, step_count);
    const auto update = [&adam](double& theta, double g, double& m, double& v) {
        theta = theta - adam(g, m, v);
    };
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        MomentState& state = moments[k];
        updateEntries(trainable_layers[k]->W, update, state.m_W, state.v_W);
        updateEntries(trainable_layers[k]->b, update, state.m_b, state.v_b);
    }
}

AdamWOptimizer::AdamWOptimizer(double learning_rate, NeuralNetwork& model, double b1, double b2,
                               double eps, double decay)
    : Optimizer(learning_rate, model), beta1(b1), beta2(b2), epsilon(eps), weight_decay(decay) {
    collectLayers();
}

void AdamWOptimizer::collectLayers() {
    step_count = 0;
    collectTrainableLayers();
    moments = zeroStatesFor<MomentState>(trainable_layers);
}

void AdamWOptimizer::optimize() {
    advance(step_count);
    const AdamStep adam(beta1, beta2, epsilon, learning_rate, step_count);
    const double decay = weight_decay * learning_rate;
    const auto weight = [&adam, decay](double& theta, double g, double& m, double& v) {
        const double step = adam(g, m, v);
        theta = (theta - decay * theta) - step;
    };
    const auto bias = [&adam](double& theta, double g, double& m, double& v) {
        theta = theta - adam(g, m, v);
    };
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        MomentState& state = moments[k];
        updateEntries(trainable_layers[k]->W, weight, state.m_W, state.v_W);
        updateEntries(trainable_layers[k]->b, bias, state.m_b, state.v_b);
    }
}

}  // namespace tessaly
