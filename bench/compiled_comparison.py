"""The compiled training path beside the graph path, PyTorch and micrograd, in one run: digits
epochs, the two-moons MLP per step, an epoch of a 784-128-10 network on 60,000 rows, predicting
100,000 rows, then the memory of one compiled step. Each library is a long-lived worker process
(PyTorch in its own virtualenv) and they take turns, round after round, in an order that rotates,
so that all see the same machine; every table gives medians over all rounds. bench/README.md
describes each workload exactly.

    TORCH_PYTHON=/path/to/python3.11 .venv/bin/python bench/compiled_comparison.py
"""

import importlib.util
import os
import statistics
import sys
import tempfile

import compiled_step_memory
import training_workloads as w
from workers import Worker

ROUNDS = 3
WIDE_GRAPH_STEPS = 3  # minutes an epoch on the graph path: its epoch is scaled from these
WIDE_STEPS = -(-w.WIDE_ROWS // w.WIDE_BATCH)
MOONS_POINTS = 100
HERE = os.path.dirname(os.path.abspath(__file__))


class Variant:
    """One row of a table: a request to a worker, made once per round, and how its answer turns
    into timed samples (seconds)."""

    def __init__(self, label, worker, handler, args, samples, compiled=False, missing=None):
        self.label, self.worker, self.handler, self.args = label, worker, handler, args
        self.samples, self.compiled, self.missing = samples, compiled, missing


def per_epoch(answer):
    return answer["epoch_seconds"]


def per_step(steps_per_epoch):
    return lambda answer: [s / steps_per_epoch for s in answer["epoch_seconds"]]


def graph_epoch_from_steps(answer):
    return [s * WIDE_STEPS for s in answer["step_seconds"]]


def seconds_text(s):
    if s >= 1.0:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3f} ms"
    return f"{s * 1e6:.1f} us"


def measure(title, variants):
    """Runs every available variant once per round, the order rotating, and prints the table."""
    print(f"== {title}")
    running = [v for v in variants if v.missing is None]
    samples = {v.label: [] for v in running}
    answers = {}
    for r in range(ROUNDS):
        shift = r % len(running)
        for v in running[shift:] + running[:shift]:
            answers[v.label] = v.worker.run(v.handler, **v.args)
            samples[v.label] += v.samples(answers[v.label])
    medians = {label: statistics.median(s) for label, s in samples.items()}
    references = [v for v in running if v.compiled]
    header = f"{'':40s} {'median':>12s} {'samples':>8s} {'loss':>10s}"
    header += "".join(f" {v.label.removeprefix('Tessaly ') + ' / this':>26s}" for v in references)
    print(header)
    for v in variants:
        if v.missing is not None:
            print(f"{v.label:40s} (not run: {v.missing})")
            continue
        loss = answers[v.label].get("loss")
        line = f"{v.label:40s} {seconds_text(medians[v.label]):>12s} {len(samples[v.label]):8d} "
        line += f"{loss:10.4f}" if loss is not None else f"{'':10s}"
        line += "".join(f" {medians[c.label] / medians[v.label]:26.3f}" for c in references)
        print(line)
    return answers


class Peers:
    """The worker processes, and why any of them is missing."""

    def __init__(self, data_dir):
        self.tessaly = Worker("Tessaly", [sys.executable, os.path.join(HERE, "tessaly_side.py"),
                                          data_dir])
        info = self.tessaly.run("info")
        self.no_compile = None if info["compile"] else "this build has no ts.compile"
        self.no_fit = None if info["fit"] else "this build has no ts.fit"
        self.torch = self.no_torch = None
        torch_python = os.environ.get("TORCH_PYTHON", "")
        if torch_python:
            self.torch = Worker("PyTorch", [torch_python, os.path.join(HERE, "torch_side.py"),
                                            data_dir])
            torch_info = self.torch.run("info")
            self.torch_threads = torch_info["default_threads"]
            print(f"PyTorch {torch_info['version']}, default threads {self.torch_threads}")
        else:
            self.no_torch = "needs CPython 3.11 for its virtualenv (TORCH_PYTHON)"
            self.torch_threads = "?"
        self.micrograd = self.no_micrograd = None
        if importlib.util.find_spec("micrograd") is not None:
            self.micrograd = Worker("micrograd", [sys.executable,
                                                  os.path.join(HERE, "micrograd_side.py")])
        else:
            self.no_micrograd = "micrograd is not installed (bench/requirements.txt)"

    def tessaly_graph(self, handler, samples, **args):
        return Variant("Tessaly graph", self.tessaly, handler, dict(args, path="graph"), samples)

    def tessaly_compiled(self, handler, samples, threads, **args):
        """A training row (through ts.fit) or, for "predict", a prediction row."""
        return Variant(f"Tessaly compiled, {threads} thread{'s' * (threads > 1)}", self.tessaly,
                       handler, dict(args, path="compiled", threads=threads), samples,
                       compiled=True,
                       missing=self.no_compile if handler == "predict" else self.no_fit)

    def pytorch(self, handler, samples, **args):
        return [Variant("PyTorch, 1 thread", self.torch, handler, dict(args, threads=1), samples,
                        missing=self.no_torch),
                Variant(f"PyTorch, default threads ({self.torch_threads})", self.torch, handler,
                        dict(args, threads="default"), samples, missing=self.no_torch)]

    def close(self):
        for worker in (self.tessaly, self.torch, self.micrograd):
            if worker is not None:
                worker.close()


def digits(peers):
    measure(
        "digits: 64-64-10 ReLU, Adam lr 0.005, batch 32, cross-entropy, 1,437 rows; "
        "seconds per epoch",
        [peers.tessaly_graph("digits_epochs", per_epoch, epochs=3),
         peers.tessaly_compiled("digits_epochs", per_epoch, 1, epochs=3),
         *peers.pytorch("digits_epochs", per_epoch, epochs=3)])


def moons(peers, batch_size, epochs, micrograd_epochs):
    steps = MOONS_POINTS // batch_size
    samples = per_step(steps)
    args = dict(batch_size=batch_size)
    order = "in order" if batch_size == MOONS_POINTS else "shuffled"
    measure(
        f"two moons: MLP 2-16-16-1 ReLU, MSE on -1/+1 labels, SGD lr 0.05, batch {batch_size} "
        f"({steps} step{'s' * (steps > 1)} per epoch, {order}); seconds per step",
        [peers.tessaly_graph("moons_epochs", samples, epochs=epochs, **args),
         peers.tessaly_compiled("moons_epochs", samples, 1, epochs=epochs, **args),
         *peers.pytorch("moons_epochs", samples, epochs=epochs, **args),
         Variant("micrograd", peers.micrograd, "moons_epochs",
                 dict(epochs=micrograd_epochs, **args), samples, missing=peers.no_micrograd)])


def wide(peers):
    measure(
        f"784-128-10 ReLU, 60,000 synthetic rows, Adam lr 1e-3, batch 64, cross-entropy; "
        f"seconds per epoch ({WIDE_STEPS} steps); the graph path times {WIDE_GRAPH_STEPS} steps "
        f"a round and scales their seconds by {WIDE_STEPS}",
        [Variant(f"Tessaly graph (steps x {WIDE_STEPS})", peers.tessaly, "wide_graph_steps",
                 dict(steps=WIDE_GRAPH_STEPS), graph_epoch_from_steps),
         peers.tessaly_compiled("wide_epoch", per_epoch, 1),
         peers.tessaly_compiled("wide_epoch", per_epoch, 2),
         *peers.pytorch("wide_epoch", per_epoch)])


def prediction(peers):
    def seconds(answer):
        return answer["seconds"]

    answers = measure(
        f"predicting {w.PREDICT_ROWS:,} rows with the digits network 64-64-10; seconds per "
        "prediction (the graph path under ts.no_grad() in chunks of 256 rows)",
        [peers.tessaly_graph("predict", seconds, repeats=1),
         peers.tessaly_compiled("predict", seconds, 1, repeats=3),
         peers.tessaly_compiled("predict", seconds, 2, repeats=3),
         *peers.pytorch("predict", seconds, repeats=3)])
    if peers.no_compile is None:
        digests = {a["digest"] for label, a in answers.items() if label.startswith("Tessaly")}
        same = "equal" if len(digests) == 1 else "DIFFER from"
        print(f"(the compiled predictions {same} the graph path's, bit for bit)")


def load_text():
    return "load average {:.2f} {:.2f} {:.2f} (1, 5, 15 min)".format(*os.getloadavg())


def main():
    # Other work on the machine takes cores from the threaded rows first: it is shown, not hidden.
    print(f"at the start: {load_text()}")
    with tempfile.TemporaryDirectory() as data_dir:
        w.save_wide_rows(data_dir)
        peers = Peers(data_dir)
        try:
            digits(peers)
            moons(peers, MOONS_POINTS, epochs=30, micrograd_epochs=2)
            moons(peers, 1, epochs=2, micrograd_epochs=1)
            wide(peers)
            prediction(peers)
        finally:
            peers.close()
    print(f"after the timed workloads: {load_text()}")
    print("== memory of one compiled step, 784-128-10, each batch in a fresh process; "
          "MB = 10^6 bytes of resident memory above the RSS before the call")
    if peers.no_compile is None:
        compiled_step_memory.report()
    else:
        print(f"(not run: {peers.no_compile})")


if __name__ == "__main__":
    main()
