"""Resident memory before a graph of 1 GiB is built (a 64x256 @ 256x512 product: 16.8 million
nodes of 64 bytes), while it lives, and after it is released: the node pool keeps a reserve of whole
free chunks for the next graph and gives the rest back to the system.

Run with:  .venv/bin/python bench/memory_return.py      (Linux: reads /proc/self/statm)
"""

import os
import time

from _tessaly import Matrix

MIB = 2**20


def resident_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / MIB


def main():
    a, b = Matrix(64, 256), Matrix(256, 512)
    before = resident_mib()
    start = time.perf_counter()
    c = a.matmul(b)
    built = time.perf_counter() - start
    alive = resident_mib()
    start = time.perf_counter()
    del c
    released = time.perf_counter() - start
    after = resident_mib()
    print(f"before {before:.0f} MiB   with the graph {alive:.0f} MiB   after release {after:.0f} MiB "
          f"(+{after - before:.0f} MiB)   build {built:.2f} s   release {released:.2f} s")


if __name__ == "__main__":
    main()
