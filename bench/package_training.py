"""The digits training (64-64-10, ReLU, Adam, batch 32) for a few epochs, through the network
optimizer and loss or through tessaly.optim and the package's loss, so that both can be timed as
whole processes. Both give the same weights, bit for bit; this prints a digest of them.

    python bench/package_training.py network    # ts.AdamOptimizer, ts.CrossEntropyLossWithLogits
    python bench/package_training.py package    # ts.optim.Adam, ts.cross_entropy
"""

import hashlib
import sys

import numpy as np
from sklearn.datasets import load_digits

import tessaly as ts

EPOCHS, BATCH_SIZE, LEARNING_RATE = 5, 32, 0.005


def main(path: str) -> None:
    digits = load_digits()
    images, labels = digits.data / 16.0, digits.target
    ts.manual_seed(0)
    net = ts.NeuralNetwork([ts.Linear(64, 64), ts.ReLU(), ts.Linear(64, 10)])
    rng = np.random.default_rng(0)
    if path == "network":
        network_optimizer = ts.AdamOptimizer(LEARNING_RATE, net)
        for _ in range(EPOCHS):
            for x, y in ts.batches(images, labels, batch_size=BATCH_SIZE, seed=rng):
                ts.backward(ts.CrossEntropyLossWithLogits(y, net.forward(x)))
                network_optimizer.optimize()
                network_optimizer.resetGrad()
    else:
        optimizer = ts.optim.Adam(net, lr=LEARNING_RATE)
        for _ in range(EPOCHS):
            for x, y in ts.batches(images, labels, batch_size=BATCH_SIZE, seed=rng):
                ts.backward(ts.cross_entropy(net.forward(x), y))
                optimizer.step()
                optimizer.zero_grad()
    digest = hashlib.sha256(b"".join(ts.to_numpy(m).tobytes()
                                     for m in ts.parameters(net).values()))
    print(path, digest.hexdigest()[:16])


if __name__ == "__main__":
    main(sys.argv[1])
