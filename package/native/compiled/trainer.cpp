#include "package/native/compiled/trainer.h"

#include <algorithm>

namespace tessaly::additions::compiled {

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
           const std::int64_t* order, std::size_t count, std::size_t batchSize,
           std::size_t firstBatch, std::size_t lastBatch, Stepper& stepper,
           std::vector<double>& losses) {
    const std::size_t cols = data.inputs.cols;
    std::vector<double> inputs, labels;
    std::vector<std::int32_t> classes;
    for (std::size_t batch = firstBatch; batch < lastBatch; ++batch) {
        const std::size_t begin = batch * batchSize;
        const std::size_t rows = std::min(batchSize, count - begin);
        inputs.resize(rows * cols);
        labels.resize(data.labels != nullptr ? rows * data.labelCols : 0);
        classes.resize(data.classes != nullptr ? rows : 0);
        for (std::size_t r = 0; r < rows; ++r) {
            const auto row = static_cast<std::size_t>(order[begin + r]);
            std::copy_n(data.inputs.values + row * cols, cols, inputs.data() + r * cols);
            if (data.labels != nullptr)
                std::copy_n(data.labels + row * data.labelCols, data.labelCols,
                            labels.data() + r * data.labelCols);
            if (data.classes != nullptr) classes[r] = data.classes[row];
        }
        const double value = network.lossAndGrad({inputs.data(), rows, cols}, loss,
                                                 labels.data(), classes.data(), true);
        stepper.step();
        losses.push_back(value);
    }
}

}  // namespace tessaly::additions::compiled
