/*
 * Checks each Var operation's value and its recorded (derivative, parent) entries exactly against
 * formulas written on doubles, then checks counter-driven backward() against central differences.
 * Each operation records one entry per tracking operand and raises that operand's child_count.
 * backward() decrements those counters as it walks and expands a non-leaf node only once its
 * counter reaches zero, while leaves receive gradient regardless. The tests therefore also cover
 * repeated and unseeded passes, passes that stop early and the BackwardStops they report. Further
 * tests cover the per-thread recording switch, counter wraparound, operation names, reset, noGrad,
 * detach and setVal, text output, and releasing long histories.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "autodiff/Var.h"
#include "test_support.h"

using tessaly::Var;
using tessaly::test_support::backwardFrom;
using tessaly::test_support::centralDifference;

namespace {

const double inf = std::numeric_limits<double>::infinity();

// The (derivative, parent) entries recorded in a node.
std::vector<std::pair<double, Var::Node*>> recorded(const Var& v) {
    // Copies the node's entries in recording order as (derivative, parent node) pairs, so a test
    // can compare both with EXPECT_EQ.
    std::vector<std::pair<double, Var::Node*>> out;
    for (const auto& entry : v.node()->parents) out.emplace_back(entry.derivative, entry.var.node());
    return out;
}

// name labels failures, op applies the operation to a Var, and value gives the expected result on
// a plain double.
struct UnaryCase {
    const char* name;
    std::function<Var(const Var&)> op;
    std::function<double(double)> value;
    std::function<double(double)> derivative;  // written exactly as the operation must compute it
    std::vector<double> points;                // all away from kinks and poles
};

std::vector<UnaryCase> unaryCases() {
    return {
        {"add double", [](const Var& x) { return x.add(2.5); }, [](double x) { return 2.5 + x; },
         [](double) { return 1.0; }, {-1.3, 0.7}},
        {"subtract double", [](const Var& x) { return x.subtract(2.5); },
         [](double x) { return x - 2.5; }, [](double) { return 1.0; }, {-1.3, 0.7}},
        {"multiply double", [](const Var& x) { return x.multiply(-3.0); },
         [](double x) { return -3.0 * x; }, [](double) { return -3.0; }, {-1.3, 0.7}},
        {"divide double", [](const Var& x) { return x.divide(3.0); },
         [](double x) { return x / 3.0; }, [](double) { return 1.0 / 3.0; }, {-1.3, 0.7}},
        {"pow 3", [](const Var& x) { return x.pow(3); }, [](double x) { return std::pow(x, 3.0); },
         [](double x) { return 3.0 * std::pow(x, 2.0); }, {-1.3, 0.7}},
        {"pow -2", [](const Var& x) { return x.pow(-2); },
         [](double x) { return std::pow(x, -2.0); },
         [](double x) { return -2.0 * std::pow(x, -3.0); }, {-1.3, 0.7}},
        {"sin", [](const Var& x) { return x.sin(); }, [](double x) { return std::sin(x); },
         [](double x) { return std::cos(x); }, {-1.3, 0.7}},
        {"cos", [](const Var& x) { return x.cos(); }, [](double x) { return std::cos(x); },
         [](double x) { return -(std::sin(x)); }, {-1.3, 0.7}},
        {"tan", [](const Var& x) { return x.tan(); }, [](double x) { return std::tan(x); },
         [](double x) { return (1.0 / std::cos(x)) * (1.0 / std::cos(x)); }, {-1.3, 0.7}},
        {"sec", [](const Var& x) { return x.sec(); }, [](double x) { return 1.0 / std::cos(x); },
         [](double x) { return std::tan(x) * (1.0 / std::cos(x)); }, {-1.3, 0.7}},
        {"csc", [](const Var& x) { return x.csc(); }, [](double x) { return 1.0 / std::sin(x); },
         [](double x) { return -(1.0 / std::sin(x)) * (1.0 / std::tan(x)); }, {-1.3, 0.7}},
        {"cot", [](const Var& x) { return x.cot(); }, [](double x) { return 1.0 / std::tan(x); },
         [](double x) { return -((1.0 / std::sin(x)) * (1.0 / std::sin(x))); }, {-1.3, 0.7}},
        {"log", [](const Var& x) { return x.log(); }, [](double x) { return std::log(x); },
         [](double x) { return 1.0 / x; }, {0.4, 2.7}},
        {"exp", [](const Var& x) { return x.exp(); }, [](double x) { return std::exp(x); },
         [](double x) { return std::exp(x); }, {-1.3, 0.7}},
        {"abs", [](const Var& x) { return x.abs(); }, [](double x) { return std::fabs(x); },
         [](double x) { return x > 0 ? 1.0 : -1.0; }, {-1.3, 0.7}},
        {"relu", [](const Var& x) { return x.relu(); }, [](double x) { return x > 0 ? x : 0.0; },
         [](double x) { return x > 0 ? 1.0 : 0.0; }, {-1.3, 0.7}},
        {"leakyRelu", [](const Var& x) { return x.leakyRelu(0.2); },
         [](double x) { return x > 0 ? x : x * 0.2; }, [](double x) { return x > 0 ? 1.0 : 0.2; },
         {-1.3, 0.7}},
        {"tanh", [](const Var& x) { return x.tanh(); }, [](double x) { return std::tanh(x); },
         [](double x) { return 1 - std::tanh(x) * std::tanh(x); }, {-1.3, 0.7}},
        {"sigmoid", [](const Var& x) { return x.sigmoid(); },
         [](double x) { return 1.0 / (1.0 + std::exp(-x)); },
         [](double x) {
             // sigmoid's derivative is (1 − s)·s, built from the same computed s as the value.
             const double s = 1.0 / (1.0 + std::exp(-x));
             return (1 - s) * s;
         },
         {-1.3, 0.7}},
        {"silu", [](const Var& x) { return x.silu(); },
         [](double x) { return (1.0 / (1.0 + std::exp(-x))) * x; },
         [](double x) {
             // The product rule on x·s gives s + x·s·(1 − s), written here as (1 − s)·(x·s) + s
             // with s = sigmoid(x).
             const double s = 1.0 / (1.0 + std::exp(-x));
             return (1 - s) * (x * s) + s;
         },
         {-1.3, 0.7}},
        {"elu", [](const Var& x) { return x.elu(1.5); },
         [](double x) { return x > 0 ? x : (std::exp(x) - 1) * 1.5; },
         [](double x) { return x > 0 ? 1.0 : std::exp(x) * 1.5; }, {-1.3, 0.7}},
    };
}

}  // namespace

TEST(VarOperations, UnaryValuesDerivativesAndFiniteDifferences) {
    for (const UnaryCase& c : unaryCases()) {
        for (double point : c.points) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(point));
            Var x(point);
            Var y = c.op(x);
            // Value and derivative must match exactly, not within a tolerance.
            EXPECT_EQ(y.getVal(), c.value(point));
            // ASSERT ends this point before parents[0] is read if the entry count is wrong.
            ASSERT_EQ(y.node()->parents.size(), 1u);
            EXPECT_EQ(y.node()->parents[0].derivative, c.derivative(point));
            EXPECT_TRUE(y.node()->parents[0].var.sameNode(x));
            // One recorded entry means one counted use of x.
            EXPECT_EQ(x.node()->child_count, 1);

            // Each evaluation builds its own leaf, so the estimate leaves x's counter and gradient
            // untouched.
            const double numeric =
                centralDifference([&](double v) { return c.op(Var(v)).getVal(); }, point);
            backwardFrom(y);
            // The tolerance is relative (1e-6) for derivatives above 1 and absolute (1e-6) below.
            EXPECT_NEAR(x.getGrad(), numeric, 1e-6 * std::max(1.0, std::fabs(numeric)));
        }
    }
}

TEST(VarOperations, BinaryValuesDerivativesAndFiniteDifferences) {
    struct BinaryCase {
        const char* name;
        std::function<Var(const Var&, const Var&)> op;
        double value, da, db;
    };
    // With a = 1.7 and b = −0.6 the divisor is away from zero; divide's expected entries are 1/b
    // and −a/b².
    const double a = 1.7, b = -0.6;
    const std::vector<BinaryCase> cases = {
        {"add", [](const Var& x, const Var& y) { return x.add(y); }, a + b, 1.0, 1.0},
        {"subtract", [](const Var& x, const Var& y) { return x.subtract(y); }, a - b, 1.0, -1.0},
        {"multiply", [](const Var& x, const Var& y) { return x.multiply(y); }, a * b, b, a},
        {"divide", [](const Var& x, const Var& y) { return x.divide(y); }, a / b, 1.0 / b,
         (-a) / (b * b)},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Var x(a), y(b);
        Var z = c.op(x, y);
        EXPECT_EQ(z.getVal(), c.value);
        auto entries = recorded(z);
        ASSERT_EQ(entries.size(), 2u);
        // Entries come left operand first, each paired with its parent's node.
        EXPECT_EQ(entries[0], std::make_pair(c.da, x.node()));
        EXPECT_EQ(entries[1], std::make_pair(c.db, y.node()));

        // These estimates add uses to x and y that z never reaches; as leaves they still receive
        // z's gradient.
        const double dx = centralDifference([&](double v) { return c.op(Var(v), y).getVal(); }, a);
        const double dy = centralDifference([&](double v) { return c.op(x, Var(v)).getVal(); }, b);
        backwardFrom(z);
        EXPECT_NEAR(x.getGrad(), dx, 1e-6 * std::max(1.0, std::fabs(dx)));
        EXPECT_NEAR(y.getGrad(), dy, 1e-6 * std::max(1.0, std::fabs(dy)));
    }
}

TEST(VarRecording, OnlyTrackingOperandsAreRecordedLeftFirst) {
    Var tracked(2.0), constant(3.0, false);
    // constant times tracked records only tracked, with derivative 3, the constant's value, and
    // constant gains no use.
    Var left = constant.multiply(tracked);
    EXPECT_TRUE(left.requiresGrad());
    EXPECT_EQ(recorded(left), (std::vector<std::pair<double, Var::Node*>>{{3.0, tracked.node()}}));
    EXPECT_EQ(constant.node()->child_count, 0);

    // With no tracking operand the result does not track and records nothing.
    Var neither = constant.add(Var(1.0, false));
    EXPECT_FALSE(neither.requiresGrad());
    EXPECT_TRUE(neither.node()->parents.empty());

    Var relu = Var(-2.0).relu();  // a zero derivative is still an edge
    ASSERT_EQ(relu.node()->parents.size(), 1u);
    EXPECT_EQ(relu.node()->parents[0].derivative, 0.0);
}

TEST(VarRecording, SameOperandTwiceIsRecordedTwice) {
    Var x(3.0);
    // x.add(x) and x.multiply(x) each record x twice, so x's counter reaches 4.
    Var sum = x.add(x);
    Var square = x.multiply(x);
    EXPECT_EQ(x.node()->child_count, 4);
    EXPECT_EQ(recorded(sum), (std::vector<std::pair<double, Var::Node*>>{{1.0, x.node()}, {1.0, x.node()}}));
    EXPECT_EQ(recorded(square),
              (std::vector<std::pair<double, Var::Node*>>{{3.0, x.node()}, {3.0, x.node()}}));
    // With seed 0.5, each of square's two entries passes 3·0.5 to x, summing to 3; x is a leaf, so
    // its two untraversed uses do not stop it.
    square.setGrad(0.5);
    square.backward();
    EXPECT_EQ(x.getGrad(), 2 * 3.0 * 0.5);
}

TEST(VarOperations, IeeeEdgeValues) {
    Var one(1.0), zero(0.0);
    // 1/0 gives the value inf, with entries 1/0 = inf for the numerator and −1/0² = −inf for the
    // divisor.
    Var q = one.divide(zero);
    EXPECT_EQ(q.getVal(), inf);
    EXPECT_EQ(recorded(q)[0].first, inf);
    EXPECT_EQ(recorded(q)[1].first, -inf);

    // The expected pow entries follow n·x^(n−1): 0·5^−1 = 0, 0·0^−1 = 0·inf = NaN, 2·(−3) = −6 and
    // −1·2^−2 = −0.25.
    EXPECT_EQ(Var(5.0).pow(0).getVal(), 1.0);
    EXPECT_EQ(recorded(Var(5.0).pow(0))[0].first, 0.0);
    EXPECT_TRUE(std::isnan(recorded(Var(0.0).pow(0))[0].first));
    EXPECT_EQ(Var(-3.0).pow(2).getVal(), 9.0);
    EXPECT_EQ(recorded(Var(-3.0).pow(2))[0].first, -6.0);
    EXPECT_EQ(Var(2.0).pow(-1).getVal(), 0.5);
    EXPECT_EQ(recorded(Var(2.0).pow(-1))[0].first, -0.25);
    // The smallest exponent has no 32-bit predecessor; the derivative still comes out.
    EXPECT_EQ(Var(1.0).pow(INT_MIN).getVal(), 1.0);
    EXPECT_EQ(recorded(Var(1.0).pow(INT_MIN))[0].first, static_cast<double>(INT_MIN));

    // log at 0 gives −inf with derivative 1/0 = inf; at −1 the value is NaN but the derivative is
    // still 1/(−1) = −1.
    EXPECT_EQ(Var(0.0).log().getVal(), -inf);
    EXPECT_EQ(recorded(Var(0.0).log())[0].first, inf);
    EXPECT_TRUE(std::isnan(Var(-1.0).log().getVal()));
    EXPECT_EQ(recorded(Var(-1.0).log())[0].first, -1.0);

    // NaN fails x > 0, so relu gives value 0 and entry 0, leakyRelu records its slope and elu
    // records exp(NaN)·alpha = NaN. abs records 0 at NaN, unlike the −1 it records for negative
    // inputs.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Var(nan).relu().getVal(), 0.0);
    EXPECT_EQ(recorded(Var(nan).relu())[0].first, 0.0);
    EXPECT_EQ(recorded(Var(nan).leakyRelu(0.3))[0].first, 0.3);
    EXPECT_TRUE(std::isnan(recorded(Var(nan).elu(1.0))[0].first));
    EXPECT_EQ(recorded(Var(nan).abs())[0].first, 0.0);
}

TEST(VarOperations, ValuesAtZero) {
    struct AtZero {
        const char* name;
        Var result;
        double value, derivative;
    };
    Var x(0.0);
    // At exactly 0, relu, leakyRelu and elu take the non-positive branch, so their entries are 0,
    // the slope and alpha·e⁰ = 2. abs records 0, and silu's entry is (1 − 0.5)·0 + 0.5 = 0.5.
    const std::vector<AtZero> cases = {
        {"relu", x.relu(), 0.0, 0.0},       {"leakyRelu", x.leakyRelu(0.1), 0.0, 0.1},
        {"elu", x.elu(2.0), 0.0, 2.0},      {"abs", x.abs(), 0.0, 0.0},
        {"sigmoid", x.sigmoid(), 0.5, 0.25}, {"tanh", x.tanh(), 0.0, 1.0},
        {"silu", x.silu(), 0.0, 0.5},
    };
    for (const AtZero& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.getVal(), c.value);
        EXPECT_EQ(c.result.node()->parents[0].derivative, c.derivative);
    }
    // At −1 with alpha 1, elu is e^−1 − 1 with entry e^−1.
    Var elu = Var(-1.0).elu(1.0);
    EXPECT_EQ(elu.getVal(), std::exp(-1.0) - 1);
    EXPECT_EQ(elu.node()->parents[0].derivative, std::exp(-1.0));
}

TEST(VarBackward, RepeatedPassesConsumeCounters) {
    // With x = 1.5 and y = 2x, the first seeded pass gives x 2 and brings its counter from 1 to 0.
    Var x(1.5);
    Var y = x.multiply(2.0);
    backwardFrom(y);
    EXPECT_EQ(x.getGrad(), 2.0);
    // There is no reseed: y still holds grad 1, so x gains another 2 and its counter goes to −1,
    // since a leaf keeps receiving.
    y.backward();
    EXPECT_EQ(x.getGrad(), 4.0);
    EXPECT_EQ(x.node()->child_count, -1);

    Var a(1.0);
    // With twice = 2a and z = twice + 1, the first pass leaves twice holding 1 and a holding 2.
    Var twice = a.multiply(2.0);
    Var z = twice.add(1.0);
    backwardFrom(z);
    // The second pass drives twice's counter to −1, so twice gains 1 but is not expanded.
    z.backward();
    EXPECT_EQ(a.getGrad(), 2.0);  // the second pass stops at z's direct parent
    EXPECT_EQ(twice.getGrad(), 2.0);
}

TEST(VarBackward, UnseededPassStillConsumesCounters) {
    Var x(1.0);
    Var y = x.multiply(3.0);
    Var z = y.add(1.0);
    // z holds grad 0, so the pass moves no gradient but still takes y's and x's counters to 0.
    z.backward();
    EXPECT_EQ(x.getGrad(), 0.0);
    EXPECT_EQ(y.getGrad(), 0.0);
    // y's counter is now −1, so the seeded pass gives y 1 but does not expand it, and x stays 0.
    backwardFrom(z);
    EXPECT_EQ(y.getGrad(), 1.0);
    EXPECT_EQ(x.getGrad(), 0.0);
}

TEST(VarBackward, NodeWithUntraversedUseIsNotExpanded) {
    Var x(1.0);
    Var y = x.multiply(3.0);
    Var a = y.add(1.0);
    // y has two uses, a and b; the pass from a consumes one, leaves y's counter at 1 and never
    // reaches x.
    Var b = y.multiply(2.0);
    backwardFrom(a);
    EXPECT_EQ(y.getGrad(), 1.0);
    EXPECT_EQ(x.getGrad(), 0.0);
    EXPECT_EQ(y.node()->child_count, 1);
}

TEST(VarBackward, SharedAncestorsSumInStackOrder) {
    // f = x*y + x: x is reached through two paths and its counter gates its expansion.
    Var x(2.0), y(5.0);
    Var f = x.multiply(y).add(x);
    backwardFrom(f);
    // df/dx = y + 1 = 6 and df/dy = x = 2; the two paths consume both of x's uses.
    EXPECT_EQ(x.getGrad(), 6.0);
    EXPECT_EQ(y.getGrad(), 2.0);
    EXPECT_EQ(x.node()->child_count, 0);
}

TEST(VarBackward, NonTrackingRootChangesNothing) {
    Var constant(2.0, false);
    // A non-tracking root only has its gradient set to 1.
    backwardFrom(constant);
    EXPECT_EQ(constant.getGrad(), 1.0);

    Var x(1.0);
    Var y = x.multiply(2.0);
    // noGrad clears y's recorded parents, so the pass has no route to x.
    y.noGrad();
    backwardFrom(y);
    EXPECT_EQ(x.getGrad(), 0.0);
    Var empty;
    empty.backward();  // an empty handle is a no-op
}

// y has a use that the root does not reach: the pass stops at y, which says so.
TEST(VarBackwardStops, UseOutsideThePassStopsItAndIsReported) {
    // With x = 3 and y = 6, loss reaches y twice, leaving one of its three uses (metric)
    // untraversed.
    Var x(3.0);
    Var y = x.multiply(2.0);
    Var loss = y.multiply(y);
    Var metric = y.add(1.0);
    loss.setGrad(1.0);
    // withUsesLeft counts nodes stopped with uses still ahead; onConsumedUses counts nodes whose
    // counter was already spent.
    const tessaly::BackwardStops stops = loss.backward();
    EXPECT_EQ(stops.withUsesLeft, 1);
    EXPECT_EQ(stops.onConsumedUses, 0);
    EXPECT_EQ(x.getGrad(), 0.0);
    EXPECT_TRUE(y.node()->stalled());
    // y is flagged stalled but carries no kListed mark once the pass returns.
    EXPECT_FALSE(y.node()->marked(Var::Node::kListed));

    // The contract's way to combine losses: a pass from the other use completes the flow.
    metric.setGrad(1.0);
    // metric's use takes y's counter to 0, so y passes on 12 + 1 = 13 and x gets 2·13 = 26.
    EXPECT_FALSE(metric.backward().any());
    EXPECT_EQ(x.getGrad(), 2.0 * (12.0 + 1.0));
    EXPECT_FALSE(y.node()->stalled());
}

TEST(VarBackwardStops, SecondPassOverConsumedUsesIsReported) {
    Var x(1.0);
    Var twice = x.multiply(2.0);
    Var z = twice.add(1.0);
    backwardFrom(z);
    const tessaly::BackwardStops stops = z.backward();
    EXPECT_EQ(stops.onConsumedUses, 1);  // twice, driven to -1
    EXPECT_EQ(stops.withUsesLeft, 0);
    EXPECT_TRUE(twice.node()->stalled());
    // resetGradAndParents also clears the stalled flag.
    twice.resetGradAndParents();
    EXPECT_FALSE(twice.node()->stalled());
}

// Leaves have nothing to pass on: weights with extra uses, or a second pass straight into
// leaves, lose nothing and report nothing.
TEST(VarBackwardStops, LeavesAndCleanPassesReportNothing) {
    // w is a leaf with an untraversed use; it receives 3 on each pass, 6 after two, and neither
    // pass reports a stop.
    Var w(0.5);
    Var loss = w.multiply(3.0);
    Var unused = w.multiply(4.0);
    loss.setGrad(1.0);
    EXPECT_FALSE(loss.backward().any());
    EXPECT_FALSE(loss.backward().any());
    EXPECT_EQ(w.getGrad(), 6.0);

    Var a(2.0), b(5.0);
    // a's two uses, through a·b and through +a, are both reached, so its counter reaches 0
    // exactly.
    Var f = a.multiply(b).add(a).tanh();
    f.setGrad(1.0);
    EXPECT_FALSE(f.backward().any());
}

// A node stopped by several untraversed uses is counted once.
TEST(VarBackwardStops, EachStoppedNodeCountsOnce) {
    Var x(1.0);
    // y has 3 uses with 2 reached, and u has 4 uses with 2 reached; each is reported once, giving
    // 2, and x is a leaf.
    Var y = x.multiply(2.0), u = x.multiply(3.0);
    Var root = y.add(y).add(u.multiply(u));
    Var extraY = y.add(0.0), extraU = u.add(0.0), againU = u.add(1.0);
    root.setGrad(1.0);
    const tessaly::BackwardStops stops = root.backward();
    EXPECT_EQ(stops.withUsesLeft, 2);
    EXPECT_EQ(stops.onConsumedUses, 0);
}

// More stopped nodes than the pass's list first has room for: every one is counted and marked.
TEST(VarBackwardStops, ThousandsOfStoppedNodesAreAllCounted) {
    Var x(1.0);
    std::vector<Var> shared, logged;
    // The untracked start records nothing, so the first sum's only parent is shared[0].
    Var root(0.0, false);
    for (int i = 0; i < 3000; ++i) {
        shared.push_back(x.multiply(i));
        logged.push_back(shared.back().add(1.0));
        root = root.add(shared.back());
    }
    root.setGrad(1.0);
    // Each shared node has one use in the sum chain and one in logged, so all 3000 stop.
    EXPECT_EQ(root.backward().withUsesLeft, 3000);
    for (const Var& node : shared) EXPECT_TRUE(node.node()->stalled());
    // On this pass shared[2999] drops from 1 to 0 and expands normally, so only the previous sum,
    // driven to −1, is reported.
    root.setGrad(1.0);
    EXPECT_EQ(root.backward().onConsumedUses, 1);  // the last sum, straight below the root
}

TEST(VarRecording, SwitchedOffEveryResultIsAConstant) {
    Var x(2.0), y(3.0);
    Var::setRecording(false);
    const bool offHere = !Var::isRecording();
    bool onInAnotherThread = false;
    // Recording is per thread: a freshly started thread still sees it on.
    std::thread([&] { onInAnotherThread = Var::isRecording(); }).join();
    Var product = x.multiply(y).tanh().add(x);
    // Recording is switched back on right after product is built and before any check, so the off
    // state does not carry into later tests on this thread.
    Var::setRecording(true);
    EXPECT_TRUE(offHere);
    EXPECT_TRUE(onInAnotherThread);
    // The value is computed as usual, tanh(6) + 2, but nothing is recorded and no counter moves.
    EXPECT_EQ(product.getVal(), std::tanh(2.0 * 3.0) + 2.0);
    EXPECT_FALSE(product.requiresGrad());
    EXPECT_TRUE(product.node()->parents.empty());
    EXPECT_EQ(x.node()->child_count, 0);
    EXPECT_EQ(y.node()->child_count, 0);
    EXPECT_EQ(x.multiply(y).node()->parents.size(), 2u);  // recording again
}

// Counters wrap around at the ends of their range rather than overflow (undefined behaviour,
// which the sanitized run would abort on); below the limit nothing changes.
TEST(VarRecording, CountersWrapAroundAtTheEndsOfTheirRange) {
    Var x(1.0);
    x.node()->child_count = INT_MAX - 1;
    // These two uses take x from INT_MAX − 1 through INT_MAX to INT_MIN.
    Var a = x.add(1.0), b = x.add(2.0);
    EXPECT_EQ(x.node()->child_count, INT_MIN);
    Var y(1.0);
    Var z = y.multiply(2.0);
    // This is set after z recorded its use, replacing the count of 1. The two passes step it to
    // INT_MIN and then to INT_MAX, and the leaf still receives 2 each time.
    y.node()->child_count = INT_MIN + 1;
    backwardFrom(z);
    z.backward();
    EXPECT_EQ(y.node()->child_count, INT_MAX);
    EXPECT_EQ(y.getGrad(), 4.0);
}

TEST(VarRecording, ResultsNameTheirOperation) {
    Var x(0.5), y(2.0);
    // Plain constructions and detach results are both named leaf.
    const std::pair<Var, const char*> cases[] = {
        {Var(1.0), "leaf"},           {x.add(y), "add"},         {x.subtract(1.0), "subtract"},
        {x.multiply(y), "multiply"},  {x.divide(y), "divide"},   {x.pow(3), "pow"},
        {x.cot(), "cot"},             {x.abs(), "abs"},          {x.leakyRelu(0.1), "leakyRelu"},
        {x.sigmoid(), "sigmoid"},     {x.detach(), "leaf"},
    };
    for (const auto& [result, name] : cases) EXPECT_STREQ(tessaly::opName(result.node()->op), name);
}

TEST(VarState, ResetNoGradDetachAndSetVal) {
    Var x(2.0);
    Var y = x.multiply(x);
    y.setGrad(1.0);
    // x was 2 when y was recorded, so y keeps value 4 and entry 2 after x changes to 10.
    x.setVal(10.0);  // recorded history keeps the old numbers
    EXPECT_EQ(y.getVal(), 4.0);
    EXPECT_EQ(y.node()->parents[0].derivative, 2.0);

    y.resetGradAndParents();
    EXPECT_EQ(y.getGrad(), 0.0);
    EXPECT_TRUE(y.node()->parents.empty());
    EXPECT_TRUE(y.requiresGrad());
    EXPECT_EQ(x.node()->child_count, 2);  // parents' counters are untouched

    Var d = Var(3.0);
    d.setGrad(5.0);
    // detach makes a new non-tracking node with d's value and gradient 0; d keeps its gradient of
    // 5.
    Var detached = d.detach();
    EXPECT_EQ(detached.getVal(), 3.0);
    EXPECT_EQ(detached.getGrad(), 0.0);
    EXPECT_FALSE(detached.requiresGrad());
    EXPECT_FALSE(detached.sameNode(d));
    EXPECT_EQ(d.getGrad(), 5.0);

    Var z = x.add(1.0);
    z.setGrad(4.0);
    // noGrad stops z tracking, zeroes its gradient and counter and drops its parents, so later
    // results record no edge to it.
    z.noGrad();
    EXPECT_FALSE(z.requiresGrad());
    EXPECT_EQ(z.getGrad(), 0.0);
    EXPECT_EQ(z.node()->child_count, 0);
    EXPECT_TRUE(z.node()->parents.empty());
    EXPECT_TRUE(z.add(1.0).node()->parents.empty());
}

TEST(VarText, FixedNotationWithSixDecimals) {
    // Fixed notation prints six decimals: −0.0 keeps its sign, NaN prints nan, infinity prints
    // inf, and 1e20, which a double holds exactly, prints as all 21 digits.
    Var v(-2.0);
    v.setGrad(0.25);
    EXPECT_EQ(v.toString(), "Var(val=-2.000000, grad=0.250000)");
    Var odd(-0.0);
    odd.setGrad(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(odd.toString(), "Var(val=-0.000000, grad=nan)");
    EXPECT_EQ(Var(-inf).toString(), "Var(val=-inf, grad=0.000000)");
    EXPECT_EQ(Var(1e20).toString(), "Var(val=100000000000000000000.000000, grad=0.000000)");
}

TEST(VarLifetime, HistoryLivesAsLongAsItsResult) {
    Var result(0.0);
    Var::Node* leaf;
    {
        // x's handle ends with the block, but result's parent chain still holds the leaf node, so
        // the raw pointer stays valid for the check and the pass.
        Var x(1.0);
        leaf = x.node();
        result = x.multiply(2.0).add(1.0);
    }
    EXPECT_EQ(result.node()->parents[0].var.node()->parents[0].var.node(), leaf);
    backwardFrom(result);
    // result = 2x + 1, so the leaf gets 2.
    EXPECT_EQ(leaf->grad, 2.0);
}

TEST(VarLifetime, MillionStepChainReleasesWithoutRecursion) {
    Var x(1.0);
    Var y = x;
    // Each step adds two nodes, two million in all; both have derivative 1, so x's gradient stays
    // 1.
    for (int i = 0; i < 1'000'000; ++i) y = y.multiply(1.0).add(0.0);
    backwardFrom(y);
    EXPECT_EQ(x.getGrad(), 1.0);
    y = Var(0.0);  // releases two million nodes, one at a time
    // Only x's own handle still holds the leaf once the chain is gone.
    EXPECT_EQ(x.useCount(), 1);

    Var z(1.0);
    for (int i = 0; i < 1'000'000; ++i) z = z.add(1.0);
    z.resetGradAndParents();  // dropping parents releases the history the same way
    EXPECT_TRUE(z.node()->parents.empty());
}
