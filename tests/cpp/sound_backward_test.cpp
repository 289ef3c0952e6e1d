/*
 * Checks additions::backwardFrom, a backward pass that follows only the uses reachable from its
 * root, against Var::backward(), whose expansion of each node is gated by per-node use counters.
 * Where every use is reached, the two passes must agree bit for bit. Elsewhere, uses outside the
 * root's reach, counters consumed by earlier passes and non-tracking nodes must not change what
 * backwardFrom delivers. Random graphs are checked against central differences of the same program
 * replayed on doubles, and a ten-million-step chain must come out exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"
#include "package/native/sound_backward.h"
#include "test_support.h"
#include "training/losses.h"

namespace tessaly {
namespace {

using additions::backwardFrom;
using test_support::centralDifference;
using test_support::matrixOf;

// Every parameter of `build`'s graph, its gradients after a seeded pass: counter-driven or sound.
std::vector<double> gradientsAfter(const std::function<Var(std::vector<Var>&)>& build, bool sound) {
    std::vector<Var> params;
    Var root = build(params);
    // The sound pass seeds the root itself. The other branch seeds by hand and requires backward()
    // to report no stops, so any difference can only come from how the two passes add.
    if (sound) {
        backwardFrom(root, 1.0);
    } else {
        root.setGrad(1.0);
        EXPECT_FALSE(root.backward().any());
    }
    // Gradients come back in the order build pushed params, so the two vectors compare position by
    // position.
    std::vector<double> grads;
    for (const Var& p : params) grads.push_back(p.getGrad());
    return grads;
}

// Appends each entry row by row; gradientsAfter later reads each one's gradient in that order.
void collect(const Matrix& m, std::vector<Var>& params) {
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j) params.push_back(m.at(i, j));
}

// Where every use is reached, both passes add the same numbers in the same order.
TEST(SoundBackward, MatchesBackwardBitForBitOnGraphsWithoutOutsideUses) {
    // Inputs and targets are built with requires_grad false, so only W, b and scores are params
    // whose gradients get compared.
    const std::function<Var(std::vector<Var>&)> graphs[] = {
        [](std::vector<Var>& params) {
            const Matrix X = matrixOf({{0.1, -0.4, 0.3}, {0.7, 0.2, -0.9}}, false);
            const Matrix W = matrixOf({{0.5, -0.2}, {0.3, 0.8}, {-0.6, 0.1}});
            const Matrix b = matrixOf({{0.05, -0.1}});
            collect(W, params);
            collect(b, params);
            return MSELoss(matrixOf({{1.0, 0.0}, {0.0, 1.0}}, false), X.matmul(W).add(b).relu());
        },
        [](std::vector<Var>& params) {
            const Matrix scores = matrixOf({{0.5, -1.0, 2.0}, {1.5, 0.3, -0.7}});
            collect(scores, params);
            return CrossEntropyLoss(matrixOf({{2.0}, {1.0}}, false), scores.softmax().tanh(), 1e-9);
        },
        [](std::vector<Var>& params) {
            Var x(0.7), y(-1.2);
            params = {x, y};
            // shared is used three times and x twice, so both passes must sum several
            // contributions into each before moving on.
            Var shared = x.multiply(y).sin();
            return shared.multiply(shared).add(shared.divide(x)).sigmoid().multiply(y);
        },
    };
    // build runs once per pass, so the two passes work on separate graphs and neither sees the
    // other's counters or gradients.
    for (const auto& build : graphs)
        EXPECT_EQ(gradientsAfter(build, true), gradientsAfter(build, false));
}

TEST(SoundBackward, UsesTheRootDoesNotReachAreIgnoredAliveOrDeleted) {
    // x = 3 gives y = 6 and loss = y², so y receives 2·6 = 12 and x receives 12·2 = 24; metric and
    // the dropped product are uses of y that the root never reaches.
    Var x(3.0);
    Var y = x.multiply(2.0);
    Var loss = y.multiply(y);
    Var metric = y.add(1.0);
    y.multiply(5.0);  // a result dropped at once: its use of y stays counted
    backwardFrom(loss, 1.0);
    EXPECT_EQ(loss.getGrad(), 1.0);
    EXPECT_EQ(y.getGrad(), 12.0);
    EXPECT_EQ(x.getGrad(), 24.0);
    EXPECT_EQ(metric.getGrad(), 0.0);
    EXPECT_EQ(y.node()->child_count, 4);  // counters are neither read nor changed
    // The pass's per-node slot is 0 on y once the pass has finished.
    EXPECT_EQ(y.node()->pass_slot, 0u);
}

// Counters that backward() consumed cannot be trusted: a node whose uses were traversed once and
// then gained a new one would otherwise pass its gradient on before the rest arrives.
TEST(SoundBackward, CountersConsumedByBackwardAreNotTrusted) {
    Var x(1.5);
    Var y = x.multiply(x);
    Var a = y.multiply(3.0);
    backwardFrom(a, 1.0);  // the sound pass leaves the counters alone...
    a.setGrad(1.0);
    a.backward();  // ...this one brings y's to 0
    Var b = y.multiply(2.0);
    Var root = a.add(b);
    // Only x is cleared. a and y still hold gradients from the earlier passes, and the expected (3
    // + 2)·2·1.5 = 15 shows that only this pass's contributions reach x, with both of y's uses
    // summed before y passes on.
    x.setGrad(0.0);
    backwardFrom(root, 1.0);
    EXPECT_EQ(x.getGrad(), (3.0 + 2.0) * 2 * 1.5);
    EXPECT_EQ(y.node()->pass_slot, 0u);
    EXPECT_EQ(x.node()->pass_slot, 0u);
}

TEST(SoundBackward, EachCallAddsTheSameContributionsTimesTheSeed) {
    Var x(2.0);
    Var y = x.multiply(x).add(x);  // dy/dx = 2x + 1 = 5
    Var z = y.tanh();
    backwardFrom(z, 2.0);
    const double once = x.getGrad();
    EXPECT_DOUBLE_EQ(once, 2.0 * (1 - std::tanh(6.0) * std::tanh(6.0)) * 5.0);
    backwardFrom(z, 2.0);
    // The second call adds exactly the first amount again, so leaf gradients accumulate across
    // calls.
    EXPECT_EQ(x.getGrad(), once + once);
    EXPECT_EQ(z.getGrad(), 2.0);  // the root is set, not added to
}

TEST(SoundBackward, NodesThatDoNotTrackGetNothingAndANonTrackingRootIsRefused) {
    Var x(1.5), frozen(4.0);
    Var y = x.multiply(frozen);
    // frozen stops tracking after y has recorded it, so the edge from y to frozen exists but
    // frozen must still receive nothing.
    frozen.noGrad();
    Var constant(2.0, false);
    Var root = y.add(constant);
    backwardFrom(root, 1.0);
    EXPECT_EQ(x.getGrad(), 4.0);
    EXPECT_EQ(frozen.getGrad(), 0.0);
    EXPECT_EQ(constant.getGrad(), 0.0);
    // A root that does not track is refused with runtime_error, and the refused call leaves its
    // gradient untouched.
    EXPECT_THROW(backwardFrom(constant, 1.0), std::runtime_error);
    EXPECT_EQ(constant.getGrad(), 0.0);
}

// Random expressions over a few leaves, with extra consumers kept alive or dropped at once,
// against central differences of the same expression replayed on doubles.
struct Step {
    // op selects one of the eight cases in apply, with 7 falling to default; a and b index earlier
    // values, and c is the scale used only by op 6.
    int op, a, b;
    double c;
};

// The double version mirrors the Var version case by case; the last case's denominator is at least
// 1.5, so it never divides by zero.
double apply(const Step& s, double a, double b) {
    switch (s.op) {
        case 0: return a + b;
        case 1: return a - b;
        case 2: return a * b;
        case 3: return std::tanh(a);
        case 4: return std::sin(a);
        case 5: return 1.0 / (1.0 + std::exp(-a));
        case 6: return s.c * a;
        default: return a / (1.5 + b * b);
    }
}

// Builds the same operation on Vars; unary cases ignore b, though b still indexes a valid earlier
// value.
Var apply(const Step& s, const Var& a, const Var& b) {
    switch (s.op) {
        case 0: return a.add(b);
        case 1: return a.subtract(b);
        case 2: return a.multiply(b);
        case 3: return a.tanh();
        case 4: return a.sin();
        case 5: return a.sigmoid();
        case 6: return a.multiply(s.c);
        default: return a.divide(b.multiply(b).add(1.5));
    }
}

TEST(SoundBackward, RandomGraphsWithExtraConsumersMatchCentralDifferences) {
    // A fixed seed makes every trial reproducible, and failures name the trial and the leaf.
    std::mt19937 random(12345);
    for (int trial = 0; trial < 200; ++trial) {
        std::uniform_real_distribution<double> value(-1.5, 1.5);
        // Each trial has 1 to 4 leaves and 2 to 26 steps.
        const int leaves = 1 + static_cast<int>(random() % 4);
        std::vector<double> start;
        for (int i = 0; i < leaves; ++i) start.push_back(value(random));
        std::vector<Step> program;
        const int steps = 2 + static_cast<int>(random() % 25);
        for (int k = 0; k < steps; ++k) {
            // Step k may refer only to leaves and earlier steps, so the program is acyclic and its
            // result lands at index leaves + k.
            const int available = leaves + k;
            const auto pick = [&](unsigned count) { return static_cast<int>(random() % count); };
            // Braced initializers evaluate left to right, so the four draws happen in a fixed
            // order.
            program.push_back({pick(8), pick(available), pick(available), value(random)});
        }
        // replay recomputes the program on doubles and returns the last step's value, the same
        // node backwardFrom starts from.
        auto replay = [&](const std::vector<double>& inputs) {
            std::vector<double> v = inputs;
            for (const Step& s : program) v.push_back(apply(s, v[s.a], v[s.b]));
            return v.back();
        };

        std::vector<Var> vars, alive;
        for (double x : start) vars.emplace_back(x);
        for (const Step& s : program) {
            vars.push_back(apply(s, vars[s.a], vars[s.b]));
            const Var& made = vars.back();
            // Both extra consumers add uses the root never reaches. One keeps its result alive and
            // the other drops it immediately, and neither may change what backwardFrom gives.
            if (random() % 3 == 0) alive.push_back(made.multiply(made));  // a metric, kept
            if (random() % 3 == 0) made.tanh();                            // dropped at once
        }
        // Earlier counter-driven passes leave gradients and consumed counters behind.
        for (int pass = static_cast<int>(random() % 3); pass > 0; --pass) {
            // The start index skips the leaves, so each extra pass begins at some step's result.
            Var& from = vars[leaves + random() % steps];
            from.setGrad(1.0);
            from.backward();
        }
        // backwardFrom adds to whatever the leaves already hold, so the check compares the
        // increase.
        std::vector<double> before;
        for (int i = 0; i < leaves; ++i) before.push_back(vars[i].getGrad());
        backwardFrom(vars.back(), 1.0);
        for (int i = 0; i < leaves; ++i) {
            const double numeric = centralDifference(
                [&](double x) {
                    std::vector<double> inputs = start;
                    inputs[i] = x;
                    return replay(inputs);
                },
                start[i]);
            // The tolerance is 1e-6 scaled by the derivative's size, with 1e-6 as the floor near
            // zero.
            EXPECT_NEAR(vars[i].getGrad() - before[i], numeric, 1e-6 * (1 + std::fabs(numeric)))
                << "trial " << trial << ", leaf " << i;
        }
    }
}

TEST(SoundBackward, TenMillionStepChain) {
    Var x(1.0);
    Var y = x;
    // Every step is an add with derivative 1, so x's gradient stays 1. All partial sums are
    // multiples of 0.5 well below 2^53, so the value is exact.
    for (int i = 0; i < 10'000'000; ++i) y = y.add(0.5);
    backwardFrom(y, 1.0);
    EXPECT_EQ(y.getVal(), 1.0 + 0.5 * 10'000'000);
    EXPECT_EQ(x.getGrad(), 1.0);
}

}  // namespace
}  // namespace tessaly
