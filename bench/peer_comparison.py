"""micrograd's demo MLP, one step at a time, in Tessaly and in PyTorch side by side: the whole batch
of 100 points per step, and one point per step. The two run in alternating rounds (PyTorch in its
own virtualenv, as a child process) so that both see the same machine; figures are medians over
every step of every round.

    TORCH_PYTHON=/path/to/python3.11 .venv/bin/python bench/peer_comparison.py
"""

import json
import os
import statistics
import subprocess

import moons_mlp

ROUNDS = 3


def main():
    torch_python = os.environ.get("TORCH_PYTHON", "")
    X, y = moons_mlp.moons()
    ours = {"full_batch": [], "online": []}
    theirs = {"full_batch": [], "online": []}
    here = os.path.dirname(os.path.abspath(__file__))
    for _ in range(ROUNDS):
        for name, seconds in moons_mlp.step_seconds(moons_mlp.TessalyTrainer, X, y, 1).items():
            ours[name] += seconds
        if torch_python:
            out = subprocess.run([torch_python, os.path.join(here, "torch_peer.py"), "moons", "1"],
                                 capture_output=True, text=True, check=True)
            for name, seconds in json.loads(out.stdout.strip().splitlines()[-1]).items():
                theirs[name] += seconds
    print(f"{'per step':22s} {'Tessaly':>10s} {'PyTorch':>10s} {'Tessaly / PyTorch':>18s}")
    for name, label in [("full_batch", "full batch (100 points)"), ("online", "one point")]:
        t = statistics.median(ours[name])
        if theirs[name]:
            p = statistics.median(theirs[name])
            print(f"{label:22s} {t * 1e3:8.3f}ms {p * 1e3:8.3f}ms {t / p:18.3f}")
        else:
            print(f"{label:22s} {t * 1e3:8.3f}ms {'(no PyTorch: needs CPython 3.11)':>30s}")


if __name__ == "__main__":
    main()
