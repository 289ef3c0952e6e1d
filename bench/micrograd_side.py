"""micrograd's side of compiled_comparison.py, as a worker (see workers.py): the two-moons MLP
2-16-16-1 (its own `MLP`: ReLU neurons, a linear last layer), the mean squared error against the
-1/+1 labels written with `Value`, and plain SGD on every parameter.

    python micrograd_side.py
"""

import random
import time

import numpy as np
from micrograd.nn import MLP

import training_workloads as w
from workers import serve


def train(batch_size, epochs):
    random.seed(0)
    model = MLP(w.MOONS_SIZES[0], list(w.MOONS_SIZES[1:]))
    parameters = model.parameters()
    X, y = w.moons()
    points, labels = X.tolist(), y.tolist()
    rng = np.random.default_rng(0)
    epoch_seconds, losses = [], []
    for _ in range(epochs):
        start = time.perf_counter()
        # One full batch takes the points in order; single points come in a new order each epoch.
        order = rng.permutation(len(points)).tolist() if batch_size == 1 else range(len(points))
        losses = []
        for begin in range(0, len(points), batch_size):
            batch = order[begin:begin + batch_size]
            errors = ((model(points[i]) - labels[i]) ** 2 for i in batch)
            loss = sum(errors, 0.0) * (1.0 / len(batch))
            for p in parameters:
                p.grad = 0.0
            loss.backward()
            for p in parameters:
                p.data -= w.MOONS_LR * p.grad
            losses.append(loss.data)
        epoch_seconds.append(time.perf_counter() - start)
    return {"epoch_seconds": epoch_seconds, "loss": float(np.mean(losses))}


if __name__ == "__main__":
    serve({"moons_epochs": train})
