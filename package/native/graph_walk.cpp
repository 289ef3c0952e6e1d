#include "package/native/graph_walk.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "autodiff/Interrupt.h"

namespace tessaly::additions {

std::vector<WalkedNode> walkGraph(const Var& root, std::size_t maxNodes) {
    std::vector<WalkedNode> walked;
    std::unordered_map<const Var::Node*, std::size_t> position;
    auto visit = [&](const Var::Node* node) {
        const auto [found, added] = position.try_emplace(node, walked.size());
        if (added) {
            if (walked.size() == maxNodes) {
                throw std::length_error("the graph has more than " + std::to_string(maxNodes) +
                                        " nodes");
            }
            walked.push_back({node, {}});
        }
        return found->second;
    };
    visit(root.node());
    InterruptPoll poll;
    for (std::size_t next = 0; next < walked.size(); ++next) {
        poll.step();
        for (const ParentList::Entry& entry : walked[next].node->parents) {
            const std::size_t parent = visit(entry.var.node());
            walked[next].parents.emplace_back(entry.derivative, parent);
        }
    }
    return walked;
}

}  // namespace tessaly::additions
