#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every C++ and Python test.
source "$(dirname "$0")/setup.sh"
cd "$ROOT"

echo "==> C++ tests"
cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests -j"$(nproc)"
ctest --test-dir build/tests --output-on-failure -j"$(nproc)"

install_module
echo "==> Python tests"
"$PY" -m pytest -q tests/python
