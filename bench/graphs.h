// The graphs every engine benchmark runs: a layer's forward pass with its loss, a long scalar
// chain, and a softmax with its cross-entropy.
#pragma once

#include "matrix/Matrix.h"
#include "training/losses.h"

namespace bench_graphs {

using tessaly::Matrix;
using tessaly::Var;

inline Matrix filled(int rows, int cols, bool requires_grad) {
    Matrix m(rows, cols, requires_grad);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m.at(i, j).setVal(0.01 * ((i * 7 + j * 3) % 17) - 0.08);
    return m;
}

// A 32x64 batch through a 64x64 layer with bias and ReLU, reduced by the squared error.
struct MatmulBiasReluMSE {
    Matrix X = filled(32, 64, false);
    Matrix W = filled(64, 64, true);
    Matrix b = filled(1, 64, true);
    Matrix target = filled(32, 64, false);
    Var build() const { return tessaly::MSELoss(target, X.matmul(W).add(b).relu()); }
};

// The same, with an absolute error computed on the same predictions and dropped at once, as a
// logged metric would be: every prediction keeps a use that the loss does not reach.
struct MatmulBiasReluMSEWithMetric : MatmulBiasReluMSE {
    Var build() const {
        const Matrix predictions = X.matmul(W).add(b).relu();
        tessaly::MAELoss(target, predictions);
        return tessaly::MSELoss(target, predictions);
    }
};

// One value rebuilt by a million multiply-add steps.
struct ScalarChain {
    Var build() const {
        Var y(0.5);
        for (int i = 0; i < 1'000'000; ++i) y = y.multiply(0.999999).add(1e-7);
        return y;
    }
};

// Row-wise softmax of 256x10 scores and the cross-entropy of its probabilities.
struct SoftmaxCrossEntropy {
    Matrix logits = filled(256, 10, true);
    Matrix labels = [] {
        Matrix m(256, 1, false);
        for (int i = 0; i < 256; ++i) m.at(i, 0).setVal(i % 10);
        return m;
    }();
    Var build() const { return tessaly::CrossEntropyLoss(labels, logits.softmax(), 1e-9); }
};

}  // namespace bench_graphs
