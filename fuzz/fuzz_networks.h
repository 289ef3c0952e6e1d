// The networks the weights-file harness loads every input into, and the seed generator saves:
// the shapes a weights file meets in practice plus the odd ones (no rows, no Linear, a layer
// listed twice).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/activations.h"

namespace tessaly::fuzz {

struct NamedNetwork {
    std::string name;
    NeuralNetwork network;
};

inline std::vector<NamedNetwork> fuzzNetworks() {
    auto linear = [](int in, int out) { return std::make_shared<Linear>(in, out); };
    auto shared = linear(2, 2);
    std::vector<NamedNetwork> networks;
    networks.push_back({"mlp", NeuralNetwork({linear(2, 3), std::make_shared<ReLU>(),
                                              linear(3, 1)})});
    networks.push_back({"single", NeuralNetwork({linear(1, 1)})});
    networks.push_back({"deep", NeuralNetwork({linear(3, 2), std::make_shared<Sigmoid>(),
                                               linear(2, 2), std::make_shared<Tanh>(),
                                               linear(2, 4), std::make_shared<Softmax>()})});
    networks.push_back({"no_rows", NeuralNetwork({linear(0, 2), std::make_shared<Tanh>()})});
    networks.push_back({"twice", NeuralNetwork({shared, shared})});
    networks.push_back({"activations", NeuralNetwork({std::make_shared<ReLU>(),
                                                      std::make_shared<Softmax>()})});
    return networks;
}

}  // namespace tessaly::fuzz
