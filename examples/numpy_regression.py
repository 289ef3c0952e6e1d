"""Fits y = sin(3x) on [-1, 1] with a 1-16-1 Tanh network, with numpy in and out.

The data set is a numpy array, ts.batches cuts it into shuffled mini-batches, the loss is written
with the matrix steps (a mean of entry-wise squares), and the fit is read back with ts.to_numpy.
"""

import numpy as np

import tessaly as ts

EPOCHS = 150
BATCH_SIZE = 16


def main() -> None:
    rng = np.random.default_rng(0)
    x = rng.uniform(-1.0, 1.0, size=(128, 1))
    y = np.sin(3.0 * x)

    net = ts.NeuralNetwork([ts.Linear(1, 16), ts.Tanh(), ts.Linear(16, 1)])
    optimizer = ts.AdamOptimizer(0.02, net)
    for epoch in range(EPOCHS):
        for inputs, targets in ts.batches(x, y, batch_size=BATCH_SIZE, seed=rng):
            errors = net.forward(inputs) - targets
            loss = ts.mean(ts.multiply(errors, errors))
            ts.backward(loss)
            optimizer.optimize()
            optimizer.resetGrad()
        if (epoch + 1) % 50 == 0:
            print(f"epoch {epoch + 1}: last batch loss {loss.val:.5f}")

    grid = np.linspace(-1.0, 1.0, 9).reshape(-1, 1)
    with ts.no_grad():
        fitted = ts.to_numpy(net.forward(ts.from_numpy(grid, requires_grad=False)))
    worst = float(np.max(np.abs(fitted - np.sin(3.0 * grid))))
    print(f"largest error on a grid of 9 points: {worst:.3f}")
    first = net.layers[0]
    assert isinstance(first, ts.Linear)
    print(f"first layer weights, transposed: {ts.to_numpy(ts.transpose(first.W)).shape}")


if __name__ == "__main__":
    main()
