#pragma once

// What the node pool tells memory checkers about its blocks, so that they see a pooled node
// used after it was freed: AddressSanitizer's manual poisoning in sanitized builds, and
// valgrind's custom-allocator requests in builds made for it (TESSALY_VALGRIND). In any other
// build every function here is empty.

#include <cstddef>

#include "autodiff/NodePool.h"

#ifdef TESSALY_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif
#ifdef TESSALY_VALGRIND
#include <valgrind/memcheck.h>
#endif

namespace tessaly::pool_checks {

constexpr std::size_t kLinkBytes = sizeof(void*);

// A chunk's blocks, all free, before any is handed out.
inline void blocksMapped([[maybe_unused]] void* first, [[maybe_unused]] std::size_t bytes) {
#ifdef TESSALY_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(first, bytes);
#endif
#ifdef TESSALY_VALGRIND
    VALGRIND_MAKE_MEM_NOACCESS(first, bytes);
#endif
}

// A chunk about to be unmapped: the address range may later hold anything else.
inline void chunkUnmapped([[maybe_unused]] void* chunk, [[maybe_unused]] std::size_t bytes) {
#ifdef TESSALY_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(chunk, bytes);
#endif
}

inline void blockAllocated([[maybe_unused]] void* block) {
#ifdef TESSALY_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(block, NodePool::kBlockSize);
#endif
#ifdef TESSALY_VALGRIND
    VALGRIND_MALLOCLIKE_BLOCK(block, NodePool::kBlockSize, 0, 0);
#endif
}

inline void blockFreed([[maybe_unused]] void* block) {
#ifdef TESSALY_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(block, NodePool::kBlockSize);
#endif
#ifdef TESSALY_VALGRIND
    VALGRIND_FREELIKE_BLOCK(block, 0);
#endif
}

// A freed block's first word links it into its chunk's list of blocks other threads freed: the
// pool itself may use that word until the owner takes the block back.
inline void linkOpened([[maybe_unused]] void* block) {
#ifdef TESSALY_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(block, kLinkBytes);
#endif
#ifdef TESSALY_VALGRIND
    VALGRIND_MAKE_MEM_UNDEFINED(block, kLinkBytes);
#endif
}

inline void linkClosed([[maybe_unused]] void* block) {
#ifdef TESSALY_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(block, kLinkBytes);
#endif
#ifdef TESSALY_VALGRIND
    VALGRIND_MAKE_MEM_NOACCESS(block, kLinkBytes);
#endif
}

}  // namespace tessaly::pool_checks
