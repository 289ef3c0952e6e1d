"""Builds a very long chain of operations, back-propagates through it and releases it.

    python soak/deep_chain.py [--steps 10000000]

A history is released node by node, never by recursion, so its length is bounded by memory
alone. Prints the time of each phase and the peak resident memory.
"""

import argparse
import resource
import sys
import time

from _tessaly import Var


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=10_000_000)
    args = parser.parse_args()

    began = time.perf_counter()
    x = Var(1.0)
    y = x
    for _ in range(args.steps):
        y = y + 1.0
    built = time.perf_counter()

    y.grad = 1.0
    y.backward()
    propagated = time.perf_counter()
    value, grad = y.val, x.grad

    del y
    released = time.perf_counter()

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"steps:      {args.steps}")
    print(f"build:      {built - began:.2f} s")
    print(f"backward:   {propagated - built:.2f} s")
    print(f"release:    {released - propagated:.2f} s")
    print(f"peak RSS:   {peak / 2**20:.0f} MiB ({peak / args.steps:.0f} bytes per step)")
    ok = value == args.steps + 1.0 and grad == 1.0
    verdict = "ok" if ok else "WRONG"
    print(f"result:     value {value:.0f}, gradient of the first node {grad} ({verdict})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
