// Freeing a graph: every node whose last handle goes, and with it the ancestors only it kept.
#include <cstring>

#include "autodiff/NodePool.h"
#include "autodiff/Var.h"

namespace tessaly {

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
        // Its handles were emptied above, which leaves its destructor nothing to do.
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
