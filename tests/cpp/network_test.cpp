/*
 * Tests the Linear layer, the parameter-free activation layers and the NeuralNetwork container
 * against hand-computed values and against the Matrix functions they wrap. The Linear tests check
 * four things: weights and bias are distinct leaf nodes that need gradients, the initialisation
 * scale depends on the exact method name, forward computes XW plus b on each row, and backward
 * reaches weights, bias and input alike. The network tests check that layers run in list order and
 * are held by shared pointer. They also check that null layers are refused and that shape
 * mismatches between neighbours only surface when forward runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/activations.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test_support::backwardFromSum;
using test_support::matrixOf;
using test_support::messageOf;

// Each of the 12 weight entries must be its own fresh leaf, with no parents and a zero gradient,
// and no bias entry may reuse a weight node.
TEST(LayerLinear, ConstructionGivesFreshTrackingParametersAndZeroBias) {
    Linear layer(3, 4);
    EXPECT_EQ(layer.name, "Linear(3, 4)");
    EXPECT_TRUE(layer.trainable);
    ASSERT_EQ(layer.W.rows(), 3);
    ASSERT_EQ(layer.W.cols(), 4);
    ASSERT_EQ(layer.b.rows(), 1);
    ASSERT_EQ(layer.b.cols(), 4);

    std::set<const Var::Node*> nodes;
    for (std::int32_t i = 0; i < 3; ++i) {
        for (std::int32_t j = 0; j < 4; ++j) {
            const Var& w = layer.W.at(i, j);
            nodes.insert(w.node());
            EXPECT_TRUE(w.requiresGrad());
            EXPECT_EQ(w.getGrad(), 0.0);
            EXPECT_TRUE(w.node()->parents.empty());
            EXPECT_EQ(w.useCount(), 1);  // the placeholder was replaced, nothing else holds it
        }
    }
    // A count of 3 times 4 equals 12 distinct pointers, so no two weight entries share a node.
    EXPECT_EQ(nodes.size(), 12u);
    for (std::int32_t j = 0; j < 4; ++j) {
        EXPECT_EQ(layer.b.at(0, j).getVal(), 0.0);
        EXPECT_TRUE(layer.b.at(0, j).requiresGrad());
        EXPECT_FALSE(nodes.count(layer.b.at(0, j).node()));
    }
}

TEST(LayerLinear, NameShowsNegativeAndZeroDimensions) {
    Linear empty(0, 5);
    EXPECT_EQ(empty.name, "Linear(0, 5)");
    EXPECT_EQ(empty.W.rows(), 0);
    EXPECT_EQ(empty.b.rows(), 1);
    EXPECT_EQ(empty.b.cols(), 5);
    EXPECT_EQ(Linear(4, 0).W.cols(), 0);
    // A negative dimension in either place throws std::length_error, while zero dimensions give
    // empty matrices as above.
    EXPECT_THROW(Linear(-1, 3), std::length_error);
    EXPECT_THROW(Linear(3, -1), std::length_error);
    EXPECT_THROW(Linear(0, -1), std::length_error);  // W has no rows, but b must have a column
}

struct InitCase {
    const char* init;
    double sigma;
};

TEST(LayerLinear, InitialisationScaleFollowsTheWholeMethodName) {
    // He scale is sqrt(2 / fan_in), sqrt(2/200) = 0.1, and Glorot is sqrt(2 / (fan_in + fan_out)),
    // sqrt(2/300) ≈ 0.0816.
    const double he = std::sqrt(2.0 / 200.0);
    const double glorot = std::sqrt(2.0 / 300.0);
    // Only the exact lowercase names "xavier" and "glorot" pick the Glorot scale; other case, a
    // trailing space, an empty string or an unknown name all give the He scale.
    const InitCase cases[] = {{"kaiming", he}, {"xavier", glorot}, {"glorot", glorot},
                              {"Xavier", he},  {"", he},           {"xavier ", he},
                              {"normal", he}};
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.init);
        Linear layer(200, 100, c.init);
        double sum = 0.0, squares = 0.0;
        const double n = 200.0 * 100.0;
        for (std::int32_t i = 0; i < 200; ++i) {
            for (std::int32_t j = 0; j < 100; ++j) {
                const double w = layer.W.at(i, j).getVal();
                sum += w;
                squares += w * w;
            }
        }
        const double mean = sum / n;
        // This is the population standard deviation, E[w²] minus mean², over all 20,000 weights.
        const double sd = std::sqrt(squares / n - mean * mean);
        // Both bounds are seven to ten standard errors wide; the two scales are 18% apart.
        EXPECT_LT(std::abs(mean), 0.05 * c.sigma);
        EXPECT_NEAR(sd, c.sigma, 0.05 * c.sigma);
    }
}

TEST(LayerLinear, EveryLayerDrawsItsOwnWeights) {
    Linear first(4, 4), second(4, 4);
    int equal = 0;
    for (std::int32_t i = 0; i < 4; ++i)
        for (std::int32_t j = 0; j < 4; ++j)
            equal += first.W.at(i, j).getVal() == second.W.at(i, j).getVal();
    // No entry may equal its counterpart, so two layers drawing identical weights would count 16
    // here.
    EXPECT_EQ(equal, 0);
}

class LayerLinearHand : public ::testing::Test {
protected:
    // W = [[1, 2], [3, -1], [0.5, 4]], b = [10, -20], X = [[1, 2, 3], [-1, 0, 2]]
    void SetUp() override {
        const double w[] = {1, 2, 3, -1, 0.5, 4};
        // k / 2 and k % 2 spread the flat array row by row over the 3x2 matrix, so k = 3 lands at
        // (1, 1) with value -1.
        for (std::int32_t k = 0; k < 6; ++k) layer.W.at(k / 2, k % 2).setVal(w[k]);
        layer.b.at(0, 0).setVal(10);
        layer.b.at(0, 1).setVal(-20);
    }
    Linear layer{3, 2};
    Matrix x = matrixOf({{1, 2, 3}, {-1, 0, 2}});
};

TEST_F(LayerLinearHand, ForwardIsProductPlusBiasOnEveryRow) {
    Layer& base = layer;  // networks call through the interface
    const Matrix y = base.forward(x);
    ASSERT_EQ(y.rows(), 2);
    ASSERT_EQ(y.cols(), 2);
    // Each output is a row of X dotted with a column of W plus that column's bias, so (0, 0) = 1 +
    // 6 + 1.5 + 10 = 18.5.
    EXPECT_EQ(y.at(0, 0).getVal(), 1 * 1 + 2 * 3 + 3 * 0.5 + 10);
    EXPECT_EQ(y.at(0, 1).getVal(), 1 * 2 + 2 * -1 + 3 * 4 - 20);
    EXPECT_EQ(y.at(1, 0).getVal(), -1 * 1 + 0 * 3 + 2 * 0.5 + 10);
    EXPECT_EQ(y.at(1, 1).getVal(), -1 * 2 + 0 * -1 + 2 * 4 - 20);
    // The bias is the last operand of every output: both rows record the same bias node.
    for (std::int32_t i = 0; i < 2; ++i)
        for (std::int32_t j = 0; j < 2; ++j)
            EXPECT_TRUE(y.at(i, j).node()->parents[1].var.sameNode(layer.b.at(0, j)));
}

TEST_F(LayerLinearHand, GradientsReachWeightsBiasAndInput) {
    backwardFromSum(layer.forward(x));
    // d(sum)/dW[k][j] = sum_i X[i][k]; d/db[j] = rows; d/dX[i][k] = sum_j W[k][j]
    const double column_sums[] = {0, 2, 5};
    // The column sums of X are 1 - 1 = 0, 2 + 0 = 2 and 3 + 2 = 5, and each weight row gets the
    // same gradient in both output columns.
    for (std::int32_t k = 0; k < 3; ++k)
        for (std::int32_t j = 0; j < 2; ++j)
            EXPECT_EQ(layer.W.at(k, j).getGrad(), column_sums[k]) << k << "," << j;
    // The single bias row is added to both input rows, so each bias entry collects 1 twice.
    EXPECT_EQ(layer.b.at(0, 0).getGrad(), 2.0);
    EXPECT_EQ(layer.b.at(0, 1).getGrad(), 2.0);
    // The row sums of W are 1 + 2 = 3, 3 - 1 = 2 and 0.5 + 4 = 4.5, and both input rows get the
    // same gradients.
    const double row_sums[] = {3, 2, 4.5};
    for (std::int32_t i = 0; i < 2; ++i)
        for (std::int32_t k = 0; k < 3; ++k) EXPECT_EQ(x.at(i, k).getGrad(), row_sums[k]);
}

TEST_F(LayerLinearHand, ResetGradClearsGradientsAndHistoryButKeepsValues) {
    const Matrix y = layer.forward(x);
    backwardFromSum(y);
    // Give a parameter recorded history of its own, as an optimizer step might not.
    layer.W.at(0, 0) = layer.W.at(0, 0).multiply(1.0);
    const double w00 = layer.W.at(0, 0).getVal();
    // resetGrad must zero every gradient and detach the parameters from the graph: no parents and
    // no counted children, even for the entry just replaced with a product.
    layer.resetGrad();
    for (const Matrix* m : {&layer.W, &layer.b}) {
        for (std::int32_t i = 0; i < m->rows(); ++i) {
            for (std::int32_t j = 0; j < m->cols(); ++j) {
                EXPECT_EQ(m->at(i, j).getGrad(), 0.0);
                EXPECT_EQ(m->at(i, j).node()->child_count, 0);
                EXPECT_TRUE(m->at(i, j).node()->parents.empty());
            }
        }
    }
    EXPECT_EQ(layer.W.at(0, 0).getVal(), w00);
    EXPECT_EQ(layer.b.at(0, 1).getVal(), -20.0);
}

TEST_F(LayerLinearHand, WrongInputWidthFailsInMatmulAndLeavesTheLayer) {
    // The 2x4 input's 4 columns do not match W's 3 rows, and the message gives the left shape
    // before the right.
    const Matrix wide(2, 4);
    EXPECT_EQ(messageOf([&] { layer.forward(wide); }),
              "Dimension mismatch when attempting to matmul matrices - (2, 4) @ (3, 2)");
    // A child count still at zero shows that the failed matmul recorded no use of the weights.
    EXPECT_EQ(layer.W.at(0, 0).node()->child_count, 0);
}

TEST(LayerLinear, ZeroInputWidthGivesTheBiasAlone) {
    Linear layer(0, 2);
    layer.b.at(0, 1).setVal(7.0);
    // With no input columns the product contributes nothing, so every row of column 1 is just the
    // bias, 7.
    const Matrix y = layer.forward(Matrix(3, 0));
    ASSERT_EQ(y.rows(), 3);
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(y.at(i, 1).getVal(), 7.0);
}

TEST(LayerActivation, NamesAndForwardMatchTheirMatrixFunctions) {
    const Matrix x = matrixOf({{-2.0, -0.5, 0.0}, {0.25, 1.0, 3.0}});
    struct Case {
        std::shared_ptr<Layer> layer;
        std::string name;
        Matrix expected;
    };
    // alpha is printed with six decimals, as printf's %f gives, and negative values keep their
    // sign.
    const Case cases[] = {
        {std::make_shared<ReLU>(), "ReLU()", x.relu()},
        {std::make_shared<LeakyReLU>(0.01), "LeakyReLU(alpha=0.010000)", x.leakyRelu(0.01)},
        {std::make_shared<Sigmoid>(), "Sigmoid()", x.sigmoid()},
        {std::make_shared<Tanh>(), "Tanh()", x.tanh()},
        {std::make_shared<SiLU>(), "SiLU()", x.silu()},
        {std::make_shared<ELU>(-1.5), "ELU(alpha=-1.500000)", x.elu(-1.5)},
        {std::make_shared<ELU>(1.0), "ELU(alpha=1.000000)", x.elu(1.0)},
        {std::make_shared<Softmax>(), "Softmax()", x.softmax()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.layer->name, c.name);
        EXPECT_FALSE(c.layer->trainable);
        const Matrix y = c.layer->forward(x);
        ASSERT_EQ(y.rows(), 2);
        ASSERT_EQ(y.cols(), 3);
        for (std::int32_t i = 0; i < 2; ++i) {
            for (std::int32_t j = 0; j < 3; ++j) {
                EXPECT_EQ(y.at(i, j).getVal(), c.expected.at(i, j).getVal());
                // Every activation makes new nodes rather than handing back the input's nodes.
                EXPECT_FALSE(y.at(i, j).sameNode(x.at(i, j)));
            }
        }
    }
}

TEST(LayerActivation, ResetGradLeavesEverythingAsItWas) {
    Matrix x = matrixOf({{-1.0, 2.0}});
    LeakyReLU layer(0.1);
    const Matrix y = layer.forward(x);
    // LeakyReLU passes slope 0.1 to the negative input and 1 to the positive one.
    backwardFromSum(y);
    // A layer without parameters leaves input gradients and the recorded graph untouched on
    // resetGrad.
    layer.resetGrad();
    EXPECT_EQ(x.at(0, 0).getGrad(), 0.1);
    EXPECT_EQ(x.at(0, 1).getGrad(), 1.0);
    EXPECT_EQ(y.at(0, 0).node()->parents.size(), 1u);
}

TEST(Network, EmptyNetworkPassesTheInputNodesThrough) {
    NeuralNetwork network({});
    // The architecture string of an empty network is "[]", whereas a non-empty one lists one name
    // per line.
    EXPECT_EQ(network.getNetworkArchitecture(), "[]");
    EXPECT_EQ(network.toString(), "NeuralNetwork =\n[]");
    const Matrix x = matrixOf({{1, 2}, {3, 4}});
    const Matrix y = network.forward(x);
    ASSERT_EQ(y.rows(), 2);
    ASSERT_EQ(y.cols(), 2);
    for (std::int32_t i = 0; i < 2; ++i)
        for (std::int32_t j = 0; j < 2; ++j) EXPECT_TRUE(y.at(i, j).sameNode(x.at(i, j)));
}

TEST(Network, ArchitectureListsEveryLayerOnItsOwnLine) {
    NeuralNetwork network({std::make_shared<Linear>(2, 3), std::make_shared<ReLU>(),
                           std::make_shared<Linear>(3, 1), std::make_shared<Sigmoid>()});
    const std::string lines = "Linear(2, 3)\nReLU()\nLinear(3, 1)\nSigmoid()\n";
    EXPECT_EQ(network.getNetworkArchitecture(), lines);
    EXPECT_EQ(network.toString(), "NeuralNetwork =\n" + lines);
}

TEST(Network, LayersAreSharedNotCopied) {
    auto relu = std::make_shared<ReLU>();
    NeuralNetwork network({});
    network.addLayer(relu);
    network.addLayer(relu);
    EXPECT_EQ(network.getNetworkArchitecture(), "ReLU()\nReLU()\n");

    auto handles = network.getLayers();
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0].get(), relu.get());
    EXPECT_EQ(handles[1].get(), relu.get());
    // getLayers hands back a copy of the list that holds the same pointers, so growing the copy
    // leaves the network at 2 layers.
    handles.push_back(std::make_shared<Tanh>());
    EXPECT_EQ(network.getLayers().size(), 2u);

    relu.reset();
    handles.clear();
    EXPECT_EQ(network.layers[0]->name, "ReLU()");  // the network keeps its layer alive
}

TEST(Network, NullLayersAreRefused) {
    NeuralNetwork network({});
    // A null layer is refused both by addLayer and by the constructor, and the failed add leaves
    // the list empty.
    EXPECT_THROW(network.addLayer(nullptr), std::invalid_argument);
    EXPECT_TRUE(network.layers.empty());
    EXPECT_THROW(NeuralNetwork({std::make_shared<ReLU>(), nullptr}), std::invalid_argument);
}

TEST(Network, ForwardChainsLayersInOrder) {
    auto linear = std::make_shared<Linear>(2, 3);
    NeuralNetwork network({linear, std::make_shared<Tanh>()});
    const Matrix x = matrixOf({{0.5, -1}, {2, 0.25}, {-3, 1}, {0, 0}});
    const Matrix y = network.forward(x);
    // Running the same Linear again gives identical values, because its parameters are unchanged
    // between the two calls.
    const Matrix expected = linear->forward(x).tanh();
    ASSERT_EQ(y.rows(), 4);
    ASSERT_EQ(y.cols(), 3);
    for (std::int32_t i = 0; i < 4; ++i)
        for (std::int32_t j = 0; j < 3; ++j)
            EXPECT_EQ(y.at(i, j).getVal(), expected.at(i, j).getVal());
}

TEST(Network, MismatchedNeighboursFailOnlyInForward) {
    NeuralNetwork network({std::make_shared<Linear>(2, 3), std::make_shared<Linear>(4, 1)});
    // Construction does not compare the first layer's 3 outputs with the second layer's 4 inputs,
    // so the error first appears in the second matmul, as (5, 3) @ (4, 1).
    EXPECT_EQ(messageOf([&] { network.forward(Matrix(5, 2)); }),
              "Dimension mismatch when attempting to matmul matrices - (5, 3) @ (4, 1)");
}

TEST(Network, ReluNetworkTrainsItsParameters) {
    auto linear = std::make_shared<Linear>(2, 3);
    NeuralNetwork network({linear, std::make_shared<ReLU>()});
    // Positive inputs and weights keep every unit active, so every parameter gets a gradient.
    for (std::int32_t k = 0; k < 2; ++k)
        for (std::int32_t j = 0; j < 3; ++j) linear->W.at(k, j).setVal(0.1 + k + j);
    const Matrix x = matrixOf({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}});
    const Matrix y = network.forward(x);
    ASSERT_EQ(y.rows(), 5);
    ASSERT_EQ(y.cols(), 3);
    for (std::int32_t i = 0; i < 5; ++i)
        for (std::int32_t j = 0; j < 3; ++j) EXPECT_GE(y.at(i, j).getVal(), 0.0);
    backwardFromSum(y);
    for (std::int32_t j = 0; j < 3; ++j) {
        // With every unit active ReLU passes gradient 1, so W[0][j] collects 1+3+5+7+9 = 25,
        // W[1][j] collects 2+4+6+8+10 = 30, and each bias collects one per row, 5.
        EXPECT_EQ(linear->W.at(0, j).getGrad(), 25.0);
        EXPECT_EQ(linear->W.at(1, j).getGrad(), 30.0);
        EXPECT_EQ(linear->b.at(0, j).getGrad(), 5.0);
    }
}

}  // namespace
}  // namespace tessaly
