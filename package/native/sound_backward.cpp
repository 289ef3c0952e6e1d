#include "package/native/sound_backward.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "autodiff/BackwardGuard.h"
#include "autodiff/Interrupt.h"

namespace tessaly::additions {

// A node with parents passes its gradient on once every use of it that the root reaches has
// been traversed. The pass first trusts the counters: child_count counts every use recorded on
// a node, so a node is expanded once as many uses as child_count have been traversed. On a graph
// without outside uses (a training step's) that single pass is the whole work, in backward()'s
// own order. Nodes it leaves waiting, for uses the root does not reach or behind a counter that
// backward() stopped at, are then settled exactly: their uses by the nodes still waiting are
// counted, and the pass goes on with those counts.
// A counter that backward() consumed and new uses raised again may let a node expand early.
// Nothing is lost: a later use finds it expanded, sets aside what it has passed on, and it
// passes the rest on later. Every contribution flows exactly once; only the work grows.
// pass_slot holds the uses a node still waits for, and is 0 outside a pass. Leaves only receive.

namespace {

using Node = Var::Node;

// More uses than any graph can traverse: a node whose counter cannot be trusted waits for the
// exact count.
constexpr std::uint32_t kHeldBack = std::uint32_t{1} << 31;

// A list that the pass fills without a call inside its loops (any call there, even one never
// taken, slowed the whole pass by half): room for what a stretch of nodes can add is made once
// per stretch. Its memory stays with the thread, unless a huge graph grew it.
template <typename Item>
class RoomyList {
public:
    void makeRoom(std::size_t more) {
        if (items_.size() - count_ < more) items_.resize(std::max(count_ + more, 2 * items_.size()));
    }
    void add(const Item& item) { items_[count_++] = item; }
    Item* begin() { return items_.data(); }
    Item* end() { return items_.data() + count_; }
    std::size_t size() const { return count_; }
    void clear() {
        count_ = 0;
        if (items_.size() > kKeptItems) std::vector<Item>().swap(items_);
    }

private:
    static constexpr std::size_t kKeptItems = std::size_t{1} << 21;
    std::vector<Item> items_;
    std::size_t count_ = 0;
};

struct Pass {
    std::vector<Node*> stack;
    RoomyList<Node*> waiting;  // every node that arrived: waited for its uses to be counted off
    std::size_t resumed = 0;   // arrivals whose wait ended, each expanded
    RoomyList<Node*> settled;  // every node counted while settling the stalled ones
    RoomyList<std::pair<Node*, double>> held;  // gradients set aside while the pass sums

    // Once every so many nodes: the caller's interrupt check, and room for all that the next
    // stretch of nodes can add to `list` and `held` (each node has two parents at most).
    static constexpr std::size_t kNodesPerStretch = InterruptPoll::kStepsBetweenChecks;
    void startStretch(RoomyList<Node*>& list) {
        checkInterrupt();
        list.makeRoom(2 * kNodesPerStretch);
        held.makeRoom(2 * kNodesPerStretch);
    }

    // Empties the lists for the next pass.
    void reset() {
        resumed = 0;
        stack.clear();
        if (stack.capacity() > (std::size_t{1} << 21)) std::vector<Node*>().swap(stack);
        waiting.clear();
        settled.clear();
        held.clear();
    }

    // A gradient the node held before the pass is set aside: it sums this pass's alone.
    void setAside(Node* node) {
        if (node->grad == 0.0) return;
        held.add({node, node->grad});
        node->grad = 0.0;
    }
};

bool expandable(const Node* node) { return node->requires_grad && !node->parents.empty(); }

// A node met while it waits for no use, whose one recorded use is this one and whose gradient is
// all this pass's: it expands at once.
bool soleUse(const Node* node) {
    return node->child_count == 1 && !node->marked(Node::kStalled) && node->grad == 0.0;
}

// A use traversed while the node waits for none: how many it waits for, trusting its counter
// unless a backward() pass stopped at it.
void arrive(Node* node, Pass& pass) {
    const bool trusted = !node->marked(Node::kStalled) && node->child_count >= 1;
    const std::uint32_t uses = trusted ? static_cast<std::uint32_t>(node->child_count) : kHeldBack;
    pass.waiting.add(node);  // listed before anything of it changes
    pass.setAside(node);
    node->pass_slot = uses;
}

// backward()'s own order: a LIFO stack, parents pushed in list order, a node expanded when its
// pass_slot reaches 0. A node met for the first time arrives; in the settling phase every
// expandable node met has its exact count already.
void flow(Pass& pass) {
    for (std::size_t nodesLeftInStretch = 0; !pass.stack.empty(); --nodesLeftInStretch) {
        if (nodesLeftInStretch == 0) {
            pass.startStretch(pass.waiting);
            nodesLeftInStretch = Pass::kNodesPerStretch;
        }
        Node* node = pass.stack.back();
        pass.stack.pop_back();
        for (const ParentList::Entry& entry : node->parents) {
            Node* parent = entry.var.node();
            if (!parent->requires_grad) continue;
            const bool expands = !parent->parents.empty();
            if (expands && parent->pass_slot == 0) {
                if (soleUse(parent)) {  // most nodes: expanded at once, nothing to count
                    parent->grad = entry.derivative * node->grad + parent->grad;
                    pass.stack.push_back(parent);
                    continue;
                }
                arrive(parent, pass);
            }
            parent->grad = entry.derivative * node->grad + parent->grad;
            if (expands && --parent->pass_slot == 0) {
                ++pass.resumed;
                pass.stack.push_back(parent);
            }
        }
    }
}

// The stalled nodes' remaining uses all come from nodes that wait too: those behind them, which
// are every expandable node they reach. Counts those uses, then goes on from the nodes that wait
// for none. A node behind them that expanded early arrives again, like any node met anew.
void settleStalls(Pass& pass) {
    if (pass.resumed == pass.waiting.size()) return;  // every node that waited went on
    std::vector<Node*> stalled;
    for (Node* node : pass.waiting) {
        if (node->pass_slot == 0) continue;  // expanded, or listed twice and already taken
        stalled.push_back(node);
        node->pass_slot = 0;
    }
    if (stalled.empty()) return;
    for (Node* node : stalled) node->pass_slot = 1;  // one use each, from the pass itself
    pass.stack.assign(stalled.begin(), stalled.end());
    for (std::size_t nodesLeftInStretch = 0; !pass.stack.empty(); --nodesLeftInStretch) {
        if (nodesLeftInStretch == 0) {
            pass.startStretch(pass.settled);
            nodesLeftInStretch = Pass::kNodesPerStretch;
        }
        Node* node = pass.stack.back();
        pass.stack.pop_back();
        for (const ParentList::Entry& entry : node->parents) {
            Node* parent = entry.var.node();
            if (!expandable(parent)) continue;
            if (parent->pass_slot == 0) {
                pass.settled.add(parent);
                pass.setAside(parent);
                pass.stack.push_back(parent);
            }
            ++parent->pass_slot;
        }
    }
    for (Node* node : stalled)
        if (--node->pass_slot == 0) pass.stack.push_back(node);
    flow(pass);
}

// Adds back the gradients set aside. After a whole pass every pass_slot is 0 again.
void finish(Pass& pass, bool whole) {
    for (const auto& [node, grad] : pass.held) node->grad = node->grad + grad;
    if (!whole) {
        for (Node* node : pass.waiting) node->pass_slot = 0;
        for (Node* node : pass.settled) node->pass_slot = 0;
    }
    pass.reset();
}

}  // namespace

// On a fresh graph whose every use is reached from the root, the numbers are backward()'s own,
// bit for bit.
void backwardFrom(const Var& root, double seed) {
    // Held by the pass, so that its graph stays alive whatever happens to the caller's handle.
    const Var held = root;
    Node* rootNode = held.node();
    if (!rootNode->requires_grad) {
        throw std::runtime_error(
            "backward: the root does not track gradients (it was made inside no_grad(), from "
            "values with requires_grad=False, or had noGrad() called on it), so no gradient can "
            "flow from it");
    }
    const BackwardPassGuard guard;  // before the thread's lists are touched
    thread_local Pass pass;
    try {
        rootNode->grad = seed;
        pass.stack.push_back(rootNode);
        flow(pass);
        settleStalls(pass);
    } catch (...) {
        finish(pass, false);
        throw;
    }
    finish(pass, true);
}

}  // namespace tessaly::additions
