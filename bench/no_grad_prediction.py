"""Predicting all 1,797 of scikit-learn's 8x8 digits with a 64-64-10 ReLU network (the main
example's shape), three ways: recorded (history kept, as when training), under ``ts.no_grad()``
in one pass, and under ``ts.no_grad()`` in chunks of 256 rows.

Each variant runs in a fresh process of its own, so that the node pool (which keeps freed memory
for reuse) starts empty. For each: the time of the first prediction, which also pays for the
pages the pool takes from the system; the median time of five later ones, which reuse the pool;
the time to release the output; the resident memory the prediction added at its peak; and the
memory still held while the output is alive. Every process loads the same weights, and the
no_grad predictions are checked to equal the recorded ones exactly.

Run with:  .venv/bin/python bench/no_grad_prediction.py
Linux only: memory is read from /proc/self/status.
"""

import gc
import json
import statistics
import subprocess
import sys
import tempfile
import time

ROWS, FEATURES, HIDDEN, CLASSES, CHUNK = 1797, 64, 64, 10, 256
LATER_RUNS = 5
NODE_BYTES, HANDLE_BYTES = 64, 8
MB = 1e6


def network():
    import tessaly as ts

    return ts.NeuralNetwork([ts.Linear(FEATURES, HIDDEN), ts.ReLU(), ts.Linear(HIDDEN, CLASSES)])


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    # Writing 5 makes VmHWM restart from the current RSS, so the peak is the prediction's own
    # and not that of loading the data set.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def to_matrix(rows):
    import tessaly as ts

    m = ts.Matrix(len(rows), FEATURES, requires_grad=False)
    for i, row in enumerate(rows):
        m[i] = row
    return m


def values(outputs):
    return [[m[i, j].val for j in range(m.cols)] for m in outputs for i in range(m.rows)]


def child(variant, weights_path):
    import tessaly as ts
    from sklearn.datasets import load_digits

    rows = (load_digits().data / 16.0).tolist()
    assert len(rows) == ROWS
    net = network()
    net.loadWeights(weights_path)

    # The input is data the caller already has, so it is built before measuring. Matrix has no
    # row slices, so the chunked variant is given the same rows as separate matrices.
    if variant == "chunked":
        inputs = [to_matrix(rows[b:b + CHUNK]) for b in range(0, ROWS, CHUNK)]

        def predict():
            with ts.no_grad():
                return [net.forward(x) for x in inputs]
    else:
        x = to_matrix(rows)
        del rows

        def predict():
            if variant == "whole":
                with ts.no_grad():
                    return [net.forward(x)]
            return [net.forward(x)]

    gc.collect()
    gc.disable()
    before = status_kib("VmRSS")
    reset_peak()
    start = time.perf_counter()
    first = predict()
    first_s = time.perf_counter() - start
    peak = status_kib("VmHWM") - before

    # Freed nodes stay in the pool, so RSS alone cannot tell what the output still holds. A second
    # prediction made while the first output is alive reuses every free block and grows RSS only
    # by what the first output keeps.
    after_first = status_kib("VmRSS")
    second = predict()
    retained = status_kib("VmRSS") - after_first
    result = values(first)
    del first, second

    later_s, release_s = [], []
    for _ in range(LATER_RUNS):
        start = time.perf_counter()
        out = predict()
        later_s.append(time.perf_counter() - start)
        start = time.perf_counter()
        del out
        release_s.append(time.perf_counter() - start)
    gc.enable()

    print(json.dumps({
        "later_s": statistics.median(later_s), "first_s": first_s,
        "release_ms": statistics.median(release_s) * 1e3,
        "peak_mb": peak * 1024 / MB, "retained_mb": retained * 1024 / MB, "values": result,
    }))


def argmax(row):
    return max(range(len(row)), key=row.__getitem__)


def main():
    variants = [
        ("recorded", "recorded, whole batch"),
        ("whole", "no_grad, whole batch"),
        ("chunked", f"no_grad, chunks of {CHUNK}"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        weights_path = f"{tmp}/weights.bin"
        network().saveWeights(weights_path)
        results = {}
        for name, _ in variants:
            out = subprocess.run([sys.executable, __file__, name, weights_path],
                                 capture_output=True, text=True, check=True)
            results[name] = json.loads(out.stdout.strip().splitlines()[-1])

    reference = results["recorded"]["values"]
    assert len(reference) == ROWS and all(len(r) == CLASSES for r in reference)
    labels = [argmax(r) for r in reference]
    for name in ("whole", "chunked"):
        got = results[name]["values"]
        assert [argmax(r) for r in got] == labels, f"{name}: predicted classes differ"
        assert got == reference, f"{name}: predicted values differ"

    output_bytes = ROWS * CLASSES * (NODE_BYTES + HANDLE_BYTES)
    print(f"output: {ROWS}x{CLASSES} nodes x ({NODE_BYTES} + {HANDLE_BYTES}) B = "
          f"{output_bytes / MB:.2f} MB; no_grad values equal the recorded ones exactly")
    print(f"{'variant':24s} {'first s':>8s} {'later s':>8s} {'release ms':>11s} "
          f"{'peak MB':>8s} {'retained MB':>12s}")
    for name, label in variants:
        r = results[name]
        print(f"{label:24s} {r['first_s']:8.3f} {r['later_s']:8.3f} {r['release_ms']:11.1f} "
              f"{r['peak_mb']:8.1f} {r['retained_mb']:12.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(*sys.argv[1:])
    else:
        main()
