#include "autodiff/Var.h"

#include <cstring>
#include <memory>
#include <vector>

#include "autodiff/Interrupt.h"
#include "autodiff/NodePool.h"
#include "autodiff/Text.h"

namespace tessaly {

static_assert(sizeof(Var::Node) <= NodePool::kBlockSize, "a node must fit one pool block");

namespace {
// Initial-exec: read by every operation, and the default model would call into the dynamic
// linker for each read.
thread_local bool recordingOff __attribute__((tls_model("initial-exec"))) = false;

// A counter wraps around at the ends of its 32 bits instead of overflowing, which would be
// undefined: a network used only for inference records a use of each weight per row, forever.
// The arithmetic is done unsigned, where wrapping is defined, and costs what ++ and -- cost.
void countUse(std::int32_t& count) {
    count = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}
std::int32_t traverseUse(std::int32_t& count) {
    count = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) - 1u);
    return count;
}

}  // namespace

bool Var::isRecording() { return !recordingOff; }
void Var::setRecording(bool on) { recordingOff = !on; }

Var::Var(double initial, bool requires_grad) : node_(Node::create(initial, requires_grad)) {}

long Var::useCount() const { return node_ ? static_cast<long>(node_->references) : 0; }

void Var::resetGradAndParents() {
    node_->grad = 0.0;
    node_->child_count = 0;
    node_->marks = 0;
    node_->releaseParents();
}

void Var::noGrad() {
    node_->requires_grad = false;
    resetGradAndParents();
}

Var Var::detach() const { return Var(node_->val, false); }

std::string Var::toString() const {
    return "Var(val=" + formatFixed(node_->val) + ", grad=" + formatFixed(node_->grad) + ")";
}

Var Var::fromUnary(Op op, double value, const Var& x, double dx) {
    const bool recordX = x.node_->requires_grad && !recordingOff;
    Var result(value, recordX);
    result.node_->op = op;
    if (recordX) {
        result.node_->parents.push_back(dx, x);
        countUse(x.node_->child_count);
    }
    return result;
}

Var Var::fromBinary(Op op, double value, const Var& a, double da, const Var& b, double db) {
    const bool recordA = a.node_->requires_grad && !recordingOff;
    const bool recordB = b.node_->requires_grad && !recordingOff;
    Var result(value, recordA || recordB);
    result.node_->op = op;
    if (recordA) {
        result.node_->parents.push_back(da, a);
        countUse(a.node_->child_count);
    }
    if (recordB) {
        result.node_->parents.push_back(db, b);
        countUse(b.node_->child_count);
    }
    return result;
}

namespace {

// Where a pass lists the nodes to check when it ends, kept with the thread: a graph with many
// shared nodes lists thousands per pass. The pass fills it through a pointer and a count held in
// registers, and makes room only now and then, for all a stretch of nodes can list: any call
// inside the loop over a node's parents (a push_back, a growth) made the whole pass half again
// as slow.
struct StopList {
    std::vector<Var::Node*> slots;

    // Not inlined, so that a pass holds the address it returns: an inlined thread-local access
    // is recomputed at each use, and in a shared library each costs a call to the dynamic linker.
    [[gnu::noinline]] static StopList& ofThisThread() {
        thread_local StopList list;
        return list;
    }
    Var::Node** makeRoom(std::size_t entries) {
        if (slots.size() < entries) slots.resize(entries);
        return slots.data();
    }
    // Lets go of what a huge graph made it grow to.
    void trim() {
        if (slots.size() > (std::size_t{1} << 20)) std::vector<Var::Node*>().swap(slots);
    }
};

}  // namespace

// A node is expanded only once every recorded use of it has been traversed; the
// per-node counter stands in for both a visited set and a topological sort. A node with
// parents whose counter misses zero is listed once, and checked when the pass ends.
BackwardStops Var::backward() const {
    BackwardStops stops;
    if (!node_) return stops;
    std::vector<Node*> stack{node_};  // the root keeps every node alive during the pass
    StopList& list = StopList::ofThisThread();
    Node** listed = nullptr;
    std::size_t count = 0;
    constexpr std::size_t kNodesBetweenChecks = InterruptPoll::kStepsBetweenChecks;
    std::size_t nodesBeforeCheck = 0;
    try {
        while (!stack.empty()) {
            if (nodesBeforeCheck-- == 0) {  // the caller's check, and room for what comes next
                nodesBeforeCheck = kNodesBetweenChecks - 1;
                checkInterrupt();
                listed = list.makeRoom(count + 2 * kNodesBetweenChecks);  // two parents a node
            }
            Node* node = stack.back();
            stack.pop_back();
            for (ParentList::Entry& entry : node->parents) {
                Node* parent = entry.var.node_;
                const std::int32_t usesLeft = traverseUse(parent->child_count);
                if (!parent->requires_grad) continue;
                parent->grad = entry.derivative * node->grad + parent->grad;
                if (usesLeft == 0) {
                    stack.push_back(parent);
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
    list.trim();
    return stops;
}

Var::Node* Var::Node::create(double val, bool requires_grad) {
    return new (NodePool::allocate()) Node(val, requires_grad);
}

namespace {
// A node whose last handle went is never read again, so while it waits to be freed its value
// field holds the link to the next waiting node.
static_assert(sizeof(double) == sizeof(Var::Node*));
void setNextWaiting(Var::Node* node, Var::Node* next) { std::memcpy(&node->val, &next, sizeof next); }
Var::Node* nextWaiting(const Var::Node* node) {
    Var::Node* next;
    std::memcpy(&next, &node->val, sizeof next);
    return next;
}
}  // namespace

void Var::Node::destroy(Node* node) {
    setNextWaiting(node, nullptr);
    while (node != nullptr) {
        Node* waiting = nextWaiting(node);
        node->parents.drainInto([&](Node* parent) {
            if (--parent->references != 0) return;
            setNextWaiting(parent, waiting);
            waiting = parent;
        });
        std::destroy_at(node);
        NodePool::deallocate(node);
        node = waiting;
    }
}

void Var::Node::releaseParents() {
    parents.drainInto([](Node* parent) {
        if (--parent->references == 0) destroy(parent);
    });
}

}  // namespace tessaly
