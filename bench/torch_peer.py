"""PyTorch as a peer: the workloads of moons_mlp.py and digits_training.py in PyTorch's eager
mode, on the CPU, in float64 and on one thread. Run by peer_comparison.py and digits_training.py in
a virtualenv of its own (bench/run.sh makes it); PyTorch is never a dependency of Tessaly.

    python torch_peer.py moons ROUNDS   ->  {"full_batch": [s, ...], "online": [s, ...]}
    python torch_peer.py digits         ->  {"epoch": s, "accuracy": ..., "peak_mb": ...}
"""

import json
import os
import resource
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import moons_mlp  # noqa: E402

torch.set_num_threads(1)
torch.set_default_dtype(torch.float64)


class TorchTrainer:
    def __init__(self, X, y):
        torch.manual_seed(1337)
        sizes = moons_mlp.SIZES
        layers = []
        for k in range(len(sizes) - 1):
            layers.append(torch.nn.Linear(sizes[k], sizes[k + 1]))
            if k < len(sizes) - 2:
                layers.append(torch.nn.ReLU())
        self.model = torch.nn.Sequential(*layers)
        self.X = torch.tensor(X)
        self.y = torch.tensor(y, dtype=torch.float64)
        self.last = None

    def step(self, k, points):
        index = torch.tensor(points)
        scores = self.model(self.X[index]).squeeze(1)
        data_loss = torch.relu(1 - self.y[index] * scores).mean()
        reg_loss = sum((p * p).sum() for p in self.model.parameters())
        loss = data_loss + moons_mlp.ALPHA * reg_loss
        self.model.zero_grad()
        loss.backward()
        rate = moons_mlp.learning_rate(k)
        with torch.no_grad():
            for p in self.model.parameters():
                p -= rate * p.grad
        self.last = (index, scores)
        return loss.item()


def digits_epochs():
    from digits_training import BATCH_SIZE, EPOCHS, HIDDEN, LEARNING_RATE, split

    x_train, x_test, y_train, y_test = split()
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(64, HIDDEN), torch.nn.ReLU(), torch.nn.Linear(HIDDEN, 10))
    optimizer = torch.optim.Adam(net.parameters(), lr=LEARNING_RATE)
    loss_of = torch.nn.CrossEntropyLoss()
    x, labels = torch.tensor(x_train), torch.tensor(y_train)
    rng = np.random.default_rng(0)
    epoch_seconds = []
    for _ in range(EPOCHS):
        start = time.perf_counter()
        order = torch.from_numpy(rng.permutation(len(x)))
        for begin in range(0, len(x), BATCH_SIZE):
            batch = order[begin:begin + BATCH_SIZE]
            loss = loss_of(net(x[batch]), labels[batch])
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
        epoch_seconds.append(time.perf_counter() - start)
    with torch.no_grad():
        predictions = net(torch.tensor(x_test)).argmax(1).numpy()
    return epoch_seconds, float(np.mean(predictions == y_test))


def main():
    if sys.argv[1] == "moons":
        X, y = moons_mlp.moons()
        print(json.dumps(moons_mlp.step_seconds(TorchTrainer, X, y, int(sys.argv[2]))))
    else:
        epoch_seconds, accuracy = digits_epochs()
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps({"epoch": float(np.median(epoch_seconds)), "accuracy": accuracy, "peak_mb": peak_mb}))


if __name__ == "__main__":
    main()
