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
    """The workload as a user of the package writes it: matrices in from numpy, the losses from
    whole-matrix steps (every loop in C++), the contract's network and optimizer."""

    def __init__(self, X, y):
        import tessaly as ts

        self.ts = ts
        self.model = ts.NeuralNetwork([ts.Linear(2, 16), ts.ReLU(), ts.Linear(16, 16), ts.ReLU(),
                                       ts.Linear(16, 1)])
        self.parameters = list(ts.parameters(self.model).values())
        self.X, self.y = X, np.asarray(y, dtype=float)
        self.batches = {}
        self.last = None

    def batch(self, points):
        """The inputs and the negated labels (a column) of these points, made once."""
        key = tuple(points)
        if key not in self.batches:
            self.batches[key] = (self.ts.from_numpy(self.X[points], requires_grad=False),
                                 self.ts.from_numpy(-self.y[points, None], requires_grad=False))
        return self.batches[key]

    def step(self, k, points):
        ts = self.ts
        self.last = None  # the previous step's graph goes before this one is built
        inputs, negated_labels = self.batch(points)
        scores = self.model.forward(inputs)
        data_loss = ts.mean((ts.multiply(scores, negated_labels) + 1.0).relu())
        reg_loss = ts.Var(0.0, False)
        for p in self.parameters:
            reg_loss = reg_loss + ts.sum(ts.multiply(p, p))
        loss = data_loss + ALPHA * reg_loss
        loss.grad = 1.0
        loss.backward()
        # The schedule changes the rate every step; an optimizer without state is cheap to make.
        optimizer = ts.GradientDescentOptimizer(learning_rate(k), self.model)
        optimizer.optimize()
        optimizer.resetGrad()
        self.last = (points, ts.to_numpy(scores)[:, 0])
        return loss.val

    def accuracy(self):
        points, scores = self.last
        return float(np.mean((self.y[points] > 0) == (scores > 0)))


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
