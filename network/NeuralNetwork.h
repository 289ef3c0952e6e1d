#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network/Layer.h"

namespace tessaly {

// An ordered list of shared layers; its order is the parameter order (each Linear: W, then b).
class TESSALY_API NeuralNetwork {
public:
    explicit NeuralNetwork(std::vector<std::shared_ptr<Layer>> layers);

    void addLayer(std::shared_ptr<Layer> layer);
    Matrix forward(Matrix input);
    std::vector<std::shared_ptr<Layer>> getLayers() const;
    std::string getNetworkArchitecture() const;
    std::string toString() const;

    void saveWeights(const std::string& path) const;
    // The bytes saveWeights writes, for files that embed them.
    std::string weightsBytes() const;
    void loadWeights(const std::string& path);

    std::vector<std::shared_ptr<Layer>> layers;
};

}  // namespace tessaly
