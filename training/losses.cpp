#include "training/losses.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "autodiff/Interrupt.h"
#include "training/loss_checks.h"
#include "training/loss_terms.h"

namespace tessaly {

using loss_terms::entryCount;
using loss_terms::Fold;
using loss_terms::foldEntries;

namespace {

void checkSameShape(const Matrix& labels, const Matrix& preds) {
    loss_checks::requireSameShape(labels.rows(), labels.cols(), preds.rows(), preds.cols());
}

void checkClassLabels(const Matrix& labels, const Matrix& second, const char* secondName) {
    loss_checks::requireClassColumn(labels.rows(), labels.cols(), second.rows(), secondName);
}

std::int32_t classIndex(const Matrix& labels, std::int32_t row, std::int32_t classes) {
    return loss_checks::classIndex(labels.at(row, 0).getVal(), row, classes);
}

// The labelled term of a row, passed on unchanged through nodes that also record each other
// entry of the row, with derivative 0.0. Every use of the row's entries is then reached from the
// loss, so that backward() carries the gradient on through a softmax that made the row: its sum
// node waits for every entry of the row.
Var recordingRestOfRow(Var term, const Matrix& preds, std::int32_t row, std::int32_t labelled) {
    for (std::int32_t j = 0; j < preds.cols(); ++j) {
        if (j != labelled)
            term = Var::fromBinary(Op::Identity, term.getVal(), term, 1.0, preds.at(row, j), 0.0);
    }
    return term;
}

}  // namespace

Var MSELoss(const Matrix& labels, const Matrix& preds) {
    checkSameShape(labels, preds);
    return foldEntries(labels, preds, Fold::Add, loss_terms::squaredError)
        .divide(entryCount(labels));
}

Var MAELoss(const Matrix& labels, const Matrix& preds) {
    checkSameShape(labels, preds);
    return foldEntries(labels, preds, Fold::Add, loss_terms::absoluteError)
        .divide(entryCount(labels));
}

Var BCELoss(const Matrix& labels, const Matrix& preds, double eps) {
    checkSameShape(labels, preds);
    const auto term = [eps](const Var& y, const Var& p) {
        const Var logP = p.add(eps).log();
        const Var logNotP = Var(1.0, false).subtract(p).add(eps).log();
        return loss_terms::binaryCrossEntropyTerm(y, logP, logNotP);
    };
    return foldEntries(labels, preds, Fold::Subtract, term).divide(entryCount(labels));
}

// The cross-entropies read copies of their matrices, taken as they begin (see Matrix).
Var CrossEntropyLoss(const Matrix& labelsGiven, const Matrix& predsGiven, double eps) {
    checkClassLabels(labelsGiven, predsGiven, "preds");
    const Matrix labels = labelsGiven;
    const Matrix preds = predsGiven;
    Var total(0.0, false);
    InterruptPoll poll;
    for (std::int32_t i = 0; i < labels.rows(); ++i) {
        poll.step(static_cast<std::size_t>(preds.cols()) + 1);
        const std::int32_t k = classIndex(labels, i, preds.cols());
        total = total.subtract(recordingRestOfRow(preds.at(i, k).add(eps).log(), preds, i, k));
    }
    return total.divide(static_cast<double>(labels.rows()));
}

Var CrossEntropyLossWithLogits(const Matrix& labelsGiven, const Matrix& logitsGiven,
                               double /*eps*/) {
    checkClassLabels(labelsGiven, logitsGiven, "logits");
    const Matrix labels = labelsGiven;
    const Matrix logits = logitsGiven;
    const std::int32_t classes = logits.cols();
    Var total(0.0, false);
    InterruptPoll poll;
    for (std::int32_t i = 0; i < labels.rows(); ++i) {
        poll.step(static_cast<std::size_t>(classes) + 1);
        const std::int32_t k = classIndex(labels, i, classes);
        total = total.subtract(loss_terms::logSoftmaxAt(logits, i, k));
    }
    return total.divide(static_cast<double>(labels.rows()));
}

}  // namespace tessaly
