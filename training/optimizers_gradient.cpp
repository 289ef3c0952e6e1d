#include "training/optimizers_gradient.h"

#include <cstddef>

namespace tessaly {

GradientDescentOptimizer::GradientDescentOptimizer(double learning_rate, NeuralNetwork& model)
    : Optimizer(learning_rate, model) {
    collectLayers();
}

void GradientDescentOptimizer::collectLayers() { collectTrainableLayers(); }

void GradientDescentOptimizer::optimize() {
    const auto descend = [this](double& theta, double g) { theta = theta - g * learning_rate; };
    for (Linear* layer : trainable_layers) {
        updateEntries(layer->W, descend);
        updateEntries(layer->b, descend);
    }
}

SGDOptimizer::SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum_factor,
                           double decay)
    : Optimizer(learning_rate, model), momentum(momentum_factor), weight_decay(decay) {
    collectLayers();
}

void SGDOptimizer::collectLayers() {
    collectTrainableLayers();
    velocity = zeroStatesFor<LayerState>(trainable_layers);
}

// The exact comparisons with 0.0 are deliberate: a NaN setting counts as nonzero.
void SGDOptimizer::step(double& theta, double g, double& v) const {
    if (momentum == 0.0) {
        theta = theta - g * learning_rate;
        return;
    }
    v = momentum * v + g;
    theta = theta - v * learning_rate;
}

void SGDOptimizer::optimize() {
    const auto weight = [this](double& theta, double g, double& v) {
        step(theta, weight_decay != 0.0 ? g + theta * weight_decay : g, v);
    };
    const auto bias = [this](double& theta, double g, double& v) { step(theta, g, v); };
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        updateEntries(trainable_layers[k]->W, weight, velocity[k].W);
        updateEntries(trainable_layers[k]->b, bias, velocity[k].b);
    }
}

}  // namespace tessaly
