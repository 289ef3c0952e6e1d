"""Trains a small network for many steps and checks that resident memory stays flat and that
not one graph node outlives the run.

    python soak/train_soak.py [--steps 10000] [--limit 5.0]

Each step runs forward, the loss, backward, optimize and resetGrad, as a training loop does.
Resident memory is read after a warm-up (the first steps create the optimizer state and let
the allocators settle) and again at the end; the script exits with status 1 when it grew by
--limit percent or more, or when the number of live graph nodes after every step is not the
number before the first (the weights and the kept batches), or when releasing everything does
not bring it back exactly to where it was before the script made anything.
"""

import argparse
import os
import random
import sys
import time

from _tessaly import AdamOptimizer, CrossEntropyLossWithLogits, Linear, Matrix, NeuralNetwork, Tanh
from tessaly._native import live_nodes

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def batch(rng, rows=8, features=4, classes=3):
    inputs, labels = Matrix(rows, features, False), Matrix(rows, 1, False)
    for i in range(rows):
        inputs[i] = [rng.uniform(-1, 1) for _ in range(features)]
        labels[i] = [rng.randrange(classes)]
    return inputs, labels


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=10_000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--limit", type=float, default=5.0, help="allowed growth in percent")
    args = parser.parse_args()

    nodes_at_start = live_nodes()
    rng = random.Random(1234)
    batches = [batch(rng) for _ in range(16)]  # made once: the loop itself allocates no data
    network = NeuralNetwork([Linear(4, 16), Tanh(), Linear(16, 3)])
    optimizer = AdamOptimizer(0.01, network)

    def train(step):
        inputs, labels = batches[step % len(batches)]
        loss = CrossEntropyLossWithLogits(labels, network.forward(inputs))
        loss.grad = 1.0
        loss.backward()
        optimizer.optimize()
        optimizer.resetGrad()
        return loss.val

    for step in range(args.warmup):
        train(step)
    nodes_between_steps = live_nodes()
    start = resident_bytes()
    began = time.perf_counter()
    first = last = None
    for step in range(args.steps):
        last = train(step)
        first = last if first is None else first
    seconds = time.perf_counter() - began
    end = resident_bytes()
    nodes_after_steps = live_nodes()
    del batches, network, optimizer, train
    nodes_at_end = live_nodes()

    growth = 100.0 * (end - start) / start
    print(f"steps:        {args.steps} (after {args.warmup} warm-up steps)")
    print(f"time:         {seconds:.1f} s ({1e3 * seconds / args.steps:.2f} ms per step)")
    print(f"loss:         {first:.4f} -> {last:.4f}")
    print(f"RSS start:    {start / 2**20:.1f} MiB")
    print(f"RSS end:      {end / 2**20:.1f} MiB")
    print(f"RSS growth:   {growth:+.2f} % (limit {args.limit:.1f} %)")
    print(f"live nodes:   {nodes_at_start} at start, {nodes_between_steps} between steps, "
          f"{nodes_after_steps} after the last, {nodes_at_end} once released")
    nodes_kept = nodes_after_steps == nodes_between_steps and nodes_at_end == nodes_at_start
    return 0 if growth < args.limit and nodes_kept else 1


if __name__ == "__main__":
    sys.exit(main())
