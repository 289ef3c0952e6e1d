"""Trains a hand-written two-layer network on two concentric rings.

No layer classes: the weights are plain Matrix objects held by a ``ts.Module``, and the forward
pass is spelled out with matmul, a bias add and the activations. The module finds the matrices
from its attributes, so ``ts.optim.GradientDescent`` steps them all.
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


class TwoLayers(ts.Module):
    def __init__(self) -> None:
        self.W1 = parameter(2, HIDDEN, 1.0)
        self.b1 = ts.Matrix(1, HIDDEN)
        self.W2 = parameter(HIDDEN, 1, 1.0 / math.sqrt(HIDDEN))
        self.b2 = ts.Matrix(1, 1)

    def forward(self, inputs: ts.Matrix) -> ts.Matrix:
        hidden = (ts.matmul(inputs, self.W1) + self.b1).tanh()  # the bias row goes to every row
        return (ts.matmul(hidden, self.W2) + self.b2).sigmoid()


def accuracy(probabilities: ts.Matrix, labels: ts.Matrix) -> float:
    right = sum((probabilities[i, 0].val > 0.5) == (labels[i, 0].val > 0.5)
                for i in range(labels.rows))
    return right / labels.rows


inputs, labels = rings()
model = TwoLayers()
print("parameters:", ", ".join(name for name, _ in model.named_parameters()))
optimizer = ts.optim.GradientDescent(model, lr=LEARNING_RATE)

for epoch in range(1, EPOCHS + 1):
    loss = ts.binary_cross_entropy(model(inputs), labels)
    ts.backward(loss)
    optimizer.step()
    # The next forward pass records afresh; old gradients and history must not leak in.
    optimizer.zero_grad()

    if epoch == 1 or epoch % 25 == 0:
        print(f"epoch {epoch:4d}  loss {loss.val:.6f}")

with ts.no_grad():  # scoring only: no graph to record
    print(f"training accuracy: {accuracy(model(inputs), labels):.0%}")
