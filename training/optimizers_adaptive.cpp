/*
 * Implements Adagrad, RMSProp, Adam and AdamW on the Optimizer base. Each constructor stores its
 * hyperparameters and calls collectLayers, which snapshots the trainable Linear layers and builds
 * zeroed state grids, one state per layer in the same order, so index k of trainable_layers
 * matches index k of the state vector. optimize builds one update rule from the current field
 * values and passes every W and b entry through updateEntries with the matching grids. stateView
 * exposes pointers to the hyperparameters, the Adam step count and the buffers, in a fixed order,
 * for saving and restoring.
 */
#include "training/optimizers_adaptive.h"

#include <cstddef>
#include <limits>

#include "training/update_rules.h"

namespace tessaly {

namespace {

// Counts one more optimize() call. It stops at the largest count instead of overflowing;
// by then both bias corrections are 1.0 to the last bit anyway.
void advance(std::int32_t& step_count) {
    if (step_count < std::numeric_limits<std::int32_t>::max()) ++step_count;
}

}  // namespace

AdagradOptimizer::AdagradOptimizer(double learning_rate, NeuralNetwork& model, double eps)
    : Optimizer(learning_rate, model), epsilon(eps) {
    // Called in the constructor, the virtual call resolves to this class's collectLayers.
    collectLayers();
}

void AdagradOptimizer::collectLayers() {
    collectTrainableLayers();
    // Rebuilds the state to match the new layer list, so any history gathered earlier is dropped
    // and earlier views stop being valid.
    accumulated_squares = zeroStatesFor<LayerState>(trainable_layers);
}

void AdagradOptimizer::optimize() {
    // The rule is rebuilt on every call, so a change to learning_rate or epsilon takes effect on
    // the next step.
    const AdagradRule update{learning_rate, epsilon};
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        updateEntries(trainable_layers[k]->W, update, accumulated_squares[k].W);
        updateEntries(trainable_layers[k]->b, update, accumulated_squares[k].b);
    }
}

OptimizerStateView AdagradOptimizer::stateView() {
    OptimizerStateView view = baseView("AdagradOptimizer");
    view.hyperparameters.emplace_back("epsilon", &epsilon);
    // The buffers are listed per layer, the W grid before the b grid.
    addBuffers(view, accumulated_squares, &LayerState::W, &LayerState::b);
    return view;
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
    const RMSPropRule update{learning_rate, decay_rate, epsilon};
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        updateEntries(trainable_layers[k]->W, update, mean_squares[k].W);
        updateEntries(trainable_layers[k]->b, update, mean_squares[k].b);
    }
}

OptimizerStateView RMSPropOptimizer::stateView() {
    OptimizerStateView view = baseView("RMSPropOptimizer");
    view.hyperparameters.emplace_back("decay_rate", &decay_rate);
    view.hyperparameters.emplace_back("epsilon", &epsilon);
    addBuffers(view, mean_squares, &LayerState::W, &LayerState::b);
    return view;
}

AdamOptimizer::AdamOptimizer(double learning_rate, NeuralNetwork& model, double b1, double b2,
                             double eps)
    : Optimizer(learning_rate, model), beta1(b1), beta2(b2), epsilon(eps) {
    collectLayers();
}

void AdamOptimizer::collectLayers() {
    // The count restarts together with the fresh moments, so the bias correction starts over.
    step_count = 0;
    collectTrainableLayers();
    moments = zeroStatesFor<MomentState>(trainable_layers);
}

void AdamOptimizer::optimize() {
    // The count is advanced before the rule is built, so the first step gives the rule a count of
    // 1.
    advance(step_count);
    const AdamRule adam(learning_rate, beta1, beta2, epsilon, step_count);
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        MomentState& state = moments[k];
        updateEntries(trainable_layers[k]->W, adam, state.m_W, state.v_W);
        updateEntries(trainable_layers[k]->b, adam, state.m_b, state.v_b);
    }
}

OptimizerStateView AdamOptimizer::stateView() {
    OptimizerStateView view = baseView("AdamOptimizer");
    view.hyperparameters.emplace_back("beta1", &beta1);
    view.hyperparameters.emplace_back("beta2", &beta2);
    view.hyperparameters.emplace_back("epsilon", &epsilon);
    view.step_count = &step_count;
    // The buffers are listed per layer in the order m_W, v_W, m_b, v_b.
    addBuffers(view, moments, &MomentState::m_W, &MomentState::v_W, &MomentState::m_b,
               &MomentState::v_b);
    return view;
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
    const AdamRule adam(learning_rate, beta1, beta2, epsilon, step_count, weight_decay);
    // Only W entries go through decayed. Bias entries use the plain rule, so weight decay never
    // touches b.
    const auto weight = [&adam](double& theta, double g, double& m, double& v) {
        adam.decayed(theta, g, m, v);
    };
    for (std::size_t k = 0; k < trainable_layers.size(); ++k) {
        MomentState& state = moments[k];
        updateEntries(trainable_layers[k]->W, weight, state.m_W, state.v_W);
        updateEntries(trainable_layers[k]->b, adam, state.m_b, state.v_b);
    }
}

OptimizerStateView AdamWOptimizer::stateView() {
    OptimizerStateView view = baseView("AdamWOptimizer");
    view.hyperparameters.emplace_back("beta1", &beta1);
    view.hyperparameters.emplace_back("beta2", &beta2);
    view.hyperparameters.emplace_back("epsilon", &epsilon);
    view.hyperparameters.emplace_back("weight_decay", &weight_decay);
    // Exposing the count lets a restored optimizer resume its bias correction where it stopped.
    view.step_count = &step_count;
    addBuffers(view, moments, &MomentState::m_W, &MomentState::v_W, &MomentState::m_b,
               &MomentState::v_b);
    return view;
}

}  // namespace tessaly
