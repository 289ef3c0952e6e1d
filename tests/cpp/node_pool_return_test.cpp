// The pool keeps a reserve of whole free chunks and gives the rest of a released graph's memory
// back to the system; runs of blocks are consecutive and what a run leaves unused goes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Builds and releases a 256 MB graph; exits 0 if the memory went back, reporting the figures.
[[noreturn]] void buildReleaseAndExit() {
    const double before = residentMiB();
    double grown = 0.0;
    {
        Var y(0.5);
        for (int i = 0; i < 4'000'000; ++i) y = y.add(1.0);
        grown = residentMiB() - before;
    }
    const double kept = residentMiB() - before;
    Var z(0.5);  // and the pool still serves
    for (int i = 0; i < 1000; ++i) z = z.multiply(1.0);
    std::fprintf(stderr, "grew %.1f MiB, kept %.1f MiB\n", grown, kept);
    std::_Exit(grown > 200.0 && kept < 64.0 && z.getVal() == 0.5 ? 0 : 1);
}

TEST(NodePoolReturn, AReleasedGraphsMemoryGoesBackBeyondTheReserve) {
    // In a fresh process: the reserve grows with what earlier tests built and released.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(buildReleaseAndExit(), ::testing::ExitedWithCode(0), "kept");
}

TEST(NodePoolReturn, RunsAreConsecutiveAndTheirLeftoversGoBack) {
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
