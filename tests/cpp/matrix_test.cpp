/*
 * Checks the matrix class against the scalar Var operations it is built from: construction,
 * copying, detaching, text forms and random filling of the container, then broadcast arithmetic,
 * matrix products, element-wise functions and softmax. Most tests run one matrix operation and
 * then inspect the recorded graph directly through each entry's node: its value, its requires-grad
 * flag, its parent edges with their derivatives, and the child counter of recorded uses. Many
 * compare each result entry with the same operation applied to a fresh Var of equal value and
 * flag, bit for bit through identical. Others run a backward pass through the test_support helpers
 * and compare gradients with hand-derived ones. Recording is a switch on Var itself, so the one
 * test that turns it off turns it back on straight after.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"
#include "test_support.h"

using tessaly::Matrix;
using tessaly::Var;
using tessaly::test_support::backwardFrom;
using tessaly::test_support::backwardFromSum;
using tessaly::test_support::matrixOf;
using tessaly::test_support::messageOf;
using tessaly::test_support::Rows;

namespace {

// Shared edge-case inputs; because NaN is unequal to itself, results that may hold it are compared
// with identical rather than ==.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The same double, NaN included, and the same sign of zero.
bool identical(double a, double b) {
    // Any two NaNs count as identical whatever their bits, and a NaN never matches a number.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // == treats 0.0 and -0.0 as equal, so the sign bit is compared on its own; identical(0.0,
    // -0.0) is false.
    return a == b && std::signbit(a) == std::signbit(b);
}

// Handle counts and child counters of every entry: what a failed operation must leave as it was.
std::vector<std::pair<long, std::int32_t>> footprint(const Matrix& m) {
    // One pair per entry in row-major order, so two footprints of one matrix compare entry by
    // entry; a zero-row matrix gives an empty vector.
    std::vector<std::pair<long, std::int32_t>> out;
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j)
            out.emplace_back(m.at(i, j).useCount(), m.at(i, j).node()->child_count);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- container

TEST(MatrixContainer, ConstructionMakesOneFreshNodePerEntry) {
    // Both flags are tried, since the matrix flag and every entry's flag must agree with the
    // constructor argument.
    for (bool tracks : {true, false}) {
        Matrix m(2, 3, tracks);
        EXPECT_EQ(m.rows(), 2);
        EXPECT_EQ(m.cols(), 3);
        EXPECT_EQ(m.requiresGrad(), tracks);
        // Collecting node addresses proves the six entries are distinct nodes and not one node
        // shared by all of them.
        std::set<Var::Node*> nodes;
        for (std::int32_t i = 0; i < 2; ++i) {
            for (std::int32_t j = 0; j < 3; ++j) {
                const Var& e = m.at(i, j);
                nodes.insert(e.node());
                EXPECT_EQ(e.getVal(), 0.0);
                EXPECT_EQ(e.getGrad(), 0.0);
                EXPECT_EQ(e.requiresGrad(), tracks);
                // A fresh entry is a leaf: no recorded uses and no parent edges.
                EXPECT_EQ(e.node()->child_count, 0);
                EXPECT_TRUE(e.node()->parents.empty());
            }
        }
        EXPECT_EQ(nodes.size(), 6u);
    }
}

TEST(MatrixContainer, ImpossibleShapesFailBeforeAllocating) {
    // A negative dimension is a length_error, while a non-negative shape too large to hold is a
    // bad_alloc.
    EXPECT_THROW(Matrix(-1, 3), std::length_error);
    EXPECT_THROW(Matrix(2, -1), std::length_error);
    // With negative rows the call is already a length_error, whatever the product of the two would
    // come to.
    EXPECT_THROW(Matrix(INT_MIN, INT_MIN), std::length_error);
    // Far more nodes than any machine holds: refused up front, not after filling memory.
    EXPECT_THROW(Matrix(INT_MAX, INT_MAX), std::bad_alloc);
    // Neither operand holds an entry, yet the result would be INT_MAX by INT_MAX, so matmul
    // refuses the result shape itself.
    EXPECT_THROW(Matrix(INT_MAX, 0).matmul(Matrix(0, INT_MAX)), std::bad_alloc);

    // Zero rows never look at the column count.
    Matrix empty(0, -4);
    // The negative column count is kept and reported as given.
    EXPECT_EQ(empty.cols(), -4);
    // An empty matrix prints as its header line with nothing after it.
    EXPECT_EQ(empty.toString(), "Matrix(0, -4) = \n");
    // Zero columns means zero entries, so INT_MAX rows allocate nothing and are accepted.
    EXPECT_EQ(Matrix(INT_MAX, 0).rows(), INT_MAX);
}

TEST(MatrixContainer, CopiesShareNodes) {
    Matrix a = matrixOf({{1, 2}, {3, 4}});
    // Copying copies the handles, not the nodes: a value set through the copy shows through the
    // original, and each pair of entries is the same node.
    Matrix b = a;
    b.at(1, 0).setVal(9.0);
    EXPECT_EQ(a.at(1, 0).getVal(), 9.0);
    for (std::int32_t i = 0; i < 2; ++i)
        for (std::int32_t j = 0; j < 2; ++j) EXPECT_TRUE(a.at(i, j).sameNode(b.at(i, j)));
}

TEST(MatrixContainer, TextFormsByteForByte) {
    // Each value is printed with six decimals and a trailing space, and each row ends in a
    // newline.
    EXPECT_EQ(matrixOf({{1, -0.5}}).getValsMatrix(), "1.000000 -0.500000 \n");
    EXPECT_EQ(Matrix(2, 2).toString(),
              "Matrix(2, 2) = \n0.000000 0.000000 \n0.000000 0.000000 \n");
    EXPECT_EQ(Matrix(0, 5).toString(), "Matrix(0, 5) = \n");
    // No rows means no newlines at all, unlike toString, which still prints its header.
    EXPECT_EQ(Matrix(0, 5).getValsMatrix(), "");
    // Three rows with zero columns print as three bare newlines, for values and gradients alike.
    EXPECT_EQ(Matrix(3, 0).getValsMatrix(), "\n\n\n");
    EXPECT_EQ(Matrix(3, 0).getGradsMatrix(), "\n\n\n");
    // Infinities print as inf and -inf, with no decimals.
    EXPECT_EQ(matrixOf({{inf, -inf}}).getValsMatrix(), "inf -inf \n");

    Matrix m = matrixOf({{1, 2}, {3, 4}});
    m.at(0, 1).setGrad(-2.25);
    m.at(1, 0).setGrad(1e7);
    // Large magnitudes stay in fixed notation: 1e7 prints as 10000000.000000.
    EXPECT_EQ(m.getGradsMatrix(), "0.000000 -2.250000 \n10000000.000000 0.000000 \n");
}

TEST(MatrixContainer, DetachMakesIndependentUntrackedNodes) {
    // Adding 1.0 gives each entry one parent, so detach is checked on nodes with history; the
    // source values are 2, 3, 4 and 5.
    Matrix source = matrixOf({{1, 2}, {3, 4}}).add(1.0);  // entries with history
    Matrix detached = source.detach();
    EXPECT_FALSE(detached.requiresGrad());
    for (std::int32_t i = 0; i < 2; ++i) {
        for (std::int32_t j = 0; j < 2; ++j) {
            const Var& d = detached.at(i, j);
            // Each detached entry is a new node carrying the source's value, with no flag and no
            // parents.
            EXPECT_FALSE(d.sameNode(source.at(i, j)));
            EXPECT_EQ(d.getVal(), source.at(i, j).getVal());
            EXPECT_FALSE(d.requiresGrad());
            EXPECT_TRUE(d.node()->parents.empty());
            // The source keeps its parent edge: detaching copies out of the graph without cutting
            // it.
            EXPECT_EQ(source.at(i, j).node()->parents.size(), 1u);
        }
    }
    detached.at(0, 0).setVal(100.0);
    // The source still holds 1 + 1, so the new nodes share no storage with it.
    EXPECT_EQ(source.at(0, 0).getVal(), 2.0);

    // Detaching an empty matrix keeps its shape.
    Matrix none = Matrix(0, 5).detach();
    EXPECT_EQ(none.rows(), 0);
    EXPECT_EQ(none.cols(), 5);
}

TEST(MatrixContainer, NoGradStopsRecordingButKeepsTheMatrixFlag) {
    Matrix x = matrixOf({{1, 2}});
    // m is 2x, so every entry starts with a parent edge and, at (0, 0), a gradient.
    Matrix m = x.multiply(2.0);
    m.at(0, 0).setGrad(3.0);
    // noGrad clears each entry's flag, gradient and parent edges, but the matrix-level
    // requiresGrad still reports true.
    m.noGrad();
    EXPECT_TRUE(m.requiresGrad());
    for (std::int32_t j = 0; j < 2; ++j) {
        EXPECT_FALSE(m.at(0, j).requiresGrad());
        EXPECT_EQ(m.at(0, j).getGrad(), 0.0);
        EXPECT_TRUE(m.at(0, j).node()->parents.empty());
    }
    // With the entries no longer tracking, m + m records no edges and gives m's entries no
    // children.
    Matrix next = m.add(m);
    for (std::int32_t j = 0; j < 2; ++j) {
        EXPECT_FALSE(next.at(0, j).requiresGrad());
        EXPECT_TRUE(next.at(0, j).node()->parents.empty());
        EXPECT_EQ(m.at(0, j).node()->child_count, 0);
    }
}

TEST(MatrixContainer, ResetGradAndParentsKeepsNodesValuesAndFlags) {
    Matrix x = matrixOf({{1, 2}}, false);
    // One tracked entry among untracked ones, so the reset can be seen to keep each flag as it
    // was.
    x.at(0, 1) = Var(2.0, true);
    Matrix m = x.add(1.0);
    Matrix user = m.multiply(2.0);  // gives m's entries a child each
    // The backward pass fills gradients and child counts for the reset to clear.
    backwardFromSum(user);
    std::vector<Var::Node*> before{m.at(0, 0).node(), m.at(0, 1).node()};
    // The reset must keep each node in place and leave only gradient, child count and parents
    // cleared.
    m.resetGradAndParents();
    for (std::int32_t j = 0; j < 2; ++j) {
        const Var& e = m.at(0, j);
        EXPECT_EQ(e.node(), before[j]);
        EXPECT_EQ(e.getGrad(), 0.0);
        EXPECT_EQ(e.node()->child_count, 0);
        EXPECT_TRUE(e.node()->parents.empty());
        // The values are 1 + 1 and 2 + 1, which is j + 2.
        EXPECT_EQ(e.getVal(), j + 2.0);
    }
    // The first entry derives from an untracked leaf, so it stays untracked; the second stays
    // tracked.
    EXPECT_FALSE(m.at(0, 0).requiresGrad());
    EXPECT_TRUE(m.at(0, 1).requiresGrad());
}

TEST(MatrixContainer, RandomInitChangesOnlyValuesWithinRange) {
    Matrix x(10, 20);
    // m = x + 5, so each entry has exactly one parent, the entry of x at the same place.
    Matrix m = x.add(5.0);
    m.at(3, 4).setGrad(0.75);
    std::vector<Var::Node*> before;
    for (std::int32_t i = 0; i < 10; ++i)
        for (std::int32_t j = 0; j < 20; ++j) before.push_back(m.at(i, j).node());
    m.randomInit();
    std::set<double> values;
    std::size_t k = 0;
    for (std::int32_t i = 0; i < 10; ++i) {
        for (std::int32_t j = 0; j < 20; ++j, ++k) {
            const Var& e = m.at(i, j);
            EXPECT_EQ(e.node(), before[k]);
            // Every drawn value lies in the half-open range [-0.01, 0.01).
            EXPECT_GE(e.getVal(), -0.01);
            EXPECT_LT(e.getVal(), 0.01);
            // Only the value is replaced: the edge to x(i, j) survives the refill, and so does the
            // gradient checked below.
            ASSERT_EQ(e.node()->parents.size(), 1u);
            EXPECT_TRUE(e.node()->parents[0].var.sameNode(x.at(i, j)));
            values.insert(e.getVal());
        }
    }
    EXPECT_EQ(m.at(3, 4).getGrad(), 0.75);
    EXPECT_GT(values.size(), 100u);  // each entry draws from its own generator

    Matrix none(0, 3);
    none.randomInit();  // nothing to visit
    EXPECT_EQ(none.getValsMatrix(), "");
}

// ---------------------------------------------------------------- arithmetic

struct BroadcastCase {
    // Shape of the right operand, and a map from a result position to the right-operand entry that
    // broadcasting pairs with it.
    std::int32_t rows2, cols2;
    std::function<std::pair<int, int>(int, int)> source;  // which entry of `other` meets (i, j)
};

TEST(MatrixArithmetic, BroadcastRecordsEveryUseOfTheRightOperand) {
    // Same shape, a single value, one row shared by all rows, and one column shared by all
    // columns.
    const std::vector<BroadcastCase> cases{
        {2, 3, [](int i, int j) { return std::make_pair(i, j); }},
        {1, 1, [](int, int) { return std::make_pair(0, 0); }},
        {1, 3, [](int, int j) { return std::make_pair(0, j); }},
        {2, 1, [](int i, int) { return std::make_pair(i, 0); }},
    };
    for (const bool subtract : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.rows2) + "x" + std::to_string(c.cols2) +
                         (subtract ? " subtract" : " add"));
            Matrix left = matrixOf({{1, 2, 3}, {4, 5, 6}});
            Matrix other(c.rows2, c.cols2);
            for (std::int32_t i = 0; i < c.rows2; ++i)
                for (std::int32_t j = 0; j < c.cols2; ++j)
                    other.at(i, j).setVal(10.0 * (i + 1) + j);
            Matrix result = subtract ? left.subtract(other) : left.add(other);
            ASSERT_EQ(result.rows(), 2);
            ASSERT_EQ(result.cols(), 3);
            // How many result entries each right-operand entry feeds, to be compared with its
            // child counter.
            std::vector<std::vector<int>> uses(c.rows2, std::vector<int>(c.cols2, 0));
            for (std::int32_t i = 0; i < 2; ++i) {
                for (std::int32_t j = 0; j < 3; ++j) {
                    const auto [si, sj] = c.source(i, j);
                    ++uses[si][sj];
                    const Var& r = result.at(i, j);
                    const double l = left.at(i, j).getVal(), o = other.at(si, sj).getVal();
                    EXPECT_EQ(r.getVal(), subtract ? l - o : l + o);
                    const auto& parents = r.node()->parents;
                    ASSERT_EQ(parents.size(), 2u);
                    // The left operand is always parent 0 with derivative 1; the right is parent
                    // 1, with derivative -1 when subtracting.
                    EXPECT_EQ(parents[0].derivative, 1.0);
                    EXPECT_TRUE(parents[0].var.sameNode(left.at(i, j)));
                    EXPECT_EQ(parents[1].derivative, subtract ? -1.0 : 1.0);
                    EXPECT_TRUE(parents[1].var.sameNode(other.at(si, sj)));
                    // Each left entry meets exactly one result entry, whatever the broadcast
                    // shape.
                    EXPECT_EQ(left.at(i, j).node()->child_count, 1);
                }
            }
            for (std::int32_t i = 0; i < c.rows2; ++i)
                for (std::int32_t j = 0; j < c.cols2; ++j)
                    EXPECT_EQ(other.at(i, j).node()->child_count, uses[i][j]);

            // Summing all outputs makes each right entry's gradient its use count times plus or
            // minus one; the 1x1 case feeds all six outputs, giving 6 or -6.
            backwardFromSum(result);
            for (std::int32_t i = 0; i < c.rows2; ++i)
                for (std::int32_t j = 0; j < c.cols2; ++j)
                    EXPECT_EQ(other.at(i, j).getGrad(), (subtract ? -1.0 : 1.0) * uses[i][j]);
        }
    }
}

TEST(MatrixArithmetic, ColumnSubtractedFromSquareMatrix) {
    Matrix left = matrixOf({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    Matrix column = matrixOf({{1}, {2}, {3}});
    // Row i loses column entry i: the middle row 4, 5, 6 minus 2 gives 2, 3, 4.
    Matrix result = left.subtract(column);
    EXPECT_EQ(result.getValsMatrix(),
              "0.000000 1.000000 2.000000 \n2.000000 3.000000 4.000000 \n"
              "4.000000 5.000000 6.000000 \n");
    backwardFromSum(result);
    // Each column entry is subtracted across all three columns, so its gradient is three times -1.
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(column.at(i, 0).getGrad(), -3.0);
}

// Each mismatch must throw with the given message and leave every handle count and child counter
// as it was, so no half-built node keeps a reference.
TEST(MatrixArithmetic, ShapeMismatchesFailWithoutLeavingNodes) {
    struct Case {
        std::int32_t r1, c1, r2, c2;
        std::function<Matrix(const Matrix&, const Matrix&)> op;
        std::string message;
    };
    const std::vector<Case> cases{
        {1, 1, 2, 2, [](const Matrix& a, const Matrix& b) { return a.add(b); },
         "Dimension mismatch when attempting to add matrices - (1, 1) + (2, 2)"},
        {2, 3, 3, 2, [](const Matrix& a, const Matrix& b) { return a.subtract(b); },
         "Dimension mismatch when attempting to add matrices - (2, 3) + (3, 2)"},
        {2, 3, 2, 2, [](const Matrix& a, const Matrix& b) { return a.add(b); },
         "Dimension mismatch when attempting to add matrices - (2, 3) + (2, 2)"},
        {2, 3, 2, 3, [](const Matrix& a, const Matrix& b) { return a.matmul(b); },
         "Dimension mismatch when attempting to matmul matrices - (2, 3) @ (2, 3)"},
        {2, 3, 2, 3, [](const Matrix& a, const Matrix& b) { return tessaly::matmul(a, b); },
         "Dimension mismatch when attempting to matmul matrices - (2, 3) @ (2, 3)"},
    };
    for (const auto& c : cases) {
        Matrix a(c.r1, c.c1), b(c.r2, c.c2);
        const auto beforeA = footprint(a), beforeB = footprint(b);
        // The product is dropped; only the thrown message and the footprints afterwards matter.
        EXPECT_EQ(messageOf([&] { c.op(a, b); }), c.message);
        EXPECT_EQ(footprint(a), beforeA) << c.message;
        EXPECT_EQ(footprint(b), beforeB) << c.message;
    }
}

TEST(MatrixArithmetic, NumberFormsEqualTheirScalarTwins) {
    struct Case {
        const char* name;
        std::function<Matrix(const Matrix&)> matrix;
        std::function<Var(const Var&)> scalar;
    };
    const std::vector<Case> cases{
        {"add", [](const Matrix& m) { return m.add(2.5); },
         [](const Var& v) { return v.add(2.5); }},
        {"subtract", [](const Matrix& m) { return m.subtract(2.5); },
         [](const Var& v) { return v.subtract(2.5); }},
        {"multiply", [](const Matrix& m) { return m.multiply(-3.0); },
         [](const Var& v) { return v.multiply(-3.0); }},
        {"divide", [](const Matrix& m) { return m.divide(3.0); },
         [](const Var& v) { return v.divide(3.0); }},
        {"divide by zero", [](const Matrix& m) { return m.divide(0.0); },
         [](const Var& v) { return v.divide(0.0); }},
        {"pow 3", [](const Matrix& m) { return m.pow(3); }, [](const Var& v) { return v.pow(3); }},
        {"pow -2", [](const Matrix& m) { return m.pow(-2); },
         [](const Var& v) { return v.pow(-2); }},
        {"pow 0", [](const Matrix& m) { return m.pow(0); }, [](const Var& v) { return v.pow(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix m = matrixOf({{-1.5, 0.0, 0.7}, {2.0, -0.3, 4.0}});
        m.at(1, 1) = Var(-0.3, false);  // an untracked entry gets no edge
        const Matrix result = c.matrix(m);
        for (std::int32_t i = 0; i < 2; ++i) {
            for (std::int32_t j = 0; j < 3; ++j) {
                // The twin is a fresh Var with the entry's value and flag, so its graph holds just
                // the one operation to compare with.
                const Var twin = c.scalar(Var(m.at(i, j).getVal(), m.at(i, j).requiresGrad()));
                const Var& r = result.at(i, j);
                EXPECT_TRUE(identical(r.getVal(), twin.getVal()));
                EXPECT_EQ(r.requiresGrad(), m.at(i, j).requiresGrad());
                const auto& parents = r.node()->parents;
                ASSERT_EQ(parents.size(), twin.node()->parents.size());
                // An untracked entry has no edge on either side, so there is nothing more to
                // compare.
                if (parents.empty()) continue;
                EXPECT_TRUE(identical(parents[0].derivative, twin.node()->parents[0].derivative));
                EXPECT_TRUE(parents[0].var.sameNode(m.at(i, j)));
            }
        }
        // The untracked entry must not be counted as used.
        EXPECT_EQ(m.at(1, 1).node()->child_count, 0);
    }
    // Division by zero follows IEEE rules entry by entry: 1/0 is inf, -1/0 is -inf and 0/0 is NaN.
    const Matrix quotient = matrixOf({{1, -1, 0}}).divide(0.0);
    EXPECT_EQ(quotient.at(0, 0).getVal(), inf);
    EXPECT_EQ(quotient.at(0, 1).getVal(), -inf);
    EXPECT_TRUE(std::isnan(quotient.at(0, 2).getVal()));
}

// The free function and the member, each checked against the definition.
TEST(MatrixMatmul, EachEntryIsALeftLeaningChainInTheOrderOfK) {
    const std::pair<const char*, Matrix (*)(const Matrix&, const Matrix&)> forms[] = {
        {"member", [](const Matrix& a, const Matrix& b) { return a.matmul(b); }},
        {"free", &tessaly::matmul},
    };
    for (const auto& [form, product] : forms) {
        SCOPED_TRACE(form);
        Matrix a = matrixOf({{1, 2, 3}, {-4, 0.5, 6}});
        Matrix b = matrixOf({{0.1, 7}, {8, -9}, {0.3, 1e-3}});
        Matrix c = product(a, b);
        ASSERT_EQ(c.rows(), 2);
        ASSERT_EQ(c.cols(), 2);
        for (std::int32_t i = 0; i < 2; ++i) {
            for (std::int32_t j = 0; j < 2; ++j) {
                // Accumulates from 0.0 in increasing k, the same order and rounding the product
                // must use, since the check is exact; entry (0, 0) is ((0 + 1·0.1) + 2·8) + 3·0.3.
                double expected = 0.0;
                for (std::int32_t k = 0; k < 3; ++k)
                    expected = expected + a.at(i, k).getVal() * b.at(k, j).getVal();
                EXPECT_EQ(c.at(i, j).getVal(), expected);

                // Walk the chain back from the last product to the first.
                Var node = c.at(i, j);
                for (std::int32_t k = 2; k >= 0; --k) {
                    const auto& parents = node.node()->parents;
                    ASSERT_EQ(parents.size(), k == 0 ? 1u : 2u);  // the 0.0 start is no parent
                    // The last parent of each link is the term a(i, k) b(k, j); the first, when
                    // present, is the previous partial sum.
                    const Var& term = parents[parents.size() - 1].var;
                    EXPECT_EQ(parents[parents.size() - 1].derivative, 1.0);
                    const auto& factors = term.node()->parents;
                    ASSERT_EQ(factors.size(), 2u);
                    EXPECT_TRUE(factors[0].var.sameNode(a.at(i, k)));
                    // Each factor's derivative is the other factor's value, as d(ab)/da = b.
                    EXPECT_EQ(factors[0].derivative, b.at(k, j).getVal());
                    EXPECT_TRUE(factors[1].var.sameNode(b.at(k, j)));
                    EXPECT_EQ(factors[1].derivative, a.at(i, k).getVal());
                    if (k > 0) {
                        EXPECT_EQ(parents[0].derivative, 1.0);
                        node = parents[0].var;
                    }
                }
            }
        }
        // Each a(i, k) is used once per column of b and each b(k, j) once per row of a, so both
        // counters read 2.
        for (std::int32_t i = 0; i < 2; ++i)
            for (std::int32_t k = 0; k < 3; ++k) EXPECT_EQ(a.at(i, k).node()->child_count, 2);
        for (std::int32_t k = 0; k < 3; ++k)
            for (std::int32_t j = 0; j < 2; ++j) EXPECT_EQ(b.at(k, j).node()->child_count, 2);

        // A 1x2 by 2x1 product is 1·3 + 2·4 = 11.
        EXPECT_EQ(product(matrixOf({{1, 2}}), matrixOf({{3}, {4}})).getValsMatrix(),
                  "11.000000 \n");
    }
}

TEST(MatrixMatmul, GradientsMatchTheProductRule) {
    Matrix a = matrixOf({{1, 2, 3}, {-4, 0.5, 6}});
    Matrix b = matrixOf({{0.1, 7}, {8, -9}, {0.3, 1e-3}});
    backwardFromSum(a.matmul(b));
    // d(sum of A @ B)/dA(i, k) is the sum of row k of B; d/dB(k, j) the sum of column k of A.
    for (std::int32_t i = 0; i < 2; ++i)
        for (std::int32_t k = 0; k < 3; ++k)
            EXPECT_DOUBLE_EQ(a.at(i, k).getGrad(), b.at(k, 0).getVal() + b.at(k, 1).getVal());
    // For example, b(0, j) gets a(0, 0) + a(1, 0) = 1 - 4 = -3.
    for (std::int32_t k = 0; k < 3; ++k)
        for (std::int32_t j = 0; j < 2; ++j)
            EXPECT_DOUBLE_EQ(b.at(k, j).getGrad(), a.at(0, k).getVal() + a.at(1, k).getVal());
}

TEST(MatrixMatmul, EmptyInnerDimensionGivesUntrackedZeros) {
    // With no terms to add, every entry is just the 0.0 start: an untracked constant with no
    // parents, one distinct node per entry.
    const Matrix c = Matrix(2, 0).matmul(Matrix(0, 3));
    ASSERT_EQ(c.rows(), 2);
    ASSERT_EQ(c.cols(), 3);
    std::set<Var::Node*> nodes;
    for (std::int32_t i = 0; i < 2; ++i) {
        for (std::int32_t j = 0; j < 3; ++j) {
            EXPECT_EQ(c.at(i, j).getVal(), 0.0);
            EXPECT_FALSE(c.at(i, j).requiresGrad());
            EXPECT_TRUE(c.at(i, j).node()->parents.empty());
            nodes.insert(c.at(i, j).node());
        }
    }
    EXPECT_EQ(nodes.size(), 6u);
}

// A product whose result fits but whose recorded chains (a product and a sum per k) could not
// is refused before it builds a node; unrecorded, the same product keeps one node per entry.
TEST(MatrixMatmul, ChainsThatCannotFitInMemoryAreRefusedUpFront) {
    const double physical = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    // The 4096 by 4096 result alone fits; what cannot fit are the chains recorded across the long
    // inner dimension.
    const int side = 4096;
    const int inner = static_cast<int>(physical / (64.0 * side * side)) + 1;  // 2x physical
    const Matrix a(side, inner), b(inner, side);
    // Refused before any use is counted, so the operands stay as they were.
    EXPECT_THROW(a.matmul(b), std::bad_alloc);
    EXPECT_EQ(a.at(0, 0).node()->child_count, 0);  // nothing was recorded
    const Matrix constants(side, inner, false);
    // An untracked left operand is not enough: b's entries still track, so the chains would still
    // be recorded.
    EXPECT_THROW(constants.matmul(b), std::bad_alloc);  // b's entries still track
    // With both operands untracked nothing is recorded, so the same inner length needs only one
    // node per result entry.
    const Matrix small = Matrix(2, inner, false).matmul(Matrix(inner, 3, false));
    EXPECT_EQ(small.rows(), 2);
}

// With recording off the product sums plain doubles: the same numbers, one constant per entry.
TEST(MatrixMatmul, WithRecordingOffTheSameNumbersAsConstants) {
    // Inputs with overflow, signed zeros, subnormals, infinity and NaN, so any change in the order
    // of operations would show in the bits.
    const Matrix a = matrixOf({{1e308, -0.0, 0.1, 3.0}, {-2.5, inf, 1e-310, 0.3}});
    const Matrix b = matrixOf({{0.7, -0.0}, {2.0, NaN}, {0.2, 5e-324}, {-1e308, 0.0}});
    const Matrix recorded = a.matmul(b);
    Var::setRecording(false);
    const Matrix constants = a.matmul(b);
    // Restored right after the call and before any check, so tests after this one run with
    // recording on.
    Var::setRecording(true);
    for (std::int32_t i = 0; i < 2; ++i) {
        for (std::int32_t j = 0; j < 2; ++j) {
            EXPECT_TRUE(identical(constants.at(i, j).getVal(), recorded.at(i, j).getVal()));
            EXPECT_FALSE(constants.at(i, j).requiresGrad());
            EXPECT_TRUE(constants.at(i, j).node()->parents.empty());
        }
    }
    EXPECT_EQ(a.at(0, 0).node()->child_count, 2);  // the recorded product's uses alone
}

TEST(MatrixMatmul, UntrackedFactorsGetNoEdges) {
    Matrix a = matrixOf({{1, 2}}, false);
    Matrix b = matrixOf({{3}, {4}}, true);
    const Matrix c = a.matmul(b);
    const auto& top = c.at(0, 0).node()->parents;
    ASSERT_EQ(top.size(), 2u);
    // top[1] is the last term, a(0, 1) times b(1, 0).
    const auto& lastProduct = top[1].var.node()->parents;
    // Only b's factor gets an edge, with derivative a(0, 1) = 2; the untracked a entry gets none
    // and no child.
    ASSERT_EQ(lastProduct.size(), 1u);
    EXPECT_TRUE(lastProduct[0].var.sameNode(b.at(1, 0)));
    EXPECT_EQ(lastProduct[0].derivative, 2.0);
    EXPECT_EQ(a.at(0, 0).node()->child_count, 0);

    // With both sides untracked the result is the plain constant 1·3 + 2·4 = 11.
    const Matrix none = a.matmul(matrixOf({{3}, {4}}, false));
    EXPECT_FALSE(none.at(0, 0).requiresGrad());
    EXPECT_TRUE(none.at(0, 0).node()->parents.empty());
    EXPECT_EQ(none.at(0, 0).getVal(), 11.0);
}

// ---------------------------------------------------------------- element-wise

namespace {

// A matrix function and the scalar function it must equal entry by entry.
struct ElementwiseCase {
    const char* name;
    std::function<Matrix(const Matrix&)> matrix;
    std::function<Var(const Var&)> scalar;
};

// Member function pointers convert to std::function with the object as the argument; the functions
// taking a parameter fix it in a lambda.
std::vector<ElementwiseCase> elementwiseCases() {
    return {
        {"sin", &Matrix::sin, &Var::sin},
        {"cos", &Matrix::cos, &Var::cos},
        {"tan", &Matrix::tan, &Var::tan},
        {"sec", &Matrix::sec, &Var::sec},
        {"csc", &Matrix::csc, &Var::csc},
        {"cot", &Matrix::cot, &Var::cot},
        {"log", &Matrix::log, &Var::log},
        {"exp", &Matrix::exp, &Var::exp},
        {"abs", &Matrix::abs, &Var::abs},
        {"relu", &Matrix::relu, &Var::relu},
        {"leakyRelu", [](const Matrix& m) { return m.leakyRelu(0.1); },
         [](const Var& v) { return v.leakyRelu(0.1); }},
        {"tanh", &Matrix::tanh, &Var::tanh},
        {"sigmoid", &Matrix::sigmoid, &Var::sigmoid},
        {"silu", &Matrix::silu, &Var::silu},
        {"elu", [](const Matrix& m) { return m.elu(1.5); },
         [](const Var& v) { return v.elu(1.5); }},
    };
}

}  // namespace

TEST(MatrixElementwise, EveryFunctionEqualsItsScalarTwin) {
    // Zero, signed zero, NaN, infinities, a tiny value and large magnitudes, to reach each
    // function's special cases.
    const Rows values{
        {-1.3, 0.0, 0.7, 2.0}, {NaN, -2.5, -0.0, inf}, {-inf, 1e-9, 30.0, -40.0}};
    for (const auto& c : elementwiseCases()) {
        SCOPED_TRACE(c.name);
        Matrix m = matrixOf(values);
        // One untracked entry, which must get no edge and no child.
        m.at(2, 3) = Var(-40.0, false);
        const Matrix result = c.matrix(m);
        ASSERT_EQ(result.rows(), 3);
        ASSERT_EQ(result.cols(), 4);
        for (std::int32_t i = 0; i < 3; ++i) {
            for (std::int32_t j = 0; j < 4; ++j) {
                SCOPED_TRACE(values[i][j]);
                const Var& source = m.at(i, j);
                const Var twin = c.scalar(Var(source.getVal(), source.requiresGrad()));
                const Var& r = result.at(i, j);
                EXPECT_TRUE(identical(r.getVal(), twin.getVal()));
                EXPECT_EQ(r.requiresGrad(), source.requiresGrad());
                const auto& parents = r.node()->parents;
                ASSERT_EQ(parents.size(), source.requiresGrad() ? 1u : 0u);
                ASSERT_EQ(twin.node()->parents.size(), parents.size());
                if (parents.empty()) continue;
                EXPECT_TRUE(parents[0].var.sameNode(source));
                EXPECT_TRUE(identical(parents[0].derivative, twin.node()->parents[0].derivative));
                // Each tracked source is used by exactly one result entry.
                EXPECT_EQ(source.node()->child_count, 1);
            }
        }
        EXPECT_EQ(m.at(2, 3).node()->child_count, 0);
    }
}

TEST(MatrixElementwise, ActivationKinksTakeTheDocumentedBranch) {
    const Matrix x = matrixOf({{-1, 0, 2}});
    // Reads each entry's single parent derivative, so x must track for parents[0] to exist.
    const auto slopes = [](const Matrix& m) {
        std::vector<double> out;
        for (std::int32_t j = 0; j < m.cols(); ++j)
            out.push_back(m.at(0, j).node()->parents[0].derivative);
        return out;
    };
    const Matrix relu = x.relu();
    EXPECT_EQ(relu.getValsMatrix(), "0.000000 0.000000 2.000000 \n");
    // relu at 0 takes the slope of the negative side, 0.
    EXPECT_EQ(slopes(relu), (std::vector<double>{0, 0, 1}));
    const Matrix leaky = x.leakyRelu(0.1);
    EXPECT_EQ(leaky.getValsMatrix(), "-0.100000 0.000000 2.000000 \n");
    // leakyRelu at 0 also takes the negative slope, here 0.1.
    EXPECT_EQ(slopes(leaky), (std::vector<double>{0.1, 0.1, 1}));
    const Matrix elu = x.elu(1.0);
    EXPECT_EQ(elu.at(0, 1).getVal(), 0.0);
    // With alpha 1 both branches of elu give value 0 and slope 1 at zero.
    EXPECT_EQ(slopes(elu)[1], 1.0);
    // abs at zero has slope 0.
    EXPECT_EQ(slopes(x.abs())[1], 0.0);
    const Matrix log = x.log();
    // log(0) is -inf, and its slope 1/0 is inf.
    EXPECT_EQ(log.at(0, 1).getVal(), -inf);
    EXPECT_EQ(slopes(log)[1], inf);
}

TEST(MatrixElementwise, DerivativeIsFixedAtCallTime) {
    Matrix x = matrixOf({{0.5}});
    const Matrix y = x.exp();
    // Changing the input afterwards must not touch the recorded derivative, which stays exp(0.5).
    x.at(0, 0).setVal(3.0);
    EXPECT_EQ(y.at(0, 0).node()->parents[0].derivative, std::exp(0.5));
}

TEST(MatrixElementwise, UntrackedAndEmptyMatricesForEveryFunction) {
    auto cases = elementwiseCases();
    // Softmax has no scalar twin; only its matrix side is used here.
    cases.push_back({"softmax", &Matrix::softmax, nullptr});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix result = c.matrix(matrixOf({{0.3, -2.0}, {1.0, 4.0}}, false));
        for (std::int32_t i = 0; i < 2; ++i) {
            for (std::int32_t j = 0; j < 2; ++j) {
                EXPECT_FALSE(result.at(i, j).requiresGrad());
                EXPECT_TRUE(result.at(i, j).node()->parents.empty());
            }
        }
        // Empty shapes, zero rows with a negative column count among them, pass through with their
        // shape kept.
        for (const auto& [rows, cols] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, -2}}) {
            const Matrix empty = c.matrix(Matrix(rows, cols));
            EXPECT_EQ(empty.rows(), rows);
            EXPECT_EQ(empty.cols(), cols);
        }
    }
}

// ---------------------------------------------------------------- softmax

TEST(MatrixSoftmax, ValuesAreShiftedExponentialsOverTheirRowSum) {
    const Matrix x = matrixOf({{1, 2, 3}, {0, 0, 0}});
    const Matrix s = x.softmax();
    // Each exponent is shifted by the row maximum 3, and the sum starts at 0.0 and adds left to
    // right.
    const double e0 = std::exp(1.0 - 3.0), e1 = std::exp(2.0 - 3.0), e2 = std::exp(0.0);
    const double sum = ((0.0 + e0) + e1) + e2;
    EXPECT_EQ(s.at(0, 0).getVal(), e0 / sum);
    EXPECT_EQ(s.at(0, 1).getVal(), e1 / sum);
    EXPECT_EQ(s.at(0, 2).getVal(), e2 / sum);
    // Close to 0.0900, the known softmax of 1, 2, 3 at its first entry.
    EXPECT_NEAR(s.at(0, 0).getVal(), 0.0900305731703805, 1e-15);
    // A row of zeros gives exp(0) = 1 three times, so each entry is 1/3.
    for (std::int32_t j = 0; j < 3; ++j) EXPECT_EQ(s.at(1, j).getVal(), 1.0 / 3.0);

    // Unshifted, exp(1000) would overflow to inf; shifted, both exponents are exp(0), giving
    // exactly one half each.
    const Matrix big = matrixOf({{1000, 1000}}).softmax();
    EXPECT_EQ(big.at(0, 0).getVal(), 0.5);
    EXPECT_EQ(big.at(0, 1).getVal(), 0.5);
}

TEST(MatrixSoftmax, NaNSpreadsAcrossItsRowOnly) {
    for (std::int32_t column : {0, 1}) {
        Rows values{{1, 2, 3}, {4, 5, 6}};
        // A NaN in either column reaches the shared row sum, so every output of that row is NaN
        // while the other row stays finite.
        values[0][column] = NaN;
        const Matrix s = matrixOf(values).softmax();
        for (std::int32_t j = 0; j < 3; ++j) {
            EXPECT_TRUE(std::isnan(s.at(0, j).getVal()));
            EXPECT_FALSE(std::isnan(s.at(1, j).getVal()));
        }
    }
}

TEST(MatrixSoftmax, RecordsShiftExponentialSumAndQuotient) {
    const Matrix x = matrixOf({{1, 2, 3}});
    const Matrix s = x.softmax();
    // Each output is the quotient of its exponential by the row sum, and the sum is the quotient's
    // second parent.
    const Var sum = s.at(0, 0).node()->parents[1].var;
    EXPECT_EQ(sum.node()->child_count, 3);  // one quotient per entry
    // The sum is the chain ((0 + e0) + e1) + e2 whose start is no parent.
    std::vector<Var> exps(3);
    // Walks the sum's chain backwards, taking each link's last parent as the exponential added
    // there.
    Var link = sum;
    for (std::int32_t j = 2; j >= 0; --j) {
        const auto& parents = link.node()->parents;
        ASSERT_EQ(parents.size(), j == 0 ? 1u : 2u);
        exps[j] = parents[parents.size() - 1].var;
        if (j > 0) link = parents[0].var;
    }
    for (std::int32_t j = 0; j < 3; ++j) {
        const auto& quotient = s.at(0, j).node()->parents;
        ASSERT_EQ(quotient.size(), 2u);
        EXPECT_TRUE(quotient[0].var.sameNode(exps[j]));
        EXPECT_TRUE(quotient[1].var.sameNode(sum));
        // d(e/s)/de = 1/s and d(e/s)/ds = -e/s².
        EXPECT_EQ(quotient[0].derivative, 1.0 / sum.getVal());
        EXPECT_EQ(quotient[1].derivative, (-exps[j].getVal()) / (sum.getVal() * sum.getVal()));
        EXPECT_EQ(exps[j].node()->child_count, 2);  // the sum and the quotient

        const auto& exponential = exps[j].node()->parents;
        ASSERT_EQ(exponential.size(), 1u);
        const Var shifted = exponential[0].var;
        // The shift subtracts the row maximum, here 3, and only x gets an edge: the maximum has
        // none.
        EXPECT_EQ(shifted.getVal(), x.at(0, j).getVal() - 3.0);
        ASSERT_EQ(shifted.node()->parents.size(), 1u);
        EXPECT_TRUE(shifted.node()->parents[0].var.sameNode(x.at(0, j)));
        EXPECT_EQ(shifted.node()->parents[0].derivative, 1.0);
        EXPECT_EQ(x.at(0, j).node()->child_count, 1);
    }
}

TEST(MatrixSoftmax, GradientsMatchTheAnalyticJacobian) {
    const Rows values{{0.5, -1.0, 2.0}, {3.0, 3.0, -0.25}};
    for (std::int32_t row = 0; row < 2; ++row) {
        for (std::int32_t col = 0; col < 3; ++col) {
            // Every output of a row shares the sum node, so the pass must start from a loss
            // that uses them all: here one that picks out s(row, col).
            const Matrix x = matrixOf(values);
            const Matrix s = x.softmax();
            Var loss(0.0, false);
            for (std::int32_t i = 0; i < 2; ++i)
                for (std::int32_t k = 0; k < 3; ++k)
                    loss = loss.add(s.at(i, k).multiply(i == row && k == col ? 1.0 : 0.0));
            backwardFrom(loss);
            for (std::int32_t i = 0; i < 2; ++i) {
                for (std::int32_t k = 0; k < 3; ++k) {
                    // The analytic Jacobian is s_c(δ_ck − s_k) within the row and zero across
                    // rows.
                    const double expected =
                        i != row ? 0.0
                                 : s.at(row, col).getVal() *
                                       ((k == col ? 1.0 : 0.0) - s.at(row, k).getVal());
                    EXPECT_NEAR(x.at(i, k).getGrad(), expected, 1e-12)
                        << "d s(" << row << "," << col << ") / d x(" << i << "," << k << ")";
                }
            }
        }
    }
    // A one-entry row gives exactly 1, and since s(1 − s) = 0 the input's gradient is 0.
    const Matrix one = matrixOf({{4.0}});
    Matrix s = one.softmax();
    EXPECT_EQ(s.at(0, 0).getVal(), 1.0);
    backwardFrom(s.at(0, 0));
    EXPECT_EQ(one.at(0, 0).getGrad(), 0.0);
}
