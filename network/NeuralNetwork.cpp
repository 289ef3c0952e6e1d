#include "network/NeuralNetwork.h"

#include <stdexcept>
#include <utility>

namespace tessaly {

namespace {

// Every holder walks the list without checking, so an empty handle never gets in.
void requireLayer(const std::shared_ptr<Layer>& layer) {
    if (!layer) throw std::invalid_argument("NeuralNetwork layers must not be null");
}

}  // namespace

NeuralNetwork::NeuralNetwork(std::vector<std::shared_ptr<Layer>> layers)
    : layers(std::move(layers)) {
    for (const auto& layer : this->layers) requireLayer(layer);
}

void NeuralNetwork::addLayer(std::shared_ptr<Layer> layer) {
    requireLayer(layer);
    layers.push_back(std::move(layer));
}

Matrix NeuralNetwork::forward(Matrix input) {
    // A copy of the list: code run at a layer's interrupt checks (a signal handler) may add a
    // layer, which can move the list's storage. The pass runs the layers it began with.
    const std::vector<std::shared_ptr<Layer>> stages = layers;
    for (const auto& layer : stages) input = layer->forward(input);
    return input;
}

std::vector<std::shared_ptr<Layer>> NeuralNetwork::getLayers() const { return layers; }

std::string NeuralNetwork::getNetworkArchitecture() const {
    if (layers.empty()) return "[]";
    std::string text;
    for (const auto& layer : layers) text += layer->name + "\n";
    return text;
}

std::string NeuralNetwork::toString() const {
    return "NeuralNetwork =\n" + getNetworkArchitecture();
}

}  // namespace tessaly
