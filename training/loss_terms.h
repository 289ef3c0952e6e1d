#pragma once

#include <cstddef>
#include <cstdint>

#include "autodiff/Interrupt.h"
#include "autodiff/Var.h"
#include "matrix/Matrix.h"

// Each loss's per-entry or per-row term and the fold that sums them, defined once: the core's
// losses (training/losses.cpp) and the package's (package/native/losses.cpp) both build their
// graphs from these, so the two agree to the bit.
namespace tessaly::loss_terms {

// (label - pred)^2 as one square node over the difference.
inline Var squaredError(const Var& label, const Var& pred) {
    const Var d = label.subtract(pred);
    const double v = d.getVal();
    return Var::fromUnary(Op::Square, v * v, d, v + v);
}

inline Var absoluteError(const Var& label, const Var& pred) { return label.subtract(pred).abs(); }

// y log p + (1 - y) log(1 - p) from the two logarithms, however the loss guards them. Losses
// subtract it from their total.
inline Var binaryCrossEntropyTerm(const Var& label, const Var& logP, const Var& logNotP) {
    const Var notLabel = Var(1.0, false).subtract(label);
    const Var positive = label.multiply(logP);
    const Var negative = notLabel.multiply(logNotP);
    return positive.add(negative);
}

// x_k - logsumexp(x) for row i of the logits, with k a valid class. The log-sum-exp is shifted
// by the row's maximum, a plain double: the shift cancels out of the result, so it carries no
// gradient. A NaN never becomes the maximum.
inline Var logSoftmaxAt(const Matrix& logits, std::int32_t i, std::int32_t k) {
    const std::int32_t classes = logits.cols();
    double m = logits.at(i, 0).getVal();
    for (std::int32_t j = 1; j < classes; ++j)
        if (logits.at(i, j).getVal() > m) m = logits.at(i, j).getVal();
    Var sum(0.0, false);
    for (std::int32_t j = 0; j < classes; ++j) {
        const Var& x = logits.at(i, j);
        sum = sum.add(Var::fromUnary(Op::Subtract, x.getVal() - m, x, 1.0).exp());
    }
    const Var logSumExp = sum.log().add(m);
    return logits.at(i, k).subtract(logSumExp);
}

// Entry count as a double; 64-bit so that no shape can overflow the product.
inline double entryCount(const Matrix& m) {
    return static_cast<double>(static_cast<std::int64_t>(m.rows()) *
                               static_cast<std::int64_t>(m.cols()));
}

// How a fold takes each term into its total: the cross-entropies subtract their log terms.
enum class Fold { Add, Subtract };

// term(label, pred) of every entry, row by row, folded into a non-tracking 0.0 that never
// becomes a parent. The shapes must match; the caller has checked them. It reads copies of both
// matrices, taken as it begins (see Matrix).
template <typename Term>
Var foldEntries(const Matrix& labelsGiven, const Matrix& predsGiven, Fold fold, Term term) {
    const Matrix labels = labelsGiven;
    const Matrix preds = predsGiven;
    Var total(0.0, false);
    InterruptPoll poll;
    for (std::int32_t i = 0; i < labels.rows(); ++i) {
        poll.step(static_cast<std::size_t>(labels.cols()) + 1);
        for (std::int32_t j = 0; j < labels.cols(); ++j) {
            const Var t = term(labels.at(i, j), preds.at(i, j));
            total = fold == Fold::Add ? total.add(t) : total.subtract(t);
        }
    }
    return total;
}

}  // namespace tessaly::loss_terms
