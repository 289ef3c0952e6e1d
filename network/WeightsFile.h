#pragma once

// The weights file read from bytes already in memory, for loads that check the whole file before
// any value changes and say what a file that does not fit holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/NeuralNetwork.h"

namespace tessaly {

// The size of the file saveWeights writes for net: the only size a strict load takes.
TESSALY_API std::uint64_t weightsFileSize(const NeuralNetwork& net);

// A matrix of the network and the offset of its first value in the file.
struct WeightsPlacement {
    Matrix* matrix;
    std::size_t offset;
};

// The placements of every W and b of net's Linear layers once the whole file fits, or else the
// first thing that does not fit, in file order.
struct WeightsFit {
    std::vector<WeightsPlacement> placements;
    std::string mismatch;  // empty when it fits
};

// `data` is the file, or the start of a file of `size` bytes (size >= data.size()).
TESSALY_API WeightsFit fitWeights(NeuralNetwork& net, std::string_view data, std::uint64_t size);

// Writes the values that fitWeights placed; identity, flags and parents of the nodes stay.
TESSALY_API void writePlacedWeights(const std::vector<WeightsPlacement>& placements,
                                    std::string_view data);

// What the file of `size` bytes that starts with `data` holds, for error messages: its layer
// count and the shapes of its whole records. Empty when too short for a layer count.
TESSALY_API std::string describeWeightsFile(std::string_view data, std::uint64_t size);

}  // namespace tessaly
