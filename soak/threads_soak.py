"""Lets threads come and go and pass nodes between them, and checks that resident memory stays flat.

    python soak/threads_soak.py [--limit 16]

Two patterns a program meets: a server that starts a short-lived thread per request (400
forwards of a Linear(16, 16) on a 64x16 batch, each on a thread of its own), and a loader thread
that makes batches the main thread uses and drops (1,500 Matrix(256, 16)). Each is warmed up
first; the script prints how much resident memory each added after that and exits with status 1
when either added --limit MiB or more.
"""

import argparse
import queue
import sys
import threading

from _tessaly import Linear, Matrix, NeuralNetwork


def resident_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def serve(network, inputs, requests):
    for _ in range(requests):
        worker = threading.Thread(target=network.forward, args=(inputs,))
        worker.start()
        worker.join()


def load_and_train(steps):
    batches = queue.Queue(maxsize=4)

    def load():
        for _ in range(steps):
            batches.put(Matrix(256, 16))
        batches.put(None)

    loader = threading.Thread(target=load)
    loader.start()
    while (batch := batches.get()) is not None:
        batch * 2.0
    loader.join()


def growth(run, warmup, steps):
    run(warmup)
    start = resident_mib()
    run(steps)
    return resident_mib() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=float, default=16.0, help="allowed growth in MiB")
    args = parser.parse_args()

    network, inputs = NeuralNetwork([Linear(16, 16)]), Matrix(64, 16)
    server = growth(lambda n: serve(network, inputs, n), 50, 400)
    loader = growth(load_and_train, 200, 1500)
    print(f"thread per request, 400 requests:    {server:+.1f} MiB (limit {args.limit:.0f} MiB)")
    print(f"loader thread, 1,500 batches:        {loader:+.1f} MiB (limit {args.limit:.0f} MiB)")
    return 0 if max(server, loader) < args.limit else 1


if __name__ == "__main__":
    sys.exit(main())
