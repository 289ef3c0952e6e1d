"""Tessaly's side of compiled_comparison.py, as a worker (see workers.py): each workload through
the graph path (every scalar a node: forward, ts.backward, optimizer step) and through the
compiled path (ts.fit, ts.compile).

    python tessaly_side.py DATA_DIR     (DATA_DIR holds the wide rows, see training_workloads.py)
"""

import hashlib
import sys
import time

import numpy as np

import tessaly as ts
import training_workloads as w
from workers import serve

# The compiled path is being added to the package: a build without these skips their rows.
HAS_COMPILE = hasattr(ts, "compile") and hasattr(ts, "set_num_threads")
HAS_FIT = HAS_COMPILE and hasattr(ts, "fit")
PREDICT_CHUNK = 256


def network(sizes):
    ts.manual_seed(0)
    layers = []
    for k in range(len(sizes) - 1):
        layers.append(ts.Linear(sizes[k], sizes[k + 1]))
        if k < len(sizes) - 2:
            layers.append(ts.ReLU())
    return ts.NeuralNetwork(layers)


def graph_steps(net, optimizer, loss_of, X, y, batch_size, shuffle, rng, steps=None):
    """Seconds of each step (making the batch included) and its loss."""
    seconds, losses = [], []
    batches = iter(ts.batches(X, y, batch_size=batch_size, shuffle=shuffle, seed=rng))
    while steps is None or len(seconds) < steps:
        start = time.perf_counter()
        batch = next(batches, None)
        if batch is None:
            break
        loss = loss_of(net.forward(batch[0]), batch[1])
        ts.backward(loss)
        optimizer.step()
        optimizer.zero_grad()
        seconds.append(time.perf_counter() - start)
        losses.append(loss.val)
        del loss  # the step's graph goes before the next one is built
    return seconds, losses


def graph_epochs(net, optimizer, loss_of, X, y, batch_size, shuffle, epochs):
    rng = np.random.default_rng(0)
    epoch_seconds, loss = [], None
    for _ in range(epochs):
        start = time.perf_counter()
        _, losses = graph_steps(net, optimizer, loss_of, X, y, batch_size, shuffle, rng)
        epoch_seconds.append(time.perf_counter() - start)
        loss = float(np.mean(losses))
    return {"epoch_seconds": epoch_seconds, "loss": loss}


def fit_epochs(net, optimizer, loss_of, X, y, batch_size, shuffle, epochs, threads):
    ts.set_num_threads(threads)
    history = ts.fit(net, X, y, loss=loss_of, optimizer=optimizer, epochs=epochs,
                     batch_size=batch_size, shuffle=shuffle, seed=0, progress=False)
    if not history.compiled:
        raise RuntimeError("ts.fit did not take the compiled path")
    return {"epoch_seconds": list(history.epoch_seconds), "loss": history.history["loss"][-1]}


def train(path, sizes, lr, optimizer_class, loss_of, X, y, batch_size, shuffle, epochs,
          threads=1):
    net = network(sizes)
    optimizer = optimizer_class(net, lr=lr)
    if path == "graph":
        return graph_epochs(net, optimizer, loss_of, X, y, batch_size, shuffle, epochs)
    return fit_epochs(net, optimizer, loss_of, X, y, batch_size, shuffle, epochs, threads)


class Handlers:
    def __init__(self, data_dir):
        self._digits = w.digits()
        X, y = w.moons()
        self._moons = X, y[:, None]  # MSE compares a column of outputs with a column of labels
        self._wide = w.load_wide_rows(data_dir)
        self._rows = w.prediction_rows()

    def info(self):
        return {"compile": HAS_COMPILE, "fit": HAS_FIT}

    def digits_epochs(self, path, epochs, threads=1):
        return train(path, w.DIGITS_SIZES, w.DIGITS_LR, ts.optim.Adam, ts.cross_entropy,
                     *self._digits, w.DIGITS_BATCH, True, epochs, threads)

    def moons_epochs(self, path, batch_size, epochs, threads=1):
        # One full batch takes the points in order; single points come in a new order each epoch.
        return train(path, w.MOONS_SIZES, w.MOONS_LR, ts.optim.SGD, ts.mse_loss, *self._moons,
                     batch_size, batch_size == 1, epochs, threads)

    def wide_epoch(self, path, threads=1):
        return train(path, w.WIDE_SIZES, w.WIDE_LR, ts.optim.Adam, ts.cross_entropy, *self._wide,
                     w.WIDE_BATCH, True, 1, threads)

    def wide_graph_steps(self, steps):
        """The graph path takes minutes an epoch here: a few steps, to scale to an epoch."""
        net = network(w.WIDE_SIZES)
        optimizer = ts.optim.Adam(net, lr=w.WIDE_LR)
        seconds, _ = graph_steps(net, optimizer, ts.cross_entropy, *self._wide, w.WIDE_BATCH,
                                 True, np.random.default_rng(0), steps)
        return {"step_seconds": seconds}

    def predict(self, path, repeats, threads=1):
        net = network(w.DIGITS_SIZES)
        if path == "graph":
            def run():
                out = np.empty((len(self._rows), w.DIGITS_SIZES[-1]))
                with ts.no_grad():
                    for begin in range(0, len(self._rows), PREDICT_CHUNK):
                        chunk = ts.from_numpy(self._rows[begin:begin + PREDICT_CHUNK],
                                              requires_grad=False)
                        out[begin:begin + PREDICT_CHUNK] = ts.to_numpy(net.forward(chunk))
                return out
        else:
            ts.set_num_threads(threads)
            step = ts.compile(net, ts.cross_entropy)

            def run():
                return step.predict(self._rows)
        seconds = []
        for _ in range(repeats):
            start = time.perf_counter()
            out = run()
            seconds.append(time.perf_counter() - start)
        return {"seconds": seconds, "digest": hashlib.sha256(np.ascontiguousarray(out)).hexdigest()}


if __name__ == "__main__":
    handlers = Handlers(sys.argv[1])
    serve({name: getattr(handlers, name) for name in dir(handlers) if not name.startswith("_")})
