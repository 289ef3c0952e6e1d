// The matrix product builds its nodes directly; these compare its graphs with the same sums
// written out with Var operations, node for node and bit for bit, and check what an interrupted
// product leaves on its operands.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "autodiff/Interrupt.h"
#include "matrix/Matrix.h"
#include "test_support.h"
#include "value_bits.h"

namespace tessaly {
namespace {

using test_support::bitsOf;

// Entry (i, j) written out: (((0 + a(i,0) b(0,j)) + a(i,1) b(1,j)) + ...).
Var writtenOut(const Matrix& a, const Matrix& b, std::int32_t i, std::int32_t j) {
    Var sum(0.0, false);
    for (std::int32_t k = 0; k < a.cols(); ++k) sum = sum.add(a.at(i, k).multiply(b.at(k, j)));
    return sum;
}

// The same graph above two roots: values, flags, operations, derivatives bit for bit, and each
// parent either the same operand node or a node of the same shape.
void expectSameGraph(const Var::Node* ours, const Var::Node* theirs) {
    ASSERT_EQ(bitsOf(ours->val), bitsOf(theirs->val));
    ASSERT_EQ(ours->requires_grad, theirs->requires_grad);
    ASSERT_EQ(ours->op, theirs->op);
    ASSERT_EQ(ours->child_count, theirs->child_count);
    ASSERT_EQ(ours->parents.size(), theirs->parents.size());
    for (std::size_t p = 0; p < ours->parents.size(); ++p) {
        const auto& mine = ours->parents[p];
        const auto& other = theirs->parents[p];
        ASSERT_EQ(bitsOf(mine.derivative), bitsOf(other.derivative));
        if (mine.var.node()->op == Op::Leaf) {
            ASSERT_TRUE(mine.var.sameNode(other.var));
        } else {
            expectSameGraph(mine.var.node(), other.var.node());
        }
    }
}

struct Operands {
    const char* name;
    bool leftTracks;
    bool rightTracks;
};

// GoogleTest would otherwise print the struct's bytes, padding included.
void PrintTo(const Operands& operands, std::ostream* out) { *out << operands.name; }

class MatrixProductGraph : public ::testing::TestWithParam<Operands> {};

TEST_P(MatrixProductGraph, EqualsTheSumsWrittenOutWithVarOperations) {
    const double inf = std::numeric_limits<double>::infinity();
    Matrix a = test_support::matrixOf({{0.1, -0.0, 3.0}, {1e308, 2.5, -inf}}, GetParam().leftTracks);
    Matrix b = test_support::matrixOf({{0.7, -2.0}, {1e-310, 0.3}, {5.0, -0.0}}, GetParam().rightTracks);
    a.at(0, 1).noGrad();  // one untracked entry among tracked ones
    const Matrix product = a.matmul(b);
    std::vector<std::int32_t> countsAfterProduct;
    for (const Matrix* m : {&a, &b})
        for (std::int32_t i = 0; i < m->rows(); ++i)
            for (std::int32_t j = 0; j < m->cols(); ++j)
                countsAfterProduct.push_back(m->at(i, j).node()->child_count);
    for (std::int32_t i = 0; i < 2; ++i) {
        for (std::int32_t j = 0; j < 2; ++j) {
            const Var theirs = writtenOut(a, b, i, j);
            expectSameGraph(product.at(i, j).node(), theirs.node());
        }
    }
    // The written-out sums recorded exactly as many uses again.
    std::size_t n = 0;
    for (const Matrix* m : {&a, &b})
        for (std::int32_t i = 0; i < m->rows(); ++i)
            for (std::int32_t j = 0; j < m->cols(); ++j)
                EXPECT_EQ(m->at(i, j).node()->child_count, 2 * countsAfterProduct[n++]);
}

INSTANTIATE_TEST_SUITE_P(Operands, MatrixProductGraph,
                         ::testing::Values(Operands{"BothTrack", true, true},
                                           Operands{"LeftOnly", true, false},
                                           Operands{"RightOnly", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Lets `checks` checks pass, then stops the loop at the next one.
int checksLeft = 0;
void stopAfterChecks() {
    if (checksLeft-- == 0) throw Interrupted();
}

// Every use the product counts in advance is taken back for the products it never made: the
// counters end as if the entries made so far had been built one Var operation at a time, and
// every reference of a dropped node is released.
TEST(MatrixProductInterrupted, LeavesTheCountersOfTheEntriesItMade) {
    // Entries as long as the distance between checks: the product checks before every entry.
    const std::int32_t inner = static_cast<std::int32_t>(InterruptPoll::kStepsBetweenChecks);
    Matrix a(2, inner), b(inner, 2);
    for (int made : {0, 1, 3}) {
        checksLeft = made;
        setInterruptCheck(stopAfterChecks);
        EXPECT_THROW(a.matmul(b), Interrupted);
        setInterruptCheck(nullptr);
        const int rowsDone = made / 2, inRow = made % 2;
        for (std::int32_t r = 0; r < 2; ++r) {
            const int uses = r < rowsDone ? 2 : r == rowsDone ? inRow : 0;
            ASSERT_EQ(a.at(r, 7).node()->child_count, uses) << made;
            ASSERT_EQ(a.at(r, 7).useCount(), 1);
        }
        for (std::int32_t c = 0; c < 2; ++c) {
            ASSERT_EQ(b.at(5, c).node()->child_count, rowsDone + (c < inRow ? 1 : 0)) << made;
            ASSERT_EQ(b.at(5, c).useCount(), 1);
        }
        for (std::int32_t i = 0; i < 2; ++i) a.at(i, 7).resetGradAndParents();
        for (std::int32_t j = 0; j < 2; ++j) b.at(5, j).resetGradAndParents();
    }
}

}  // namespace
}  // namespace tessaly
