/*
 * Checks the five training losses against plain-double references and central differences, the
 * graph each one records, and how each one fails. The shared table from cases() drives the value,
 * gradient and accumulator-chain tests. The references get grids copied out by valuesOf.
 * numericGrad works on detached copies, so the finite differences never add to the graph that
 * backwardFrom has just filled. The failure tests compare messages through messageOf. They also
 * check that a shape error leaves no node recorded, while a bad class index leaves the earlier
 * rows recorded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"
#include "test_support.h"
#include "training/losses.h"

namespace tessaly {
namespace {

using test_support::backwardFrom;
using test_support::centralDifference;
using test_support::matrixOf;
using test_support::messageOf;

using Grid = test_support::Rows;
using LossFn = std::function<Var(const Matrix&, const Matrix&)>;
// The loss recomputed on plain doubles, in the operation order the library promises.
using Reference = std::function<double(const Grid&, const Grid&)>;

// NaN and infinity serve both as class labels that must be rejected and as eps values that the
// logits loss must ignore.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies only the values, row by row, so a reference computes on doubles and can record nothing.
Grid valuesOf(const Matrix& m) {
    Grid g(m.rows(), std::vector<double>(m.cols()));
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j) g[i][j] = m.at(i, j).getVal();
    return g;
}

// Central difference of the loss in one entry, on detached copies so nothing is recorded.
double numericGrad(const LossFn& loss, const Matrix& labels, const Matrix& preds, bool inLabels,
                   std::int32_t i, std::int32_t j) {
    // Detached copies let lossAt move one entry and rebuild the loss as often as centralDifference
    // asks, without adding children to the caller's nodes or changing their values.
    Matrix l = labels.detach(), p = preds.detach();
    // A reference into the copy, so each setVal moves exactly the entry being differentiated; the
    // copy is left at the last probed value and then discarded.
    Var& entry = inLabels ? l.at(i, j) : p.at(i, j);
    const auto lossAt = [&](double v) {
        entry.setVal(v);
        return loss(l, p).getVal();
    };
    return centralDifference(lossAt, entry.getVal());
}

// No children and no parents means no operation used this entry and none produced it, so a failing
// loss threw before building anything.
void expectUntouched(const Matrix& m) {
    for (std::int32_t i = 0; i < m.rows(); ++i) {
        for (std::int32_t j = 0; j < m.cols(); ++j) {
            EXPECT_EQ(m.at(i, j).node()->child_count, 0);
            EXPECT_TRUE(m.at(i, j).node()->parents.empty());
        }
    }
}

// ---- Reference computations, step for step ----

double refMSE(const Grid& y, const Grid& p) {
    // Every comparison with the library is exact, so the sum starts at 0.0 and adds entries row by
    // row, left to right, one term at a time.
    double total = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
        for (std::size_t j = 0; j < y[i].size(); ++j) {
            const double d = y[i][j] - p[i][j];
            total = total + d * d;
        }
    // The mean divides by every entry, e.g. 6 for the 2x3 grids of cases().
    return total / static_cast<double>(y.size() * y[0].size());
}

double refMAE(const Grid& y, const Grid& p) {
    double total = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
        for (std::size_t j = 0; j < y[i].size(); ++j) total = total + std::fabs(y[i][j] - p[i][j]);
    return total / static_cast<double>(y.size() * y[0].size());
}

// Returns a closure holding eps, so each Case carries its own; eps goes inside each log, which
// keeps log(0) finite when a prediction is exactly 0 or 1.
Reference refBCE(double eps) {
    return [eps](const Grid& y, const Grid& p) {
        double total = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i)
            for (std::size_t j = 0; j < y[i].size(); ++j) {
                const double l1 = std::log(eps + p[i][j]);
                const double l2 = std::log(eps + (1.0 - p[i][j]));
                const double r = 1.0 - y[i][j];
                // Each term is subtracted from the running total, which is why the first recorded
                // link of BCE has derivative -1.
                total = total - (y[i][j] * l1 + r * l2);
            }
        return total / static_cast<double>(y.size() * y[0].size());
    };
}

Reference refCE(double eps) {
    return [eps](const Grid& y, const Grid& p) {
        double total = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i)
            total = total - std::log(eps + p[i][static_cast<std::size_t>(std::trunc(y[i][0]))]);
        return total / static_cast<double>(y.size());
    };
}

double refLogits(const Grid& y, const Grid& x) {
    double total = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Row maximum starting from the first entry; a NaN after the first never wins the `>`
        // comparison, so it cannot become m.
        double m = x[i][0];
        for (std::size_t j = 1; j < x[i].size(); ++j)
            if (x[i][j] > m) m = x[i][j];
        double sum = 0.0;
        for (double v : x[i]) sum = sum + std::exp(v - m);
        // Shifted log-sum-exp: for the row {1000, 0}, m = 1000 and sum = 1 + exp(-1000), which
        // rounds to 1, so lse = 1000 with no overflow.
        const double lse = m + std::log(sum);
        // eps is never used here, matching the LogitsIgnoreEps test.
        total = total - (x[i][static_cast<std::size_t>(std::trunc(y[i][0]))] - lse);
    }
    return total / static_cast<double>(y.size());
}

// One loss under test, its reference, and the grids fed to both.
struct Case {
    const char* name;
    LossFn loss;
    Reference reference;
    Grid labels;
    Grid preds;
    bool classLabels;  // labels hold class indices: not recorded, no gradient
};

std::vector<Case> cases() {
    // Values strictly between 0 and 1, so every BCE log argument stays positive; the CE labels 2.5
    // and the logits label 1.7 below truncate to columns 2 and 1.
    const Grid y = {{0.0, 1.0, 0.25}, {1.0, 0.6, 0.0}};
    const Grid p = {{0.15, 0.8, 0.3}, {0.65, 0.45, 0.05}};
    return {
        {"MSE", MSELoss, refMSE, y, p, false},
        {"MAE", MAELoss, refMAE, y, p, false},
        {"BCE", [](const Matrix& a, const Matrix& b) { return BCELoss(a, b, 1e-7); }, refBCE(1e-7),
         y, p, false},
        {"BCE large eps", [](const Matrix& a, const Matrix& b) { return BCELoss(a, b, 0.125); },
         refBCE(0.125), y, p, false},
        {"CE", [](const Matrix& a, const Matrix& b) { return CrossEntropyLoss(a, b, 1e-9); },
         refCE(1e-9), {{2.5}, {0.0}, {1.0}}, {{0.2, 0.3, 0.5}, {0.7, 0.1, 0.2}, {0.3, 0.4, 0.3}},
         true},
        {"CE with logits",
         [](const Matrix& a, const Matrix& b) { return CrossEntropyLossWithLogits(a, b, 1e-9); },
         refLogits, {{2.0}, {0.0}, {1.7}},
         {{0.3, -1.2, 2.1}, {4.0, 4.5, -0.5}, {-2.0, 0.75, 0.1}}, true},
    };
}

// ---- Values and gradients ----

TEST(LossValues, MatchTheFixedOperationOrderExactly) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Matrix labels = matrixOf(c.labels), preds = matrixOf(c.preds);
        // Exact equality: any change in the library's summation order or grouping shows up in the
        // last bits and fails here.
        EXPECT_EQ(c.loss(labels, preds).getVal(), c.reference(valuesOf(labels), valuesOf(preds)));
    }
}

TEST(LossGradients, MatchCentralDifferences) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Matrix labels = matrixOf(c.labels), preds = matrixOf(c.preds);
        const Var loss = c.loss(labels, preds);
        // Fills gradients on both matrices through the recorded graph before any numeric probe
        // runs.
        backwardFrom(loss);
        for (std::int32_t i = 0; i < preds.rows(); ++i) {
            for (std::int32_t j = 0; j < preds.cols(); ++j) {
                // The tolerance is relative, 1e-6 times (1 + |expected|), so large and tiny
                // gradients are judged alike.
                const double expected = numericGrad(c.loss, labels, preds, false, i, j);
                EXPECT_NEAR(preds.at(i, j).getGrad(), expected, 1e-6 * (1 + std::fabs(expected)));
            }
        }
        for (std::int32_t i = 0; i < labels.rows(); ++i) {
            for (std::int32_t j = 0; j < labels.cols(); ++j) {
                // Class-index labels are not recorded at all, so they get no children and their
                // gradient stays exactly 0.
                if (c.classLabels) {
                    EXPECT_EQ(labels.at(i, j).node()->child_count, 0);
                    EXPECT_EQ(labels.at(i, j).getGrad(), 0.0);
                    continue;
                }
                const double expected = numericGrad(c.loss, labels, preds, true, i, j);
                EXPECT_NEAR(labels.at(i, j).getGrad(), expected, 1e-6 * (1 + std::fabs(expected)));
            }
        }
    }
}

TEST(LossValues, HandComputedRegressionCases) {
    // Labels built with false do not track, so only the predictions gain children.
    const Matrix labels = matrixOf({{1.0, 2.0}}, false);
    {
        const Matrix preds = matrixOf({{1.0, 4.0}});
        const Var mse = MSELoss(labels, preds);
        // ((1-1)^2 + (2-4)^2) / 2 = 2, and the gradient of the second prediction is 2*(4-2)/2 = 2.
        EXPECT_EQ(mse.getVal(), 2.0);
        backwardFrom(mse);
        EXPECT_EQ(preds.at(0, 0).getGrad(), 0.0);
        EXPECT_EQ(preds.at(0, 1).getGrad(), 2.0);
    }
    {
        const Matrix preds = matrixOf({{1.0, 4.0}});
        const Var mae = MAELoss(labels, preds);
        // (|0| + |-2|) / 2 = 1; the second prediction's slope is 1/2, and the first records slope
        // 0 at an exact zero.
        EXPECT_EQ(mae.getVal(), 1.0);
        backwardFrom(mae);
        EXPECT_EQ(preds.at(0, 0).getGrad(), 0.0);  // abs of an exact zero records slope 0
        EXPECT_EQ(preds.at(0, 1).getGrad(), 0.5);
    }
}

TEST(LossValues, BCEIsFiniteAtTheEdgesOfTheProbabilityRange) {
    const double eps = 1e-7;
    const Matrix one = matrixOf({{1.0}});
    // With y = 1, p = 1 the second term is 0 * log(eps + 0), which is finite because of eps,
    // leaving -log(eps + 1).
    EXPECT_EQ(BCELoss(one, one, eps).getVal(), -std::log(eps + 1.0));
    const double confidentlyWrong = BCELoss(matrixOf({{0.0}}), one, eps).getVal();
    EXPECT_EQ(confidentlyWrong, 0.0 - (0.0 * std::log(eps + 1.0) + 1.0 * std::log(eps + 0.0)));
    // Predicting 1 for a label of 0 costs -log(1e-7), about 16.118, not infinity.
    EXPECT_NEAR(confidentlyWrong, 16.118, 1e-3);
}

TEST(LossValues, LogitsOfTwoEqualScores) {
    const Matrix logits = matrixOf({{0.0, 0.0}});
    const Var loss = CrossEntropyLossWithLogits(matrixOf({{0.0}}), logits, 1e-9);
    // lse = 0 + log(2), so the loss is log 2; the gradients are softmax minus one-hot: 0.5 - 1 and
    // 0.5.
    EXPECT_EQ(loss.getVal(), std::log(2.0));
    backwardFrom(loss);
    EXPECT_EQ(logits.at(0, 0).getGrad(), -0.5);
    EXPECT_EQ(logits.at(0, 1).getGrad(), 0.5);
}

TEST(LossValues, LogitsAreShiftedByTheRowMaximum) {
    const Matrix logits = matrixOf({{1000.0, 0.0}, {0.0, 1000.0}});
    // Each row's lse is 1000; row 0 with label 0 costs 0 and row 1 costs 1000, so the mean is
    // exactly 500.
    EXPECT_EQ(CrossEntropyLossWithLogits(matrixOf({{0.0}, {0.0}}), logits, 1e-9).getVal(), 500.0);
}

TEST(LossValues, LogitsIgnoreEps) {
    const Matrix labels = matrixOf({{1.0}}), logits = matrixOf({{0.5, -0.25, 2.0}});
    const double expected = CrossEntropyLossWithLogits(labels, logits, 1e-9).getVal();
    // NaN or infinity would poison any log it entered, so an equal result shows eps plays no part.
    for (double eps : {0.0, 0.5, -3.0, kNaN, kInf})
        EXPECT_EQ(CrossEntropyLossWithLogits(labels, logits, eps).getVal(), expected);
}

TEST(LossValues, EmptyMatricesGiveNaN) {
    const Matrix none(0, 0), noLabels(0, 1), noScores(0, 3);
    // With no terms, each loss returns NaN rather than throwing or returning 0.
    EXPECT_TRUE(std::isnan(MSELoss(none, none).getVal()));
    EXPECT_TRUE(std::isnan(MAELoss(none, none).getVal()));
    EXPECT_TRUE(std::isnan(BCELoss(none, none, 1e-7).getVal()));
    EXPECT_TRUE(std::isnan(CrossEntropyLoss(noLabels, noScores, 1e-9).getVal()));
    EXPECT_TRUE(std::isnan(CrossEntropyLossWithLogits(noLabels, noScores, 1e-9).getVal()));
}

// ---- What is recorded ----

TEST(LossGraph, MSERecordsEachTermOnceAndNeverTheStartingZero) {
    const Matrix labels = matrixOf({{1.0, 2.0}}, false), preds = matrixOf({{1.5, 0.5}});
    const Var loss = MSELoss(labels, preds);
    // The mean is one link scaling the total by 1/n, here 1/2 for two entries.
    ASSERT_EQ(loss.node()->parents.size(), 1u);
    EXPECT_EQ(loss.node()->parents[0].derivative, 1.0 / 2.0);

    const Var::Node* second = loss.node()->parents[0].var.node();  // 0 + sq0 + sq1
    ASSERT_EQ(second->parents.size(), 2u);
    const Var::Node* first = second->parents[0].var.node();
    ASSERT_EQ(first->parents.size(), 1u);  // the 0.0 start does not track

    // (1.0 - 1.5)^2 = 0.25, the first entry's squared difference.
    const Var::Node* square = first->parents[0].var.node();
    EXPECT_EQ(square->val, 0.25);
    ASSERT_EQ(square->parents.size(), 1u);
    EXPECT_EQ(square->parents[0].derivative, -1.0);  // d + d with d = -0.5

    const Var::Node* diff = square->parents[0].var.node();
    ASSERT_EQ(diff->parents.size(), 1u);  // non-tracking labels are not recorded
    EXPECT_TRUE(diff->parents[0].var.sameNode(preds.at(0, 0)));
    EXPECT_EQ(diff->parents[0].derivative, -1.0);

    // Each prediction feeds only its own difference; the non-tracking labels feed nothing.
    for (std::int32_t j = 0; j < 2; ++j) {
        EXPECT_EQ(preds.at(0, j).node()->child_count, 1);
        EXPECT_EQ(labels.at(0, j).node()->child_count, 0);
    }
}

TEST(LossGraph, AccumulatorChainStartsWithItsFirstTerm) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Matrix labels = matrixOf(c.labels), preds = matrixOf(c.preds);
        const Var loss = c.loss(labels, preds);
        // Class-label losses add one term per row, the others one per entry; the walk follows
        // parents[0], the older partial sum, down to the first term.
        const std::int32_t terms = c.classLabels ? labels.rows() : labels.rows() * labels.cols();
        ASSERT_EQ(loss.node()->parents.size(), 1u);
        const Var::Node* total = loss.node()->parents[0].var.node();
        for (std::int32_t t = 1; t < terms; ++t) {
            ASSERT_EQ(total->parents.size(), 2u);
            EXPECT_EQ(total->parents[0].derivative, 1.0);
            total = total->parents[0].var.node();
        }
        // The first term starts the chain by itself, with no recorded 0.0 before it.
        ASSERT_EQ(total->parents.size(), 1u);
        // MSE and MAE add their terms; the others subtract them.
        const bool adds = std::string(c.name) == "MSE" || std::string(c.name) == "MAE";
        EXPECT_EQ(total->parents[0].derivative, adds ? 1.0 : -1.0);
        EXPECT_TRUE(total->requires_grad);
    }
}

// Each row records every entry once: the labelled one through its logarithm, the others with
// derivative 0.0. The labelled gradient is what the logarithm alone gives.
TEST(LossGraph, CrossEntropyRecordsEveryEntryOfARowOnce) {
    const Matrix labels = matrixOf({{1.0}, {0.0}}), preds = matrixOf({{0.2, 0.8}, {0.6, 0.4}});
    const Var loss = CrossEntropyLoss(labels, preds, 1e-9);
    for (std::int32_t i = 0; i < 2; ++i)
        for (std::int32_t j = 0; j < 2; ++j) EXPECT_EQ(preds.at(i, j).node()->child_count, 1);
    backwardFrom(loss);
    // Row 0's label is 1, so only the log of 0.8 reaches a gradient, scaled by -1/2 for the mean
    // over two rows.
    EXPECT_EQ(preds.at(0, 1).getGrad(), (1.0 / (0.8 + 1e-9)) * -0.5);
    EXPECT_EQ(preds.at(1, 0).getGrad(), (1.0 / (0.6 + 1e-9)) * -0.5);
    EXPECT_EQ(preds.at(0, 0).getGrad(), 0.0);
    EXPECT_EQ(preds.at(1, 1).getGrad(), 0.0);
}

// Through a softmax, backward() reaches the scores: d/dx_ij = (p_ij - [j is the label]) / rows.
TEST(LossGraph, CrossEntropyAfterSoftmaxCarriesTheFullDerivative) {
    const Matrix labels = matrixOf({{2.0}, {0.0}}, false);
    const Matrix scores = matrixOf({{0.5, -1.0, 2.0}, {1.5, 0.3, -0.7}});
    const Matrix probabilities = scores.softmax();
    Var loss = CrossEntropyLoss(labels, probabilities, 1e-9);
    loss.setGrad(1.0);
    EXPECT_FALSE(loss.backward().any());
    for (std::int32_t i = 0; i < 2; ++i) {
        for (std::int32_t j = 0; j < 3; ++j) {
            // The one-hot entry is 1 where the column equals the row's label, e.g. column 2 in row
            // 0.
            const double label = labels.at(i, 0).getVal() == j ? 1.0 : 0.0;
            EXPECT_NEAR(scores.at(i, j).getGrad(), (probabilities.at(i, j).getVal() - label) / 2,
                        1e-8);
        }
    }
}

// Follows t = x_k - lse down to the shifted entries x_j - m of a one-row loss.
std::vector<const Var::Node*> shiftedEntries(const Var& loss, std::size_t classes) {
    // Fixed path: loss, then the total, then t = x_k - lse, then lse from t's second parent, then
    // two links down to the sum of the exponentials.
    const Var::Node* total = loss.node()->parents[0].var.node();
    const Var::Node* t = total->parents[0].var.node();
    const Var::Node* lse = t->parents[1].var.node();
    const Var::Node* sum = lse->parents[0].var.node()->parents[0].var.node();
    std::vector<const Var::Node*> shifted(classes);
    // The sum is a chain whose newest exponential is its last parent, so classes are peeled from
    // the last to the first.
    for (std::size_t j = classes; j-- > 0;) {
        const ParentList& edges = sum->parents;
        const Var::Node* exp = edges[edges.size() - 1].var.node();
        shifted[j] = exp->parents[0].var.node();
        // At j = 0 the first exponential has been taken, so the walk stops there instead of
        // stepping to an earlier sum.
        if (j > 0) sum = edges[0].var.node();
    }
    return shifted;
}

TEST(LossGraph, ShiftedLogitsRecordDerivativeOneAndANaNNeverBecomesTheMaximum) {
    // The maximum is 5: the NaN never wins a comparison, giving the shifted values -3, NaN and 0.
    const Matrix labels = matrixOf({{2.0}}, false), logits = matrixOf({{2.0, kNaN, 5.0}});
    const Var loss = CrossEntropyLossWithLogits(labels, logits, 1e-9);
    const auto shifted = shiftedEntries(loss, 3);
    EXPECT_EQ(shifted[0]->val, -3.0);
    EXPECT_TRUE(std::isnan(shifted[1]->val));
    EXPECT_EQ(shifted[2]->val, 0.0);
    for (std::int32_t j = 0; j < 3; ++j) {
        ASSERT_EQ(shifted[j]->parents.size(), 1u);
        EXPECT_EQ(shifted[j]->parents[0].derivative, 1.0);
        EXPECT_TRUE(shifted[j]->parents[0].var.sameNode(logits.at(0, j)));
    }
    EXPECT_EQ(logits.at(0, 0).node()->child_count, 1);
    EXPECT_EQ(logits.at(0, 2).node()->child_count, 2);  // shifted, and as the labelled class
}

// ---- Failures ----

TEST(LossErrors, ShapeMessagesAndNothingRecorded) {
    struct ShapeCase {
        const char* name;
        std::function<Var(const Matrix&, const Matrix&)> loss;
        std::int32_t lr, lc, pr, pc;
        const char* message;
    };
    const auto ce = [](const Matrix& a, const Matrix& b) { return CrossEntropyLoss(a, b, 1e-9); };
    const auto logits = [](const Matrix& a, const Matrix& b) {
        return CrossEntropyLossWithLogits(a, b, 1e-9);
    };
    const auto bce = [](const Matrix& a, const Matrix& b) { return BCELoss(a, b, 1e-7); };
    // The CE checks compare rows before label columns, so "CE rows before cols" gets the rows
    // message even though its label columns are wrong too.
    const std::vector<ShapeCase> table = {
        {"MSE cols", MSELoss, 2, 3, 2, 2,
         "Dimension mismatch when attempting to compute loss - labels: (2, 3) preds: (2, 2)"},
        {"MAE rows", MAELoss, 1, 2, 3, 2,
         "Dimension mismatch when attempting to compute loss - labels: (1, 2) preds: (3, 2)"},
        {"BCE", bce, 4, 1, 1, 4,
         "Dimension mismatch when attempting to compute loss - labels: (4, 1) preds: (1, 4)"},
        {"CE rows", ce, 2, 1, 3, 2,
         "Dimension mismatch in CrossEntropyLoss - labels rows: (2) preds rows: (3)"},
        {"CE rows before cols", ce, 2, 2, 3, 2,
         "Dimension mismatch in CrossEntropyLoss - labels rows: (2) preds rows: (3)"},
        {"CE cols", ce, 2, 2, 2, 2,
         "CrossEntropyLoss expects labels shape (N, 1) with class indices"},
        {"CE no cols", ce, 2, 0, 2, 2,
         "CrossEntropyLoss expects labels shape (N, 1) with class indices"},
        {"logits rows", logits, 3, 1, 0, 2,
         "Dimension mismatch in CrossEntropyLoss - labels rows: (3) logits rows: (0)"},
        {"logits cols", logits, 1, 3, 1, 3,
         "CrossEntropyLoss expects labels shape (N, 1) with class indices"},
    };
    for (const ShapeCase& c : table) {
        SCOPED_TRACE(c.name);
        // Zero-filled matrices of the given shapes; expectUntouched then confirms the shape check
        // threw before any recording.
        const Matrix labels(c.lr, c.lc), preds(c.pr, c.pc);
        EXPECT_EQ(messageOf([&] { c.loss(labels, preds); }), c.message);
        expectUntouched(labels);
        expectUntouched(preds);
    }
}

TEST(LossErrors, ClassIndexIsTruncatedTowardZeroAndCheckedBeforeConversion) {
    // Labels are truncated toward zero: 1.9 gives 1, and 0.999 and -0.5 give 0.
    const std::vector<std::pair<double, std::int32_t>> accepted = {
        {1.9, 1}, {1.0, 1}, {0.999, 0}, {-0.5, 0}, {-0.0, 0}};
    // Out of range for two classes, not finite, or past the 32-bit integer range, which includes
    // 2147483648.0 = 2^31; all are checked as doubles before conversion.
    const std::vector<double> rejected = {
        -1.0, 2.0, 2.5, kNaN, kInf, -kInf, 3e9, -3e9, 2147483648.0, -2147483649.0, 1e300};
    for (const auto& [label, k] : accepted) {
        SCOPED_TRACE(label);
        const Matrix labels = matrixOf({{0.0}, {label}});
        const Grid truncated = {{0.0}, {static_cast<double>(k)}};
        const Matrix preds = matrixOf({{0.25, 0.75}, {0.5, 1.5}});
        EXPECT_EQ(CrossEntropyLoss(labels, preds, 1e-9).getVal(),
                  refCE(1e-9)(truncated, valuesOf(preds)));
        const Matrix logits = matrixOf({{0.0, 1.0}, {2.0, 0.0}});
        EXPECT_EQ(CrossEntropyLossWithLogits(labels, logits, 1e-9).getVal(),
                  refLogits(truncated, valuesOf(logits)));
    }
    for (double label : rejected) {
        SCOPED_TRACE(label);
        const Matrix labels = matrixOf({{0.0}, {label}});
        // Both losses must give the same message for the same bad row.
        const Matrix preds = matrixOf({{0.25, 0.75}, {0.5, 0.5}});
        EXPECT_EQ(messageOf([&] { CrossEntropyLoss(labels, preds, 1e-9); }),
                  "CrossEntropyLoss class index out of range at row 1");
        EXPECT_EQ(messageOf([&] { CrossEntropyLossWithLogits(labels, preds, 1e-9); }),
                  "CrossEntropyLoss class index out of range at row 1");
    }
}

TEST(LossErrors, ClassIndexFailureKeepsEarlierRowsRecorded) {
    // Row 2's label 7 fails only after rows 0 and 1 have recorded their entries.
    const Matrix labels = matrixOf({{1.0}, {0.0}, {7.0}}),
                 preds = matrixOf({{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}});
    EXPECT_EQ(messageOf([&] { CrossEntropyLoss(labels, preds, 1e-9); }),
              "CrossEntropyLoss class index out of range at row 2");
    EXPECT_EQ(preds.at(0, 1).node()->child_count, 1);
    EXPECT_EQ(preds.at(1, 0).node()->child_count, 1);
    // The failing row is checked before any of its entries is recorded.
    EXPECT_EQ(preds.at(2, 0).node()->child_count, 0);
    EXPECT_EQ(preds.at(2, 1).node()->child_count, 0);
}

TEST(LossErrors, NoClassesRejectsEveryLabel) {
    // With no columns there is no class, so even label 0 is out of range.
    const Matrix labels = matrixOf({{0.0}}), scores(1, 0);
    EXPECT_EQ(messageOf([&] { CrossEntropyLoss(labels, scores, 1e-9); }),
              "CrossEntropyLoss class index out of range at row 0");
    EXPECT_EQ(messageOf([&] { CrossEntropyLossWithLogits(labels, scores, 1e-9); }),
              "CrossEntropyLoss class index out of range at row 0");
}

}  // namespace
}  // namespace tessaly
