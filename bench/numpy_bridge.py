"""numpy in and out of matrices: ``ts.from_numpy`` of a 1000x64 array (target: under 2 ms) and
``ts.to_numpy`` of a 1000x10 matrix (target: under 0.1 ms), beside the Python loops a user
would otherwise write (row assignment in, entry reads out) and numpy's own copy of the same
array. Medians of many runs, after a warm-up that fills the node pool.

Run with:  .venv/bin/python bench/numpy_bridge.py
"""

import statistics
import time

import numpy as np

import tessaly as ts

RNG = np.random.default_rng(0)
FEATURES = RNG.random((1000, 64))
PREDICTIONS = ts.from_numpy(RNG.random((1000, 10)))


def median_seconds(work, runs):
    work()
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def loops_in():
    m = ts.Matrix(*FEATURES.shape, requires_grad=False)
    for i, row in enumerate(FEATURES.tolist()):
        m[i] = row
    return m


def loops_out():
    return np.array([[PREDICTIONS[i, j].val for j in range(PREDICTIONS.cols)]
                     for i in range(PREDICTIONS.rows)])


ROWS = [
    ("from_numpy 1000x64", lambda: ts.from_numpy(FEATURES), 200, 2e-3),
    ("  Python loops (row assignment)", loops_in, 20, None),
    ("  numpy copy of the array", FEATURES.copy, 2000, None),
    ("to_numpy 1000x10", lambda: ts.to_numpy(PREDICTIONS), 2000, 1e-4),
    ("  Python loops (entry reads)", loops_out, 20, None),
]


def main():
    print(f"{'':34}{'median':>12}  target")
    for name, work, runs, target in ROWS:
        seconds = median_seconds(work, runs)
        verdict = "" if target is None else (
            f"< {target * 1e3:g} ms  {'met' if seconds < target else 'MISSED'}")
        print(f"{name:34}{seconds * 1e3:9.3f} ms  {verdict}")


if __name__ == "__main__":
    main()
