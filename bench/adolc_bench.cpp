// A C++ peer: ADOL-C tapes the engine benchmark's matrix-product graph (32x64 @ 64x64 + bias,
// ReLU, squared error) and sweeps it in reverse, the weights and bias as its independents. Each
// iteration tapes and sweeps once; the time is given per recorded operation and per node of
// Tessaly's graph of the same computation (276,545), so that the two engines compare directly.
#include <adolc/adolc.h>
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

namespace {

constexpr int kRows = 32, kInner = 64, kCols = 64;
constexpr double kTessalyNodes = 276545;

// The same entries as bench_graphs::filled.
double entry(int i, int j) { return 0.01 * ((i * 7 + j * 3) % 17) - 0.08; }

// Tapes the graph with tag 1, keeping the values a reverse sweep needs; returns the loss.
double tape(const std::vector<double>& weights) {
    std::vector<adouble> W(kInner * kCols), b(kCols);
    double loss = 0.0;
    trace_on(1, 1);
    for (std::size_t k = 0; k < W.size(); ++k) W[k] <<= weights[k];
    for (int j = 0; j < kCols; ++j) b[j] <<= weights[kInner * kCols + j];
    adouble total = 0.0;
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kCols; ++j) {
            adouble sum = 0.0;
            for (int k = 0; k < kInner; ++k) sum += entry(i, k) * W[k * kCols + j];
            const adouble z = fmax(sum + b[j], 0.0);
            const adouble d = entry(i, j) - z;
            total += d * d;
        }
    }
    adouble mean = total / static_cast<double>(kRows * kCols);
    mean >>= loss;
    trace_off();
    return loss;
}

void TapeAndReverse(benchmark::State& state) {
    const int n = kInner * kCols + kCols;
    std::vector<double> weights(n), gradient(n);
    for (int k = 0; k < kInner; ++k)
        for (int j = 0; j < kCols; ++j) weights[k * kCols + j] = entry(k, j);
    for (int j = 0; j < kCols; ++j) weights[kInner * kCols + j] = entry(0, j);
    double seed = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tape(weights));
        fos_reverse(1, 1, n, &seed, gradient.data());
        benchmark::DoNotOptimize(gradient.data());
    }
    std::size_t stats[STAT_SIZE];
    tapestats(1, stats);
    const auto operations = static_cast<double>(stats[NUM_OPERATIONS]);
    const auto iterations = static_cast<double>(state.iterations());
    const auto inverseRate = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
    state.counters["operations"] = operations;
    state.counters["time_per_operation"] = benchmark::Counter(operations * iterations, inverseRate);
    state.counters["time_per_tessaly_node"] = benchmark::Counter(kTessalyNodes * iterations, inverseRate);
}

}  // namespace

BENCHMARK(TapeAndReverse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
