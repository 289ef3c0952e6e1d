#include "package/native/losses.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "autodiff/Interrupt.h"
#include "training/loss_terms.h"

namespace tessaly::additions {

namespace {

using loss_terms::Fold;
using loss_terms::foldEntries;

// Where PyTorch floors the logarithms of its binary cross-entropy.
constexpr double kLogFloor = -100.0;

void requireSameShape(const Matrix& pred, const Matrix& target) {
    if (pred.rows() != target.rows() || pred.cols() != target.cols())
        throw std::invalid_argument("loss: the target's shape differs from the prediction's");
}

Var reduced(const Var& total, double count, Reduction reduction) {
    return reduction == Reduction::Mean ? total.divide(count) : total;
}

// log(p), floored at -100 with a flat derivative, so p = 0 gives -100 and not -inf.
Var clampedLog(const Var& p) {
    const double x = p.getVal();
    const double value = std::log(x);
    if (value < kLogFloor) return Var::fromUnary(Op::ClampedLog, kLogFloor, p, 0.0);
    return Var::fromUnary(Op::ClampedLog, value, p, 1.0 / x);
}

// log(1 - p) as log1p(-p), which keeps its digits for small p; floored as clampedLog is.
Var clampedLogOneMinus(const Var& p) {
    const double x = p.getVal();
    const double value = std::log1p(-x);
    if (value < kLogFloor) return Var::fromUnary(Op::ClampedLogOneMinus, kLogFloor, p, 0.0);
    return Var::fromUnary(Op::ClampedLogOneMinus, value, p, -1.0 / (1.0 - x));
}

// One node over (logit, target): max(x, 0) - x y + log1p(exp(-|x|)), its first part taken as
// x (1 - y) or -x y so that a target near 1 cancels nothing. Only exp(-|x|) is taken, so no
// logit overflows, and the slope sigmoid(x) - y is formed from the smaller sigmoid,
// sigmoid(-|x|), which keeps its digits: for x >= 0 it is (1 - y) - sigmoid(-x).
Var logitTerm(const Var& target, const Var& logit) {
    const double x = logit.getVal();
    const double y = target.getVal();
    const double e = std::exp(-std::fabs(x));
    const double smallSigmoid = e / (1.0 + e);
    const bool positive = x >= 0.0;
    const double value = (positive ? x * (1.0 - y) : -x * y) + std::log1p(e);
    const double slope = positive ? (1.0 - y) - smallSigmoid : smallSigmoid - y;
    return Var::fromBinary(Op::BinaryCrossEntropyWithLogits, value, logit, slope, target, -x);
}

}  // namespace

Var mseLoss(const Matrix& pred, const Matrix& target, Reduction reduction) {
    requireSameShape(pred, target);
    return reduced(foldEntries(target, pred, Fold::Add, loss_terms::squaredError),
                   loss_terms::entryCount(pred), reduction);
}

Var l1Loss(const Matrix& pred, const Matrix& target, Reduction reduction) {
    requireSameShape(pred, target);
    return reduced(foldEntries(target, pred, Fold::Add, loss_terms::absoluteError),
                   loss_terms::entryCount(pred), reduction);
}

Var binaryCrossEntropy(const Matrix& probs, const Matrix& target, Reduction reduction) {
    requireSameShape(probs, target);
    const auto term = [](const Var& y, const Var& p) {
        const Var logP = clampedLog(p);
        const Var logNotP = clampedLogOneMinus(p);
        return loss_terms::binaryCrossEntropyTerm(y, logP, logNotP);
    };
    return reduced(foldEntries(target, probs, Fold::Subtract, term),
                   loss_terms::entryCount(probs), reduction);
}

Var binaryCrossEntropyWithLogits(const Matrix& logits, const Matrix& target,
                                 Reduction reduction) {
    requireSameShape(logits, target);
    return reduced(foldEntries(target, logits, Fold::Add, logitTerm),
                   loss_terms::entryCount(logits), reduction);
}

Var crossEntropy(const Matrix& logits, const std::vector<std::int32_t>& classes,
                 Reduction reduction) {
    if (classes.size() != static_cast<std::size_t>(logits.rows()))
        throw std::invalid_argument("cross_entropy: one class per row of logits is needed");
    for (const std::int32_t k : classes)
        if (k < 0 || k >= logits.cols())
            throw std::invalid_argument("cross_entropy: a class index is out of range");
    Var total(0.0, false);
    InterruptPoll poll;
    for (std::int32_t i = 0; i < logits.rows(); ++i) {
        poll.step(static_cast<std::size_t>(logits.cols()) + 1);
        const std::int32_t k = classes[static_cast<std::size_t>(i)];
        total = total.subtract(loss_terms::logSoftmaxAt(logits, i, k));
    }
    return reduced(total, static_cast<double>(logits.rows()), reduction);
}

}  // namespace tessaly::additions
