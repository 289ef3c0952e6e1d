/*
 * Checks each optimizer's update rule against a reference that the test recomputes from the same
 * parameter values and gradients, and compares the results exactly with EXPECT_EQ rather than with
 * a tolerance. A fixture builds Linear(2, 3) -> ReLU -> Linear(3, 2) and sets every value and
 * gradient by formula. parametersOf lists the parameter nodes layer by layer, W row by row and
 * then b, which the references treat as the optimizer's order. Further tests cover the per-layer
 * state (velocity, squares, moments, step counter), the state view, duplicated and late-added
 * layers, networks without Linear layers, and one full Adam training loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/activations.h"
#include "test_support.h"
#include "training/optimizers.h"

namespace tessaly {
namespace {

using test_support::backwardFrom;
using test_support::matrixOf;

// One parameter entry in optimizer traversal order.
struct Param {
    // Points at the node held in the layer's matrix entry; the tests read and write val and grad
    // through it directly.
    Var::Node* node;
    // True for W entries and false for b entries; the SGD and AdamW references apply weight decay
    // only when it is true.
    bool is_weight;
};

// For the fixture this yields 6 + 3 + 6 + 2 = 17 entries. Index 4 is the first layer's W(1, 1),
// because entries are taken row by row: (0,0), (0,1), (0,2), (1,0), (1,1).
std::vector<Param> parametersOf(const std::vector<Linear*>& layers) {
    std::vector<Param> params;
    for (Linear* layer : layers) {
        for (std::int32_t i = 0; i < layer->W.rows(); ++i)
            for (std::int32_t j = 0; j < layer->W.cols(); ++j)
                params.push_back({layer->W.at(i, j).node(), true});
        for (std::int32_t j = 0; j < layer->b.cols(); ++j)
            params.push_back({layer->b.at(0, j).node(), false});
    }
    return params;
}

// A snapshot in the same order, so that comparing two vectors checks every parameter at once.
std::vector<double> valuesOf(const std::vector<Param>& params) {
    std::vector<double> values;
    for (const Param& p : params) values.push_back(p.node->val);
    return values;
}

// A network Linear(2, 3) -> ReLU -> Linear(3, 2) with hand-set values and gradients, so every
// update can be recomputed here with the same double operations and compared exactly.
class OptimizerRules : public ::testing::Test {
protected:
    // params is built after net, so it lists the nodes of the very layers that the network holds.
    OptimizerRules()
        : first(std::make_shared<Linear>(2, 3)), second(std::make_shared<Linear>(3, 2)),
          net({first, std::make_shared<ReLU>(), second}),
          params(parametersOf({first.get(), second.get()})) {
        for (std::size_t k = 0; k < params.size(); ++k)
            params[k].node->val = 0.3 * static_cast<double>(k) - 1.7;
        // Step-1 gradients are set here, so a test that calls optimize only once still has
        // gradients that are not zero.
        setGradients(1);
    }

    // Different gradients per step; one entry stays at exactly 0.0.
    void setGradients(int step) {
        // The values lie in [-0.9, 0.9] and change with step. Entry 4 stays at exactly 0.0, so
        // each rule must leave that entry's value unchanged, even where it divides by
        // sqrt(accumulator) + eps.
        for (std::size_t k = 0; k < params.size(); ++k)
            params[k].node->grad =
                k == 4 ? 0.0 : std::sin(static_cast<double>(k * 7 + step)) * 0.9;
    }

    std::shared_ptr<Linear> first;
    std::shared_ptr<Linear> second;
    NeuralNetwork net;
    std::vector<Param> params;
};

// Only the Linear layers are collected (the ReLU is skipped), in network order, and the model is
// held by reference, not as a copy.
TEST_F(OptimizerRules, CollectsTrainableLinearsInNetworkOrder) {
    GradientDescentOptimizer opt(0.1, net);
    EXPECT_EQ(opt.trainable_layers, (std::vector<Linear*>{first.get(), second.get()}));
    EXPECT_EQ(&opt.model, &net);
    EXPECT_EQ(opt.learning_rate, 0.1);
}

TEST_F(OptimizerRules, GradientDescent) {
    // A second step with new gradients shows that the update depends only on the current gradient.
    GradientDescentOptimizer opt(0.1, net);
    for (int step = 1; step <= 2; ++step) {
        setGradients(step);
        std::vector<double> expected = valuesOf(params);
        for (std::size_t k = 0; k < params.size(); ++k)
            expected[k] = expected[k] - params[k].node->grad * 0.1;
        opt.optimize();
        EXPECT_EQ(valuesOf(params), expected) << "step " << step;
    }
}

TEST_F(OptimizerRules, SGDWithMomentumAndWeightDecay) {
    const double lr = 0.05, mu = 0.9, wd = 0.01;
    SGDOptimizer opt(lr, net, mu, wd);
    // Holds one velocity record per Linear layer. The second layer's record is shaped like its W
    // (3 rows of 2) and its b (1 row of 2), and starts at zero.
    ASSERT_EQ(opt.velocity.size(), 2u);
    EXPECT_EQ(opt.velocity[1].W, StateGrid(3, std::vector<double>(2, 0.0)));
    EXPECT_EQ(opt.velocity[1].b, StateGrid(1, std::vector<double>(2, 0.0)));
    // The reference velocity is carried from step to step, just as the optimizer's own velocity
    // is.
    std::vector<double> v(params.size(), 0.0);
    for (int step = 1; step <= 2; ++step) {
        setGradients(step);
        std::vector<double> expected = valuesOf(params);
        for (std::size_t k = 0; k < params.size(); ++k) {
            double g = params[k].node->grad;
            // Decay uses the value from before this step (expected still holds it) and applies to
            // weights only; biases take the raw gradient.
            if (params[k].is_weight) g = g + expected[k] * wd;
            // At step 1 v is 0, so v becomes g. At step 2 it becomes 0.9 times the step-1 velocity
            // plus the new g.
            v[k] = mu * v[k] + g;
            expected[k] = expected[k] - v[k] * lr;
        }
        opt.optimize();
        EXPECT_EQ(valuesOf(params), expected) << "step " << step;
    }
}

// With momentum 0 the step is value - (g + decay) * lr. The velocity must stay all zero, not hold
// g.
TEST_F(OptimizerRules, SGDWithoutMomentumLeavesVelocityUntouched) {
    const double lr = 0.5, wd = 0.25;
    SGDOptimizer opt(lr, net, 0.0, wd);
    std::vector<double> expected = valuesOf(params);
    for (std::size_t k = 0; k < params.size(); ++k) {
        double g = params[k].node->grad;
        if (params[k].is_weight) g = g + expected[k] * wd;
        expected[k] = expected[k] - g * lr;
    }
    opt.optimize();
    EXPECT_EQ(valuesOf(params), expected);
    // The first layer is Linear(2, 3), so its velocity W is 2 rows of 3.
    EXPECT_EQ(opt.velocity[0].W, StateGrid(2, std::vector<double>(3, 0.0)));
}

TEST_F(OptimizerRules, SGDTreatsNaNSettingsAsNonzero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN weight decay still counts as set: only the weights turn NaN, and the biases stay
    // finite.
    SGDOptimizer decay(0.1, net, 0.0, nan);
    decay.optimize();
    for (const Param& p : params) EXPECT_EQ(std::isnan(p.node->val), p.is_weight);

    // A NaN momentum turns every entry NaN, biases included, even though weight decay is 0.
    SGDOptimizer momentum(0.1, net, nan, 0.0);
    momentum.optimize();
    for (const Param& p : params) EXPECT_TRUE(std::isnan(p.node->val));
}

TEST_F(OptimizerRules, Adagrad) {
    const double lr = 0.1, eps = 1e-8;
    AdagradOptimizer opt(lr, net, eps);
    // Sums the squared gradients over steps, one sum per parameter.
    std::vector<double> G(params.size(), 0.0);
    for (int step = 1; step <= 2; ++step) {
        setGradients(step);
        std::vector<double> expected = valuesOf(params);
        for (std::size_t k = 0; k < params.size(); ++k) {
            const double g = params[k].node->grad;
            G[k] = g * g + G[k];
            // For entry 4, G stays 0, so the step is (0.1 / 1e-8) * 0 = 0; eps is what keeps this
            // division finite.
            expected[k] = expected[k] - (lr / (std::sqrt(G[k]) + eps)) * g;
        }
        opt.optimize();
        EXPECT_EQ(valuesOf(params), expected) << "step " << step;
    }
}

TEST_F(OptimizerRules, RMSProp) {
    const double lr = 0.01, rho = 0.8, eps = 1e-6;
    RMSPropOptimizer opt(lr, net, rho, eps);
    std::vector<double> E(params.size(), 0.0);
    for (int step = 1; step <= 2; ++step) {
        setGradients(step);
        std::vector<double> expected = valuesOf(params);
        for (std::size_t k = 0; k < params.size(); ++k) {
            const double g = params[k].node->grad;
            // At step 1, E = 0.2 g^2, so the step is about 0.01 * g / (0.447 |g|) ≈ 0.0224, with
            // the sign of g.
            E[k] = ((1.0 - rho) * g) * g + rho * E[k];
            expected[k] = expected[k] - (lr / (std::sqrt(E[k]) + eps)) * g;
        }
        opt.optimize();
        EXPECT_EQ(valuesOf(params), expected) << "step " << step;
    }
}

// Adam and AdamW share one reference; AdamW adds the decoupled decay on weights.
struct AdamCase {
    // Selects AdamW when true and Adam when false.
    bool decoupled;
    // Passed only to AdamW; with 0.0, AdamW must match Adam exactly.
    double weight_decay;
};

// Without it GoogleTest prints the case as raw bytes, padding included, which memcheck reports
// as a read of uninitialised memory.
void PrintTo(const AdamCase& c, std::ostream* os) {
    *os << (c.decoupled ? "AdamW" : "Adam") << ", weight_decay " << c.weight_decay;
}

// Adds the test parameter to the fixture's network and hand-set values.
class OptimizerAdamRules : public OptimizerRules,
                           public ::testing::WithParamInterface<AdamCase> {};

TEST_P(OptimizerAdamRules, TwoStepsMatchTheFormulas) {
    const double lr = 0.01, b1 = 0.85, b2 = 0.99, eps = 1e-7;
    const AdamCase c = GetParam();
    // Held through the base class, so both variants run through the same optimize call.
    std::unique_ptr<Optimizer> opt;
    if (c.decoupled)
        opt = std::make_unique<AdamWOptimizer>(lr, net, b1, b2, eps, c.weight_decay);
    else
        opt = std::make_unique<AdamOptimizer>(lr, net, b1, b2, eps);
    std::vector<double> m(params.size(), 0.0), v(params.size(), 0.0);
    for (int t = 1; t <= 2; ++t) {
        setGradients(t);
        std::vector<double> expected = valuesOf(params);
        for (std::size_t k = 0; k < params.size(); ++k) {
            const double g = params[k].node->grad;
            // At t = 1, m = 0.15 g. Dividing by 1 - 0.85 = 0.15 restores g, so the first step is
            // close to lr * sign(g) = ±0.01.
            m[k] = m[k] * b1 + (1.0 - b1) * g;
            v[k] = ((1.0 - b2) * g) * g + b2 * v[k];
            const double a = (m[k] / (1.0 - std::pow(b1, static_cast<double>(t)))) * lr;
            const double v_hat = v[k] / (1.0 - std::pow(b2, static_cast<double>(t)));
            const double theta = expected[k];
            const double step = a / (std::sqrt(v_hat) + eps);
            // Decoupled decay shrinks the weight by weight_decay * lr * theta apart from the Adam
            // step; biases never get it.
            if (c.decoupled && params[k].is_weight)
                expected[k] = (theta - (c.weight_decay * lr) * theta) - step;
            else
                expected[k] = theta - step;
        }
        opt->optimize();
        EXPECT_EQ(valuesOf(params), expected) << "t = " << t;
    }
}

// Plain Adam, AdamW with no decay, and AdamW with 0.3 decay. The lambda turns each case into the
// test's name.
INSTANTIATE_TEST_SUITE_P(OptimizerAdam, OptimizerAdamRules,
                         ::testing::Values(AdamCase{false, 0.0}, AdamCase{true, 0.0},
                                           AdamCase{true, 0.3}),
                         [](const ::testing::TestParamInfo<AdamCase>& info) {
                             if (!info.param.decoupled) return std::string("Adam");
                             return std::string(info.param.weight_decay == 0.0 ? "AdamWNoDecay"
                                                                               : "AdamWDecay");
                         });

// step_count rises by one per optimize call, whatever the number of parameters, even in a network
// with no layers.
TEST_F(OptimizerRules, AdamCountsCallsNotEntries) {
    AdamOptimizer adam(0.1, net);
    AdamWOptimizer adamw(0.1, net);
    NeuralNetwork empty({});
    AdamOptimizer idle(0.1, empty);
    for (int call = 1; call <= 3; ++call) {
        adam.optimize();
        adamw.optimize();
        idle.optimize();
        EXPECT_EQ(adam.step_count, call);
        EXPECT_EQ(adamw.step_count, call);
        EXPECT_EQ(idle.step_count, call);
    }
    // Holds one moments record per Linear layer, and none for the empty network.
    EXPECT_EQ(adam.moments.size(), 2u);
    EXPECT_TRUE(idle.moments.empty());
}

TEST_F(OptimizerRules, AdamStepCountStopsAtItsLargestValue) {
    AdamOptimizer adam(0.1, net);
    // Starts at the largest int32 value: the next call must keep it there, and the update must
    // still give finite values.
    adam.step_count = std::numeric_limits<std::int32_t>::max();
    adam.optimize();
    EXPECT_EQ(adam.step_count, std::numeric_limits<std::int32_t>::max());
    for (const Param& p : params) EXPECT_TRUE(std::isfinite(p.node->val));
}

// The update touches only values: no node is created, and gradient, flag, counter and
// parents stay as they were.
TEST_F(OptimizerRules, OptimizeWritesOnlyValues) {
    Matrix input(1, 2, false);
    const Matrix output = net.forward(input);  // raises the counters of the parameters
    // Adds a parent record to the first node, so that a change in a non-empty parents list would
    // be seen.
    params[0].node->parents.push_back(0.5, Var(1.0));
    struct Snapshot {
        double grad;
        std::int32_t child_count;
        bool requires_grad;
        std::size_t parents;
    };
    std::vector<Snapshot> before;
    for (const Param& p : params)
        before.push_back({p.node->grad, p.node->child_count, p.node->requires_grad,
                          p.node->parents.size()});

    std::vector<std::unique_ptr<Optimizer>> all;
    all.push_back(std::make_unique<GradientDescentOptimizer>(0.1, net));
    all.push_back(std::make_unique<SGDOptimizer>(0.1, net, 0.9, 0.1));
    all.push_back(std::make_unique<AdagradOptimizer>(0.1, net));
    all.push_back(std::make_unique<RMSPropOptimizer>(0.1, net));
    all.push_back(std::make_unique<AdamOptimizer>(0.1, net));
    all.push_back(std::make_unique<AdamWOptimizer>(0.1, net, 0.9, 0.999, 1e-8, 0.1));
    // All six optimizers run in turn on the same network; the snapshot must hold after all of
    // them.
    for (auto& opt : all) opt->optimize();

    // Rebuilding the list from the layers checks that every matrix still holds the very same node.
    const std::vector<Param> after = parametersOf({first.get(), second.get()});
    for (std::size_t k = 0; k < params.size(); ++k) {
        EXPECT_EQ(after[k].node, params[k].node);
        EXPECT_EQ(after[k].node->grad, before[k].grad);
        EXPECT_EQ(after[k].node->child_count, before[k].child_count);
        EXPECT_EQ(after[k].node->requires_grad, before[k].requires_grad);
        EXPECT_EQ(after[k].node->parents.size(), before[k].parents);
    }
}

// The state view points into the optimizer itself: what is written through it is what the next
// step uses, and its buffers are the class's own, in their fixed order.
TEST_F(OptimizerRules, StateViewNamesEveryHyperparameterAndBuffer) {
    SGDOptimizer sgd(0.1, net, 0.9, 0.01);
    const OptimizerStateView sgd_view = sgd.stateView();
    EXPECT_STREQ(sgd_view.kind, "SGDOptimizer");
    std::vector<std::string> names;
    // The names come in a fixed order, and index 1 is momentum, as the write below relies on.
    for (const auto& [name, field] : sgd_view.hyperparameters) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"learning_rate", "momentum", "weight_decay"}));
    // SGD keeps no step counter, so its view carries a null pointer.
    EXPECT_EQ(sgd_view.step_count, nullptr);
    ASSERT_EQ(sgd_view.buffers.size(), 4u);  // per layer: velocity of W, of b
    // Buffers go layer by layer with W before b, so index 2 is the second layer's W velocity.
    EXPECT_EQ(sgd_view.buffers[2], &sgd.velocity[1].W);
    *sgd_view.hyperparameters[1].second = 0.5;
    EXPECT_EQ(sgd.momentum, 0.5);

    AdamWOptimizer adamw(0.1, net);
    const OptimizerStateView adamw_view = adamw.stateView();
    EXPECT_STREQ(adamw_view.kind, "AdamWOptimizer");
    EXPECT_EQ(adamw_view.hyperparameters.size(), 5u);
    EXPECT_EQ(adamw_view.step_count, &adamw.step_count);
    ASSERT_EQ(adamw_view.buffers.size(), 8u);  // per layer: m and v of W, m and v of b
    // Each layer has four buffers, so the second layer starts at index 4, and index 5 is its v_W.
    EXPECT_EQ(adamw_view.buffers[5], &adamw.moments[1].v_W);
    EXPECT_EQ(GradientDescentOptimizer(0.1, net).stateView().buffers.size(), 0u);
}

TEST(OptimizerLayers, DuplicatedLayerGetsTwoUpdatesAndTwoStates) {
    auto layer = std::make_shared<Linear>(1, 1);
    // The same Linear appears twice, so it is listed twice as trainable.
    NeuralNetwork net({layer, layer});
    Var::Node& w = *layer->W.at(0, 0).node();
    w.val = 1.0;
    w.grad = 0.5;

    GradientDescentOptimizer gd(0.1, net);
    gd.optimize();
    // Each listing applies one step with the unchanged gradient: 1 - 0.05 - 0.05 = 0.9.
    EXPECT_EQ(w.val, (1.0 - 0.5 * 0.1) - 0.5 * 0.1);

    SGDOptimizer sgd(0.1, net, 0.9);
    ASSERT_EQ(sgd.velocity.size(), 2u);
    w.val = 1.0;
    sgd.optimize();
    sgd.optimize();
    // Each record sees g then 0.9 g + g; a shared record would have compounded.
    const double g = 0.5;
    const double v2 = 0.9 * g + g;
    // Four steps: 0.05 and 0.05 on the first call, then 0.095 twice on the second, which gives
    // 0.71.
    EXPECT_EQ(w.val, (((1.0 - g * 0.1) - g * 0.1) - v2 * 0.1) - v2 * 0.1);
    EXPECT_EQ(sgd.velocity[0].W[0][0], v2);
    EXPECT_EQ(sgd.velocity[1].W[0][0], v2);
}

TEST(OptimizerLayers, LayersAddedLaterAreClearedButNotUpdated) {
    auto early = std::make_shared<Linear>(2, 2);
    NeuralNetwork net({early});
    // The optimizer is built while early is the only layer; the layers added next are not in its
    // list.
    SGDOptimizer opt(0.1, net, 0.9);
    auto late = std::make_shared<Linear>(2, 2);
    net.addLayer(std::make_shared<Tanh>());
    net.addLayer(late);

    const Matrix out = net.forward(matrixOf({{1.0, -2.0}}, false));
    // Summing both outputs gives every late parameter a gradient. The ASSERT below confirms it, so
    // an unchanged late weight cannot be put down to a zero gradient.
    const Var loss = out.at(0, 0).add(out.at(0, 1));
    backwardFrom(loss);
    const double late_before = late->W.at(0, 0).getVal();
    const double early_before = early->W.at(0, 0).getVal();
    ASSERT_NE(late->b.at(0, 0).getGrad(), 0.0);

    opt.optimize();
    EXPECT_EQ(late->W.at(0, 0).getVal(), late_before);
    EXPECT_NE(early->W.at(0, 0).getVal(), early_before);
    // Layers added later do not extend the list that was collected at construction.
    EXPECT_EQ(opt.trainable_layers.size(), 1u);

    // Counters were raised by the forward pass and must be cleared as well.
    late->W.at(0, 0).node()->child_count = 3;
    // resetGrad also clears the late layer, so the clearing does not go by trainable_layers alone.
    opt.resetGrad();
    for (const auto* layer : {early.get(), late.get()}) {
        for (const Matrix* m : {&layer->W, &layer->b}) {
            for (std::int32_t i = 0; i < m->rows(); ++i) {
                for (std::int32_t j = 0; j < m->cols(); ++j) {
                    const Var::Node& node = *m->at(i, j).node();
                    EXPECT_EQ(node.grad, 0.0);
                    EXPECT_EQ(node.child_count, 0);
                    EXPECT_TRUE(node.parents.empty());
                }
            }
        }
    }
}

TEST(OptimizerLayers, NetworksWithoutLinearLayersAreLeftAlone) {
    NeuralNetwork empty({});
    NeuralNetwork activations({std::make_shared<ReLU>(), std::make_shared<Softmax>()});
    // In both cases there is nothing to train: state stays empty, and each call must simply
    // return.
    for (NeuralNetwork* net : {&empty, &activations}) {
        SGDOptimizer sgd(0.1, *net, 0.9, 0.1);
        AdagradOptimizer adagrad(0.1, *net);
        EXPECT_TRUE(sgd.trainable_layers.empty());
        EXPECT_TRUE(sgd.velocity.empty());
        EXPECT_TRUE(adagrad.accumulated_squares.empty());
        sgd.optimize();
        sgd.resetGrad();
        adagrad.optimize();
    }
}

// A full loop in C++: one Linear layer fits a linear target with MSE written out in Var
// operations; the problem is convex, so the random start does not matter.
TEST(OptimizerTraining, AdamFitsALinearTarget) {
    auto layer = std::make_shared<Linear>(2, 1);
    NeuralNetwork net({layer});
    AdamOptimizer opt(0.05, net);
    Matrix x(4, 2, false);
    double targets[4];
    for (std::int32_t i = 0; i < 4; ++i) {
        // The bits of i give the four corners (0,0), (1,0), (0,1) and (1,1); i = 3 gives a = 1, b
        // = 1 and target 1.5.
        const double a = i & 1, b = (i >> 1) & 1;
        x.at(i, 0).setVal(a);
        x.at(i, 1).setVal(b);
        targets[i] = 2.0 * a - b + 0.5;
    }
    double last_loss = 0.0;
    for (int step = 0; step < 500; ++step) {
        const Matrix pred = net.forward(x);
        Var loss(0.0, false);
        for (std::int32_t i = 0; i < 4; ++i) {
            const Var d = pred.at(i, 0).subtract(targets[i]);
            // Sum of squared errors, built as a Var so that backward reaches the layer's
            // parameters.
            loss = loss.add(d.multiply(d));
        }
        last_loss = loss.getVal();
        backwardFrom(loss);
        opt.optimize();
        // Gradients are cleared after each update, so the next backward pass does not add onto
        // them.
        opt.resetGrad();
    }
    // This loss was measured before the last update; at the optimum it is zero, with W = (2, -1)
    // and b = 0.5.
    EXPECT_LT(last_loss, 1e-4);
    EXPECT_NEAR(layer->W.at(0, 0).getVal(), 2.0, 0.01);
    EXPECT_NEAR(layer->b.at(0, 0).getVal(), 0.5, 0.01);
}

}  // namespace
}  // namespace tessaly
