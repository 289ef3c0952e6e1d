#!/usr/bin/env bash
# Builds and runs every benchmark and prints their figures: the engine in C++ beside ADOL-C and
# its backward passes alone, single operations from Python, micrograd's demo MLP one step at a time
# beside PyTorch, micrograd's demo workload, the digits training beside scikit-learn and PyTorch,
# numpy in and out of matrices, prediction with and without no_grad, and the compiled training path
# beside the graph path, PyTorch and micrograd.
# Takes about six minutes, most of it micrograd's own run and the compiled path's comparison.
EXTRA_APT_PACKAGES="libbenchmark-dev libadolc-dev" source "$(dirname "$0")/../scripts/setup.sh"
cd "$ROOT"
"$PY" -m pip install -q --disable-pip-version-check -r bench/requirements.txt
install_module

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_PYTHON=OFF \
    -DTESSALY_BUILD_TESTS=OFF -DTESSALY_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null

# PyTorch is a peer only, in a virtualenv of its own: its CPU build of 2.13.0 is for CPython 3.11
# (a plain `torch` would download a multi-GB GPU build).
TORCH_PYTHON=""
if command -v python3.11 >/dev/null 2>&1; then
    TORCH_VENV="$ROOT/build/torch-venv"
    [ -x "$TORCH_VENV/bin/python" ] || python3.11 -m venv "$TORCH_VENV"
    if "$TORCH_VENV/bin/python" -m pip install -q --disable-pip-version-check torch==2.13.0 numpy \
        scikit-learn >/dev/null; then
        TORCH_PYTHON="$TORCH_VENV/bin/python"
    fi
fi
export TORCH_PYTHON

echo "== machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
echo "== engine: build + backward + release (medians of 5)"
build/bench/bench/engine_bench --benchmark_counters_tabular=true 2>/dev/null | grep -E "Benchmark|median"
echo "== ADOL-C taping and sweeping the same matrix-product graph (medians of 5)"
if [ -x build/bench/bench/adolc_bench ]; then
    build/bench/bench/adolc_bench --benchmark_counters_tabular=true 2>/dev/null | grep -E "Benchmark|median"
else
    echo "(not built: ADOL-C not found)"
fi
echo "== the backward pass alone: Var.backward() against ts.backward (medians of 5)"
build/bench/bench/backward_bench 2>/dev/null | grep -E "Benchmark|median"
echo "== one operation from Python (medians of 7)"
"$PY" bench/python_ops.py
echo "== micrograd's demo MLP per step, Tessaly beside PyTorch (medians, alternating rounds)"
"$PY" bench/peer_comparison.py
echo "== micrograd's demo workload: MLP 2-16-16-1, 100 moons, 100 full-batch steps"
"$PY" bench/micrograd_workload.py
echo "== digits training: 64-64-10 ReLU, Adam 0.005, batches of 32, 10 epochs"
"$PY" bench/digits_training.py
echo "== numpy in and out: from_numpy 1000x64, to_numpy 1000x10 (medians)"
"$PY" bench/numpy_bridge.py
echo "== predicting the 1,797 digits: recorded, under no_grad, under no_grad in chunks of 256"
"$PY" bench/no_grad_prediction.py
echo "== memory: resident MiB before a 1 GiB graph, with it, and after its release"
"$PY" bench/memory_return.py
echo "== the compiled training path beside the graph path, PyTorch and micrograd (medians, alternating rounds)"
"$PY" bench/compiled_comparison.py
