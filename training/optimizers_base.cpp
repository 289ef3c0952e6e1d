/*
 * Helpers shared by the optimizers: a zero grid with a matrix's shape for state buffers, a state
 * view seeded with a pointer to the learning rate, and the snapshot of trainable Linear layers
 * that optimize() walks.
 */
#include <cstddef>

#include "training/Optimizer.h"

namespace tessaly {

StateGrid zeroGridLike(const Matrix& shape) {
    return StateGrid(static_cast<std::size_t>(shape.rows()),
                     std::vector<double>(static_cast<std::size_t>(shape.cols()), 0.0));
}

OptimizerStateView Optimizer::baseView(const char* kind) {
    OptimizerStateView view;
    view.kind = kind;
    view.hyperparameters.emplace_back("learning_rate", &learning_rate);
    return view;
}

void Optimizer::collectTrainableLayers() {
    trainable_layers.clear();
    for (const auto& layer : model.layers) {
        // Layers that are not Linear are left out even when trainable.
        auto* linear = dynamic_cast<Linear*>(layer.get());
        if (linear != nullptr && linear->trainable) trainable_layers.push_back(linear);
    }
}

void Optimizer::resetGrad() {
    // The current list, not the snapshot: layers added later are cleared too.
    for (const auto& layer : model.layers) {
        if (layer->trainable) layer->resetGrad();
    }
}

}  // namespace tessaly
