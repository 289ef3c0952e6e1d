"""Trains a small network on scikit-learn's bundled 8x8 digits and reports its test accuracy.

The network (64 -> 64 -> 10, ReLU) is trained with Adam on mini-batches under the logits
cross-entropy loss and scored under ts.no_grad(), which records no graph. Its weights are saved
and loaded into a fresh network that must score the same, and the loss curve is written as a
PNG. Everything it writes goes to examples/output/.
"""

import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from tqdm import tqdm  # noqa: E402

import tessaly as ts  # noqa: E402

OUTPUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")
WEIGHTS_PATH = os.path.join(OUTPUT_DIR, "digits_weights.bin")
CURVE_PATH = os.path.join(OUTPUT_DIR, "digits_loss.png")

HIDDEN = 64
EPOCHS = 10
BATCH_SIZE = 32
LEARNING_RATE = 0.005


def build_network():
    return ts.NeuralNetwork([ts.Linear(64, HIDDEN), ts.ReLU(), ts.Linear(HIDDEN, 10)])


def to_matrix(rows):
    """A non-tracking Matrix holding the given rows (lists of floats)."""
    matrix = ts.Matrix(len(rows), len(rows[0]), requires_grad=False)
    for i, row in enumerate(rows):
        matrix[i] = row
    return matrix


def predict(net, rows):
    """Class predictions: the argmax of each row of logits."""
    # Nothing here is back-propagated; recording would cost millions of nodes for the test set.
    with ts.no_grad():
        logits = net.forward(to_matrix(rows))
    predictions = []
    for i in range(len(rows)):
        scores = [logits[i, j].val for j in range(logits.cols)]
        predictions.append(max(range(len(scores)), key=scores.__getitem__))
    return predictions


def accuracy(net, rows, labels):
    predictions = predict(net, rows)
    return sum(p == y for p, y in zip(predictions, labels)) / len(labels)


def train(net, rows, labels, rng):
    optimizer = ts.AdamOptimizer(LEARNING_RATE, net)
    batches_per_epoch = (len(rows) + BATCH_SIZE - 1) // BATCH_SIZE
    step_losses = []
    running = None
    with tqdm(total=EPOCHS * batches_per_epoch, unit="batch") as bar:
        for epoch in range(EPOCHS):
            bar.set_description(f"epoch {epoch + 1}/{EPOCHS}")
            order = rng.permutation(len(rows))
            for start in range(0, len(rows), BATCH_SIZE):
                batch = order[start:start + BATCH_SIZE]
                x = to_matrix([rows[k] for k in batch])
                y = to_matrix([[float(labels[k])] for k in batch])

                loss = ts.CrossEntropyLossWithLogits(y, net.forward(x))
                loss.grad = 1.0
                loss.backward()
                optimizer.optimize()
                optimizer.resetGrad()

                step_losses.append(loss.val)
                running = loss.val if running is None else 0.95 * running + 0.05 * loss.val
                bar.set_postfix(loss=f"{running:.4f}")
                bar.update(1)
    return step_losses, batches_per_epoch


def plot_losses(step_losses, batches_per_epoch, path):
    steps = np.arange(1, len(step_losses) + 1)
    epoch_means = [
        np.mean(step_losses[e * batches_per_epoch:(e + 1) * batches_per_epoch])
        for e in range(len(step_losses) // batches_per_epoch)
    ]
    epoch_ends = [(e + 1) * batches_per_epoch for e in range(len(epoch_means))]
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(steps, step_losses, lw=0.8, alpha=0.5, label="batch loss")
    ax.plot(epoch_ends, epoch_means, "o-", label="epoch mean")
    ax.set_xlabel("step")
    ax.set_ylabel("cross-entropy loss")
    ax.set_yscale("log")
    ax.set_title(f"Tessaly: 64-{HIDDEN}-10 ReLU network on sklearn digits (Adam)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    started = time.perf_counter()
    os.makedirs(OUTPUT_DIR, exist_ok=True)

    digits = load_digits()
    x_train, x_test, y_train, y_test = train_test_split(
        digits.data / 16.0, digits.target, test_size=0.2, random_state=0, stratify=digits.target
    )
    train_rows, test_rows = x_train.tolist(), x_test.tolist()
    train_labels, test_labels = y_train.tolist(), y_test.tolist()
    print(f"digits: {len(train_rows)} training and {len(test_rows)} test images, 10 classes")

    net = build_network()
    print(net)
    training_started = time.perf_counter()
    step_losses, batches_per_epoch = train(
        net, train_rows, train_labels, np.random.default_rng(0)
    )
    trained_at = time.perf_counter()

    test_accuracy = accuracy(net, test_rows, test_labels)
    print(f"test accuracy: {test_accuracy:.2%}")

    net.saveWeights(WEIGHTS_PATH)
    restored = build_network()
    restored.loadWeights(WEIGHTS_PATH)
    restored_accuracy = accuracy(restored, test_rows, test_labels)
    print(f"reloaded from {os.path.relpath(WEIGHTS_PATH)}: test accuracy {restored_accuracy:.2%}")
    if restored_accuracy != test_accuracy:
        raise SystemExit("the reloaded network does not reproduce the trained one")

    plot_losses(step_losses, batches_per_epoch, CURVE_PATH)
    print(f"loss curve: {os.path.relpath(CURVE_PATH)}")
    finished = time.perf_counter()
    print(f"training {trained_at - training_started:.1f} s, total {finished - started:.1f} s")


if __name__ == "__main__":
    main()
