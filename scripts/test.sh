#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every C++ test, builds the wheel and runs every
# Python test and example against it, installed alone in a fresh virtualenv (the Python blocks of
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

# Every Python stage from here to the soak runs against the wheel, installed alone into a fresh
# virtualenv: the library is built once, as a user gets it.
bash scripts/build_wheel.sh
# The same wheel into .venv, for the commands of the docs that use the installed module.
"$PY" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall \
    build/wheelhouse/tessaly-*.whl
echo "==> installing the wheel alone into a fresh virtualenv"
# Outside the source tree, like the directory the tests run from.
WHEEL_VENV="$(mktemp -d)"
outside="$(mktemp -d)"
trap 'rm -rf "$WHEEL_VENV" "$outside"' EXIT
"$PY" -m venv "$WHEEL_VENV"
WPY="$WHEEL_VENV/bin/python"
# The runtime requirements and the test tools at the pinned versions, as wheels only; then the
# library from the wheelhouse alone, with no index and nothing it could build from.
"$WPY" -m pip install -q --no-compile --disable-pip-version-check --only-binary :all: \
    -r requirements-dev.txt -c constraints.txt
"$WPY" -m pip install -q --disable-pip-version-check --no-index --only-binary :all: \
    --find-links build/wheelhouse tessaly

echo "==> Python tests and examples, against the installed wheel, from outside the source tree"
# -rs shows why each test skipped. Every optional package the tests import is installed
# (requirements-dev.txt), so a test that skips for want of one fails; TESSALY_INSTALLED_WHEEL
# makes the run fail unless both modules come from the wheel (tests/python/conftest.py). The
# examples run inside the suite (tests/python/test_examples.py).
(cd "$outside" && TESSALY_REQUIRE_OPTIONAL=1 TESSALY_INSTALLED_WHEEL=1 \
    "$WPY" -m pytest -q -rs -p no:cacheprovider "$ROOT/tests/python")

echo "==> documentation site: mkdocs build --strict"
# A broken link or anchor, a page outside the navigation or an API entry naming nothing fails it.
# The API reference is read from the installed wheel. (The variable quiets the theme's banner;
# --quiet would hide the warnings that --strict counts.)
NO_MKDOCS_2_WARNING=1 "$WPY" -m mkdocs build --strict

echo "==> typing: stubtest, the generated stub, and mypy --strict on the examples"
# Against the installed wheel: the stub package _tessaly-stubs and tessaly's py.typed.
"$WPY" -m mypy.stubtest _tessaly tessaly --mypy-config-file pyproject.toml \
    --allowlist package/stubs/stubtest-allowlist.txt
"$WPY" scripts/generate_stubs.py --check
"$WPY" -m mypy --strict examples/
"$WPY" -m mypy --strict -p tessaly

echo "==> memory soak: 10,000 training steps"
"$WPY" soak/train_soak.py

bash tests/sanitized.sh
bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
