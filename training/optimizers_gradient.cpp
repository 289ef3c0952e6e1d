/*
 * Plain gradient descent and SGD with momentum and weight decay; each optimize() builds its rule
 * from the current fields, so values edited through stateView's pointers apply on the next step.
 */
#include "training/optimizers_gradient.h"

#include <cstddef>

#include "training/update_rules.h"

namespace tessaly {

GradientDescentOptimizer::GradientDescentOptimizer(double learning_rate, NeuralNetwork& model)
    : Optimizer(learning_rate, model) {
    // Inside a constructor this virtual call runs this class's own collectLayers.
    collectLayers();
}

void GradientDescentOptimizer::collectLayers() { collectTrainableLayers(); }

void GradientDescentOptimizer::optimize() {
    const GradientDescentRule descend{learning_rate};
    for (Linear* layer : trainable_layers) {
        updateEntries(layer->W, descend);
        updateEntries(layer->b, descend);
    }
}

OptimizerStateView GradientDescentOptimizer::stateView() {
    return baseView("GradientDescentOptimizer");
}

SGDOptimizer::SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum_factor,
                           double decay)
    : Optimizer(learning_rate, model), momentum(momentum_factor), weight_decay(decay) {
    collectLayers();
}

void SGDOptimizer::collectLayers() {
    collectTrainableLayers();
    // Velocity is rebuilt at zero alongside the new snapshot, so re-collecting drops accumulated
    // momentum and keeps index k matching.
    velocity = zeroStatesFor<LayerState>(trainable_layers);
}

void SGDOptimizer::optimize() {
    const SGDRule sgd{learning_rate, momentum, weight_decay};
    // Weights go through decayed, adding theta × weight_decay to g when nonzero; biases use the
    // plain rule.
    const auto weight = [&sgd](double& theta, double g, double& v) { sgd.decayed(theta, g, v); };
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        updateEntries(trainable_layers[k]->W, weight, velocity[k].W);
        updateEntries(trainable_layers[k]->b, sgd, velocity[k].b);
    }
}

OptimizerStateView SGDOptimizer::stateView() {
    OptimizerStateView view = baseView("SGDOptimizer");
    view.hyperparameters.emplace_back("momentum", &momentum);
    view.hyperparameters.emplace_back("weight_decay", &weight_decay);
    // Exposes each layer's W and b velocity buffers.
    addBuffers(view, velocity, &LayerState::W, &LayerState::b);
    return view;
}

}  // namespace tessaly
