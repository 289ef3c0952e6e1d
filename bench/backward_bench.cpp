// The backward pass alone, on the engine benchmark's graphs: Var::backward() (counter-driven,
// the contract's pass) against the tessaly package's backward. On the graph with a metric,
// Var::backward() stops at the predictions, while the package's pass settles the stalled nodes
// and reaches the weights. Building and releasing each graph happen outside the clock.
#include <benchmark/benchmark.h>

#include "bench/graphs.h"
#include "package/native/sound_backward.h"

using tessaly::Var;

namespace {

void counterDriven(Var& root) {
    root.setGrad(1.0);
    benchmark::DoNotOptimize(root.backward());
}

void sound(Var& root) { tessaly::additions::backwardFrom(root, 1.0); }

template <typename Graph, void (*pass)(Var&)>
void backwardAlone(benchmark::State& state) {
    const Graph graph;
    double nodes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Var root = graph.build();
        state.ResumeTiming();
        pass(root);
        state.PauseTiming();
        nodes += static_cast<double>(root.useCount());  // keeps the release out of the clock
        root = Var();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(nodes);
}

// A fixed number of passes: a pass that stops early would otherwise make the library run
// (and build, off the clock) graphs by the ten thousand.
template <typename Graph>
void registerGraph(const char* name, int passes) {
    for (const auto& [suffix, benchmark] :
         {std::pair{"/Var.backward", &backwardAlone<Graph, counterDriven>},
          std::pair{"/ts.backward", &backwardAlone<Graph, sound>}}) {
        benchmark::RegisterBenchmark((std::string(name) + suffix).c_str(), benchmark)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(passes)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerGraph<bench_graphs::MatmulBiasReluMSE>("MatmulBiasReluMSE", 100);
    registerGraph<bench_graphs::MatmulBiasReluMSEWithMetric>("MatmulBiasReluMSEWithMetric", 100);
    registerGraph<bench_graphs::ScalarChain>("ScalarChain", 10);
    registerGraph<bench_graphs::SoftmaxCrossEntropy>("SoftmaxCrossEntropy", 1000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
