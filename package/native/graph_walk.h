#pragma once

#include <cstddef>
#include <vector>

#include "autodiff/Var.h"

namespace tessaly::additions {

// One node of a recorded graph as a picture shows it; parents refer to positions in the walk.
struct WalkedNode {
    // A handle, not a bare node: code run at the walk's interrupt checks (a signal handler) may
    // release history, and the walk goes on reading the nodes it has met.
    Var var;
    std::vector<std::pair<double, std::size_t>> parents;  // (local derivative, position)
};

// Every node that root reaches through parent lists, root first, each once, breadth first.
// Throws std::length_error when there are more than maxNodes.
std::vector<WalkedNode> walkGraph(const Var& root, std::size_t maxNodes);

}  // namespace tessaly::additions
