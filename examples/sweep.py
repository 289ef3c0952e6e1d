"""Trains the digits classifier over a grid of learning rate x hidden width x seed, one model
per core with joblib, prints a table of the results and plots them to examples/output/.

    python examples/sweep.py                      # the full grid on every local core
    python examples/sweep.py --quick              # a small grid, one epoch each
    python examples/sweep.py --serial             # the same grid in one process, for comparison
    python examples/sweep.py --dask tcp://scheduler:8786   # on a Dask distributed cluster

`train_one` is the whole job: it takes a `Config` and returns a `Result`, seeding everything from
`config.seed`, so a result depends only on its config, wherever it runs.
"""

from __future__ import annotations

import argparse
import dataclasses
import itertools
import os
import time
from pathlib import Path

import numpy as np

import tessaly as ts

OUTPUT_DIR = Path(__file__).resolve().parent / "output"


@dataclasses.dataclass(frozen=True)
class Config:
    learning_rate: float
    hidden: int
    seed: int
    epochs: int = 5
    batch_size: int = 32


@dataclasses.dataclass(frozen=True)
class Result:
    config: Config
    test_accuracy: float
    final_loss: float
    seconds: float


def train_one(config: Config) -> Result:
    """Trains one 64-hidden-10 ReLU network with Adam and scores it on held-out digits."""
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    started = time.perf_counter()
    digits = load_digits()
    x_train, x_test, y_train, y_test = train_test_split(
        digits.data / 16.0, digits.target, test_size=0.2, random_state=0, stratify=digits.target
    )
    ts.manual_seed(config.seed)
    net = ts.NeuralNetwork([ts.Linear(64, config.hidden), ts.ReLU(), ts.Linear(config.hidden, 10)])
    optimizer = ts.AdamOptimizer(config.learning_rate, net)
    rng = np.random.default_rng(config.seed)
    loss_value = float("nan")
    for _ in range(config.epochs):
        for x, y in ts.batches(x_train, y_train, batch_size=config.batch_size, seed=rng):
            loss = ts.CrossEntropyLossWithLogits(y, net.forward(x))
            ts.backward(loss)
            optimizer.optimize()
            optimizer.resetGrad()
            loss_value = loss.val
    with ts.no_grad():
        logits = net.forward(ts.from_numpy(x_test, requires_grad=False))
    accuracy = float(np.mean(ts.to_numpy(logits).argmax(axis=1) == y_test))
    return Result(config, accuracy, loss_value, time.perf_counter() - started)


def grid(quick: bool) -> list[Config]:
    if quick:
        return [Config(rate, hidden, seed, epochs=1)
                for rate, hidden, seed in itertools.product([0.01], [8, 16], [0, 1])]
    return [Config(rate, hidden, seed)
            for rate, hidden, seed in itertools.product([0.001, 0.005, 0.02], [16, 64], [0, 1, 2])]


def run_local(configs: list[Config], jobs: int) -> list[Result]:
    from joblib import Parallel, delayed
    from joblib.externals.loky import get_reusable_executor

    # One model per worker process: each trains on one core, and a seed set in one process
    # never meets another run's.
    results: list[Result] = Parallel(n_jobs=jobs)(delayed(train_one)(c) for c in configs)
    # joblib keeps its workers, and threads that watch them, for a next call; the sweep has none.
    get_reusable_executor().shutdown(wait=True)
    return results


def run_dask(configs: list[Config], address: str) -> list[Result]:
    from distributed import Client

    with Client(address) as client:
        results: list[Result] = client.gather(client.map(train_one, configs, pure=False))
    return results


def print_table(results: list[Result]) -> None:
    print(f"{'rate':>7} {'hidden':>6} {'seed':>4} {'accuracy':>9} {'loss':>8} {'seconds':>8}")
    for r in sorted(results, key=lambda r: (-r.test_accuracy, r.config.seed)):
        c = r.config
        print(f"{c.learning_rate:7g} {c.hidden:6d} {c.seed:4d} {r.test_accuracy:9.2%} "
              f"{r.final_loss:8.4f} {r.seconds:8.2f}")


def plot(results: list[Result], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    for hidden in sorted({r.config.hidden for r in results}):
        rates = sorted({r.config.learning_rate for r in results})
        means = [np.mean([r.test_accuracy for r in results
                          if r.config.hidden == hidden and r.config.learning_rate == rate])
                 for rate in rates]
        ax.plot(rates, means, "o-", label=f"hidden {hidden}")
        ax.scatter([r.config.learning_rate for r in results if r.config.hidden == hidden],
                   [r.test_accuracy for r in results if r.config.hidden == hidden],
                   s=10, alpha=0.5)
    ax.set_xscale("log")
    ax.set_xlabel("learning rate (Adam)")
    ax.set_ylabel("test accuracy")
    ax.set_title("Digits sweep: mean over seeds, and each seed")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small grid, one epoch each")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--serial", action="store_true", help="one process, one model at a time")
    where.add_argument("--dask", metavar="ADDRESS", help="a Dask scheduler's address")
    parser.add_argument("--jobs", type=int, default=-1, help="local worker processes (-1: all)")
    args = parser.parse_args()

    configs = grid(args.quick)
    started = time.perf_counter()
    if args.serial:
        results, where_ran = [train_one(c) for c in configs], "serially"
    elif args.dask:
        results, where_ran = run_dask(configs, args.dask), f"on {args.dask}"
    else:
        results, where_ran = run_local(configs, args.jobs), f"on {os.cpu_count()} local cores"
    elapsed = time.perf_counter() - started
    print_table(results)
    print(f"{len(results)} models {where_ran} in {elapsed:.1f} s "
          f"({sum(r.seconds for r in results):.1f} s of training)")
    OUTPUT_DIR.mkdir(exist_ok=True)
    path = OUTPUT_DIR / ("sweep_quick.png" if args.quick else "sweep.png")
    plot(results, path)
    print(f"plot: {path.relative_to(Path.cwd(), walk_up=True)}")


if __name__ == "__main__":
    main()
