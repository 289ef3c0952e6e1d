"""Trains a small network on scikit-learn's bundled 8x8 digits and reports its test accuracy.

The network (64 -> 64 -> 10, ReLU) trains with ts.fit on the compiled path: dense loops with no
graph, Adam (ts.optim.Adam) on mini-batches of 32 under the logits cross-entropy loss
(ts.cross_entropy), with a progress bar. Before that, one step of the compiled path is checked
against the recorded graph: the same loss to the bit, and the same gradient for every weight.
The weights are then saved and loaded into a fresh network that must score the same, and the
loss curves are written as a PNG. Everything it writes goes to examples/output/.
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

import tessaly as ts  # noqa: E402

OUTPUT_DIR = Path(__file__).resolve().parent / "output"
WEIGHTS_PATH = OUTPUT_DIR / "digits_weights.bin"
CURVE_PATH = OUTPUT_DIR / "digits_loss.png"

HIDDEN = 64
EPOCHS = 30
BATCH_SIZE = 32
LEARNING_RATE = 0.005

Images = npt.NDArray[np.float64]
Labels = npt.NDArray[np.int64]


def build_network() -> ts.NeuralNetwork:
    return ts.NeuralNetwork([ts.Linear(64, HIDDEN), ts.ReLU(), ts.Linear(HIDDEN, 10)])


def gradients(net: ts.NeuralNetwork) -> list[npt.NDArray[np.float64]]:
    return [ts.to_numpy(m, grad=True) for m in ts.parameters(net).values()]


def check_against_the_graph(net: ts.NeuralNetwork, images: Images, labels: Labels) -> None:
    """One batch through the recorded graph and through the compiled step: the loss must be the
    same to the bit, and so must every weight's gradient."""
    x, y = images[:BATCH_SIZE], labels[:BATCH_SIZE]
    graph_loss = ts.cross_entropy(net.forward(ts.from_numpy(x, requires_grad=False)), y)
    ts.backward(graph_loss)
    graph_grads = gradients(net)
    for matrix in ts.parameters(net).values():
        matrix.resetGradAndParents()
    compiled_loss = ts.compile(net, ts.cross_entropy).loss_and_grad(x, y)
    compiled_grads = gradients(net)
    for matrix in ts.parameters(net).values():
        matrix.resetGradAndParents()
    same_loss = compiled_loss == graph_loss.val
    worst = max(float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300)))
                for a, b in zip(compiled_grads, graph_grads))
    entries = sum(g.size for g in graph_grads)
    print(f"compiled step against the graph on {BATCH_SIZE} images: loss "
          f"{'equal to the bit' if same_loss else 'DIFFERENT'} ({compiled_loss:.17g}), "
          f"{entries:,} weight gradients with largest relative difference {worst:.1e}")
    if not same_loss or worst > 1e-12:
        raise SystemExit("the compiled step does not reproduce the graph")


def accuracy(net: ts.NeuralNetwork, images: Images, labels: Labels) -> float:
    predicted = ts.compile(net, ts.cross_entropy).predict(images).argmax(axis=1)
    return float(np.mean(predicted == labels))


def plot_losses(history: ts.History, path: Path) -> None:
    epochs = np.arange(1, history.epochs + 1)
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(epochs, history.history["loss"], "o-", label="training loss")
    ax.plot(epochs, history.history["val_loss"], "o-", label="test loss")
    ax.set_xlabel("epoch")
    ax.set_ylabel("cross-entropy loss")
    ax.set_yscale("log")
    ax.set_title(f"Tessaly: 64-{HIDDEN}-10 ReLU network on sklearn digits (Adam, ts.fit)")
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

    ts.manual_seed(0)
    net = build_network()
    print(ts.summary(net))
    check_against_the_graph(net, x_train, y_train)

    history = ts.fit(net, x_train, y_train, loss=ts.cross_entropy,
                     optimizer=ts.optim.Adam(net, lr=LEARNING_RATE), epochs=EPOCHS,
                     batch_size=BATCH_SIZE, seed=0, validation_data=(x_test, y_test))
    training = sum(history.epoch_seconds)
    path = "compiled" if history.compiled else "graph"
    print(f"trained {history.epochs} epochs on the {path} path in {training:.2f} s "
          f"({1000 * training / history.epochs:.1f} ms per epoch)")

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

    plot_losses(history, CURVE_PATH)
    print(f"loss curves: {CURVE_PATH.relative_to(Path.cwd(), walk_up=True)}")
    print(f"total {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
