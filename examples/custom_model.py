"""A model with a layer written in Python, trained on scikit-learn's bundled wine data.

The residual block below is a ``ts.Module``: its parts are found from its attributes, so the
model's ``parameters()`` include them with no registration. Training uses ``ts.optim.AdamW``,
a warm-up then cosine learning-rate schedule, gradient clipping and ``ts.cross_entropy`` on
logits. The trained weights go to a safetensors file and come back into a fresh model, which
must predict the same. ``--quick`` trains for a few epochs only.
"""

import sys
import tempfile
from pathlib import Path

import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_wine
from sklearn.model_selection import train_test_split

import tessaly as ts
from tessaly.optim import lr_scheduler

WIDTH = 32
EPOCHS = 6 if "--quick" in sys.argv else 30
WARMUP = 2 if "--quick" in sys.argv else 5
BATCH_SIZE = 16


class Residual(ts.Module):
    """x + project(relu(expand(x))) * gain: a layer the library does not have."""

    def __init__(self, width: int) -> None:
        self.expand = ts.Linear(width, width)
        self.act = ts.ReLU()
        self.project = ts.Linear(width, width)
        self.gain = ts.from_numpy(np.full((1, width), 0.1))  # a plain matrix, trained too

    def forward(self, x: ts.Matrix) -> ts.Matrix:
        update = self.project.forward(self.act.forward(self.expand.forward(x)))
        return x + ts.multiply(update, self.gain)


class WineClassifier(ts.Module):
    def __init__(self, features: int, classes: int) -> None:
        self.embed = ts.Sequential(ts.Linear(features, WIDTH), ts.Tanh())
        self.blocks = [Residual(WIDTH), Residual(WIDTH)]
        self.head = ts.Linear(WIDTH, classes)

    def forward(self, x: ts.Matrix) -> ts.Matrix:
        h = self.embed(x)
        for block in self.blocks:
            h = block(h)
        return self.head.forward(h)


def predict(model: WineClassifier, features: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
    with ts.no_grad():
        logits = model(ts.from_numpy(features, requires_grad=False))
    return ts.to_numpy(logits).argmax(axis=1)


def main() -> None:
    wine = load_wine()
    x_train, x_test, y_train, y_test = train_test_split(
        wine.data, wine.target, test_size=0.25, random_state=0, stratify=wine.target)
    mean, std = x_train.mean(axis=0), x_train.std(axis=0)
    x_train, x_test = (x_train - mean) / std, (x_test - mean) / std

    ts.manual_seed(0)
    model = WineClassifier(x_train.shape[1], 3)
    print(model)
    print(ts.summary(model).splitlines()[-1])

    optimizer = ts.optim.AdamW(model, lr=0.01, weight_decay=0.01)  # biases are not decayed
    schedule = lr_scheduler.SequentialLR(optimizer, [
        lr_scheduler.LinearLR(optimizer, start_factor=0.1, total_iters=WARMUP),
        lr_scheduler.CosineAnnealingLR(optimizer, T_max=EPOCHS - WARMUP),
    ], milestones=[WARMUP])

    rng = np.random.default_rng(0)
    for epoch in range(1, EPOCHS + 1):
        losses, norms = [], []
        for x, y in ts.batches(x_train, y_train, batch_size=BATCH_SIZE, seed=rng):
            loss = ts.cross_entropy(model(x), y)
            ts.backward(loss)
            norms.append(ts.clip_grad_norm(model, max_norm=1.0))
            optimizer.step()
            optimizer.zero_grad()
            losses.append(loss.val)
        if epoch == 1 or epoch % 5 == 0 or epoch == EPOCHS:
            print(f"epoch {epoch:3d}  lr {optimizer.lr:.5f}  loss {np.mean(losses):.2e}  "
                  f"largest gradient norm {max(norms):.3f}")
        schedule.step()

    accuracy = float(np.mean(predict(model, x_test) == y_test))
    print(f"test accuracy: {accuracy:.1%}")

    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "wine.safetensors"
        ts.save_state(model, path)
        ts.manual_seed(1)
        restored = WineClassifier(x_train.shape[1], 3)
        ts.load_state(restored, path)
        same = bool(np.array_equal(predict(restored, x_test), predict(model, x_test)))
        print(f"saved {path.stat().st_size} bytes of safetensors; reloaded model predicts the "
              f"same: {same}")
    if not same:
        raise SystemExit("the reloaded model does not reproduce the trained one")


if __name__ == "__main__":
    main()
