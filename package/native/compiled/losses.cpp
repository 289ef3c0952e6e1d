// Each loss as its recorded graph computes it: the same values folded row by row into 0.0, and,
// for the gradient, each node's local derivative times the gradient reaching it, added to what
// the node already holds (0.0 for a fresh node), step by step down the same nodes.
#include "package/native/compiled/losses.h"

#include <cmath>

#include "package/native/loss_rules.h"
#include "training/loss_checks.h"

namespace tessaly::additions::compiled {

namespace {

// What the backward pass does at every node: derivative x gradient + what was there.
inline double pass(double derivative, double grad, double held = 0.0) {
    return derivative * grad + held;
}

// The gradient of the folded total: the seed 1.0, through the division of a mean.
double totalGradient(const Loss& loss, double count) {
    return loss.mean ? pass(1.0 / count, 1.0) : 1.0;
}

double countOf(std::size_t rows, std::size_t cols) {
    return static_cast<double>(static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(cols));
}

double entryLoss(const Loss& loss, const double* p, std::size_t rows, std::size_t cols,
                 const double* labels, double* grad) {
    const std::size_t count = rows * cols;
    const bool subtracted = loss.kind == LossKind::BinaryCrossEntropy ||
                            loss.kind == LossKind::ClampedBinaryCrossEntropy;
    const double n = countOf(rows, cols);
    // Every term receives the total's gradient, negated where the fold subtracts it.
    const double termGrad = pass(subtracted ? -1.0 : 1.0, totalGradient(loss, n));
    double total = 0.0;
    for (std::size_t at = 0; at < count; ++at) {
        const double y = labels[at], x = p[at];
        double term = 0.0, g = 0.0;
        switch (loss.kind) {
            case LossKind::SquaredError: {
                const double v = y - x;
                term = v * v;
                g = pass(-1.0, pass(v + v, termGrad));
                break;
            }
            case LossKind::AbsoluteError: {
                const double v = y - x;
                term = std::fabs(v);
                g = pass(-1.0, pass(v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0), termGrad));
                break;
            }
            case LossKind::LogitBinaryCrossEntropy: {
                const loss_rules::LogitTerm t = loss_rules::logitTerm(x, y);
                term = t.value;
                g = pass(t.slope, termGrad);
                break;
            }
            case LossKind::BinaryCrossEntropy: {
                const double a = loss.eps + x, b = loss.eps + (1.0 - x), notY = 1.0 - y;
                term = y * std::log(a) + notY * std::log(b);
                const double branch = pass(1.0, termGrad);  // each product of the term's sum
                const double fromNotP = pass(-1.0, pass(1.0, pass(1.0 / b, pass(notY, branch))));
                g = pass(1.0, pass(1.0 / a, pass(y, branch)), fromNotP);
                break;
            }
            case LossKind::ClampedBinaryCrossEntropy: {
                if (!(x >= 0.0 && x <= 1.0)) throw NotAProbability{at / cols, at % cols, x};
                const auto logP = loss_rules::clampedLog(x);
                const auto logNotP = loss_rules::clampedLogOneMinus(x);
                const double notY = 1.0 - y;
                term = y * logP.value + notY * logNotP.value;
                const double branch = pass(1.0, termGrad);
                const double fromNotP = pass(logNotP.slope, pass(notY, branch));
                g = pass(logP.slope, pass(y, branch), fromNotP);
                break;
            }
            default:
                break;
        }
        total = subtracted ? total - term : total + term;
        if (grad != nullptr) grad[at] = g;
    }
    return loss.mean ? total / n : total;
}

double classLoss(const Loss& loss, const double* p, std::size_t rows, std::size_t cols,
                 const std::int32_t* classes, double* grad) {
    const double n = static_cast<double>(rows);
    const double termGrad = pass(-1.0, totalGradient(loss, n));  // the fold subtracts
    double total = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* x = p + i * cols;
        double* g = grad != nullptr ? grad + i * cols : nullptr;
        const auto k = static_cast<std::size_t>(classes[i]);
        if (loss.kind == LossKind::ProbabilityCrossEntropy) {
            const double a = loss.eps + x[k];
            total = total - std::log(a);
            if (g != nullptr) {
                // The other entries pass through nodes that record them with derivative 0.0.
                for (std::size_t j = 0; j < cols; ++j) g[j] = pass(0.0, termGrad);
                g[k] = pass(1.0, pass(1.0 / a, termGrad));
            }
            continue;
        }
        double m = x[0];
        for (std::size_t j = 1; j < cols; ++j)
            if (x[j] > m) m = x[j];
        double sum = 0.0;
        for (std::size_t j = 0; j < cols; ++j) sum = sum + std::exp(x[j] - m);
        const double logSum = std::log(sum);
        const double lse = m + logSum;
        total = total - (x[k] - lse);
        if (g == nullptr) continue;
        const double sumGrad = pass(1.0 / sum, pass(1.0, pass(-1.0, termGrad)));
        double chain = sumGrad;  // the sum's chain of additions, from its last term down
        for (std::size_t j = cols; j-- > 0;) {
            const double e = pass(1.0, chain);
            const double shifted = x[j] - m;
            g[j] = pass(1.0, pass(std::exp(shifted), e), j == k ? pass(1.0, termGrad) : 0.0);
            chain = pass(1.0, chain);
        }
    }
    return loss.mean ? total / n : total;
}

}  // namespace

std::vector<std::int32_t> labelClasses(const double* labels, std::int32_t labelRows,
                                       std::int32_t labelCols, std::int32_t rows,
                                       std::int32_t classes, LossKind kind) {
    loss_checks::requireClassColumn(labelRows, labelCols, rows,
                                    kind == LossKind::LogitCrossEntropy ? "logits" : "preds");
    std::vector<std::int32_t> found(static_cast<std::size_t>(rows));
    for (std::int32_t i = 0; i < rows; ++i)
        found[static_cast<std::size_t>(i)] = loss_checks::classIndex(labels[i], i, classes);
    return found;
}

bool takesClasses(LossKind kind) {
    return kind == LossKind::ProbabilityCrossEntropy || kind == LossKind::LogitCrossEntropy;
}

double evaluateLoss(const Loss& loss, const double* p, std::size_t rows, std::size_t cols,
                    const double* labels, const std::int32_t* classes, double* grad) {
    return takesClasses(loss.kind) ? classLoss(loss, p, rows, cols, classes, grad)
                                   : entryLoss(loss, p, rows, cols, labels, grad);
}

}  // namespace tessaly::additions::compiled
