#!/usr/bin/env bash
# Builds and runs every benchmark and prints their figures: the engine in C++ and its backward
# passes alone, single operations from Python, micrograd's demo workload, the digits training
# beside scikit-learn, numpy in and out of matrices, and prediction with and without no_grad.
# Takes about three minutes, most of it micrograd's own run.
EXTRA_APT_PACKAGES=libbenchmark-dev source "$(dirname "$0")/../scripts/setup.sh"
cd "$ROOT"
"$PY" -m pip install -q --disable-pip-version-check -r bench/requirements.txt
install_module

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_PYTHON=OFF \
    -DTESSALY_BUILD_TESTS=OFF -DTESSALY_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null

echo "== machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
echo "== engine: build + backward + release (medians of 5)"
build/bench/bench/engine_bench --benchmark_counters_tabular=true 2>/dev/null | grep -E "Benchmark|median"
echo "== the backward pass alone: Var.backward() against ts.backward (medians of 5)"
build/bench/bench/backward_bench 2>/dev/null | grep -E "Benchmark|median"
echo "== one operation from Python (medians of 7)"
"$PY" bench/python_ops.py
echo "== micrograd's demo workload: MLP 2-16-16-1, 100 moons, 100 full-batch steps"
"$PY" bench/micrograd_workload.py
echo "== digits training: 64-64-10 ReLU, Adam 0.005, batches of 32, 10 epochs"
"$PY" bench/digits_training.py
echo "== numpy in and out: from_numpy 1000x64, to_numpy 1000x10 (medians)"
"$PY" bench/numpy_bridge.py
echo "== predicting the 1,797 digits: recorded, under no_grad, under no_grad in chunks of 256"
"$PY" bench/no_grad_prediction.py
