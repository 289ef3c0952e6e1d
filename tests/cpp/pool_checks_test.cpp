// The node pool under memory checkers, its count of live blocks, and its growth failing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "autodiff/NodePool.h"
#include "autodiff/Var.h"

#ifdef TESSALY_VALGRIND
#include <valgrind/valgrind.h>
#endif

namespace tessaly {
namespace {

// Reads a node's value after the node went back to the pool.
[[gnu::noinline]] double readAfterFree() {
    const Var::Node* node = nullptr;
    {
        Var v(1.5);
        node = v.node();
    }
    return static_cast<const volatile double&>(node->val);
}

TEST(PoolChecks, AddressSanitizerSeesAPooledNodeUsedAfterItWasFreed) {
#ifndef TESSALY_ADDRESS_SANITIZER
    GTEST_SKIP() << "only AddressSanitizer builds poison free blocks";
#else
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(readAfterFree(), "use-after-poison");
#endif
}

TEST(PoolChecks, ValgrindSeesAPooledNodeUsedAfterItWasFreed) {
#ifndef TESSALY_VALGRIND
    GTEST_SKIP() << "built without announcements to valgrind";
#else
    if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "not running under valgrind";
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must stay under valgrind
    // The child asks to exit with 0; only valgrind's error exit code (1, as the test command
    // runs it) turns that into 1, after it reported the read. Its report goes to valgrind's own
    // copy of stderr, out of the death test's reach, and so into the log of a passing run:
    // labelled there, so that nobody takes it for a failure.
    std::fprintf(stderr,
                 "[ EXPECTED ] PoolChecks.ValgrindSeesAPooledNodeUsedAfterItWasFreed: the "
                 "\"Invalid read\" that valgrind reports next is this test's own, on purpose\n");
    EXPECT_EXIT(
        {
            readAfterFree();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    std::fprintf(stderr, "[ EXPECTED ] end of the report that the test asked for\n");
#endif
}

TEST(PoolChecks, LiveBlocksReturnExactlyAfterAGraphIsReleased) {
    const long long before = NodePool::liveBlocks();
    {
        Var x(2.0);
        Var y = x;
        for (int k = 0; k < 100'000; ++k) y = y.multiply(x).add(1.0);
        EXPECT_EQ(NodePool::liveBlocks(), before + 200'001);
        y.setGrad(1.0);
        y.backward();
    }
    EXPECT_EQ(NodePool::liveBlocks(), before);
}

TEST(PoolChecks, LiveBlocksCountNodesFreedOnAnotherThreadAndAThreadsLife) {
    const long long before = NodePool::liveBlocks();
    std::vector<Var> made;
    std::thread([&] {
        for (int k = 0; k < 1000; ++k) made.emplace_back(static_cast<double>(k));
    }).join();  // the thread has ended; its nodes live on
    EXPECT_EQ(NodePool::liveBlocks(), before + 1000);
    std::thread([&] { made.clear(); }).join();  // freed by a third thread
    EXPECT_EQ(NodePool::liveBlocks(), before);
}

// In a child process whose address space cannot grow: the pool's next chunk fails to map.
[[noreturn]] void growUntilRefused() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 512u << 20;
    setrlimit(RLIMIT_AS, &limit);
    const long long before = NodePool::liveBlocks();
    std::vector<void*> blocks;
    try {
        for (;;) blocks.push_back(NodePool::allocate());
    } catch (const std::bad_alloc&) {
    }
    const bool counted = NodePool::liveBlocks() == before + static_cast<long long>(blocks.size());
    for (void* block : blocks) NodePool::deallocate(block);
    void* again = NodePool::allocate();  // the pool still serves from what it has
    NodePool::deallocate(again);
    const bool ok = counted && !blocks.empty() && NodePool::liveBlocks() == before;
    std::fprintf(stderr, "%zu blocks before the refusal\n", blocks.size());
    std::_Exit(ok ? 0 : 1);
}

TEST(PoolChecks, GrowthFailingRaisesBadAllocAndLeavesThePoolWhole) {
#ifdef TESSALY_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#else
#ifdef TESSALY_VALGRIND
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind reserves address space of its own";
#endif
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(growUntilRefused(), ::testing::ExitedWithCode(0), "blocks before the refusal");
#endif
}

}  // namespace
}  // namespace tessaly
