"""micrograd's demo workload in micrograd and in Tessaly, side by side: an MLP 2-16-16-1 on 100
two-moons points, full batch, max-margin loss with L2 regularisation, 100 steps of SGD with a
decaying learning rate."""

import random
import time

import numpy as np

from moons_mlp import ALPHA, STEPS, TessalyTrainer, learning_rate, moons


def train_micrograd(X, y, steps=STEPS):
    from micrograd.engine import Value
    from micrograd.nn import MLP

    random.seed(1337)
    model = MLP(2, [16, 16, 1])
    inputs = [list(map(Value, row)) for row in X]
    for k in range(steps):
        scores = list(map(model, inputs))
        losses = [(1 + -yi * si).relu() for yi, si in zip(y, scores)]
        data_loss = sum(losses) * (1.0 / len(losses))
        reg_loss = ALPHA * sum(p * p for p in model.parameters())
        loss = data_loss + reg_loss
        model.zero_grad()
        loss.backward()
        for p in model.parameters():
            p.data -= learning_rate(k, steps) * p.grad
    accuracy = np.mean([(yi > 0) == (s.data > 0) for yi, s in zip(y, scores)])
    return loss.data, accuracy


def train_tessaly(X, y, steps=STEPS):
    trainer = TessalyTrainer(X, y)
    every = list(range(len(X)))
    for k in range(steps):
        loss = trainer.step(k, every)
    return loss, trainer.accuracy()


def main():
    X, y = moons()
    results = {}
    for name, train in [("micrograd", train_micrograd), ("tessaly", train_tessaly)]:
        start = time.perf_counter()
        loss, accuracy = train(X, y)
        seconds = time.perf_counter() - start
        results[name] = seconds
        print(f"{name:10s} {seconds:8.3f} s   final loss {loss:.4f}   accuracy {accuracy:.0%}")
    print(f"speed-up   {results['micrograd'] / results['tessaly']:8.1f}x")


if __name__ == "__main__":
    main()
