#!/usr/bin/env bash
# The C++ tests and the Python tests once more, built with AddressSanitizer (LeakSanitizer
# included) and UndefinedBehaviorSanitizer into build/asan (or the directory SANITIZED_BUILD
# names). Any report fails the run.
source "$(dirname "$0")/../scripts/setup.sh"
install_dev_packages
cd "$ROOT"

build="${SANITIZED_BUILD:-build/asan}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=address,undefined \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$build" -j"$(nproc)"
build="$(cd "$build" && pwd)"

echo "==> C++ tests under ASan, LSan and UBSan"
ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The interpreter is not instrumented: the runtimes of the compiler that built the module are
# preloaded. Leak detection is on in every Python process: PYTHONMALLOC=malloc puts Python objects
# where LeakSanitizer looks for pointers, and tests/lsan_python.supp names the allocations the
# interpreter (and numpy, and Graphviz's dot) keep until exit. Suppressions match by function
# name, so a symbolizer must be there.
# intercept_tls_get_addr=0: the runtime guesses the layout of each thread-local block that a
# loaded module allocates (the bindings' own thread-locals), misreads it under this C library
# and crashes its scan at exit whenever such a thread is still alive. Those blocks are heap
# blocks, so the scan still reaches what they point to.
echo "==> Python tests against the sanitized module, leak detection on"
command -v llvm-symbolizer >/dev/null || apt_install llvm
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
runtimes="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
sanitized() {
    LD_PRELOAD="$runtimes" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 \
        LSAN_OPTIONS="suppressions=$ROOT/tests/lsan_python.supp:print_suppressions=0" \
        UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$build" "$PY" "$@"
}
sanitized -c 'import sys, _tessaly, tessaly
assert _tessaly.__file__.startswith(sys.argv[1]) and tessaly.__file__.startswith(sys.argv[1])' \
    "$build/"
# The check must be able to fail: a block that compiled code allocates and drops is reported.
if sanitized -c 'import ctypes, _tessaly
new = ctypes.CDLL("libstdc++.so.6")._Znwm
new.restype, new.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
new(40)' 2>"$build/leak-canary.log" || ! grep -q "Direct leak of 40 byte" "$build/leak-canary.log"; then
    echo "error: a deliberate leak in the interpreter went unreported:" >&2
    cat "$build/leak-canary.log" >&2
    exit 1
fi
# A leak on a thread that used the module and is still alive at exit is reported as well: its
# thread-local blocks are scanned as the heap blocks they are (intercept_tls_get_addr=0 above).
if sanitized -c 'import ctypes, threading, _tessaly
new = ctypes.CDLL("libstdc++.so.6")._Znwm
new.restype, new.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
leaked, release = threading.Event(), threading.Event()
def work():
    product = _tessaly.Var(2.0) * 3.0
    product.grad = 1.0
    product.backward()
    del product
    new(56)
    leaked.set()
    release.wait()  # never set: the thread is alive when the process exits
threading.Thread(target=work, daemon=True).start()
leaked.wait()' 2>"$build/thread-leak-canary.log" ||
    ! grep -q "Direct leak of 56 byte" "$build/thread-leak-canary.log"; then
    echo "error: a deliberate leak on a live thread went unreported:" >&2
    cat "$build/thread-leak-canary.log" >&2
    exit 1
fi
# Threads that used the module and are still alive at exit are scanned, not crashed on (without
# the option above, this crashed the scan every time).
sanitized -c 'import threading, _tessaly
done, release = threading.Semaphore(0), threading.Event()
def work():
    product = _tessaly.Var(2.0) * 3.0
    product.grad = 1.0
    product.backward()
    del product  # the thread holds no Python object while it waits
    done.release()
    release.wait()
for _ in range(400):
    threading.Thread(target=work, daemon=True).start()
for _ in range(400):
    done.acquire()'
# -rs shows why each test skipped; a test skipped for a missing optional package fails here
# (tests/python/conftest.py).
TESSALY_REQUIRE_OPTIONAL=1 sanitized -m pytest -q -rs -p no:cacheprovider tests/python
