#pragma once

#include <cstddef>

#include "autodiff/Api.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSALY_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALY_ADDRESS_SANITIZER 1
#endif
#endif

namespace tessaly {

// Fixed-size blocks for graph nodes. Each thread carves its own aligned chunks and marks free
// blocks in a per-chunk bitmap, always handing out the lowest free address of the chunk it
// works in: a graph built after another was released lands in the same memory in creation
// order, so the backward pass and the release walk memory nearly sequentially. A block freed on
// another thread goes back to its own chunk, through a lock-free list its owner empties when it
// runs out; a thread that ends hands its chunks, whole, to the next thread that starts. Chunks
// whose every block is free go back to the system beyond a reserve that the pool keeps for the
// next graph (NodePool.cpp says how large).
// Memory checkers see inside it: AddressSanitizer builds poison free blocks, and builds made
// for valgrind announce every block handed out and taken back (autodiff/PoolChecks.h).
class TESSALY_API NodePool {
public:
    static constexpr std::size_t kBlockSize = 64;
    static void* allocate();
    static void deallocate(void* block) noexcept;
    // Consecutive free blocks, from one to `most` of them, at [*start, *start + count blocks).
    static std::size_t allocateRun(std::size_t most, unsigned char** start);
    // Gives back blocks of a run that were never used.
    static void deallocateRun(unsigned char* start, unsigned char* end) noexcept;
    // Blocks handed out and not yet given back, over every thread: exact whenever no other
    // thread allocates or frees meanwhile.
    static long long liveBlocks();
};

// Hands out the blocks of runs one after the other, for code that makes many nodes in a row:
// a pointer bump instead of a search of the pool per node. Blocks left over go back when it ends.
class BlockRun {
public:
    explicit BlockRun(std::size_t expected) : expected_(expected) {}
    ~BlockRun() { NodePool::deallocateRun(next_, end_); }
    BlockRun(const BlockRun&) = delete;
    BlockRun& operator=(const BlockRun&) = delete;

    void* take() {
        if (next_ == end_) refill();
        __builtin_prefetch(next_ + 8 * NodePool::kBlockSize, 1);
        void* block = next_;
        next_ += NodePool::kBlockSize;
        return block;
    }

private:
    [[gnu::noinline]] void refill() {
        const std::size_t count = NodePool::allocateRun(expected_ > 0 ? expected_ : 1, &next_);
        end_ = next_ + count * NodePool::kBlockSize;
        expected_ -= count < expected_ ? count : expected_;
    }

    std::size_t expected_;  // blocks still to come, as far as the caller knows
    unsigned char* next_ = nullptr;
    unsigned char* end_ = nullptr;
};

}  // namespace tessaly
