#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "autodiff/Interrupt.h"
#include "autodiff/Var.h"
#include "matrix/Matrix.h"
#include "package/native/graph_walk.h"
#include "package/native/sound_backward.h"
#include "test_support.h"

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

}  // namespace
}  // namespace tessaly
