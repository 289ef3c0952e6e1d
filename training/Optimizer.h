#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"

namespace tessaly {

// Optimizer state: plain doubles shaped like one parameter matrix, as a sequence of rows.
// It never takes part in the graph.
using StateGrid = std::vector<std::vector<double>>;

TESSALY_API StateGrid zeroGridLike(const Matrix& shape);

// One state grid for a layer's W and one for its b, all 0.0 when created.
struct LayerState {
    explicit LayerState(const Linear& layer) : W(zeroGridLike(layer.W)), b(zeroGridLike(layer.b)) {}

    StateGrid W;
    StateGrid b;
};

// One zero-filled State per collected layer, in the same order.
template <typename State>
std::vector<State> zeroStatesFor(const std::vector<Linear*>& layers) {
    std::vector<State> states;
    states.reserve(layers.size());
    for (const Linear* layer : layers) states.emplace_back(*layer);
    return states;
}

// What an optimizer keeps between steps, as pointers into it: saving and restoring an optimizer
// read and write through this, whatever its class.
struct OptimizerStateView {
    const char* kind = "";  // the class's name
    std::vector<std::pair<const char*, double*>> hyperparameters;  // learning_rate first
    std::int32_t* step_count = nullptr;  // only where the updates count steps
    std::vector<StateGrid*> buffers;  // layer by layer, in the order the class lists them
};

// Adds the named grids of every state to the view's buffers, state by state.
template <typename States, typename... Grids>
void addBuffers(OptimizerStateView& view, States& states, Grids... grids) {
    for (auto& state : states) (view.buffers.push_back(&(state.*grids)), ...);
}

// Updates the parameters of a network's trainable Linear layers from their gradients.
// Refers to the network and its layers without owning them: the network must outlive the
// optimizer. The layers are snapshot at construction; resetGrad walks the current list.
class TESSALY_API Optimizer {
public:
    virtual ~Optimizer() = default;
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;

    // Fills trainable_layers and the class's state; run once by the concrete constructor.
    virtual void collectLayers() = 0;
    // One update of every collected parameter; allocates nothing and records nothing.
    virtual void optimize() = 0;
    // Clears gradients, counters and parents of every trainable layer now in the network.
    void resetGrad();
    // The class's name, hyperparameters, step count and buffers; valid while the optimizer is
    // alive and collects no layers again.
    virtual OptimizerStateView stateView() = 0;

    double learning_rate;
    NeuralNetwork& model;
    std::vector<Linear*> trainable_layers;

protected:
    Optimizer(double rate, NeuralNetwork& network) : learning_rate(rate), model(network) {}

    // A view holding the class's name and the learning rate, for stateView to extend.
    OptimizerStateView baseView(const char* kind);

    // Rebuilds trainable_layers: every trainable Linear of the network, in list order, once
    // per appearance.
    void collectTrainableLayers();
};

// Calls update(value, gradient, state...) for every entry of params in row-major order, with
// the state elements at the same position. Only the node's value is written.
template <typename Update, typename... Grids>
void updateEntries(Matrix& params, Update&& update, Grids&... grids) {
    for (std::int32_t i = 0; i < params.rows(); ++i) {
        for (std::int32_t j = 0; j < params.cols(); ++j) {
            Var::Node& node = *params.at(i, j).node();
            update(node.val, node.grad, grids[i][j]...);
        }
    }
}

}  // namespace tessaly
