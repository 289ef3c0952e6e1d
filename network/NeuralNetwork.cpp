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
    for (const auto& layer : layers) input = layer->forward(input);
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
