// The backward pass: the loop that every training step runs over its whole graph.
#include <cstdint>
#include <vector>

#include "autodiff/BackwardGuard.h"
#include "autodiff/Interrupt.h"
#include "autodiff/Var.h"

namespace tessaly {

namespace {

// A counter wraps around at the ends of its 32 bits, the way Var's operations count uses.
std::int32_t traverseUse(std::int32_t& count) {
    count = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) - 1u);
    return count;
}

// A pass's stack of nodes to expand and its list of nodes to check when it ends, kept with the
// thread: a training step's pass needs both at their full size every time. The pass works on
// them through pointers and counts held in registers, and makes room only now and then, for all
// that a stretch of nodes can add (each node pushes or lists at most its two parents): any call
// inside the loop over a node's parents (a push_back, a growth) made the whole pass half again as
// slow.
struct Scratch {
    std::vector<Var::Node*> stack;
    std::vector<Var::Node*> listed;

    // Not inlined, so that a pass holds the address it returns: an inlined thread-local access
    // is recomputed at each use, and in a shared library each costs a call to the dynamic linker.
    [[gnu::noinline]] static Scratch& ofThisThread() {
        thread_local Scratch scratch;
        return scratch;
    }
    static Var::Node** room(std::vector<Var::Node*>& slots, std::size_t entries) {
        if (slots.size() < entries) slots.resize(entries);
        return slots.data();
    }
    // Lets go of what a huge graph made them grow to.
    void trim() {
        constexpr std::size_t kKept = std::size_t{1} << 20;
        if (stack.size() > kKept) std::vector<Var::Node*>().swap(stack);
        if (listed.size() > kKept) std::vector<Var::Node*>().swap(listed);
    }
};

}  // namespace

// A node is expanded only once every recorded use of it has been traversed; the
// per-node counter stands in for both a visited set and a topological sort. A node with
// parents whose counter misses zero is listed once, and checked when the pass ends.
BackwardStops Var::backward() const {
    BackwardStops stops;
    if (!node_) return stops;
    const BackwardPassGuard guard;  // before the thread's scratch lists are touched
    // Held by the pass itself, so that every node stays alive whatever happens to the handle it
    // was called on (a matrix entry rewritten from a signal handler, say).
    const Var root = *this;
    Scratch& scratch = Scratch::ofThisThread();
    constexpr std::size_t kNodesBetweenChecks = InterruptPoll::kStepsBetweenChecks;
    constexpr std::size_t kMostAdded = 2 * kNodesBetweenChecks;  // two parents a node
    Node** stack = Scratch::room(scratch.stack, kMostAdded + 1);
    Node** listed = nullptr;
    std::size_t depth = 0;
    stack[depth++] = root.node_;
    std::size_t count = 0;
    std::size_t nodesBeforeCheck = 0;
    try {
        while (depth != 0) {
            if (nodesBeforeCheck-- == 0) {  // the caller's check, and room for what comes next
                nodesBeforeCheck = kNodesBetweenChecks - 1;
                checkInterrupt();
                stack = Scratch::room(scratch.stack, depth + kMostAdded);
                listed = Scratch::room(scratch.listed, count + kMostAdded);
            }
            Node* node = stack[--depth];
            const double grad = node->grad;
            for (const ParentList::Entry& entry : node->parents.slots()) {
                Node* parent = entry.var.node_;
                if (parent == nullptr) break;
                const std::int32_t usesLeft = traverseUse(parent->child_count);
                if (!parent->requires_grad) continue;
                parent->grad = entry.derivative * grad + parent->grad;
                if (usesLeft == 0) {
                    stack[depth++] = parent;
                } else if (!parent->marked(Node::kListed) && !parent->parents.empty()) {
                    listed[count++] = parent;
                    parent->marks |= Node::kListed;
                }
            }
        }
    } catch (...) {
        for (std::size_t i = 0; i < count; ++i) listed[i]->marks &= ~Node::kListed;
        throw;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Node* node = listed[i];
        node->marks &= ~Node::kListed;
        if (node->child_count == 0) continue;
        node->marks |= Node::kStalled;
        ++(node->child_count > 0 ? stops.withUsesLeft : stops.onConsumedUses);
    }
    scratch.trim();
    return stops;
}

}  // namespace tessaly
