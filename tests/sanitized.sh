#!/usr/bin/env bash
# The C++ tests and the Python tests once more, built with AddressSanitizer (LeakSanitizer
# included) and UndefinedBehaviorSanitizer into build/asan. Any report fails the run.
source "$(dirname "$0")/../scripts/setup.sh"
cd "$ROOT"

build=build/asan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=address,undefined \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$build" -j"$(nproc)"

echo "==> C++ tests under ASan, LSan and UBSan"
ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The interpreter is not instrumented: the runtimes of the compiler that built the module are
# preloaded, and leak detection is off because CPython keeps much of its memory until exit.
echo "==> Python tests against the sanitized module"
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
runtimes="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
sanitized() {
    LD_PRELOAD="$runtimes" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
        PYTHONPATH="$ROOT/$build" "$PY" "$@"
}
sanitized -c 'import sys, _tessaly, tessaly
assert _tessaly.__file__.startswith(sys.argv[1]) and tessaly.__file__.startswith(sys.argv[1])' \
    "$ROOT/$build/"
sanitized -m pytest -q -p no:cacheprovider tests/python
