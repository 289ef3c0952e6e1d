#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/native/compiled/network.h"
#include "package/native/matrix_update.h"
#include "training/Optimizer.h"

// Training steps run back to back in C++: each takes its batch's rows, computes the loss and the
// gradients as Network::lossAndGrad does, steps the optimizer and clears the gradients, exactly
// as the same calls made one by one from Python would.
namespace tessaly::additions::compiled {

// The optimizer that steps after each batch: a network optimizer (optimize(), then
// resetGrad()), or a tessaly.optim one (its update at step t, then its gradients cleared).
struct Stepper {
    Optimizer* network = nullptr;
    const MatrixUpdate* matrices = nullptr;
    MatrixUpdate::Settings settings;
    std::int64_t nextStep = 1;  // tessaly.optim: the t of the next step; counts up as steps run

    void step();
};

// A whole data set: rows of inputs and, per row, labels (labelCols of them) or a class.
struct Dataset {
    Input inputs;
    const double* labels = nullptr;
    std::size_t labelCols = 0;
    const std::int32_t* classes = nullptr;
};

// Batches [firstBatch, lastBatch) of one or more epochs whose orders of the data set's rows
// stand back to back in `order`: each epoch's rows in batches of batchSize (its last batch may
// be shorter), batches counted on from one epoch to the next. Appends each step's loss to
// `losses` as the step completes, so that on an exception it holds the steps that did.
void train(const Network& network, const Loss& loss, const Dataset& data,
           const std::int64_t* order, std::size_t batchSize, std::size_t firstBatch,
           std::size_t lastBatch, Stepper& stepper, std::vector<double>& losses);

}  // namespace tessaly::additions::compiled
