"""Not one graph node outlives what made it: a training run, a save and load cycle, a thread's
life. The count is the node pool's own, over every thread, so a single lost node shows."""

import gc
import threading

import numpy as np
import pytest

import tessaly as ts
from tessaly._native import live_nodes

X = np.random.default_rng(0).normal(size=(32, 4))
LABELS = np.arange(32) % 3


def train(steps=5):
    net = ts.NeuralNetwork([ts.Linear(4, 8), ts.Tanh(), ts.Linear(8, 3)])
    optimizer = ts.AdamOptimizer(0.01, net)
    for _ in range(steps):
        for x, y in ts.batches(X, LABELS, batch_size=8):
            loss = ts.CrossEntropyLossWithLogits(y, net.forward(x))
            loss.grad = 1.0
            loss.backward()
            optimizer.optimize()
            optimizer.resetGrad()
    with ts.no_grad():
        ts.to_numpy(net.forward(ts.from_numpy(X)))
    return net, optimizer


def save_and_load(directory):
    net, optimizer = train(1)
    ts.save_weights(net, directory / "w.bin")
    ts.load_weights(net, directory / "w.bin")
    ts.save_checkpoint(directory / "c.ckpt", net, optimizer, step=1)
    ts.load_checkpoint(directory / "c.ckpt", net, optimizer)
    twin = ts.NeuralNetwork([ts.Linear(4, 8), ts.Tanh(), ts.Linear(8, 3)])
    twin.loadWeights(str(directory / "w.bin"))


def on_a_thread():
    worker = threading.Thread(target=train)
    worker.start()
    worker.join()


@pytest.mark.parametrize("work", [
    lambda directory: train(),
    save_and_load,
    lambda directory: on_a_thread(),
], ids=["training", "save_and_load", "a_thread"])
def test_every_node_is_released(work, tmp_path):
    gc.collect()
    before = live_nodes()
    work(tmp_path)
    gc.collect()
    assert live_nodes() == before


def test_the_count_sees_a_single_kept_node():
    before = live_nodes()
    kept = ts.Var(1.0) * 2.0
    assert live_nodes() == before + 2   # the product, and its operand, which it refers to
    del kept
    assert live_nodes() == before
