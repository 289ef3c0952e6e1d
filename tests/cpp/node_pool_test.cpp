#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "autodiff/NodePool.h"
#include "autodiff/Var.h"

using tessaly::NodePool;
using tessaly::Var;

TEST(NodePool, HandsOutTheLowestFreeBlockFirst) {
    std::vector<void*> blocks;
    for (int k = 0; k < 3; ++k) blocks.push_back(NodePool::allocate());
    EXPECT_LT(blocks[0], blocks[1]);
    EXPECT_LT(blocks[1], blocks[2]);
    NodePool::deallocate(blocks[1]);
    NodePool::deallocate(blocks[0]);
    EXPECT_EQ(NodePool::allocate(), blocks[0]);
    EXPECT_EQ(NodePool::allocate(), blocks[1]);
    NodePool::deallocate(blocks[0]);
    NodePool::deallocate(blocks[1]);
    NodePool::deallocate(blocks[2]);
}

TEST(NodePool, ReleasedGraphsAreRebuiltInTheSameMemory) {
    auto chunksOfChain = [] {
        std::set<std::uintptr_t> chunks;  // 256 KiB regions the chain's nodes lie in
        std::vector<Var> chain{Var(1.0)};
        for (int k = 0; k < 100'000; ++k) chain.push_back(chain.back().add(1.0));
        for (const Var& v : chain) chunks.insert(reinterpret_cast<std::uintptr_t>(v.node()) >> 18);
        return chunks;
    };
    chunksOfChain();
    const auto settled = chunksOfChain();
    EXPECT_EQ(chunksOfChain(), settled);
}

TEST(NodePool, NodesMayDieOnAnotherThread) {
    std::vector<Var> made;
    std::thread maker([&] {
        Var x(2.0);
        for (int k = 0; k < 10'000; ++k) made.push_back(x.multiply(static_cast<double>(k)));
    });
    maker.join();
    EXPECT_EQ(made[3].getVal(), 6.0);
    made.clear();  // blocks of the other thread's chunks go back to them
    std::vector<Var> again;
    for (int k = 0; k < 20'000; ++k) again.push_back(Var(static_cast<double>(k)));
    EXPECT_EQ(again[19'999].getVal(), 19'999.0);

    std::thread releaser([moved = std::move(again)]() mutable { moved.clear(); });
    releaser.join();
    Var y(1.0);
    EXPECT_EQ(y.add(1.0).getVal(), 2.0);
}

// A thread that ends hands its pool, whole, to the next thread that starts.
TEST(NodePool, AThreadThatEndsHandsItsBlocksToTheNext) {
    auto firstBlockOfAThread = [] {
        void* block = nullptr;
        std::thread([&] {
            block = NodePool::allocate();
            NodePool::deallocate(block);
        }).join();
        return block;
    };
    const void* first = firstBlockOfAThread();
    for (int k = 0; k < 100; ++k) ASSERT_EQ(firstBlockOfAThread(), first);
}

// A block freed on another thread goes back to its own chunk, where its owner takes it again
// once the blocks it has run out.
TEST(NodePool, BlocksFreedElsewhereGoBackToTheirOwner) {
    std::set<void*> handedOut;
    std::vector<void*> batch;
    for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < 10'000; ++k) batch.push_back(NodePool::allocate());
        handedOut.insert(batch.begin(), batch.end());
        std::thread([&] {
            for (void* block : batch) NodePool::deallocate(block);
        }).join();
        batch.clear();
    }
    EXPECT_LT(handedOut.size(), 3 * 10'000u);  // not 50 rounds of fresh memory
}

// One thread allocates while another frees what it made, at the same time: every block handed
// out holds only what its holder wrote, and memory stays bounded.
TEST(NodePool, AllocatingWhileAnotherThreadFrees) {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<void*> handed;
    bool done = false;
    bool intact = true;
    std::thread freer([&] {
        for (;;) {
            std::unique_lock<std::mutex> hold(lock);
            ready.wait(hold, [&] { return !handed.empty() || done; });
            if (handed.empty()) return;
            void* block = handed.front();
            handed.pop_front();
            hold.unlock();
            ready.notify_all();
            void* written;
            std::memcpy(&written, static_cast<char*>(block) + 8, sizeof written);
            if (written != block) intact = false;
            NodePool::deallocate(block);
        }
    });
    std::set<std::uintptr_t> chunks;
    for (int k = 0; k < 300'000; ++k) {
        void* block = NodePool::allocate();
        std::memcpy(static_cast<char*>(block) + 8, &block, sizeof block);
        chunks.insert(reinterpret_cast<std::uintptr_t>(block) >> 18);
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return handed.size() < 1'000; });  // at most 1,000 alive
        handed.push_back(block);
        ready.notify_all();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        ready.notify_all();
    }
    freer.join();
    EXPECT_TRUE(intact);
    EXPECT_LE(chunks.size(), 3u);  // reused: not 75 chunks of fresh memory
}
