"""micrograd's demo workload, written once for every library that runs it: an MLP 2-16-16-1 on 100
two-moons points, the max-margin loss with L2 regularisation, plain gradient descent with a
learning rate falling from 1.0 to 0.1. A step takes either the whole batch or a single point.

Each library's module exposes `Trainer(X, y)` with `step(k, points)`, where `points` is a list of
row indices, and `scores()` for the accuracy. This file holds the data and Tessaly's trainer;
torch_peer.py holds PyTorch's, and micrograd_workload.py micrograd's."""

import numpy as np

STEPS = 100
ALPHA = 1e-4
SIZES = [2, 16, 16, 1]


def moons():
    from sklearn.datasets import make_moons

    X, y = make_moons(n_samples=100, noise=0.1, random_state=1)
    return X, y * 2 - 1  # labels -1 / +1


def learning_rate(k, steps=STEPS):
    return 1.0 - 0.9 * k / steps


class TessalyTrainer:
    def __init__(self, X, y):
        from _tessaly import Linear, Matrix, NeuralNetwork, ReLU

        self.model = NeuralNetwork([Linear(2, 16), ReLU(), Linear(16, 16), ReLU(), Linear(16, 1)])
        self.linears = [layer for layer in self.model.layers if layer.name.startswith("Linear")]
        self.X = X
        self.labels = [float(v) for v in y]
        self.batches = {}
        self.ones = {}
        self.last = None
        self.Matrix = Matrix

    def inputs(self, points):
        key = tuple(points)
        if key not in self.batches:
            m = self.Matrix(len(points), 2, False)
            for i, k in enumerate(points):
                m[i] = self.X[k].tolist()
            self.batches[key] = m
        return self.batches[key]

    # Sums of every entry as ones(1, r) @ M @ ones(c, 1): the loop stays in C++.
    def ones_matrix(self, rows, cols):
        if (rows, cols) not in self.ones:
            m = self.Matrix(rows, cols, False)
            for i in range(rows):
                m[i] = [1.0] * cols
            self.ones[rows, cols] = m
        return self.ones[rows, cols]

    def total(self, m):
        return (self.ones_matrix(1, m.rows) @ m @ self.ones_matrix(m.cols, 1))[0, 0]

    def step(self, k, points):
        from _tessaly import GradientDescentOptimizer, Var

        scores = self.model.forward(self.inputs(points))
        data_loss = Var(0.0, False)
        for i, point in enumerate(points):
            data_loss = data_loss + (1.0 - self.labels[point] * scores[i, 0]).relu()
        data_loss = data_loss * (1.0 / len(points))
        reg_loss = Var(0.0, False)
        for layer in self.linears:
            reg_loss = reg_loss + self.total(layer.W.pow(2)) + self.total(layer.b.pow(2))
        loss = data_loss + ALPHA * reg_loss
        loss.grad = 1.0
        loss.backward()
        # The schedule changes the rate every step; an optimizer without state is cheap to make.
        optimizer = GradientDescentOptimizer(learning_rate(k), self.model)
        optimizer.optimize()
        optimizer.resetGrad()
        self.last = (points, scores)
        return loss.val

    def accuracy(self):
        points, scores = self.last
        return float(np.mean([(self.labels[p] > 0) == (scores[i, 0].val > 0) for i, p in enumerate(points)]))


def step_seconds(Trainer, X, y, rounds):
    """Seconds of every step, full batch and one point at a time, each round on a fresh model:
    STEPS full-batch steps, then STEPS steps that visit the points in order."""
    import time

    every = list(range(len(X)))
    times = {"full_batch": [], "online": []}
    for _ in range(rounds):
        for name, points_of in [("full_batch", lambda k: every), ("online", lambda k: [k % len(X)])]:
            trainer = Trainer(X, y)
            for k in range(STEPS):
                points = points_of(k)
                start = time.perf_counter()
                trainer.step(k, points)
                times[name].append(time.perf_counter() - start)
    return times
