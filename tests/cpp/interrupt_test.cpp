#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/Interrupt.h"
#include "autodiff/NodePool.h"
#include "autodiff/Var.h"
#include "matrix/Matrix.h"
#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/activations.h"
#include "package/native/graph_walk.h"
#include "package/native/losses.h"
#include "package/native/matrix_steps.h"
#include "package/native/sound_backward.h"
#include "test_support.h"
#include "training/losses.h"
#include "value_bits.h"

namespace tessaly {
namespace {

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// While it lives, every long loop is asked to stop at its first check, as Ctrl-C would.
class InterruptAtOnce {
public:
    InterruptAtOnce() { setInterruptCheck([] { throw Interrupted(); }); }
    ~InterruptAtOnce() { setInterruptCheck(nullptr); }
};

// A chain long enough to be checked; with `logged`, every node of it has a second use.
struct Chain {
    Var x{1.0};
    Var root{0.0};
    std::vector<Var> logged;
    Chain(int steps, bool withLogs) {
        Var y = x;
        for (int i = 0; i < steps; ++i) {
            y = y.multiply(1.0).add(0.5);
            if (withLogs) logged.push_back(y.add(0.0));
        }
        root = y;
    }
};

TEST(Interrupt, LoopsStopAndTheirPartialResultsAreDropped) {
    const Matrix a(300, 300), b(300, 300);
    {
        const InterruptAtOnce interrupt;
        EXPECT_THROW(a.matmul(b), Interrupted);
        EXPECT_THROW(Matrix(500, 500), Interrupted);
        EXPECT_THROW(a.tanh(), Interrupted);
        EXPECT_THROW(a.add(b), Interrupted);
    }
    EXPECT_EQ(a.matmul(Matrix(300, 1)).rows(), 300);
}

// An interrupted pass leaves the gradients it added, and nothing that would mislead a later one.
TEST(Interrupt, PassesStopAndLeaveTheGraphUsable) {
    Chain plain(200'000, false), shared(100'000, true);
    plain.root.setGrad(1.0);
    {
        const InterruptAtOnce interrupt;
        EXPECT_THROW(plain.root.backward(), Interrupted);
        EXPECT_THROW(additions::backwardFrom(shared.root, 1.0), Interrupted);
        EXPECT_THROW(additions::walkGraph(shared.root, SIZE_MAX), Interrupted);
    }
    for (const Var& use : shared.logged) {
        const Var::Node* node = use.node()->parents[0].var.node();
        ASSERT_EQ(node->pass_slot, 0u);
        ASSERT_FALSE(node->marked(Var::Node::kListed));
    }
    shared.x.setGrad(0.0);
    additions::backwardFrom(shared.root, 1.0);
    EXPECT_EQ(shared.x.getGrad(), 1.0);
}

// While it lives, every interrupt check runs `action`, as Python runs a signal handler at a
// check. A check inside the action (a long loop it starts) does not run it again.
class RunAtChecks {
public:
    explicit RunAtChecks(std::function<void()> action) {
        installed() = std::move(action);
        setInterruptCheck([] {
            static bool running = false;
            if (running) return;
            running = true;
            try {
                installed()();
            } catch (...) {
                running = false;
                throw;
            }
            running = false;
        });
    }
    ~RunAtChecks() {
        setInterruptCheck(nullptr);
        installed() = nullptr;
    }
    RunAtChecks(const RunAtChecks&) = delete;
    RunAtChecks& operator=(const RunAtChecks&) = delete;

private:
    static std::function<void()>& installed() {
        static std::function<void()> action;
        return action;
    }
};

using test_support::messageOf;

// The two passes, each run on the very handle given, as Python calls them.
using Pass = void (*)(Var& root);
const std::pair<const char*, Pass> kPasses[] = {
    {"Var::backward",
     [](Var& root) {
         root.setGrad(1.0);
         root.backward();
     }},
    {"backwardFrom", [](Var& root) { additions::backwardFrom(root, 1.0); }},
};

// 200,001 nodes from x, every value 1.0: a pass or walk over them checks four times.
Var chainFrom(const Var& x, Var* middle = nullptr) {
    Var y = x;
    for (int i = 0; i < 200'000; ++i) {
        y = y.multiply(1.0);
        if (middle != nullptr && i == 100'000) *middle = y;
    }
    return y;
}

TEST(CodeAtChecks, ABackwardPassRefusesToStartInsideAnother) {
    for (const auto& [outerName, outer] : kPasses) {
        for (const auto& [innerName, inner] : kPasses) {
            SCOPED_TRACE(std::string(innerName) + " inside " + outerName);
            Var x(1.0);
            Var root = chainFrom(x);
            Var innerX(2.0);
            Var innerRoot = innerX.multiply(3.0);
            std::vector<std::string> refusals;
            {
                const RunAtChecks run(
                    [&] { refusals.push_back(messageOf([&] { inner(innerRoot); })); });
                outer(root);
            }
            ASSERT_EQ(refusals.size(), 4u);
            for (const std::string& message : refusals)
                EXPECT_EQ(message, "a backward pass is already running on this thread");
            EXPECT_EQ(x.getGrad(), 1.0);
            EXPECT_EQ(innerX.getGrad(), 0.0);  // refused before it touched anything
            inner(innerRoot);
            EXPECT_EQ(innerX.getGrad(), 3.0);
        }
    }
}

TEST(CodeAtChecks, HistoryCannotBeReleasedWhileAPassRuns) {
    for (const auto& [name, pass] : kPasses) {
        SCOPED_TRACE(name);
        Var x(1.0);
        Var middle;
        Var root = chainFrom(x, &middle);
        Matrix holder(1, 2);
        holder.at(0, 1) = middle;
        Linear layer(1, 2);
        layer.W.at(0, 1) = middle;
        layer.W.at(0, 0).setGrad(5.0);
        const std::function<void()> releases[] = {
            [&] { middle.resetGradAndParents(); }, [&] { middle.noGrad(); },
            [&] { holder.resetGradAndParents(); }, [&] { holder.noGrad(); },
            [&] { layer.resetGrad(); },
        };
        std::vector<std::string> refusals;
        {
            const RunAtChecks run([&] {
                for (const auto& release : releases) refusals.push_back(messageOf(release));
            });
            pass(root);
        }
        ASSERT_EQ(refusals.size(), 4u * std::size(releases));
        for (const std::string& message : refusals) {
            EXPECT_EQ(message,
                      "cannot clear gradients or history while a backward pass is running on this "
                      "thread");
        }
        EXPECT_EQ(x.getGrad(), 1.0);
        EXPECT_TRUE(middle.requiresGrad());
        EXPECT_EQ(middle.node()->parents.size(), 1u);
        EXPECT_EQ(layer.W.at(0, 0).getGrad(), 5.0);
        layer.resetGrad();  // allowed again once the pass is over
        EXPECT_EQ(layer.W.at(0, 0).getGrad(), 0.0);
    }
}

// Stopped at its first check, before it has added anything, by what the check raises.
TEST(CodeAtChecks, APassStoppedByItsCheckLetsTheNextOneRun) {
    for (const auto& [name, pass] : kPasses) {
        SCOPED_TRACE(name);
        Var x(1.0);
        Var root = chainFrom(x);
        {
            const RunAtChecks run([] { throw std::runtime_error("stop"); });
            EXPECT_THROW(pass(root), std::runtime_error);
        }
        pass(root);
        EXPECT_EQ(x.getGrad(), 1.0);
    }
}

TEST(CodeAtChecks, APassHoldsTheRootItWasCalledOn) {
    for (const auto& [name, pass] : kPasses) {
        SCOPED_TRACE(name);
        Var x(1.0);
        Matrix holder(1, 1);
        holder.at(0, 0) = chainFrom(x);
        {
            const RunAtChecks run([&] { holder.at(0, 0) = Var(0.0); });
            pass(holder.at(0, 0));  // the slot itself, rewritten at the first check
        }
        EXPECT_EQ(x.getGrad(), 1.0);
    }
}

TEST(CodeAtChecks, AGraphWalkHoldsTheNodesItHasMet) {
    Var x(1.0);
    Var root = chainFrom(x);
    std::vector<additions::WalkedNode> walked;
    {
        const RunAtChecks run([&] { root.resetGradAndParents(); });
        walked = additions::walkGraph(root, SIZE_MAX);
    }
    ASSERT_EQ(walked.size(), 200'001u);
    for (const additions::WalkedNode& node : walked) ASSERT_EQ(node.var.getVal(), 1.0);
}

// Operands with distinct values, just big enough for every operation below to check before its
// last rows (a check comes every 65,536 steps); once scrambled, every entry is a new node of
// another value, as a Python row write makes.
struct Operands {
    Matrix a = valuesFrom(257, 256, 1);
    Matrix b = valuesFrom(257, 256, 2);
    Matrix column = valuesFrom(256, 2, 3);
    Matrix labels = [] {
        Matrix m(257, 1, false);
        for (std::int32_t i = 0; i < 257; ++i) m.at(i, 0).setVal(i % 7);
        return m;
    }();

    // Positive, so that they serve as probabilities too.
    static Matrix valuesFrom(std::int32_t rows, std::int32_t cols, int salt) {
        Matrix m(rows, cols);
        for (std::int32_t i = 0; i < rows; ++i)
            for (std::int32_t j = 0; j < cols; ++j)
                m.at(i, j).setVal(0.01 * ((i * 7 + j * 3 + salt) % 23) + 0.05);
        return m;
    }
    void scramble() {
        for (Matrix* m : {&a, &b, &column, &labels})
            for (std::int32_t i = 0; i < m->rows(); ++i)
                for (std::int32_t j = 0; j < m->cols(); ++j)
                    m->at(i, j) = Var(1.0 + i % 2, m->at(i, j).requiresGrad());
    }
};

std::vector<std::uint64_t> bitsOf(const Var& v) { return {test_support::bitsOf(v.getVal())}; }

std::vector<std::uint64_t> gradBits(const Matrix& m) {
    std::vector<std::uint64_t> bits;
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j)
            bits.push_back(test_support::bitsOf(m.at(i, j).getGrad()));
    return bits;
}

TEST(CodeAtChecks, MatrixOperationsWorkFromTheirOperandsAsTheyBegan) {
    using test_support::valueBits;
    using Operation = std::function<std::vector<std::uint64_t>(const Operands&)>;
    const std::vector<std::int32_t> classes(257, 2);
    const std::pair<const char*, Operation> operations[] = {
        {"matmul", [](const Operands& o) { return valueBits(o.a.matmul(o.column)); }},
        {"tanh", [](const Operands& o) { return valueBits(o.a.tanh()); }},
        {"multiply by a number", [](const Operands& o) { return valueBits(o.a.multiply(3.0)); }},
        {"add", [](const Operands& o) { return valueBits(o.a.add(o.b)); }},
        {"softmax", [](const Operands& o) { return valueBits(o.a.softmax()); }},
        {"MSELoss", [](const Operands& o) { return bitsOf(MSELoss(o.a, o.b)); }},
        {"CrossEntropyLoss",
         [](const Operands& o) { return bitsOf(CrossEntropyLoss(o.labels, o.a, 1e-9)); }},
        {"CrossEntropyLossWithLogits",
         [](const Operands& o) {
             return bitsOf(CrossEntropyLossWithLogits(o.labels, o.a, 0.0));
         }},
        {"sum_all", [](const Operands& o) { return bitsOf(additions::sumAll(o.a)); }},
        {"sum_along",
         [](const Operands& o) {
             return valueBits(additions::sumAlong(o.a, additions::Axis::Rows));
         }},
        {"multiply", [](const Operands& o) { return valueBits(additions::multiply(o.a, o.b)); }},
        {"cross_entropy",
         [&classes](const Operands& o) {
             return bitsOf(additions::crossEntropy(o.a, classes, additions::Reduction::Mean));
         }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        const std::vector<std::uint64_t> expected = operation(Operands());
        Operands operands;
        int checks = 0;
        {
            const RunAtChecks run([&] {
                operands.scramble();
                ++checks;
            });
            EXPECT_EQ(operation(operands), expected);
        }
        EXPECT_GT(checks, 0);
    }
}

// The product counts its uses of the operands in advance; rewritten operands must not make it
// take back or record uses of nodes it did not count.
TEST(CodeAtChecks, AProductWhoseOperandsAreRewrittenKeepsItsCounts) {
    const long long liveAtStart = NodePool::liveBlocks();
    {
        Operands operands;
        const Matrix a = operands.a, column = operands.column;  // the nodes it begins with
        {
            const RunAtChecks run([&] { operands.scramble(); });
            test_support::backwardFromSum(operands.a.matmul(operands.column));
        }
        Operands fresh;
        test_support::backwardFromSum(fresh.a.matmul(fresh.column));
        EXPECT_EQ(gradBits(a), gradBits(fresh.a));
        EXPECT_EQ(gradBits(column), gradBits(fresh.column));

        // Stopped at its second check, after a rewrite at its first: the uses it counted for
        // products never made are taken back from the nodes it counted them on, and the nodes
        // of the last row, which no product used, go with them unless held elsewhere.
        for (const bool held : {true, false}) {
            SCOPED_TRACE(held ? "held" : "not held");
            Operands stopped;
            const Matrix first = held ? stopped.a : Matrix(0, 0);
            const Matrix second = held ? stopped.column : Matrix(0, 0);
            int checks = 0;
            {
                const RunAtChecks run([&] {
                    if (checks++ > 0) throw std::runtime_error("stop");
                    stopped.scramble();
                });
                EXPECT_THROW(stopped.a.matmul(stopped.column), std::runtime_error);
            }
            for (const Matrix* m : {&first, &second})  // the only holders left
                for (std::int32_t i = 0; i < m->rows(); ++i)
                    for (std::int32_t j = 0; j < m->cols(); ++j)
                        ASSERT_EQ(m->at(i, j).useCount(), 1);
        }
    }
    EXPECT_EQ(NodePool::liveBlocks(), liveAtStart);
}

// Adding a layer moves the list; a pass that went on reading it would read freed memory, which
// memory checkers report.
TEST(CodeAtChecks, AForwardPassRunsTheLayersItBeganWith) {
    auto linear = std::make_shared<Linear>(256, 2);
    NeuralNetwork network({linear, std::make_shared<Tanh>()});
    const Operands operands;
    const std::vector<std::uint64_t> expected =
        test_support::valueBits(linear->forward(operands.a).tanh());
    {
        const RunAtChecks run([&] { network.addLayer(std::make_shared<ReLU>()); });
        EXPECT_EQ(test_support::valueBits(network.forward(operands.a)), expected);
    }
    EXPECT_GT(network.layers.size(), 3u);  // the list moved under the pass
}

}  // namespace
}  // namespace tessaly
