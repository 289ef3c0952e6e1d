/*
 * Collects every node reachable from a root through parent lists, breadth first, numbering each
 * node once so that parents are recorded as positions in the result.
 */
#include "package/native/graph_walk.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "autodiff/Interrupt.h"

namespace tessaly::additions {

std::vector<WalkedNode> walkGraph(const Var& root, std::size_t maxNodes) {
    std::vector<WalkedNode> walked;
    std::unordered_map<const Var::Node*, std::size_t> position;
    auto visit = [&](const Var& var) {
        // A node met before keeps its first position; a new node gets the next slot.
        const auto [found, added] = position.try_emplace(var.node(), walked.size());
        if (added) {
            // Checked before the push, so exactly maxNodes nodes fit and the next new one throws.
            if (walked.size() == maxNodes) {
                throw std::length_error("the graph has more than " + std::to_string(maxNodes) +
                                        " nodes");
            }
            walked.push_back({var, {}});
        }
        return found->second;
    };
    visit(root);
    InterruptPoll poll;
    // walked grows while this loop runs, serving as the breadth-first queue.
    for (std::size_t next = 0; next < walked.size(); ++next) {
        poll.step();
        const Var::Node* node = walked[next].var.node();  // `walked` may move as it grows
        for (const ParentList::Entry& entry : node->parents) {
            const std::size_t parent = visit(entry.var);
            walked[next].parents.emplace_back(entry.derivative, parent);
        }
    }
    return walked;
}

}  // namespace tessaly::additions
