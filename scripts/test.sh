#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every C++ and Python test (the Python blocks of
# the docs included), builds the documentation site, runs the type checks (the stubs against the
# built modules, mypy --strict on the examples and the package), the C++ tests again under
# valgrind, the memory soak, every test under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a bounded run of each fuzzer (docs/reliability.md).
source "$(dirname "$0")/setup.sh"
install_dev_packages
cd "$ROOT"

echo "==> C++ tests"
# Built to announce the node pool's blocks to valgrind, for the stage after this one.
apt_install valgrind
cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_PYTHON=OFF \
    -DTESSALY_VALGRIND=ON >/dev/null
cmake --build build/tests -j"$(nproc)"
ctest --test-dir build/tests --output-on-failure -j"$(nproc)"

echo "==> C++ tests under valgrind memcheck"
# The ten-million-step chain alone would take minutes under valgrind; it runs in the other stages.
# One "Invalid read" report is expected, between two lines marked [ EXPECTED ]: a death test
# checks that valgrind sees a freed node being read.
valgrind --quiet --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect,possible build/tests/tessaly_tests --gtest_brief=1 \
    --gtest_filter=-SoundBackward.TenMillionStepChain

install_module
echo "==> Python tests"
# -rs shows why each test skipped. Every optional package the tests import is installed
# (requirements-dev.txt), so a test that skips for want of one fails (tests/python/conftest.py).
TESSALY_REQUIRE_OPTIONAL=1 "$PY" -m pytest -q -rs tests/python

echo "==> documentation site: mkdocs build --strict"
# A broken link or anchor, a page outside the navigation or an API entry naming nothing fails it.
# The API reference is read from the module installed above. (The variable quiets the theme's
# banner; --quiet would hide the warnings that --strict counts.)
NO_MKDOCS_2_WARNING=1 "$PY" -m mkdocs build --strict

echo "==> typing: stubtest and mypy --strict on the examples"
# Against the installed modules: the stub package _tessaly-stubs and tessaly's py.typed.
"$PY" -m mypy.stubtest _tessaly tessaly --mypy-config-file pyproject.toml \
    --allowlist package/stubs/stubtest-allowlist.txt
"$PY" -m mypy --strict examples/
"$PY" -m mypy --strict -p tessaly

echo "==> memory soak: 10,000 training steps"
"$PY" soak/train_soak.py

bash tests/sanitized.sh
bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
