#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/Layer.h"
#include "network/Linear.h"
#include "package/native/compiled/losses.h"

// A network of the library's layers, run as dense loops instead of a recorded graph. It holds the
// layers themselves and reads and writes their parameter nodes: values are read at every call,
// and gradients are added into the nodes' grad, so an optimizer steps them as after a backward
// pass. Outputs and the loss are bit for bit the graph's, and so are the gradients of a network
// that uses each Linear once (each sum is taken in the order the backward pass takes it).
namespace tessaly::additions::compiled {

enum class StageKind : std::uint8_t { Linear, Relu, LeakyRelu, Sigmoid, Tanh, Silu, Elu, Softmax };

// Rows x cols doubles, row-major.
struct Block {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;

    Block() = default;
    Block(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c) {}
    double* data() { return values.data(); }
    const double* data() const { return values.data(); }
};

// Where the input rows come from: a C-ordered array of doubles.
struct Input {
    const double* values;
    std::size_t rows;
    std::size_t cols;
};

class Network {
public:
    // Throws std::invalid_argument naming the position of a layer that is not one of the
    // library's (Linear and the seven activations).
    explicit Network(std::vector<std::shared_ptr<Layer>> layers);

    // The width of the output for an input of `width` columns; a Linear that does not take the
    // width it receives raises the graph's own error, as its forward pass would.
    std::size_t outputWidth(std::size_t rows, std::size_t width) const;

    Block predict(const Input& input) const;
    // The loss of the outputs against checked targets; with `addGradients`, every parameter's
    // gradient is added into its nodes, as ts.backward(loss) would add it.
    double lossAndGrad(const Input& input, const Loss& loss, const double* labels,
                       const std::int32_t* classes, bool addGradients) const;

private:
    struct Stage {
        StageKind kind;
        double alpha = 0.0;
        std::size_t parameter = 0;  // Linear: its place in parameters_
    };
    struct Weights;
    struct Trace;

    std::vector<Weights> gatherWeights() const;
    void forward(const Input& input, const std::vector<Weights>& weights, Trace& trace,
                 bool keep) const;
    void backward(const Input& input, const std::vector<Weights>& weights, Trace& trace,
                  Block outputGradient) const;

    std::vector<std::shared_ptr<Layer>> layers_;  // kept alive: their nodes are read and written
    std::vector<Stage> stages_;
    std::vector<Linear*> parameters_;  // each Linear once, in order of first use
};

}  // namespace tessaly::additions::compiled
