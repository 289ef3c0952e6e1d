#include "autodiff/NodePool.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace tessaly {

#ifdef TESSALY_ADDRESS_SANITIZER

void* NodePool::allocate() { return ::operator new(kBlockSize); }
void NodePool::deallocate(void* block) noexcept { ::operator delete(block); }

#else

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 18;  // 256 KiB, aligned to its size
constexpr std::size_t kBlocks = kChunkBytes / NodePool::kBlockSize;
constexpr std::size_t kWords = kBlocks / 64;

struct Pool;

// Sits in the first blocks of its chunk; found from any block by masking the address.
struct Chunk {
    Pool* owner;
    Chunk* nextWithSpace;
    bool listed;                     // on the owner's list of chunks with free blocks
    std::size_t freeCount;
    std::size_t firstWord;           // no free block lies below this bitmap word
    std::uint64_t freeBits[kWords];  // bit set = block free
};
constexpr std::size_t kHeaderBlocks = (sizeof(Chunk) + NodePool::kBlockSize - 1) / NodePool::kBlockSize;

// Plain data with no destructor: usable during thread teardown, and chunks outlive the thread
// (their blocks may be live anywhere).
struct Pool {
    Chunk* current = nullptr;
    Chunk* withSpace = nullptr;    // other chunks of this thread that have free blocks
    void** foreign = nullptr;      // blocks of other threads' chunks freed on this thread
    std::size_t foreignCount = 0;
    std::size_t foreignCapacity = 0;
};
// Initial-exec: the module is a shared library, and the default model would make every node
// allocation call into the dynamic linker to find this variable.
thread_local Pool pool __attribute__((tls_model("initial-exec")));

// Mapped directly and trimmed to its alignment, so that no allocator bookkeeping lands in pages
// around it.
void* mapAlignedChunk() {
    void* mapped = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kChunkBytes - 1) & ~(kChunkBytes - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    const std::uintptr_t tail = start + 2 * kChunkBytes - (aligned + kChunkBytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kChunkBytes), tail);
    return reinterpret_cast<void*>(aligned);
}

Chunk* newChunk(Pool& owner) {
    void* memory = mapAlignedChunk();
    auto* chunk = ::new (memory) Chunk{&owner, nullptr, false, kBlocks - kHeaderBlocks, 0, {}};
    for (std::size_t block = kHeaderBlocks; block < kBlocks; ++block)
        chunk->freeBits[block / 64] |= std::uint64_t{1} << (block % 64);
    return chunk;
}

Chunk* chunkOf(void* block) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1));
}

void* takeLowest(Chunk& chunk) {
    std::size_t word = chunk.firstWord;
    while (chunk.freeBits[word] == 0) ++word;
    chunk.firstWord = word;
    const int bit = __builtin_ctzll(chunk.freeBits[word]);
    chunk.freeBits[word] &= chunk.freeBits[word] - 1;
    --chunk.freeCount;
    return reinterpret_cast<unsigned char*>(&chunk) + (word * 64 + bit) * NodePool::kBlockSize;
}

// Frees the foreign-block array when its thread ends. A separate object, touched only when the
// array is first made, so that the hot path keeps its destructor-free thread-local access.
struct ForeignArrayOwner {
    ~ForeignArrayOwner() {
        std::free(pool.foreign);
        pool.foreign = nullptr;
        pool.foreignCount = pool.foreignCapacity = 0;
    }
};
thread_local ForeignArrayOwner foreignArrayOwner;

void keepForeign(Pool& self, void* block) {
    if (self.foreignCount == self.foreignCapacity) {
        if (self.foreign == nullptr) static_cast<void>(&foreignArrayOwner);
        const std::size_t capacity = self.foreignCapacity == 0 ? 64 : 2 * self.foreignCapacity;
        auto* slots = static_cast<void**>(std::realloc(self.foreign, capacity * sizeof(void*)));
        if (slots == nullptr) return;  // the block is kept out of use rather than failing a free
        self.foreign = slots;
        self.foreignCapacity = capacity;
    }
    self.foreign[self.foreignCount++] = block;
}

}  // namespace

void* NodePool::allocate() {
    Pool& self = pool;
    if (self.foreignCount > 0) return self.foreign[--self.foreignCount];
    if (self.current == nullptr || self.current->freeCount == 0) {
        if (self.withSpace != nullptr) {
            self.current = self.withSpace;
            self.withSpace = self.current->nextWithSpace;
            self.current->listed = false;
        } else {
            self.current = newChunk(self);
        }
    }
    return takeLowest(*self.current);
}

void NodePool::deallocate(void* block) noexcept {
    Pool& self = pool;
    Chunk* chunk = chunkOf(block);
    if (chunk->owner != &self) {
        keepForeign(self, block);
        return;
    }
    const std::size_t index =
        (reinterpret_cast<unsigned char*>(block) - reinterpret_cast<unsigned char*>(chunk)) / kBlockSize;
    chunk->freeBits[index / 64] |= std::uint64_t{1} << (index % 64);
    if (index / 64 < chunk->firstWord) chunk->firstWord = index / 64;
    if (chunk->freeCount++ == 0 && chunk != self.current && !chunk->listed) {
        chunk->listed = true;
        chunk->nextWithSpace = self.withSpace;
        self.withSpace = chunk;
    }
}

#endif

}  // namespace tessaly
