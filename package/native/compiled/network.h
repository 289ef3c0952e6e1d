#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "matrix/Matrix.h"
#include "network/Layer.h"
#include "network/Linear.h"
#include "package/native/compiled/losses.h"

// A network of the library's layers, run as dense loops instead of a recorded graph. It holds the
// layers themselves and reads and writes their parameter nodes: values are read at every call,
// and gradients are added into the nodes' grad, so an optimizer steps them as after a backward
// pass. Outputs, the loss and the gradients are bit for bit the graph's: each sum is taken in
// the order the backward pass takes it.
namespace tessaly::additions::compiled {

enum class StageKind : std::uint8_t { Linear, Relu, LeakyRelu, Sigmoid, Tanh, Silu, Elu, Softmax };

// Rows x cols doubles, row-major. Reshaping keeps the memory, so a run of steps reuses it.
struct Block {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;

    Block() = default;
    Block(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c) {}
    void reshape(std::size_t r, std::size_t c) {
        rows = r;
        cols = c;
        values.resize(r * c);
    }
    double* data() { return values.data(); }
    const double* data() const { return values.data(); }
};

// Where the input rows come from: a C-ordered array of doubles.
struct Input {
    const double* values;
    std::size_t rows;
    std::size_t cols;
};

// Each Linear's parameters as dense arrays, with the gradients that steps add into.
struct DenseParameters {
    struct Layer {
        std::size_t in = 0, out = 0;
        std::vector<double> W, b;    // values: W is in x out
        std::vector<double> WT;      // W transposed, where a gradient passes back through W
        std::vector<double> dW, db;  // gradients
    };
    std::vector<Layer> layers;
};

// What a forward pass leaves for the backward pass and what the backward pass works in, kept
// from one step to the next.
struct Workspace {
    std::vector<Block> outputs;  // each stage's output
    std::vector<Block> slopes;   // each activation's local derivatives; a softmax's exponentials
    std::vector<std::vector<double>> sums;  // each softmax row's sum
    std::vector<Block> productGradients;    // what reaches each Linear's products
    Block outputGradient, gradient;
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

    // For runs of steps on dense copies: the parameters read from the nodes (the gradients too,
    // where asked), one step adding its gradients into them, and the values and gradients
    // written back.
    DenseParameters readParameters(bool withGradients) const;
    double step(const Input& input, const Loss& loss, const double* labels,
                const std::int32_t* classes, DenseParameters& parameters,
                Workspace& workspace) const;
    void refreshTransposes(DenseParameters& parameters) const;
    void writeParameters(const DenseParameters& parameters) const;
    // Whether every entry of every W and b tracks gradients (dense runs need it).
    bool everyEntryTracks() const;
    // The Linear whose W (or b, then `bias` is set) is this matrix; parameterCount() if none.
    std::size_t parameterOf(const Matrix* matrix, bool& bias) const;
    std::size_t parameterCount() const { return parameters_.size(); }

private:
    struct Stage {
        StageKind kind;
        double alpha = 0.0;
        std::size_t parameter = 0;  // Linear: its place in parameters_
    };

    void forward(const Input& input, const DenseParameters& parameters, Workspace& workspace,
                 bool keep) const;
    void backward(const Input& input, DenseParameters& parameters, Workspace& workspace) const;
    double evaluate(const Input& input, const Loss& loss, const double* labels,
                    const std::int32_t* classes, DenseParameters& parameters,
                    Workspace& workspace, bool gradients) const;
    void writeGradients(const DenseParameters& parameters) const;

    std::vector<std::shared_ptr<Layer>> layers_;  // kept alive: their nodes are read and written
    std::vector<Stage> stages_;
    std::vector<Linear*> parameters_;  // each Linear once, in order of first use
    std::vector<bool> transposed_;     // per parameter: a gradient passes back through its W
    std::size_t firstLinear_ = 0;      // the first Linear stage; nothing below it needs gradients
};

}  // namespace tessaly::additions::compiled
