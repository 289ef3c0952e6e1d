"""PyTorch's side of compiled_comparison.py, as a worker (see workers.py) in PyTorch's own
virtualenv: the same workloads in eager mode on the CPU, in float64, on one thread or on
PyTorch's default number of threads. PyTorch is a peer to measure against, never a dependency.

    python torch_side.py DATA_DIR
"""

import sys
import time

import numpy as np
import torch

import training_workloads as w
from workers import serve

torch.set_default_dtype(torch.float64)
DEFAULT_THREADS = torch.get_num_threads()


def use_threads(threads):
    torch.set_num_threads(DEFAULT_THREADS if threads == "default" else threads)


def network(sizes):
    torch.manual_seed(0)
    layers = []
    for k in range(len(sizes) - 1):
        layers.append(torch.nn.Linear(sizes[k], sizes[k + 1]))
        if k < len(sizes) - 2:
            layers.append(torch.nn.ReLU())
    return torch.nn.Sequential(*layers)


def train(sizes, optimizer_class, lr, loss_of, x, targets, batch_size, shuffle, epochs):
    """Seconds of each epoch (shuffling and slicing the batches included) and the mean loss of
    the last one."""
    model = network(sizes)
    optimizer = optimizer_class(model.parameters(), lr=lr)
    rng = np.random.default_rng(0)
    epoch_seconds, losses = [], []
    for _ in range(epochs):
        start = time.perf_counter()
        order = torch.from_numpy(rng.permutation(len(x))) if shuffle else None
        losses = []
        for begin in range(0, len(x), batch_size):
            if shuffle:
                rows = order[begin:begin + batch_size]
                xb, tb = x[rows], targets[rows]
            else:
                xb, tb = x[begin:begin + batch_size], targets[begin:begin + batch_size]
            loss = loss_of(model(xb), tb)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            losses.append(loss.item())
        epoch_seconds.append(time.perf_counter() - start)
    return {"epoch_seconds": epoch_seconds, "loss": float(np.mean(losses))}


class Handlers:
    def __init__(self, data_dir):
        x, labels = w.digits()
        self._digits = torch.from_numpy(x), torch.from_numpy(labels)
        x, y = w.moons()
        self._moons = torch.from_numpy(x), torch.from_numpy(y[:, None])
        x, labels = w.load_wide_rows(data_dir)
        self._wide = torch.from_numpy(x), torch.from_numpy(labels)
        self._rows = torch.from_numpy(w.prediction_rows())

    def info(self):
        return {"default_threads": DEFAULT_THREADS, "version": torch.__version__}

    def digits_epochs(self, threads, epochs):
        use_threads(threads)
        return train(w.DIGITS_SIZES, torch.optim.Adam, w.DIGITS_LR, torch.nn.CrossEntropyLoss(),
                     *self._digits, w.DIGITS_BATCH, True, epochs)

    def moons_epochs(self, threads, batch_size, epochs):
        use_threads(threads)
        return train(w.MOONS_SIZES, torch.optim.SGD, w.MOONS_LR, torch.nn.MSELoss(),
                     *self._moons, batch_size, batch_size == 1, epochs)

    def wide_epoch(self, threads):
        use_threads(threads)
        return train(w.WIDE_SIZES, torch.optim.Adam, w.WIDE_LR, torch.nn.CrossEntropyLoss(),
                     *self._wide, w.WIDE_BATCH, True, 1)

    def predict(self, threads, repeats):
        use_threads(threads)
        model = network(w.DIGITS_SIZES)
        seconds = []
        for _ in range(repeats):
            start = time.perf_counter()
            with torch.no_grad():
                model(self._rows).numpy()
            seconds.append(time.perf_counter() - start)
        return {"seconds": seconds}


if __name__ == "__main__":
    handlers = Handlers(sys.argv[1])
    serve({name: getattr(handlers, name) for name in dir(handlers) if not name.startswith("_")})
