"""The main example's digits training, timed per epoch with its peak memory, beside scikit-learn's
MLPClassifier with the same architecture (64-64-10, ReLU), batch size, optimizer, learning rate
and number of epochs. Each library runs in a fresh process so that peak memory is its own."""

import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

HIDDEN, EPOCHS, BATCH_SIZE, LEARNING_RATE = 64, 10, 32, 0.005


def split():
    digits = load_digits()
    return train_test_split(
        digits.data / 16.0, digits.target, test_size=0.2, random_state=0, stratify=digits.target
    )


def run_tessaly():
    import tessaly as ts

    x_train, x_test, y_train, y_test = split()
    net = ts.NeuralNetwork([ts.Linear(64, HIDDEN), ts.ReLU(), ts.Linear(HIDDEN, 10)])
    optimizer = ts.AdamOptimizer(LEARNING_RATE, net)
    rng = np.random.default_rng(0)
    epoch_seconds = []
    for _ in range(EPOCHS):
        start = time.perf_counter()
        for x, y in ts.batches(x_train, y_train, batch_size=BATCH_SIZE, seed=rng):
            loss = ts.CrossEntropyLossWithLogits(y, net.forward(x))
            loss.grad = 1.0
            loss.backward()
            optimizer.optimize()
            optimizer.resetGrad()
        epoch_seconds.append(time.perf_counter() - start)
    with ts.no_grad():
        logits = ts.to_numpy(net.forward(ts.from_numpy(x_test, requires_grad=False)))
    return epoch_seconds, float(np.mean(logits.argmax(axis=1) == y_test))


def run_sklearn():
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier

    x_train, x_test, y_train, y_test = split()
    model = MLPClassifier(
        hidden_layer_sizes=(HIDDEN,), activation="relu", solver="adam", batch_size=BATCH_SIZE,
        learning_rate_init=LEARNING_RATE, max_iter=1, alpha=0.0, random_state=0,
    )
    epoch_seconds = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        for _ in range(EPOCHS):
            start = time.perf_counter()
            model.partial_fit(x_train, y_train, classes=np.arange(10))
            epoch_seconds.append(time.perf_counter() - start)
    return epoch_seconds, float(model.score(x_test, y_test))


def child(name):
    epoch_seconds, accuracy = {"tessaly": run_tessaly, "sklearn": run_sklearn}[name]()
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"epoch": float(np.median(epoch_seconds)), "accuracy": accuracy, "peak_mb": peak_mb}))


def main():
    # One BLAS thread: a fair comparison with a library that runs on one core.
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    print(f"{'library':28s} {'s/epoch':>8s} {'peak MB':>8s} {'test acc':>9s}")
    # PyTorch runs in a virtualenv of its own (bench/run.sh makes it where CPython 3.11 exists).
    torch_python = os.environ.get("TORCH_PYTHON", "")
    here = os.path.dirname(os.path.abspath(__file__))
    runs = [("Tessaly", [sys.executable, __file__, "tessaly"]),
            ("scikit-learn MLPClassifier", [sys.executable, __file__, "sklearn"])]
    if torch_python:
        runs.append(("PyTorch (eager, float64)", [torch_python, os.path.join(here, "torch_peer.py"), "digits"]))
    for label, command in runs:
        out = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{label:28s} {r['epoch']:8.3f} {r['peak_mb']:8.0f} {r['accuracy']:9.2%}")
    if not torch_python:
        print(f"{'PyTorch':28s} (not run: needs CPython 3.11 for its virtualenv)")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(sys.argv[1])
    else:
        main()
