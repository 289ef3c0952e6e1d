"""Trains a small network on XOR, saves its weights, loads them into a fresh network of the same
shape, and shows a network of another shape being refused. Then a checkpoint: a run stopped,
saved with its optimizer and resumed in fresh objects ends exactly where one that never stopped
does."""

import pathlib
import tempfile

import tessaly as ts


def build(hidden: int) -> ts.NeuralNetwork:
    return ts.NeuralNetwork([ts.Linear(2, hidden), ts.Tanh(), ts.Linear(hidden, 1), ts.Sigmoid()])


def predictions(net: ts.NeuralNetwork, inputs: ts.Matrix) -> list[float]:
    with ts.no_grad():
        out = net.forward(inputs)
    return [round(out[i, 0].val, 4) for i in range(out.rows)]


inputs = ts.from_numpy([[0, 0], [0, 1], [1, 0], [1, 1]], requires_grad=False)
targets = ts.from_numpy([[0], [1], [1], [0]], requires_grad=False)

net = build(hidden=4)
optimizer = ts.AdamOptimizer(0.05, net)
losses: list[float] = []
for step in range(300):
    loss = ts.MSELoss(targets, net.forward(inputs))
    ts.backward(loss)
    optimizer.optimize()
    optimizer.resetGrad()
    losses.append(loss.val)
print(ts.summary(net))
print(f"loss: {losses[0]:.4f} -> {losses[-1]:.4f}")

with tempfile.TemporaryDirectory() as directory:
    path = pathlib.Path(directory) / "xor.bin"
    ts.save_weights(net, path)
    print(f"saved {path.stat().st_size} bytes")

    restored = build(hidden=4)
    ts.load_weights(restored, path)
    same = predictions(restored, inputs) == predictions(net, inputs)
    print("same predictions after loading:", same)

    # The file checks everything it can before a single value changes.
    wider = build(hidden=8)
    try:
        ts.load_weights(wider, path)
    except RuntimeError as error:
        print("refused:", str(error).replace(str(path), "xor.bin"))

    # A checkpoint also holds the optimizer's state: training resumed from it goes on exactly as
    # training that never stopped.
    def train(model: ts.NeuralNetwork, adam: ts.Optimizer, steps: int) -> None:
        for _ in range(steps):
            ts.backward(ts.MSELoss(targets, model.forward(inputs)))
            adam.optimize()
            adam.resetGrad()

    ts.manual_seed(7)
    straight = build(hidden=4)
    straight_adam = ts.AdamOptimizer(0.05, straight)
    train(straight, straight_adam, 20)

    ts.manual_seed(7)
    first = build(hidden=4)
    first_adam = ts.AdamOptimizer(0.05, first)
    train(first, first_adam, 10)
    ts.save_checkpoint(pathlib.Path(directory) / "run.ckpt", first, first_adam, step=10)

    resumed = build(hidden=4)
    resumed_adam = ts.AdamOptimizer(0.05, resumed)
    extra = ts.load_checkpoint(pathlib.Path(directory) / "run.ckpt", resumed, resumed_adam)
    train(resumed, resumed_adam, 10)
    same = all(ts.to_numpy(a).tobytes() == ts.to_numpy(b).tobytes()
               for a, b in zip(ts.parameters(resumed).values(), ts.parameters(straight).values()))
    print(f"resumed at step {extra['step']}, the same weights as never stopping, bit for bit:", same)
