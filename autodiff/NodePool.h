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
// runs out; a thread that ends hands its chunks, whole, to the next thread that starts. Blocks
// are never handed back to the system; memory stays at the high-water mark of live nodes.
class TESSALY_API NodePool {
public:
    static constexpr std::size_t kBlockSize = 64;
#ifdef TESSALY_ADDRESS_SANITIZER
    // One allocation per node instead, so AddressSanitizer sees every use after free.
    static constexpr bool kPooled = false;
#else
    static constexpr bool kPooled = true;
#endif
    static void* allocate();
    static void deallocate(void* block) noexcept;
};

}  // namespace tessaly
