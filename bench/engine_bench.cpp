// Cost of the engine itself: building a graph, back-propagating through it and releasing it.
// Reports nanoseconds per node and per edge, and resident bytes per node.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <unordered_set>
#include <vector>

#include "bench/graphs.h"

using bench_graphs::MatmulBiasReluMSE;
using bench_graphs::ScalarChain;
using bench_graphs::SoftmaxCrossEntropy;
using tessaly::Var;

namespace {

struct GraphSize {
    double nodes = 0;
    double edges = 0;
};

GraphSize measure(const Var& root) {
    std::unordered_set<const Var::Node*> seen{root.node()};
    std::vector<const Var::Node*> stack{root.node()};
    GraphSize size;
    while (!stack.empty()) {
        const Var::Node* node = stack.back();
        stack.pop_back();
        for (const auto& entry : node->parents) {
            ++size.edges;
            if (seen.insert(entry.var.node()).second) stack.push_back(entry.var.node());
        }
    }
    size.nodes = static_cast<double>(seen.size());
    return size;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory one graph adds, per node, measured in a child forked before any graph was
// built, so nothing freed earlier is reused.
template <typename Graph>
double residentBytesPerNode() {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const Graph graph;
        const std::size_t before = residentBytes();
        const Var root = graph.build();
        const auto added = static_cast<double>(residentBytes() - before);
        const double perNode = added / measure(root).nodes;
        _exit(write(channel[1], &perNode, sizeof perNode) == sizeof perNode ? 0 : 1);
    }
    double perNode = -1;
    if (read(channel[0], &perNode, sizeof perNode) != sizeof perNode) perNode = -1;
    waitpid(child, nullptr, 0);
    close(channel[0]);
    close(channel[1]);
    return perNode;
}

// Sizes the graph outside the clock, then times build + backward + release.
template <typename Graph>
void run(benchmark::State& state, double bytesPerNode) {
    const Graph graph;
    const GraphSize size = measure(graph.build());
    for (auto _ : state) {
        Var root = graph.build();
        root.setGrad(1.0);
        root.backward();
        benchmark::DoNotOptimize(root.getVal());
    }  // the whole graph is released here, inside the timed loop
    state.counters["nodes"] = size.nodes;
    state.counters["edges"] = size.edges;
    state.counters["resident_bytes_per_node"] = bytesPerNode;
    // Inverted rates: seconds per node and per edge, printed with SI prefixes (n = ns).
    const auto iterations = static_cast<double>(state.iterations());
    const auto inverseRate = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
    state.counters["time_per_node"] = benchmark::Counter(size.nodes * iterations, inverseRate);
    state.counters["time_per_edge"] = benchmark::Counter(size.edges * iterations, inverseRate);
}

template <typename Graph>
void registerGraph(const char* name) {
    const double bytesPerNode = residentBytesPerNode<Graph>();
    benchmark::RegisterBenchmark(name, [bytesPerNode](benchmark::State& state) {
        run<Graph>(state, bytesPerNode);
    })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    registerGraph<MatmulBiasReluMSE>("MatmulBiasReluMSE");
    registerGraph<ScalarChain>("ScalarChain");
    registerGraph<SoftmaxCrossEntropy>("SoftmaxCrossEntropy");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
