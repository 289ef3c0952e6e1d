#include "package/native/sound_backward.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tessaly::additions {

namespace {

using Node = Var::Node;

// What the pass keeps for one reached node. The node's pass_slot holds its position + 1.
struct Reached {
    Node* node;
    double gradient;      // this pass's contribution, summed over the uses traversed so far
    std::uint32_t usesLeft;  // uses by reached nodes not yet traversed
};

// Every tracking node the root reaches, each once, with the count of its uses by reached nodes.
// A node's position is recorded only once it is in the list, so that the list always names
// every node to clear.
void reach(Node* root, std::vector<Reached>& reached) {
    reached.push_back({root, 0.0, 0});
    root->pass_slot = 1;
    for (std::size_t next = 0; next < reached.size(); ++next) {
        for (const ParentList::Entry& entry : reached[next].node->parents) {
            Node* parent = entry.var.node();
            if (!parent->requires_grad) continue;
            if (parent->pass_slot == 0) {
                if (reached.size() == std::numeric_limits<std::uint32_t>::max())
                    throw std::length_error("backward: the graph has too many nodes");
                reached.push_back({parent, 0.0, 0});
                parent->pass_slot = static_cast<std::uint32_t>(reached.size());
            }
            ++reached[parent->pass_slot - 1].usesLeft;
        }
    }
}

// In the order of backward() (a LIFO stack, parents pushed in list order): a node is expanded
// once every use of it by a reached node has been traversed.
void propagate(std::vector<Reached>& reached, double seed) {
    reached[0].gradient = seed;
    reached[0].node->grad = seed;
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const Reached& current = reached[stack.back()];
        stack.pop_back();
        for (const ParentList::Entry& entry : current.node->parents) {
            Node* parent = entry.var.node();
            if (!parent->requires_grad) continue;
            const std::uint32_t position = parent->pass_slot - 1;
            Reached& target = reached[position];
            target.gradient = entry.derivative * current.gradient + target.gradient;
            if (--target.usesLeft == 0) {
                parent->grad = target.gradient + parent->grad;
                stack.push_back(position);
            }
        }
    }
}

}  // namespace

void backwardFrom(const Var& root, double seed) {
    Node* rootNode = root.node();
    if (!rootNode->requires_grad) {
        throw std::runtime_error(
            "backward: the root does not track gradients (it was made inside no_grad(), from "
            "values with requires_grad=False, or had noGrad() called on it), so no gradient can "
            "flow from it");
    }
    std::vector<Reached> reached;
    try {
        reach(rootNode, reached);
        propagate(reached, seed);
    } catch (...) {
        for (const Reached& entry : reached) entry.node->pass_slot = 0;
        throw;
    }
    for (const Reached& entry : reached) entry.node->pass_slot = 0;
}

}  // namespace tessaly::additions
