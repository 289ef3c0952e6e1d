"""Building scalar graphs from Python through different builds of the bindings, in turn.

Each argument is LABEL=DIR, a directory holding a built `_tessaly` (a build tree such as
build/dev). Rounds alternate between the builds, each round in a fresh process, so that a busy
machine slows every build alike; the figures are medians over the rounds, in nanoseconds per
call (per operation for the chain).

The direct paths of python/var_fast_paths.cpp against the binding library's own route:

    cmake --build build/dev -j2
    mkdir /tmp/plain && git archive HEAD | tar -x -C /tmp/plain
    sed -i 's/^\\( *\\)useDirectVarPaths(m);/\\1(void)m;/' /tmp/plain/python/var.cpp
    cmake -S /tmp/plain -B /tmp/plain/build -DCMAKE_BUILD_TYPE=Release \\
        -DTESSALY_BUILD_TESTS=OFF -DPython_EXECUTABLE=$PY \\
        -Dpybind11_DIR="$($PY -m pybind11 --cmakedir)"
    cmake --build /tmp/plain/build -j2 --target _tessaly
    $PY bench/binding_routes.py direct=build/dev plain=/tmp/plain/build

For the number slots and methods with results made by the library's cast (the module's fallback),
build a third copy with `simpleLayout = false;` in place of the layout check in
python/var_fast_paths.cpp's useDirectVarPaths.
"""

import json
import os
import statistics
import subprocess
import sys

ROUNDS = 7
NUMBER = 100_000
CHAIN = 100  # a*b+c steps per chain

STATEMENTS = {
    "a + b": "a + b",
    "a * 2.0": "a * 2.0",
    "2.0 - a": "2.0 - a",
    "a.tanh()": "a.tanh()",
    "a*b+c chain, per op": "chain()",
}

CHILD = f"""
import json, sys, timeit
from _tessaly import Var
a, b, c = Var(1.5), Var(0.5), Var(0.25)
def chain():
    x = a
    for _ in range({CHAIN}):
        x = x * b + c
    return x
figures = {{}}
for label, statement in {STATEMENTS!r}.items():
    number = {NUMBER} // (2 * {CHAIN}) if statement == "chain()" else {NUMBER}
    calls = number * (2 * {CHAIN}) if statement == "chain()" else number
    seconds = min(timeit.repeat(statement, globals=globals(), number=number, repeat=3))
    figures[label] = seconds / calls * 1e9
json.dump(figures, sys.stdout)
"""


def main(arguments):
    builds = dict(argument.split("=", 1) for argument in arguments)
    if not builds:
        sys.exit(__doc__)
    runs = {label: [] for label in builds}
    for _ in range(ROUNDS):
        for label, directory in builds.items():
            environment = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
            printed = subprocess.run([sys.executable, "-c", CHILD], env=environment, check=True,
                                     capture_output=True, text=True).stdout
            runs[label].append(json.loads(printed))
    print(f"{'ns per call':22s}" + "".join(f"{label:>12s}" for label in builds))
    for statement in STATEMENTS:
        medians = [statistics.median(run[statement] for run in runs[label]) for label in builds]
        print(f"{statement:22s}" + "".join(f"{median:12.1f}" for median in medians))


if __name__ == "__main__":
    main(sys.argv[1:])
