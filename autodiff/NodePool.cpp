#include "autodiff/NodePool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "autodiff/PoolChecks.h"

namespace tessaly {


namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 18;  // 256 KiB, aligned to its size
constexpr std::size_t kBlocks = kChunkBytes / NodePool::kBlockSize;
constexpr std::size_t kWords = kBlocks / 64;

struct Pool;

// Sits in the first blocks of its chunk; found from any block by masking the address.
struct Chunk {
    Pool* owner;  // for the chunk's whole life: pools are handed on whole, never freed
    Chunk* nextWithSpace;
    Chunk* nextOwned;
    bool listed;                     // on the owner's list of chunks with free blocks
    std::size_t freeCount;
    std::size_t firstWord;           // no free block lies below this bitmap word
    std::atomic<void*> freedElsewhere;  // blocks other threads freed, linked through their first word
    std::uint64_t freeBits[kWords];  // bit set = block free
};
constexpr std::size_t kHeaderBlocks = (sizeof(Chunk) + NodePool::kBlockSize - 1) / NodePool::kBlockSize;
constexpr std::size_t kUsableBlocks = kBlocks - kHeaderBlocks;

// Whole free chunks a pool keeps for the next graph at first: a step of training reuses its
// memory without asking the system for pages again (page faults cost more than the nodes they
// hold). Beyond twice as many, the rest go back to the system. A pool that has to map chunks
// again after giving some back keeps that many more from then on: a program that builds large
// graphs over and over keeps their memory, and a single large graph's goes back.
constexpr std::size_t kFirstRetainedChunks = (std::size_t{16} << 20) / kChunkBytes;

// The blocks one thread allocates from. Only that thread touches its fields but
// `freedElsewhere`; when the thread ends, the pool waits, whole, for the next thread to start,
// so no memory stays stranded with a thread that is gone.
struct Pool {
    Chunk* current = nullptr;
    Chunk* withSpace = nullptr;  // other chunks of this pool that have free blocks
    Chunk* owned = nullptr;      // every chunk of this pool
    std::atomic<bool> freedElsewhere{false};  // some chunk has blocks other threads freed
    std::size_t emptyChunks = 0;  // chunks but the current one with every block free
    std::size_t retainedChunks = kFirstRetainedChunks;  // empty ones it keeps
    bool gaveChunksBack = false;
    bool walkingChunks = false;
    Pool* nextIdle = nullptr;
    Pool* nextOfAll = nullptr;
    // Blocks this pool handed out, less those its owner gave back, and those other threads
    // gave back. Only the owner writes the first, so it needs no atomic increment.
    std::atomic<long long> handedOut{0};
    std::atomic<long long> freedByOthers{0};
};

void addHandedOut(Pool& owner, long long blocks) {
    owner.handedOut.store(owner.handedOut.load(std::memory_order_relaxed) + blocks,
                          std::memory_order_relaxed);
}

std::mutex idleLock;
Pool* idlePools = nullptr;  // pools of threads that ended, handed to the next threads
Pool* everyPool = nullptr;  // for counting live blocks; pools are never freed

// Initial-exec: the module is a shared library, and the default model would make every node
// allocation call into the dynamic linker to find this variable.
thread_local Pool* pool __attribute__((tls_model("initial-exec"))) = nullptr;

// Hands the thread's pool on when the thread ends. A separate object, touched only when the
// thread takes a pool, so that the hot paths keep their destructor-free thread-local access.
struct PoolHandback {
    ~PoolHandback() {
        if (pool == nullptr) return;
        const std::lock_guard<std::mutex> lock(idleLock);
        pool->nextIdle = idlePools;
        idlePools = pool;
        pool = nullptr;  // anything this thread frees from now on goes back like another's
    }
};
thread_local PoolHandback poolHandback;

Pool& takePool() {
    static_cast<void>(&poolHandback);
    {
        const std::lock_guard<std::mutex> lock(idleLock);
        if (idlePools != nullptr) {
            pool = idlePools;
            idlePools = pool->nextIdle;
            return *pool;
        }
    }
    pool = new Pool;
    const std::lock_guard<std::mutex> lock(idleLock);
    pool->nextOfAll = everyPool;
    everyPool = pool;
    return *pool;
}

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
    auto* chunk = ::new (memory) Chunk{&owner, nullptr, owner.owned, false, kUsableBlocks, 0,
                                       {nullptr}, {}};
    for (std::size_t block = kHeaderBlocks; block < kBlocks; ++block)
        chunk->freeBits[block / 64] |= std::uint64_t{1} << (block % 64);
    pool_checks::blocksMapped(static_cast<unsigned char*>(memory) + kHeaderBlocks * NodePool::kBlockSize,
                              kUsableBlocks * NodePool::kBlockSize);
    owner.owned = chunk;
    return chunk;
}

Chunk* chunkOf(void* block) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1));
}

// The bitmap word of the chunk's lowest free block, remembered as the first to look at next.
std::size_t lowestFreeWord(Chunk& chunk) {
    std::size_t word = chunk.firstWord;
    while (chunk.freeBits[word] == 0) ++word;
    chunk.firstWord = word;
    return word;
}

void* takeLowest(Chunk& chunk) {
    const std::size_t word = lowestFreeWord(chunk);
    const int bit = __builtin_ctzll(chunk.freeBits[word]);
    chunk.freeBits[word] &= chunk.freeBits[word] - 1;
    --chunk.freeCount;
    return reinterpret_cast<unsigned char*>(&chunk) + (word * 64 + bit) * NodePool::kBlockSize;
}

bool empty(const Chunk& chunk) { return chunk.freeCount == kUsableBlocks; }

// Unmaps the empty chunks beyond the retained ones. Neither list keeps them, and no block of
// theirs is in use, so no other thread can free into them.
void releaseEmptyChunks(Pool& owner) {
    std::size_t surplus = owner.emptyChunks - owner.retainedChunks;
    owner.gaveChunksBack = true;
    Chunk* going = nullptr;  // linked through nextWithSpace
    for (Chunk** link = &owner.withSpace; *link != nullptr && surplus > 0;) {
        Chunk* chunk = *link;
        if (!empty(*chunk)) {
            link = &chunk->nextWithSpace;
            continue;
        }
        *link = chunk->nextWithSpace;
        chunk->listed = false;  // the one mark of a chunk that goes: empty and not listed
        chunk->nextWithSpace = going;
        going = chunk;
        --surplus;
        --owner.emptyChunks;
    }
    for (Chunk** link = &owner.owned; *link != nullptr;) {
        Chunk* chunk = *link;
        if (empty(*chunk) && chunk != owner.current && !chunk->listed) {
            *link = chunk->nextOwned;
        } else {
            link = &chunk->nextOwned;
        }
    }
    while (going != nullptr) {
        Chunk* next = going->nextWithSpace;
        pool_checks::chunkUnmapped(going, kChunkBytes);
        munmap(going, kChunkBytes);
        going = next;
    }
}

// Empty chunks go back once they are more than twice the reserve, so that a pool hovering
// around its reserve does not map and unmap a chunk at every step.
void releaseEmptyChunksBeyondReserve(Pool& owner) {
    if (owner.emptyChunks > 2 * owner.retainedChunks) releaseEmptyChunks(owner);
}

// A chunk other than the current one has just had its last block freed. While blocks freed
// elsewhere are taken back, the walk over the chunks is under way and none may go.
[[gnu::noinline]] void noteEmpty(Pool& owner) {
    ++owner.emptyChunks;
    if (!owner.walkingChunks) releaseEmptyChunksBeyondReserve(owner);
}

// A block of one of the owner's own chunks becomes free again.
void giveBack(Pool& owner, Chunk& chunk, void* block) {
    const std::size_t index =
        (reinterpret_cast<unsigned char*>(block) - reinterpret_cast<unsigned char*>(&chunk)) /
        NodePool::kBlockSize;
    chunk.freeBits[index / 64] |= std::uint64_t{1} << (index % 64);
    if (index / 64 < chunk.firstWord) chunk.firstWord = index / 64;
    const std::size_t freeBefore = chunk.freeCount++;
    if (&chunk == owner.current) return;
    if (freeBefore == 0 && !chunk.listed) {
        chunk.listed = true;
        chunk.nextWithSpace = owner.withSpace;
        owner.withSpace = &chunk;
    } else if (freeBefore == kUsableBlocks - 1) {
        noteEmpty(owner);
    }
}

// Another thread's block: pushed onto its chunk's list, for the owner to take back. The first
// push since the owner last looked tells the owner there is something to take.
void freeElsewhere(Chunk& chunk, void* block) {
    chunk.owner->freedByOthers.fetch_add(1, std::memory_order_relaxed);
    pool_checks::linkOpened(block);
    void* head = chunk.freedElsewhere.load(std::memory_order_relaxed);
    do {
        std::memcpy(block, &head, sizeof head);
    } while (!chunk.freedElsewhere.compare_exchange_weak(head, block, std::memory_order_release,
                                                         std::memory_order_relaxed));
    if (head == nullptr) chunk.owner->freedElsewhere.store(true, std::memory_order_release);
}

void takeBackFreedElsewhere(Pool& self) {
    self.walkingChunks = true;
    for (Chunk* chunk = self.owned; chunk != nullptr; chunk = chunk->nextOwned) {
        void* block = chunk->freedElsewhere.exchange(nullptr, std::memory_order_acquire);
        while (block != nullptr) {
            void* next;
            std::memcpy(&next, block, sizeof next);
            pool_checks::linkClosed(block);
            giveBack(self, *chunk, block);
            block = next;
        }
    }
    self.walkingChunks = false;
    releaseEmptyChunksBeyondReserve(self);
}

// The current chunk is full: blocks other threads gave back come first, then chunks with free
// blocks, then a new chunk.
[[gnu::noinline]] void refill(Pool& self) {
    if (self.freedElsewhere.exchange(false, std::memory_order_acquire)) takeBackFreedElsewhere(self);
    if (self.current != nullptr && self.current->freeCount > 0) return;
    if (self.withSpace != nullptr) {
        self.current = self.withSpace;
        self.withSpace = self.current->nextWithSpace;
        self.current->listed = false;
        if (empty(*self.current)) --self.emptyChunks;
    } else {
        self.current = newChunk(self);
        if (self.gaveChunksBack) ++self.retainedChunks;
    }
}

// This thread's pool, its current chunk with a free block. Inlined: it starts every allocation.
[[gnu::always_inline]] inline Pool& poolWithFreeBlock() {
    Pool& self = pool != nullptr ? *pool : takePool();
    if (self.current == nullptr || self.current->freeCount == 0) refill(self);
    return self;
}

}  // namespace

void* NodePool::allocate() {
    Pool& self = poolWithFreeBlock();
    void* block = takeLowest(*self.current);
    addHandedOut(self, 1);
    pool_checks::blockAllocated(block);
    return block;
}

// The lowest free block of the current chunk and the free blocks right after it.
std::size_t NodePool::allocateRun(std::size_t most, unsigned char** start) {
    Pool& self = poolWithFreeBlock();
    Chunk& chunk = *self.current;
    std::size_t word = lowestFreeWord(chunk);
    const int first = __builtin_ctzll(chunk.freeBits[word]);
    *start = reinterpret_cast<unsigned char*>(&chunk) + (word * 64 + first) * kBlockSize;
    std::size_t count = 0;
    int bit = first;
    while (count < most && word < kWords) {
        const std::uint64_t above = chunk.freeBits[word] >> bit;
        const int free = above == ~std::uint64_t{0} >> bit ? 64 - bit : __builtin_ctzll(~above);
        const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(free), most - count);
        const std::uint64_t mask =
            (taken == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << taken) - 1)) << bit;
        chunk.freeBits[word] &= ~mask;
        count += taken;
        if (bit + static_cast<int>(taken) < 64) break;  // the run ends inside this word
        ++word;
        bit = 0;
    }
    chunk.freeCount -= count;
    addHandedOut(self, static_cast<long long>(count));
    for (std::size_t k = 0; k < count; ++k) pool_checks::blockAllocated(*start + k * kBlockSize);
    return count;
}

void NodePool::deallocateRun(unsigned char* start, unsigned char* end) noexcept {
    for (; start != end; start += kBlockSize) deallocate(start);
}

void NodePool::deallocate(void* block) noexcept {
    pool_checks::blockFreed(block);
    Chunk* chunk = chunkOf(block);
    if (chunk->owner != pool) {
        freeElsewhere(*chunk, block);
        return;
    }
    addHandedOut(*pool, -1);
    giveBack(*pool, *chunk, block);
}

long long NodePool::liveBlocks() {
    const std::lock_guard<std::mutex> lock(idleLock);
    long long live = 0;
    for (const Pool* each = everyPool; each != nullptr; each = each->nextOfAll)
        live += each->handedOut.load(std::memory_order_relaxed) -
                each->freedByOthers.load(std::memory_order_relaxed);
    return live;
}

}  // namespace tessaly
