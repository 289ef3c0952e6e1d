// tessaly._native: what the tessaly package adds in C++. It links the one shared core, so the
// nodes it reads are those that _tessaly makes, from the same pool.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <limits>
#include <tuple>
#include <vector>

#include "autodiff/NodePool.h"
#include "autodiff/Var.h"
#include "package/native/bindings.h"
#include "package/native/graph_walk.h"
#include "package/native/sound_backward.h"
#include "python/constructed.h"

namespace py = pybind11;
using tessaly::Var;

namespace {

// (op, val, grad, requires_grad, child_count, stalled, parents as (derivative, position))
using NodeRecord = std::tuple<const char*, double, double, bool, std::int32_t, bool,
                              std::vector<std::pair<double, std::size_t>>>;

std::vector<NodeRecord> graphRecords(const Var& root, std::ptrdiff_t maxNodes) {
    if (maxNodes < -1) throw py::value_error("max_nodes must be -1 (no limit) or a count");
    const auto limit = maxNodes < 0 ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(maxNodes);
    std::vector<NodeRecord> records;
    for (tessaly::additions::WalkedNode& walked : tessaly::additions::walkGraph(root, limit)) {
        const Var::Node& node = *walked.var.node();
        records.emplace_back(tessaly::opName(node.op), node.val, node.grad, node.requires_grad,
                             node.child_count, node.stalled(), std::move(walked.parents));
    }
    return records;
}

// Returns the previous setting, for the context manager to restore.
bool setRecording(bool on) {
    const bool previous = Var::isRecording();
    Var::setRecording(on);
    return previous;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "What the tessaly package adds in C++; use it through the tessaly package.";
    py::module_::import("_tessaly");  // registers Var, which every function here takes
    m.def("backward", &tessaly::additions::backwardFrom, py::arg("root"), py::arg("seed") = 1.0);
    m.def("is_recording", &Var::isRecording);
    m.def("set_recording", &setRecording, py::arg("on"), "Returns the previous setting.");
    m.def("graph", &graphRecords, py::arg("root"), py::arg("max_nodes") = -1,
          "One (op, val, grad, requires_grad, child_count, stalled, parents) record per node of "
          "root's graph, each parent a (local derivative, position in the list) pair. Raises "
          "ValueError past max_nodes; -1 means no limit.");
    // For leak checks: graph nodes alive in the process, over every thread.
    m.def("live_nodes", &tessaly::NodePool::liveBlocks);
    tessaly::additions::bindNumpyBridge(m);
    tessaly::additions::bindMatrixSteps(m);
    tessaly::additions::bindSeeding(m);
    tessaly::additions::bindState(m);
    tessaly::additions::bindLosses(m);
    tessaly::additions::bindOptim(m);
    tessaly::additions::bindCompiled(m);
    tessaly::additions::bindWeightsFile(m);
}
