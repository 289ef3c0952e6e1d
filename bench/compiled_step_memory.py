"""Memory of one compiled training step on the 784-128-10 network: what a `loss_and_grad` call adds
to resident memory at its peak, and what it leaves behind, at a batch of 64 and of 4096 rows, each
in a fresh process, beside batch x widest layer x 8 bytes (one float64 activation matrix as wide
as the input). The first call and a second one are both measured: the first may set up room that
later calls reuse.

    python compiled_step_memory.py        (Linux: reads /proc/self/status)
"""

import gc
import json
import os
import resource
import subprocess
import sys

import numpy as np

import training_workloads as w

BATCHES = (64, 4096)
MB = 1e6


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Restarts the peak from the current RSS (writing 5 to clear_refs); where that is refused,
    the peak is the process's, which the call raises only if it goes above the earlier peak."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_kib(own_peak):
    if own_peak:
        return status_kib("VmHWM")
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def one_call(step, X, labels):
    gc.collect()
    before = status_kib("VmRSS")
    own_peak = reset_peak()
    step.loss_and_grad(X, labels)
    peak = peak_kib(own_peak)
    return {"peak_mb": (peak - before) * 1024 / MB,
            "after_mb": (status_kib("VmRSS") - before) * 1024 / MB, "own_peak": own_peak}


def child(batch_size):
    import tessaly as ts
    from tessaly_side import network

    step = ts.compile(network(w.WIDE_SIZES), ts.cross_entropy)
    rng = np.random.default_rng(0)
    X = rng.standard_normal((batch_size, w.WIDE_SIZES[0]))
    labels = rng.integers(0, w.WIDE_SIZES[-1], batch_size)
    gc.disable()
    print(json.dumps({"first": one_call(step, X, labels), "second": one_call(step, X, labels)}))


def report():
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{'batch':>6s} {'batch x 784 x 8 B':>18s} {'1st peak':>10s} {'1st after':>10s} "
          f"{'2nd peak':>10s} {'2nd after':>10s}")
    notes = set()
    for batch_size in BATCHES:
        out = subprocess.run([sys.executable, os.path.join(here, "compiled_step_memory.py"),
                              str(batch_size)], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        first, second = r["first"], r["second"]
        if not (first["own_peak"] and second["own_peak"]):
            notes.add("peaks from ru_maxrss: /proc/self/clear_refs was refused, so a call's peak "
                      "shows only above the process's earlier peak")
        expected = batch_size * max(w.WIDE_SIZES) * 8 / MB
        figures = [first["peak_mb"], first["after_mb"], second["peak_mb"], second["after_mb"]]
        print(f"{batch_size:6d} {expected:15.2f} MB" + "".join(f" {mb:7.2f} MB" for mb in figures))
    for note in sorted(notes):
        print(f"({note})")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(int(sys.argv[1]))
    else:
        report()
