#include "package/native/compiled/network.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "autodiff/activation_rules.h"
#include "network/activations.h"
#include "package/native/compiled/kernels.h"
#include "package/native/compiled/threads.h"

namespace tessaly::additions::compiled {

namespace {

// What the backward pass does at every node: derivative x gradient + what was there.
inline double pass(double derivative, double grad, double held = 0.0) {
    return derivative * grad + held;
}

activation_rules::ValueAndSlope activate(StageKind kind, double alpha, double x) {
    switch (kind) {
        case StageKind::Relu: return activation_rules::relu(x);
        case StageKind::LeakyRelu: return activation_rules::leakyRelu(x, alpha);
        case StageKind::Sigmoid: return activation_rules::sigmoid(x);
        case StageKind::Tanh: return activation_rules::tanh(x);
        case StageKind::Silu: return activation_rules::silu(x);
        case StageKind::Elu: return activation_rules::elu(x, alpha);
        default: return {x, 1.0};
    }
}

// Roughly what one row of a stage costs, in operations: enough to decide on sharing it.
constexpr double kActivationCost = 30.0;

std::string matmulMismatch(std::size_t rows, std::size_t cols, const Linear& layer) {
    return "Dimension mismatch when attempting to matmul matrices - (" + std::to_string(rows) +
           ", " + std::to_string(cols) + ") @ (" + std::to_string(layer.W.rows()) + ", " +
           std::to_string(layer.W.cols()) + ")";
}

}  // namespace

// The values of one Linear's W (in x out), W transposed and b, read from the nodes at a call.
struct Network::Weights {
    std::size_t in = 0, out = 0;
    std::vector<double> W, WT, b;
};

// What a forward pass leaves for the backward pass: each stage's output, and each activation's
// local derivatives (for a softmax, its exponentials and each row's sum).
struct Network::Trace {
    std::vector<Block> outputs;
    std::vector<Block> slopes;
    std::vector<std::vector<double>> sums;
};

Network::Network(std::vector<std::shared_ptr<Layer>> layers) : layers_(std::move(layers)) {
    for (std::size_t position = 0; position < layers_.size(); ++position) {
        Layer* layer = layers_[position].get();
        Stage stage{StageKind::Relu};
        if (auto* linear = dynamic_cast<Linear*>(layer)) {
            stage.kind = StageKind::Linear;
            std::size_t found = 0;
            while (found < parameters_.size() && parameters_[found] != linear) ++found;
            if (found == parameters_.size()) parameters_.push_back(linear);
            stage.parameter = found;
        } else if (dynamic_cast<ReLU*>(layer)) {
            stage.kind = StageKind::Relu;
        } else if (auto* leaky = dynamic_cast<LeakyReLU*>(layer)) {
            stage = {StageKind::LeakyRelu, leaky->alpha};
        } else if (dynamic_cast<Sigmoid*>(layer)) {
            stage.kind = StageKind::Sigmoid;
        } else if (dynamic_cast<Tanh*>(layer)) {
            stage.kind = StageKind::Tanh;
        } else if (dynamic_cast<SiLU*>(layer)) {
            stage.kind = StageKind::Silu;
        } else if (auto* elu = dynamic_cast<ELU*>(layer)) {
            stage = {StageKind::Elu, elu->alpha};
        } else if (dynamic_cast<Softmax*>(layer)) {
            stage.kind = StageKind::Softmax;
        } else {
            throw std::invalid_argument(std::to_string(position));
        }
        stages_.push_back(stage);
    }
}

std::size_t Network::outputWidth(std::size_t rows, std::size_t width) const {
    for (const Stage& stage : stages_) {
        if (stage.kind != StageKind::Linear) continue;
        const Linear& layer = *parameters_[stage.parameter];
        if (static_cast<std::size_t>(layer.W.rows()) != width)
            throw std::runtime_error(matmulMismatch(rows, width, layer));
        width = static_cast<std::size_t>(layer.W.cols());
    }
    return width;
}

std::vector<Network::Weights> Network::gatherWeights() const {
    std::vector<Weights> all(parameters_.size());
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        const Linear& layer = *parameters_[p];
        Weights& w = all[p];
        w.in = static_cast<std::size_t>(layer.W.rows());
        w.out = static_cast<std::size_t>(layer.W.cols());
        w.W.resize(w.in * w.out);
        w.WT.resize(w.in * w.out);
        w.b.resize(w.out);
        for (std::size_t k = 0; k < w.in; ++k) {
            for (std::size_t j = 0; j < w.out; ++j) {
                const double value = layer.W.at(static_cast<std::int32_t>(k),
                                                static_cast<std::int32_t>(j)).getVal();
                w.W[k * w.out + j] = value;
                w.WT[j * w.in + k] = value;
            }
        }
        for (std::size_t j = 0; j < w.out; ++j)
            w.b[j] = layer.b.at(0, static_cast<std::int32_t>(j)).getVal();
    }
    return all;
}

void Network::forward(const Input& input, const std::vector<Weights>& weights, Trace& trace,
                      bool keep) const {
    const std::size_t rows = input.rows;
    trace.outputs.assign(stages_.size(), Block());
    trace.slopes.assign(stages_.size(), Block());
    trace.sums.assign(stages_.size(), {});
    const double* x = input.values;
    std::size_t width = input.cols;
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        const Stage& stage = stages_[s];
        if (stage.kind == StageKind::Linear) {
            const Weights& w = weights[stage.parameter];
            Block& y = trace.outputs[s] = Block(rows, w.out);
            parallelFor(rows, 2.0 * w.in * w.out, [&](std::size_t first, std::size_t last) {
                linearForward(x, width, w.in, w.W.data(), w.b.data(), w.out, y.data(), first,
                              last);
            });
        } else if (stage.kind == StageKind::Softmax) {
            Block& y = trace.outputs[s] = Block(rows, width);
            Block& e = trace.slopes[s] = Block(rows, width);
            std::vector<double>& sums = trace.sums[s];
            sums.assign(rows, 0.0);
            parallelFor(rows, kActivationCost * width, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last && width > 0; ++i) {
                    const double* xi = x + i * width;
                    double shift = xi[0];
                    for (std::size_t j = 1; j < width; ++j)
                        if (xi[j] > shift) shift = xi[j];
                    double sum = 0.0;
                    for (std::size_t j = 0; j < width; ++j) {
                        e.values[i * width + j] = std::exp(xi[j] - shift);
                        sum = sum + e.values[i * width + j];
                    }
                    for (std::size_t j = 0; j < width; ++j)
                        y.values[i * width + j] = e.values[i * width + j] / sum;
                    sums[i] = sum;
                }
            });
        } else {
            Block& y = trace.outputs[s] = Block(rows, width);
            Block& slope = trace.slopes[s] = Block(keep ? rows : 0, keep ? width : 0);
            parallelFor(rows, kActivationCost * width, [&](std::size_t first, std::size_t last) {
                for (std::size_t at = first * width; at < last * width; ++at) {
                    const auto [value, derivative] = activate(stage.kind, stage.alpha, x[at]);
                    y.values[at] = value;
                    if (keep) slope.values[at] = derivative;
                }
            });
        }
        x = trace.outputs[s].data();
        width = trace.outputs[s].cols;
        // Prediction keeps only what the next stage reads.
        if (!keep && s > 0) trace.outputs[s - 1] = Block();
    }
}

Block Network::predict(const Input& input) const {
    outputWidth(input.rows, input.cols);
    if (stages_.empty()) {
        Block copy(input.rows, input.cols);
        std::copy(input.values, input.values + input.rows * input.cols, copy.values.begin());
        return copy;
    }
    const std::vector<Weights> weights = gatherWeights();
    Trace trace;
    forward(input, weights, trace, false);
    return std::move(trace.outputs.back());
}

double Network::lossAndGrad(const Input& input, const Loss& loss, const double* labels,
                            const std::int32_t* classes, bool addGradients) const {
    const std::size_t width = outputWidth(input.rows, input.cols);
    const std::vector<Weights> weights = gatherWeights();
    Trace trace;
    forward(input, weights, trace, addGradients);
    const double* outputs = stages_.empty() ? input.values : trace.outputs.back().data();
    Block outputGradient(addGradients ? input.rows : 0, addGradients ? width : 0);
    const double value = evaluateLoss(loss, outputs, input.rows, width, labels, classes,
                                      addGradients ? outputGradient.data() : nullptr);
    if (addGradients) backward(input, weights, trace, std::move(outputGradient));
    return value;
}

void Network::backward(const Input& input, const std::vector<Weights>& weights, Trace& trace,
                       Block g) const {
    const std::size_t rows = input.rows;
    std::size_t firstLinear = stages_.size();
    for (std::size_t s = 0; s < stages_.size(); ++s)
        if (stages_[s].kind == StageKind::Linear) {
            firstLinear = s;
            break;
        }
    // The gradient reaching each Linear's products, kept for its weight gradient.
    std::vector<Block> productGradients(stages_.size());
    for (std::size_t s = stages_.size(); s-- > firstLinear;) {
        const Stage& stage = stages_[s];
        const std::size_t width = g.cols;
        if (stage.kind == StageKind::Linear) {
            const Weights& w = weights[stage.parameter];
            Block& products = productGradients[s] = std::move(g);
            // Through the bias addition and the product's chain of additions: 1.0 x g + 0.0.
            for (double& value : products.values) value = pass(1.0, value);
            if (s == firstLinear) break;
            g = Block(rows, w.in);
            parallelFor(rows, 2.0 * w.in * w.out, [&](std::size_t first, std::size_t last) {
                inputGradient(products.data(), w.out, w.WT.data(), w.in, g.data(), first, last);
            });
        } else if (stage.kind == StageKind::Softmax) {
            const Block& e = trace.slopes[s];
            const std::vector<double>& sums = trace.sums[s];
            Block in(rows, width);
            parallelFor(rows, kActivationCost * width, [&](std::size_t first, std::size_t last) {
                std::vector<double> fromQuotient(width);
                for (std::size_t i = first; i < last; ++i) {
                    const double* ei = e.data() + i * width;
                    const double* gi = g.data() + i * width;
                    const double sum = sums[i];
                    // Each quotient e / sum passes 1 / sum to e and -e / sum^2 to the sum, the
                    // last column first.
                    double sumGrad = 0.0;
                    for (std::size_t j = width; j-- > 0;) {
                        fromQuotient[j] = pass(1.0 / sum, gi[j]);
                        sumGrad = pass((-ei[j]) / (sum * sum), gi[j], sumGrad);
                    }
                    double chain = sumGrad;
                    for (std::size_t j = width; j-- > 0;) {
                        const double eGrad = pass(1.0, chain, fromQuotient[j]);
                        chain = pass(1.0, chain);
                        // e = exp(x - shift), and x - shift passes its gradient on to x.
                        const double shiftedGrad = pass(ei[j], eGrad);
                        in.values[i * width + j] = pass(1.0, shiftedGrad);
                    }
                }
            });
            g = std::move(in);
        } else {
            const Block& slope = trace.slopes[s];
            for (std::size_t at = 0; at < g.values.size(); ++at)
                g.values[at] = pass(slope.values[at], g.values[at]);
        }
    }
    // Each parameter's gradient, over its uses from the last stage down, row by row from the
    // last row, onto what its nodes hold.
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        Linear& layer = *parameters_[p];
        const Weights& w = weights[p];
        std::vector<WeightUse> uses;
        for (std::size_t s = stages_.size(); s-- > 0;) {
            if (stages_[s].kind != StageKind::Linear || stages_[s].parameter != p) continue;
            const double* x = s == 0 ? input.values : trace.outputs[s - 1].data();
            uses.push_back({x, w.in, productGradients[s].data()});
        }
        std::vector<double> dW(w.in * w.out), db(w.out);
        for (std::size_t k = 0; k < w.in; ++k)
            for (std::size_t j = 0; j < w.out; ++j)
                dW[k * w.out + j] = layer.W.at(static_cast<std::int32_t>(k),
                                               static_cast<std::int32_t>(j)).getGrad();
        for (std::size_t j = 0; j < w.out; ++j)
            db[j] = layer.b.at(0, static_cast<std::int32_t>(j)).getGrad();
        parallelFor(w.in, 2.0 * rows * w.out * uses.size(),
                    [&](std::size_t first, std::size_t last) {
                        weightGradient(uses.data(), uses.size(), rows, w.out, dW.data(), first,
                                       last);
                    });
        biasGradient(uses.data(), uses.size(), rows, w.out, db.data());
        for (std::size_t k = 0; k < w.in; ++k) {
            for (std::size_t j = 0; j < w.out; ++j) {
                Var& entry = layer.W.at(static_cast<std::int32_t>(k), static_cast<std::int32_t>(j));
                if (entry.requiresGrad()) entry.setGrad(dW[k * w.out + j]);
            }
        }
        for (std::size_t j = 0; j < w.out; ++j) {
            Var& entry = layer.b.at(0, static_cast<std::int32_t>(j));
            if (entry.requiresGrad()) entry.setGrad(db[j]);
        }
    }
}

}  // namespace tessaly::additions::compiled
