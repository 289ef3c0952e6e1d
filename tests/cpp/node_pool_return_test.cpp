// The pool keeps a reserve of whole free chunks and gives the rest of a released graph's memory
// back to the system; runs of blocks are consecutive and what a run leaves unused goes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "autodiff/NodePool.h"
#include "autodiff/Var.h"

namespace tessaly {
namespace {

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

TEST(NodePoolReturn, AReleasedGraphsMemoryGoesBackBeyondTheReserve) {
    if (!NodePool::kPooled) GTEST_SKIP() << "nodes are allocated one by one under AddressSanitizer";
    const double before = residentMiB();
    {
        Var y(0.5);
        for (int i = 0; i < 4'000'000; ++i) y = y.add(1.0);  // 256 MB of nodes
        EXPECT_GT(residentMiB() - before, 200.0);
    }
    EXPECT_LT(residentMiB() - before, 64.0);
    Var z(0.5);  // and the pool still serves
    for (int i = 0; i < 1000; ++i) z = z.multiply(1.0);
    EXPECT_EQ(z.getVal(), 0.5);
}

TEST(NodePoolReturn, RunsAreConsecutiveAndTheirLeftoversGoBack) {
    if (!NodePool::kPooled) GTEST_SKIP() << "nodes are allocated one by one under AddressSanitizer";
    void* first = nullptr;
    {
        BlockRun run(100);
        first = run.take();
        auto* previous = static_cast<unsigned char*>(first);
        for (int k = 1; k < 10; ++k) {
            auto* block = static_cast<unsigned char*>(run.take());
            EXPECT_EQ(block, previous + NodePool::kBlockSize);
            previous = block;
        }
        for (int k = 0; k < 10; ++k)
            NodePool::deallocate(static_cast<unsigned char*>(first) + k * NodePool::kBlockSize);
    }
    EXPECT_EQ(NodePool::allocate(), first);  // the lowest block again: nothing was kept
    NodePool::deallocate(first);
}

}  // namespace
}  // namespace tessaly
