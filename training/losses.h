#pragma once

#include "autodiff/Var.h"
#include "matrix/Matrix.h"

namespace tessaly {

// Losses reduce a matrix of labels and a matrix of predictions to one Var that carries the
// whole history back to the entries of both. Shape errors throw std::runtime_error before any
// node is recorded; class-index errors throw while the rows are being accumulated.

// Mean of (label - pred)^2 over all entries.
TESSALY_API Var MSELoss(const Matrix& labels, const Matrix& preds);

// Mean of |label - pred| over all entries.
TESSALY_API Var MAELoss(const Matrix& labels, const Matrix& preds);

// Mean binary cross-entropy over all entries; eps keeps both logarithms off zero.
TESSALY_API Var BCELoss(const Matrix& labels, const Matrix& preds, double eps);

// Mean of -log(p + eps) for the labelled class of each row. labels is (N, 1) and holds class
// indices as values (truncated toward zero); preds rows are taken as probabilities as they stand.
TESSALY_API Var CrossEntropyLoss(const Matrix& labels, const Matrix& preds, double eps);

// The same from unnormalised scores, through a log-sum-exp shifted by each row's maximum.
// eps is accepted for a uniform signature and not used.
TESSALY_API Var CrossEntropyLossWithLogits(const Matrix& labels, const Matrix& logits, double eps);

}  // namespace tessaly
