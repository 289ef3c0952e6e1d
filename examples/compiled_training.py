"""Trains a classifier of scikit-learn's bundled breast-cancer data on the compiled path.

First a compiled step in a loop of one's own (ts.compile: the forward pass, the loss and the
gradients as dense loops, no graph), checked against the recorded graph; then the same network
trained on by ts.fit with validation data and a learning-rate schedule, two threads sharing the
work. ``--quick`` trains for a few epochs only.
"""

import sys

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split

import tessaly as ts

EPOCHS = 5 if "--quick" in sys.argv else 40


def main() -> None:
    data = load_breast_cancer()
    x_train, x_test, y_train, y_test = train_test_split(
        data.data, data.target.astype(float), test_size=0.25, random_state=0,
        stratify=data.target)
    mean, std = x_train.mean(axis=0), x_train.std(axis=0)
    x_train, x_test = (x_train - mean) / std, (x_test - mean) / std

    ts.manual_seed(0)
    net = ts.NeuralNetwork([ts.Linear(30, 32), ts.SiLU(), ts.Linear(32, 1)])
    loss = ts.binary_cross_entropy_with_logits
    step = ts.compile(net, loss)

    # One step both ways: the compiled loss is the graph's to the bit.
    graph_loss = loss(net.forward(ts.from_numpy(x_train[:64], requires_grad=False)),
                      y_train[:64])
    print(f"graph loss {graph_loss.val!r}, compiled loss {step.evaluate(x_train[:64], y_train[:64])!r}")

    # A loop of one's own: the compiled step adds gradients into the network, as
    # ts.backward(loss) would, and any optimizer steps it.
    optimizer = ts.optim.Adam(net, lr=0.01)
    for begin in range(0, len(x_train), 64):
        step.loss_and_grad(x_train[begin:begin + 64], y_train[begin:begin + 64])
        optimizer.step()
        optimizer.zero_grad()
    print(f"after one pass of our own: test loss {step.evaluate(x_test, y_test):.4f}")

    # ts.fit does the same on whole runs of steps in C++, here on two threads (results are the
    # same for any number).
    ts.set_num_threads(2)
    schedule = ts.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=EPOCHS)
    history = ts.fit(net, x_train, y_train, loss=loss, optimizer=optimizer, epochs=EPOCHS,
                     batch_size=64, seed=0, validation_data=(x_test, y_test),
                     scheduler=schedule, progress=False)
    ts.set_num_threads(1)
    print(f"ts.fit: {history.epochs} epochs on the {'compiled' if history.compiled else 'graph'} "
          f"path in {sum(history.epoch_seconds) * 1000:.1f} ms")
    print(f"test loss {history.history['val_loss'][-1]:.4f}, "
          f"test accuracy {history.history['val_accuracy'][-1]:.1%}")
    predictions = step.predict(x_test)[:, 0] > 0.0
    print(f"predicted {int(predictions.sum())} of {len(predictions)} test tumours benign")


if __name__ == "__main__":
    main()
