"""The cost of one scalar operation from Python: Tessaly's Var, micrograd's Value and plain floats.

micrograd's Value has no tanh, so its unary figure is relu (the same bookkeeping: one child, one
closure); Tessaly's tanh and relu are both shown."""

import math
import statistics
import timeit

from micrograd.engine import Value

from _tessaly import Var

NUMBER = 200_000
REPEAT = 7


def nanoseconds(statement, namespace):
    runs = timeit.repeat(statement, globals=namespace, number=NUMBER, repeat=REPEAT)
    return statistics.median(runs) / NUMBER * 1e9


def main():
    tessaly = {"a": Var(1.5), "b": Var(2.5)}
    micrograd = {"a": Value(1.5), "b": Value(2.5)}
    floats = {"a": 1.5, "b": 2.5, "math": math}
    rows = [
        ("a + b", "a + b", "a + b", "a + b"),
        ("a * 2.0", "a * 2.0", "a * 2.0", "a * 2.0"),
        ("a.tanh()", "a.tanh()", "a.relu()", "math.tanh(a)"),
        ("a.relu()", "a.relu()", "a.relu()", "max(a, 0.0)"),
    ]
    print(f"{'operation':10s} {'Tessaly':>10s} {'micrograd':>10s} {'float':>8s} {'Tessaly/micrograd':>18s}")
    for label, ours, theirs, plain in rows:
        t = nanoseconds(ours, tessaly)
        m = nanoseconds(theirs, micrograd)
        f = nanoseconds(plain, floats)
        print(f"{label:10s} {t:8.0f}ns {m:8.0f}ns {f:6.0f}ns {t / m:18.2f}")


if __name__ == "__main__":
    main()
