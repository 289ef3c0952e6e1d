/*
 * Runs a chain of the library's layers as dense loops over rows of doubles, in place of a recorded
 * graph. The constructor turns each layer into a Stage and collects each distinct Linear once;
 * forward writes every stage's output into a Workspace; evaluate runs forward, the loss and, when
 * asked, backward. Backward walks the stages from the last down to the first Linear, keeps what
 * reaches each Linear's products, then sums each parameter's dW and db over all its uses. Values
 * and gradients move between the layers' nodes and DenseParameters through readParameters,
 * writeParameters and writeGradients, and parallelFor splits rows or column panels among threads.
 */
#include "package/native/compiled/network.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "autodiff/unary_rules.h"
#include "network/activations.h"
#include "package/native/compiled/kernels.h"
#include "package/native/compiled/threads.h"

namespace tessaly::additions::compiled {

namespace {

// What the backward pass does at every node: derivative x gradient + what was there.
inline double pass(double derivative, double grad, double held = 0.0) {
    return derivative * grad + held;
}

// Columns a thread takes at a time: a forward tile's width.
constexpr std::size_t kPanel = 8;

// Roughly what one entry of an activation costs, in operations: enough to decide on sharing it.
constexpr double kActivationCost = 30.0;

// For a 4 x 3 input reaching a 5 x 2 W, the message ends "(4, 3) @ (5, 2)".
std::string matmulMismatch(std::size_t rows, std::size_t cols, const Linear& layer) {
    return "Dimension mismatch when attempting to matmul matrices - (" + std::to_string(rows) +
           ", " + std::to_string(cols) + ") @ (" + std::to_string(layer.W.rows()) + ", " +
           std::to_string(layer.W.cols()) + ")";
}

// y and (where kept) the slopes of an element-wise activation over entries [first, last).
template <typename Rule>
void activateRange(const Rule& rule, const double* x, double* y, double* slopes,
                   std::size_t first, std::size_t last) {
    // The rule returns a value and its local derivative together; slopes is null when the forward
    // pass keeps nothing for a backward pass.
    for (std::size_t at = first; at < last; ++at) {
        const auto [value, slope] = rule(x[at]);
        y[at] = value;
        if (slopes != nullptr) slopes[at] = slope;
    }
}

// first and last count entries, not rows: callers pass row bounds times the width. Linear and
// Softmax stages reach the default and write nothing, and alpha is read only by LeakyRelu and Elu.
void activate(StageKind kind, double alpha, const double* x, double* y, double* slopes,
              std::size_t first, std::size_t last) {
    namespace rules = unary_rules;
    switch (kind) {
        case StageKind::Relu:
            return activateRange([](double v) { return rules::relu(v); }, x, y, slopes, first,
                                 last);
        case StageKind::LeakyRelu:
            return activateRange([alpha](double v) { return rules::leakyRelu(v, alpha); }, x, y,
                                 slopes, first, last);
        case StageKind::Sigmoid:
            return activateRange([](double v) { return rules::sigmoid(v); }, x, y, slopes, first,
                                 last);
        case StageKind::Tanh:
            return activateRange([](double v) { return rules::tanh(v); }, x, y, slopes, first,
                                 last);
        case StageKind::Silu:
            return activateRange([](double v) { return rules::silu(v); }, x, y, slopes, first,
                                 last);
        case StageKind::Elu:
            return activateRange([alpha](double v) { return rules::elu(v, alpha); }, x, y,
                                 slopes, first, last);
        default:
            return;
    }
}

// A row-wise softmax shifted by the row's maximum, as the graph's: the exponentials and each
// row's sum kept for the backward pass.
void softmaxRows(const double* x, std::size_t width, double* y, double* e, double* sums,
                 std::size_t first, std::size_t last) {
    // The width > 0 test keeps xi[0] from being read in a row with no columns.
    for (std::size_t i = first; i < last && width > 0; ++i) {
        const double* xi = x + i * width;
        double* ei = e + i * width;
        // Shifting by the row's maximum keeps every exponential at most 1: a row (1000, 999) gives
        // e = (1, exp(-1)) instead of overflowing.
        double shift = xi[0];
        for (std::size_t j = 1; j < width; ++j)
            if (xi[j] > shift) shift = xi[j];
        double sum = 0.0;
        for (std::size_t j = 0; j < width; ++j) {
            ei[j] = std::exp(xi[j] - shift);
            // Each exponential stays in e for softmaxBack, and the sum adds the columns from 0.0
            // in column order.
            sum = sum + ei[j];
        }
        for (std::size_t j = 0; j < width; ++j) y[i * width + j] = ei[j] / sum;
        sums[i] = sum;
    }
}

// Back through a softmax row by row: each quotient e / sum passes 1 / sum to e and
// -e / sum^2 to the sum, the last column first; the sum's chain passes its gradient to every e;
// e = exp(x - shift) passes e x its gradient to x.
void softmaxBack(const double* e, const double* sums, const double* g, std::size_t width,
                 double* in, std::size_t first, std::size_t last) {
    // One scratch row per call, reused for every row in [first, last), so each thread has its own.
    std::vector<double> fromQuotient(width);
    for (std::size_t i = first; i < last; ++i) {
        const double* ei = e + i * width;
        const double* gi = g + i * width;
        const double sum = sums[i];
        double sumGrad = 0.0;
        // Every column's quotient also sends -e / sum^2 x g to the sum, added onto what the sum
        // already holds.
        for (std::size_t j = width; j-- > 0;) {
            fromQuotient[j] = pass(1.0 / sum, gi[j]);
            sumGrad = pass((-ei[j]) / (sum * sum), gi[j], sumGrad);
        }
        double chain = sumGrad;
        // At each addition of the sum's chain, its gradient passes on with derivative 1.0, so
        // every e receives the chain's gradient plus its own quotient's; e = exp(x - shift) then
        // sends e x that to x.
        for (std::size_t j = width; j-- > 0;) {
            const double eGrad = pass(1.0, chain, fromQuotient[j]);
            chain = pass(1.0, chain);
            in[i * width + j] = pass(1.0, pass(ei[j], eGrad));
        }
    }
}

}  // namespace

// Stage starts as Relu only as a placeholder; every branch below sets the kind or throws.
Network::Network(std::vector<std::shared_ptr<Layer>> layers) : layers_(std::move(layers)) {
    for (std::size_t position = 0; position < layers_.size(); ++position) {
        Layer* layer = layers_[position].get();
        Stage stage{StageKind::Relu};
        if (auto* linear = dynamic_cast<Linear*>(layer)) {
            stage.kind = StageKind::Linear;
            // The index is taken before any push_back, so a new Linear gets the slot it is about
            // to fill; with layers (L1, ReLU, L1) parameters_ is {L1} and both Linear stages use
            // slot 0.
            const auto found = std::find(parameters_.begin(), parameters_.end(), linear);
            stage.parameter = static_cast<std::size_t>(found - parameters_.begin());
            if (found == parameters_.end()) parameters_.push_back(linear);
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
            // The message is only the position, e.g. "2" for the third layer.
            throw std::invalid_argument(std::to_string(position));
        }
        stages_.push_back(stage);
    }
    // stages_.size() stands for no Linear found yet. Only the first Linear stage leaves its
    // parameter without WT; any later use of a parameter, even one also used first, marks it
    // transposed, since inputGradient needs WT there.
    firstLinear_ = stages_.size();
    transposed_.assign(parameters_.size(), false);
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        if (stages_[s].kind != StageKind::Linear) continue;
        if (firstLinear_ == stages_.size()) firstLinear_ = s;
        else transposed_[stages_[s].parameter] = true;
    }
}

// Only Linear stages change the width, so the activations are skipped; with no Linear the input
// width comes back unchanged.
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

// W is copied row-major as in x out and b from its single row; dW and db are sized, and filled
// with the nodes' current gradients, only when asked, and WT is built from the copied W before
// returning.
DenseParameters Network::readParameters(bool withGradients) const {
    DenseParameters dense;
    dense.layers.resize(parameters_.size());
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        const Linear& layer = *parameters_[p];
        DenseParameters::Layer& d = dense.layers[p];
        d.in = static_cast<std::size_t>(layer.W.rows());
        d.out = static_cast<std::size_t>(layer.W.cols());
        d.W.resize(d.in * d.out);
        d.b.resize(d.out);
        d.dW.resize(withGradients ? d.in * d.out : 0);
        d.db.resize(withGradients ? d.out : 0);
        for (std::size_t k = 0; k < d.in; ++k) {
            for (std::size_t j = 0; j < d.out; ++j) {
                const Var& entry =
                    layer.W.at(static_cast<std::int32_t>(k), static_cast<std::int32_t>(j));
                d.W[k * d.out + j] = entry.getVal();
                if (withGradients) d.dW[k * d.out + j] = entry.getGrad();
            }
        }
        for (std::size_t j = 0; j < d.out; ++j) {
            const Var& entry = layer.b.at(0, static_cast<std::int32_t>(j));
            d.b[j] = entry.getVal();
            if (withGradients) d.db[j] = entry.getGrad();
        }
    }
    refreshTransposes(dense);
    return dense;
}

// WT[j][k] = W[k][j]. inputGradient reads WT, not W, so once W's values change WT must be rebuilt
// before the next backward pass.
void Network::refreshTransposes(DenseParameters& parameters) const {
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        if (!transposed_[p]) continue;
        DenseParameters::Layer& d = parameters.layers[p];
        d.WT.resize(d.in * d.out);
        for (std::size_t k = 0; k < d.in; ++k)
            for (std::size_t j = 0; j < d.out; ++j) d.WT[j * d.in + k] = d.W[k * d.out + j];
    }
}

// Into the nodes that track, as a backward pass adds only into those.
void Network::writeGradients(const DenseParameters& parameters) const {
    // setGrad stores dW as it stands; when the parameters were read with their gradients, dW
    // already holds the old gradient plus what the step added.
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        Linear& layer = *parameters_[p];
        const DenseParameters::Layer& d = parameters.layers[p];
        for (std::size_t k = 0; k < d.in; ++k) {
            for (std::size_t j = 0; j < d.out; ++j) {
                Var& entry = layer.W.at(static_cast<std::int32_t>(k), static_cast<std::int32_t>(j));
                if (entry.requiresGrad()) entry.setGrad(d.dW[k * d.out + j]);
            }
        }
        for (std::size_t j = 0; j < d.out; ++j) {
            Var& entry = layer.b.at(0, static_cast<std::int32_t>(j));
            if (entry.requiresGrad()) entry.setGrad(d.db[j]);
        }
    }
}

// Values go first, then the gradients through writeGradients, which skips nodes that do not track.
void Network::writeParameters(const DenseParameters& parameters) const {
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        Linear& layer = *parameters_[p];
        const DenseParameters::Layer& d = parameters.layers[p];
        for (std::size_t k = 0; k < d.in; ++k)
            for (std::size_t j = 0; j < d.out; ++j)
                layer.W.at(static_cast<std::int32_t>(k), static_cast<std::int32_t>(j))
                    .setVal(d.W[k * d.out + j]);
        for (std::size_t j = 0; j < d.out; ++j)
            layer.b.at(0, static_cast<std::int32_t>(j)).setVal(d.b[j]);
    }
    writeGradients(parameters);
}

// Stops at the first entry that does not track; with no Linear at all the answer is true.
bool Network::everyEntryTracks() const {
    for (const Linear* layer : parameters_) {
        for (const Matrix* matrix : {&layer->W, &layer->b})
            for (std::int32_t i = 0; i < matrix->rows(); ++i)
                for (std::int32_t j = 0; j < matrix->cols(); ++j)
                    if (!matrix->at(i, j).requiresGrad()) return false;
    }
    return true;
}

// bias is written only when a match is found; on no match the result is parameters_.size().
std::size_t Network::parameterOf(const Matrix* matrix, bool& bias) const {
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        if (&parameters_[p]->W == matrix || &parameters_[p]->b == matrix) {
            bias = &parameters_[p]->b == matrix;
            return p;
        }
    }
    return parameters_.size();
}

// x starts at the input and then points at each stage's output in turn. Linear stages are shared
// by panels of kPanel columns: out = 20 gives 3 panels, the last covering columns 16 to 19. A
// softmax always keeps its exponentials and sums; other activations keep slopes only when keep is
// set.
void Network::forward(const Input& input, const DenseParameters& parameters,
                      Workspace& work, bool keep) const {
    const std::size_t rows = input.rows;
    work.outputs.resize(stages_.size());
    work.slopes.resize(stages_.size());
    work.sums.resize(stages_.size());
    const double* x = input.values;
    std::size_t width = input.cols;
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        const Stage& stage = stages_[s];
        Block& y = work.outputs[s];
        if (stage.kind == StageKind::Linear) {
            const DenseParameters::Layer& d = parameters.layers[stage.parameter];
            y.reshape(rows, d.out);
            // Shared by columns: each thread then reads only its part of W.
            const std::size_t panels = (d.out + kPanel - 1) / kPanel;
            parallelFor(panels, 2.0 * rows * d.in * kPanel, [&](std::size_t first, std::size_t last) {
                linearForward(x, width, d.in, d.W.data(), d.b.data(), d.out, y.data(), 0, rows,
                              first * kPanel, std::min(last * kPanel, d.out));
            });
        } else if (stage.kind == StageKind::Softmax) {
            y.reshape(rows, width);
            work.slopes[s].reshape(rows, width);
            work.sums[s].resize(rows);
            double* e = work.slopes[s].data();
            double* sums = work.sums[s].data();
            parallelFor(rows, kActivationCost * width, [&](std::size_t first, std::size_t last) {
                softmaxRows(x, width, y.data(), e, sums, first, last);
            });
        } else {
            y.reshape(rows, width);
            work.slopes[s].reshape(keep ? rows : 0, keep ? width : 0);
            double* slopes = keep ? work.slopes[s].data() : nullptr;
            parallelFor(rows, kActivationCost * width, [&](std::size_t first, std::size_t last) {
                activate(stage.kind, stage.alpha, x, y.data(), slopes, first * width,
                         last * width);
            });
        }
        // The next stage reads this output with this stage's width.
        x = y.data();
        width = y.cols;
    }
}

// With no stages the input is copied out unchanged. Rows go in chunks of 256: 600 rows give 3
// chunks, the last of 88 rows. Each thread range builds its own Workspace, since forward writes
// into it, and keeps no slopes.
Block Network::predict(const Input& input) const {
    const std::size_t width = outputWidth(input.rows, input.cols);
    Block out(input.rows, width);
    if (stages_.empty()) {
        std::copy(input.values, input.values + input.rows * input.cols, out.values.begin());
        return out;
    }
    const DenseParameters parameters = readParameters(false);
    // Rows in chunks small enough that every stage's output stays in a cache close by.
    constexpr std::size_t kChunk = 256;
    const std::size_t chunks = (input.rows + kChunk - 1) / kChunk;
    double cost = 0.0;
    // The cost counts only the Linear products of one full chunk; activations are not counted.
    for (const DenseParameters::Layer& d : parameters.layers) cost += 2.0 * kChunk * d.in * d.out;
    parallelFor(chunks, cost, [&](std::size_t first, std::size_t last) {
        Workspace work;
        for (std::size_t chunk = first; chunk < last; ++chunk) {
            const std::size_t begin = chunk * kChunk;
            const std::size_t rows = std::min(kChunk, input.rows - begin);
            forward({input.values + begin * input.cols, rows, input.cols}, parameters, work, false);
            const Block& result = work.outputs.back();
            std::copy(result.values.begin(), result.values.end(),
                      out.values.begin() + static_cast<std::ptrdiff_t>(begin * width));
        }
    });
    return out;
}

// outputWidth runs first, so a mismatched Linear throws before any forward work. With no stages
// the loss is taken on the input itself. outputGradient is sized only when gradients are wanted,
// and evaluateLoss fills it before backward reads it.
double Network::evaluate(const Input& input, const Loss& loss, const double* labels,
                         const std::int32_t* classes, DenseParameters& parameters,
                         Workspace& work, bool gradients) const {
    const std::size_t width = outputWidth(input.rows, input.cols);
    forward(input, parameters, work, gradients);
    const double* outputs = stages_.empty() ? input.values : work.outputs.back().data();
    work.outputGradient.reshape(gradients ? input.rows : 0, gradients ? width : 0);
    const double value = evaluateLoss(loss, outputs, input.rows, width, labels, classes,
                                      gradients ? work.outputGradient.data() : nullptr);
    if (gradients) backward(input, parameters, work);
    return value;
}

// Reading the nodes' gradients first makes the new gradient add onto whatever the nodes held; only
// gradients are written back, never values.
double Network::lossAndGrad(const Input& input, const Loss& loss, const double* labels,
                            const std::int32_t* classes, bool addGradients) const {
    DenseParameters parameters = readParameters(addGradients);
    Workspace work;
    const double value = evaluate(input, loss, labels, classes, parameters, work, addGradients);
    if (addGradients) writeGradients(parameters);
    return value;
}

// backward writes into dW and db, so the parameters must carry them sized, as readParameters(true)
// gives them.
double Network::step(const Input& input, const Loss& loss, const double* labels,
                     const std::int32_t* classes, DenseParameters& parameters,
                     Workspace& work) const {
    return evaluate(input, loss, labels, classes, parameters, work, true);
}

// The swap hands the loss gradient to g without copying. The walk stops at firstLinear_: nothing
// below the first Linear needs a gradient, and with no Linear (firstLinear_ equal to the stage
// count) the loop never runs.
void Network::backward(const Input& input, DenseParameters& parameters, Workspace& work) const {
    const std::size_t rows = input.rows;
    work.productGradients.resize(stages_.size());
    Block& g = work.gradient;
    std::swap(g, work.outputGradient);
    for (std::size_t s = stages_.size(); s-- > firstLinear_;) {
        const Stage& stage = stages_[s];
        const std::size_t width = g.cols;
        if (stage.kind == StageKind::Linear) {
            const DenseParameters::Layer& d = parameters.layers[stage.parameter];
            // The swap moves the gradient into this stage's slot and gives g the slot's old memory
            // to reuse.
            Block& products = work.productGradients[s];
            std::swap(products, g);
            // Through the bias addition and the product's chain of additions: 1.0 x g + 0.0.
            for (double& value : products.values) value = pass(1.0, value);
            // The first Linear's products now hold their gradient; its input needs none.
            if (s == firstLinear_) break;
            g.reshape(rows, d.in);
            // WT exists here, because every Linear stage above the first has its parameter marked
            // transposed.
            parallelFor(rows, 2.0 * d.in * d.out, [&](std::size_t first, std::size_t last) {
                inputGradient(products.data(), d.out, d.WT.data(), d.in, g.data(), first, last);
            });
        } else if (stage.kind == StageKind::Softmax) {
            // outputGradient, emptied of its role by the first swap, serves as the softmax's
            // output buffer, and the swap below makes it g.
            Block& in = work.outputGradient;
            in.reshape(rows, width);
            const double* e = work.slopes[s].data();
            const double* sums = work.sums[s].data();
            parallelFor(rows, kActivationCost * width, [&](std::size_t first, std::size_t last) {
                softmaxBack(e, sums, g.data(), width, in.data(), first, last);
            });
            std::swap(g, in);
        } else {
            // The slopes exist because forward ran with keep set whenever gradients are asked;
            // they have g's shape, since an activation keeps the width.
            const double* slope = work.slopes[s].data();
            for (std::size_t at = 0; at < g.values.size(); ++at)
                g.values[at] = pass(slope[at], g.values[at]);
        }
    }
    // Each parameter's gradient, over its uses from the last stage down, row by row from the
    // last row, onto what it held.
    for (std::size_t p = 0; p < parameters_.size(); ++p) {
        // Uses are gathered from the last stage down, so the kernels sum them in the backward
        // pass's order. A stage's input is the previous stage's output, or the input rows at stage
        // 0; its stride is d.in, the width outputWidth has already checked.
        DenseParameters::Layer& d = parameters.layers[p];
        std::vector<WeightUse> uses;
        for (std::size_t s = stages_.size(); s-- > 0;) {
            if (stages_[s].kind != StageKind::Linear || stages_[s].parameter != p) continue;
            const double* x = s == 0 ? input.values : work.outputs[s - 1].data();
            uses.push_back({x, d.in, work.productGradients[s].data()});
        }
        // Threads share W's rows, so each writes only its own rows of dW; db is short and summed
        // on one thread.
        parallelFor(d.in, 2.0 * rows * d.out * uses.size(),
                    [&](std::size_t first, std::size_t last) {
                        weightGradient(uses.data(), uses.size(), rows, d.out, d.dW.data(), first,
                                       last);
                    });
        biasGradient(uses.data(), uses.size(), rows, d.out, d.db.data());
    }
}

}  // namespace tessaly::additions::compiled
