/*
 * Builds recorded loss graphs over a prediction matrix and its targets. Each loss checks its
 * reduction and shapes before any node is made, folds per-entry terms into one Var total, and for
 * a mean divides by a count. The logarithmic and logit terms take their values and slopes from
 * loss_rules and are each recorded as a single node, so the compiled path computes the same
 * numbers.
 */
#include "package/native/losses.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "autodiff/Interrupt.h"
#include "package/native/loss_rules.h"
#include "training/loss_terms.h"

namespace tessaly::additions {

namespace {

using loss_terms::Fold;
using loss_terms::foldEntries;

// A Reduction made from any other integer (Reduction(5)) is refused before any node is made.
void requireReduction(Reduction reduction) {
    if (reduction != Reduction::Mean && reduction != Reduction::Sum)
        throw std::invalid_argument("loss: the reduction must be Reduction.MEAN or Reduction.SUM");
}

void requireSameShape(const Matrix& pred, const Matrix& target) {
    if (pred.rows() != target.rows() || pred.cols() != target.cols())
        throw std::invalid_argument("loss: the target's shape differs from the prediction's");
}

// Example: a 2 x 3 prediction whose terms total 12 gives 12 / 6 = 2 under Mean and 12 under Sum.
Var reduced(const Var& total, double count, Reduction reduction) {
    return reduction == Reduction::Mean ? total.divide(count) : total;
}

Var clampedLog(const Var& p) {
    // The value and local derivative come from loss_rules, so p = 0 records -100 with slope 0.
    const auto [value, slope] = loss_rules::clampedLog(p.getVal());
    return Var::fromUnary(Op::ClampedLog, value, p, slope);
}

Var clampedLogOneMinus(const Var& p) {
    const auto [value, slope] = loss_rules::clampedLogOneMinus(p.getVal());
    return Var::fromUnary(Op::ClampedLogOneMinus, value, p, slope);
}

// One node over (logit, target).
Var logitTerm(const Var& target, const Var& logit) {
    // A slope by the target (-x) is recorded alongside the slope by the logit.
    const auto term = loss_rules::logitTerm(logit.getVal(), target.getVal());
    return Var::fromBinary(Op::BinaryCrossEntropyWithLogits, term.value, logit, term.slope,
                           target, term.targetSlope);
}

}  // namespace

Var mseLoss(const Matrix& pred, const Matrix& target, Reduction reduction) {
    requireReduction(reduction);
    requireSameShape(pred, target);
    return reduced(foldEntries(target, pred, Fold::Add, loss_terms::squaredError),
                   loss_terms::entryCount(pred), reduction);
}

Var l1Loss(const Matrix& pred, const Matrix& target, Reduction reduction) {
    requireReduction(reduction);
    requireSameShape(pred, target);
    return reduced(foldEntries(target, pred, Fold::Add, loss_terms::absoluteError),
                   loss_terms::entryCount(pred), reduction);
}

Var binaryCrossEntropy(const Matrix& probs, const Matrix& target, Reduction reduction) {
    requireReduction(reduction);
    requireSameShape(probs, target);
    // Takes the target first and the prediction second, matching the order in which foldEntries is
    // given them here.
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
    requireReduction(reduction);
    requireSameShape(logits, target);
    return reduced(foldEntries(target, logits, Fold::Add, logitTerm),
                   loss_terms::entryCount(logits), reduction);
}

Var crossEntropy(const Matrix& logitsGiven, const std::vector<std::int32_t>& classes,
                 Reduction reduction) {
    requireReduction(reduction);
    const Matrix logits = logitsGiven;  // read as it was when the loss began (see Matrix)
    // The class checks run before any node exists, so a bad class leaves no partial graph.
    if (classes.size() != static_cast<std::size_t>(logits.rows()))
        throw std::invalid_argument("cross_entropy: one class per row of logits is needed");
    for (const std::int32_t k : classes)
        if (k < 0 || k >= logits.cols())
            throw std::invalid_argument("cross_entropy: a class index is out of range");
    // Starts from a constant zero; each row subtracts the log-softmax at its class, summing
    // negative log-likelihoods.
    Var total(0.0, false);
    InterruptPoll poll;
    for (std::int32_t i = 0; i < logits.rows(); ++i) {
        // Each row counts as cols + 1 units of work toward the interrupt check.
        poll.step(static_cast<std::size_t>(logits.cols()) + 1);
        const std::int32_t k = classes[static_cast<std::size_t>(i)];
        total = total.subtract(loss_terms::logSoftmaxAt(logits, i, k));
    }
    // Mean divides by rows, not entries: 4 rows of 3 classes divide by 4.
    return reduced(total, static_cast<double>(logits.rows()), reduction);
}

}  // namespace tessaly::additions
