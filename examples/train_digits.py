"""Trains a small network on scikit-learn's bundled 8x8 digits and reports its test accuracy.

The network (64 -> 64 -> 10, ReLU) is trained with Adam (ts.optim.Adam) on mini-batches
(ts.batches) under the logits cross-entropy loss (ts.cross_entropy) and scored under ts.no_grad(), which records no graph, reading the
logits back with ts.to_numpy. Its weights are saved and loaded into a fresh network that must
score the same, and the loss curve is written as a PNG. Everything it writes goes to
examples/output/.
"""

import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from tqdm import tqdm  # noqa: E402

import tessaly as ts  # noqa: E402

OUTPUT_DIR = Path(__file__).resolve().parent / "output"
WEIGHTS_PATH = OUTPUT_DIR / "digits_weights.bin"
CURVE_PATH = OUTPUT_DIR / "digits_loss.png"

HIDDEN = 64
EPOCHS = 10
BATCH_SIZE = 32
LEARNING_RATE = 0.005

Images = npt.NDArray[np.float64]
Labels = npt.NDArray[np.int64]


def build_network() -> ts.NeuralNetwork:
    return ts.NeuralNetwork([ts.Linear(64, HIDDEN), ts.ReLU(), ts.Linear(HIDDEN, 10)])


def predict(net: ts.NeuralNetwork, images: Images) -> Labels:
    """Class predictions: the argmax of each row of logits."""
    # Nothing here is back-propagated; recording would cost millions of nodes for the test set.
    with ts.no_grad():
        logits = net.forward(ts.from_numpy(images, requires_grad=False))
    return ts.to_numpy(logits).argmax(axis=1)


def accuracy(net: ts.NeuralNetwork, images: Images, labels: Labels) -> float:
    return float(np.mean(predict(net, images) == labels))


def train(net: ts.NeuralNetwork, images: Images, labels: Labels,
          rng: np.random.Generator) -> tuple[list[float], int]:
    optimizer = ts.optim.Adam(net, lr=LEARNING_RATE)
    batches_per_epoch = (len(images) + BATCH_SIZE - 1) // BATCH_SIZE
    step_losses: list[float] = []
    running: float | None = None
    with tqdm(total=EPOCHS * batches_per_epoch, unit="batch") as bar:
        for epoch in range(EPOCHS):
            bar.set_description(f"epoch {epoch + 1}/{EPOCHS}")
            # The generator moves on, so every epoch has an order of its own.
            for x, y in ts.batches(images, labels, batch_size=BATCH_SIZE, seed=rng):
                loss = ts.cross_entropy(net.forward(x), y)
                ts.backward(loss)
                optimizer.step()
                optimizer.zero_grad()

                step_losses.append(loss.val)
                running = loss.val if running is None else 0.95 * running + 0.05 * loss.val
                bar.set_postfix(loss=f"{running:.4f}")
                bar.update(1)
    return step_losses, batches_per_epoch


def plot_losses(step_losses: list[float], batches_per_epoch: int, path: Path) -> None:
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


def main() -> None:
    started = time.perf_counter()
    OUTPUT_DIR.mkdir(exist_ok=True)

    digits = load_digits()
    x_train, x_test, y_train, y_test = train_test_split(
        digits.data / 16.0, digits.target, test_size=0.2, random_state=0, stratify=digits.target
    )
    print(f"digits: {len(x_train)} training and {len(x_test)} test images, 10 classes")

    net = build_network()
    print(ts.summary(net))
    training_started = time.perf_counter()
    step_losses, batches_per_epoch = train(net, x_train, y_train, np.random.default_rng(0))
    trained_at = time.perf_counter()

    test_accuracy = accuracy(net, x_test, y_test)
    print(f"test accuracy: {test_accuracy:.2%}")

    ts.save_weights(net, WEIGHTS_PATH)
    restored = build_network()
    ts.load_weights(restored, WEIGHTS_PATH)
    restored_accuracy = accuracy(restored, x_test, y_test)
    print(f"reloaded from {WEIGHTS_PATH.relative_to(Path.cwd(), walk_up=True)}: "
          f"test accuracy {restored_accuracy:.2%}")
    if restored_accuracy != test_accuracy:
        raise SystemExit("the reloaded network does not reproduce the trained one")

    plot_losses(step_losses, batches_per_epoch, CURVE_PATH)
    print(f"loss curve: {CURVE_PATH.relative_to(Path.cwd(), walk_up=True)}")
    finished = time.perf_counter()
    print(f"training {trained_at - training_started:.1f} s, total {finished - started:.1f} s")


if __name__ == "__main__":
    main()
