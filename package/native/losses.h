#pragma once

#include <cstdint>
#include <vector>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"

// The package's losses, in the argument order users of other libraries expect: prediction, then
// target. Each folds one term per entry (per row for cross_entropy) into a non-tracking 0.0, row
// by row, as the core's losses do; Reduction::Mean then divides by the count of terms. The
// Python layer checks arguments first and gives the clear errors; the checks here only keep a
// direct caller from reading out of bounds (std::invalid_argument).
namespace tessaly::additions {

enum class Reduction { Mean = 0, Sum = 1 };

// (target - pred)^2 and |target - pred| per entry: with Mean, MSELoss / MAELoss(target, pred).
Var mseLoss(const Matrix& pred, const Matrix& target, Reduction reduction);
Var l1Loss(const Matrix& pred, const Matrix& target, Reduction reduction);

// -(y log p + (1 - y) log(1 - p)) per entry, each logarithm floored at -100 so that p = 0 or 1
// stays finite; no eps is added. Probabilities must be in [0, 1] (checked by the caller).
Var binaryCrossEntropy(const Matrix& probs, const Matrix& target, Reduction reduction);

// max(x, 0) - x y + log1p(exp(-|x|)) per entry, the binary cross-entropy of sigmoid(x) without
// taking it: one node each, finite for any finite logit.
Var binaryCrossEntropyWithLogits(const Matrix& logits, const Matrix& target,
                                 Reduction reduction);

// logsumexp(row) - x_k per row, k the row's class: with Mean, CrossEntropyLossWithLogits.
Var crossEntropy(const Matrix& logits, const std::vector<std::int32_t>& classes,
                 Reduction reduction);

}  // namespace tessaly::additions
