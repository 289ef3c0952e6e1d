"""Trains a hand-written two-layer network on two concentric rings.

No layer classes and no optimizer: the weights are plain Matrix objects, the forward pass is
spelled out with matmul, a bias add and the activations, and the update is gradient descent
written by hand through the entry views W[i, j].
"""

import math
import random

import tessaly as ts

HIDDEN = 8
POINTS_PER_RING = 32
EPOCHS = 300
LEARNING_RATE = 0.5

rng = random.Random(7)


def rings() -> tuple[ts.Matrix, ts.Matrix]:
    """Points of an inner ring (label 1) and an outer ring (label 0), with a little noise."""
    points: list[tuple[float, float, float]] = []
    for label, radius in ((1.0, 0.5), (0.0, 1.5)):
        for _ in range(POINTS_PER_RING):
            angle = rng.uniform(0.0, 2.0 * math.pi)
            r = radius + rng.gauss(0.0, 0.1)
            points.append((r * math.cos(angle), r * math.sin(angle), label))
    rng.shuffle(points)
    inputs = ts.Matrix(len(points), 2, requires_grad=False)
    labels = ts.Matrix(len(points), 1, requires_grad=False)
    for i, (x, y, label) in enumerate(points):
        inputs[i] = [x, y]
        labels[i] = [label]
    return inputs, labels


def parameter(rows: int, cols: int, scale: float) -> ts.Matrix:
    """A tracking matrix with Gaussian entries, so hidden units start out different."""
    m = ts.Matrix(rows, cols)
    for i in range(rows):
        m[i] = [rng.gauss(0.0, scale) for _ in range(cols)]
    return m


def forward(inputs: ts.Matrix) -> ts.Matrix:
    hidden = (ts.matmul(inputs, W1) + b1).tanh()  # the one-row bias is added to every row
    return (ts.matmul(hidden, W2) + b2).sigmoid()


def accuracy(probabilities: ts.Matrix, labels: ts.Matrix) -> float:
    right = sum((probabilities[i, 0].val > 0.5) == (labels[i, 0].val > 0.5)
                for i in range(labels.rows))
    return right / labels.rows


inputs, labels = rings()
W1 = parameter(2, HIDDEN, 1.0)
b1 = ts.Matrix(1, HIDDEN)
W2 = parameter(HIDDEN, 1, 1.0 / math.sqrt(HIDDEN))
b2 = ts.Matrix(1, 1)
parameters = [W1, b1, W2, b2]

for epoch in range(1, EPOCHS + 1):
    loss = ts.BCELoss(labels, forward(inputs))
    loss.grad = 1.0
    loss.backward()

    for P in parameters:
        for i in range(P.rows):
            for j in range(P.cols):
                P[i, j].val -= LEARNING_RATE * P[i, j].grad
        # The next forward pass records afresh; old gradients and counters must not leak in.
        P.resetGradAndParents()

    if epoch == 1 or epoch % 25 == 0:
        print(f"epoch {epoch:4d}  loss {loss.val:.6f}")

with ts.no_grad():  # scoring only: no graph to record
    print(f"training accuracy: {accuracy(forward(inputs), labels):.0%}")
