/*
 * Runs a span of training batches entirely in C++. For each batch, its rows are copied out of the
 * data set, the network computes the loss and gradients, and the optimizer steps. When the
 * optimizer is a matrix update whose every matrix maps onto a W or b of the network, the steps run
 * on dense copies of the parameters instead. Those copies are written back to the network once,
 * when the run ends, whether it returns or throws.
 */
#include "package/native/compiled/trainer.h"

#include <algorithm>
#include <optional>

namespace tessaly::additions::compiled {

namespace {

// Copies the rows of a batch out of the data set.
struct Batch {
    std::vector<double> inputs, labels;
    std::vector<std::int32_t> classes;

    // The returned Input points into this Batch's own inputs, so it stays valid only until the
    // next take; labels or classes are left empty when the data set has none.
    Input take(const Dataset& data, const std::int64_t* rows, std::size_t count) {
        const std::size_t cols = data.inputs.cols;
        inputs.resize(count * cols);
        labels.resize(data.labels != nullptr ? count * data.labelCols : 0);
        classes.resize(data.classes != nullptr ? count : 0);
        for (std::size_t r = 0; r < count; ++r) {
            const auto row = static_cast<std::size_t>(rows[r]);
            std::copy_n(data.inputs.values + row * cols, cols, inputs.data() + r * cols);
            if (data.labels != nullptr)
                std::copy_n(data.labels + row * data.labelCols, data.labelCols,
                            labels.data() + r * data.labelCols);
            if (data.classes != nullptr) classes[r] = data.classes[row];
        }
        return {inputs.data(), count, cols};
    }
};

// Where each of a tessaly.optim update's matrices is among the network's dense parameters, if
// every one of them is a W or b of the network and every entry tracks: then a run of steps
// works on dense copies and touches the nodes only at its start and end.
struct DenseMap {
    std::vector<std::size_t> layer;
    std::vector<bool> bias;

    // Gives up (nullopt) when some entry does not track or some update matrix is not a network
    // parameter, which parameterOf reports by returning parameterCount().
    static std::optional<DenseMap> of(const Network& network, const MatrixUpdate& update) {
        if (!network.everyEntryTracks()) return std::nullopt;
        DenseMap map;
        for (const Matrix* matrix : update.parameters) {
            bool bias = false;
            const std::size_t p = network.parameterOf(matrix, bias);
            if (p == network.parameterCount()) return std::nullopt;
            map.layer.push_back(p);
            map.bias.push_back(bias);
        }
        return map;
    }
};

}  // namespace

// A network optimizer wins when both are set; only the matrix path counts nextStep up.
void Stepper::step() {
    if (network != nullptr) {
        network->optimize();
        network->resetGrad();
        return;
    }
    matrices->step(settings, nextStep);
    matrices->clearGradients();
    ++nextStep;
}

void train(const Network& network, const Loss& loss, const Dataset& data,
           const std::int64_t* order, std::size_t batchSize, std::size_t firstBatch,
           std::size_t lastBatch, Stepper& stepper, std::vector<double>& losses) {
    Batch batch;
    const std::size_t rows = data.inputs.rows;
    // Example: 10 rows in batches of 4 give 3 batches per epoch. Batch index 4 is epoch 1's first,
    // starting at order + 10 with 4 rows. Index 5 starts at order + 18 with min(4, 10 - 8) = 2
    // rows.
    const std::size_t perEpoch = (rows + batchSize - 1) / batchSize;
    const auto rowsOf = [&](std::size_t index) {
        const std::size_t within = index % perEpoch * batchSize;
        return std::make_pair(order + index / perEpoch * rows + within,
                              std::min(batchSize, rows - within));
    };
    const std::optional<DenseMap> map =
        stepper.matrices != nullptr ? DenseMap::of(network, *stepper.matrices) : std::nullopt;
    // Without a dense map, each step goes through the network's own gradients and stepper.step().
    if (!map) {
        for (std::size_t index = firstBatch; index < lastBatch; ++index) {
            const auto [picked, size] = rowsOf(index);
            const Input input = batch.take(data, picked, size);
            losses.push_back(network.lossAndGrad(input, loss, batch.labels.data(),
                                                 batch.classes.data(), true));
            stepper.step();
        }
        return;
    }
    // Dense: the same steps on copies, written back at the end, however the run ends.
    DenseParameters parameters = network.readParameters(true);
    std::vector<MatrixUpdate::Dense> dense;
    for (std::size_t k = 0; k < map->layer.size(); ++k) {
        DenseParameters::Layer& d = parameters.layers[map->layer[k]];
        // Each pair points at a parameter's values and gradient inside the copies, in the same
        // order as the update's matrices.
        dense.push_back(map->bias[k] ? MatrixUpdate::Dense{d.b.data(), d.db.data()}
                                     : MatrixUpdate::Dense{d.W.data(), d.dW.data()});
    }
    struct WriteBack {
        const Network& network;
        const DenseParameters& parameters;
        const MatrixUpdate& update;
        bool stepped = false;  // the optimizer's gradients were cleared at least once
        // Runs on return and during unwinding alike, so the network ends holding the copies'
        // values either way.
        ~WriteBack() {
            network.writeParameters(parameters);
            if (stepped) update.clearGradients();
        }
    } writeBack{network, parameters, *stepper.matrices};
    Workspace work;
    for (std::size_t index = firstBatch; index < lastBatch; ++index) {
        const auto [picked, size] = rowsOf(index);
        const Input input = batch.take(data, picked, size);
        const double value = network.step(input, loss, batch.labels.data(), batch.classes.data(),
                                          parameters, work);
        // Uses the same nextStep as the other path, then counts it up as Stepper::step does.
        stepper.matrices->stepDense(stepper.settings, stepper.nextStep, dense);
        ++stepper.nextStep;
        // Zeroes the stepped gradients in the copies, as clearGradients would on the update's own
        // matrices.
        for (std::size_t k = 0; k < map->layer.size(); ++k) {
            DenseParameters::Layer& d = parameters.layers[map->layer[k]];
            std::vector<double>& grads = map->bias[k] ? d.db : d.dW;
            std::fill(grads.begin(), grads.end(), 0.0);
        }
        writeBack.stepped = true;
        // Called after every update, before the next batch's step reads the parameters.
        network.refreshTransposes(parameters);
        // Appended only once the step and its zeroing are done.
        losses.push_back(value);
    }
}

}  // namespace tessaly::additions::compiled
