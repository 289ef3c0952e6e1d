#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The ten losses (the network module's five and the package's five) over dense outputs: each
// value as the recorded loss computes it, and the gradient reaching each output entry as a
// backward pass from the loss, seeded with 1.0, leaves it.
namespace tessaly::additions::compiled {

enum class LossKind {
    SquaredError,               // MSELoss, ts.mse_loss
    AbsoluteError,              // MAELoss, ts.l1_loss
    BinaryCrossEntropy,         // BCELoss: the logs of p + eps and 1 - p + eps
    ClampedBinaryCrossEntropy,  // ts.binary_cross_entropy: logs floored at -100
    LogitBinaryCrossEntropy,    // ts.binary_cross_entropy_with_logits
    ProbabilityCrossEntropy,    // CrossEntropyLoss: log(p_k + eps)
    LogitCrossEntropy,          // CrossEntropyLossWithLogits, ts.cross_entropy
};

struct Loss {
    LossKind kind;
    double eps = 0.0;
    bool mean = true;  // the sum over the count; otherwise the sum
};

// Whether the targets are one class index per row; otherwise a label per output entry.
bool takesClasses(LossKind kind);

// The class of each row from a column of labels, by the network losses' checks and messages:
// the labels' shape against the outputs', then each label truncated toward zero.
std::vector<std::int32_t> labelClasses(const double* labels, std::int32_t labelRows,
                                       std::int32_t labelCols, std::int32_t rows,
                                       std::int32_t classes, LossKind kind);

// Thrown by ts.binary_cross_entropy's loss for an output that is not a probability.
struct NotAProbability {
    std::size_t row;
    std::size_t col;
    double value;
};

// The loss of outputs p (rows x cols). Targets are labels (rows x cols) or classes (rows), already
// checked. With grad (rows x cols) given, it receives the gradient of each output entry.
double evaluateLoss(const Loss& loss, const double* p, std::size_t rows, std::size_t cols,
                    const double* labels, const std::int32_t* classes, double* grad);

}  // namespace tessaly::additions::compiled
