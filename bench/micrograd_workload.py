"""micrograd's demo workload in micrograd and in Tessaly, side by side: an MLP 2-16-16-1 on 100
two-moons points, full batch, max-margin loss with L2 regularisation, 100 steps of SGD with a
decaying learning rate."""

import random
import time

import numpy as np
from sklearn.datasets import make_moons

STEPS = 100
ALPHA = 1e-4


def moons():
    X, y = make_moons(n_samples=100, noise=0.1, random_state=1)
    return X, y * 2 - 1  # labels -1 / +1


def train_micrograd(X, y, steps=STEPS):
    from micrograd.engine import Value
    from micrograd.nn import MLP

    random.seed(1337)
    model = MLP(2, [16, 16, 1])
    inputs = [list(map(Value, row)) for row in X]
    for k in range(steps):
        scores = list(map(model, inputs))
        losses = [(1 + -yi * si).relu() for yi, si in zip(y, scores)]
        data_loss = sum(losses) * (1.0 / len(losses))
        reg_loss = ALPHA * sum(p * p for p in model.parameters())
        loss = data_loss + reg_loss
        model.zero_grad()
        loss.backward()
        learning_rate = 1.0 - 0.9 * k / steps
        for p in model.parameters():
            p.data -= learning_rate * p.grad
    accuracy = np.mean([(yi > 0) == (s.data > 0) for yi, s in zip(y, scores)])
    return loss.data, accuracy


def train_tessaly(X, y, steps=STEPS):
    from _tessaly import GradientDescentOptimizer, Linear, Matrix, NeuralNetwork, ReLU, Var

    model = NeuralNetwork([Linear(2, 16), ReLU(), Linear(16, 16), ReLU(), Linear(16, 1)])
    linears = [layer for layer in model.layers if layer.name.startswith("Linear")]
    inputs = Matrix(len(X), 2, False)
    for i, row in enumerate(X):
        inputs[i] = row.tolist()
    labels = [float(v) for v in y]
    # Sums of every entry as ones(1, r) @ M @ ones(c, 1): the loop stays in C++.
    ones = {}

    def ones_matrix(rows, cols):
        if (rows, cols) not in ones:
            m = Matrix(rows, cols, False)
            for i in range(rows):
                m[i] = [1.0] * cols
            ones[rows, cols] = m
        return ones[rows, cols]

    def total(m):
        return (ones_matrix(1, m.rows) @ m @ ones_matrix(m.cols, 1))[0, 0]

    for k in range(steps):
        scores = model.forward(inputs)
        data_loss = Var(0.0, False)
        for i, yi in enumerate(labels):
            data_loss = data_loss + (1.0 - yi * scores[i, 0]).relu()
        data_loss = data_loss * (1.0 / len(labels))
        reg_loss = Var(0.0, False)
        for layer in linears:
            reg_loss = reg_loss + total(layer.W.pow(2)) + total(layer.b.pow(2))
        loss = data_loss + ALPHA * reg_loss
        loss.grad = 1.0
        loss.backward()
        # The schedule changes the rate every step; an optimizer without state is cheap to make.
        optimizer = GradientDescentOptimizer(1.0 - 0.9 * k / steps, model)
        optimizer.optimize()
        optimizer.resetGrad()
    accuracy = np.mean([(yi > 0) == (scores[i, 0].val > 0) for i, yi in enumerate(labels)])
    return loss.val, accuracy


def main():
    X, y = moons()
    results = {}
    for name, train in [("micrograd", train_micrograd), ("tessaly", train_tessaly)]:
        start = time.perf_counter()
        loss, accuracy = train(X, y)
        seconds = time.perf_counter() - start
        results[name] = seconds
        print(f"{name:10s} {seconds:8.3f} s   final loss {loss:.4f}   accuracy {accuracy:.0%}")
    print(f"speed-up   {results['micrograd'] / results['tessaly']:8.1f}x")


if __name__ == "__main__":
    main()
