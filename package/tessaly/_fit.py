"""ts.fit: the training loop, compiled where the model allows it, through the graph otherwise."""

from __future__ import annotations

import contextlib
import dataclasses
import math
import operator
import signal
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

from _tessaly import Matrix, NeuralNetwork
from _tessaly import Optimizer as NetworkOptimizer
from tessaly import _losses, _native
from tessaly._compile import CompiledStep, _resolve_loss, _ResolvedLoss, compiles, inputs_array
from tessaly._gradients import backward
from tessaly._module import Module
from tessaly._no_grad import no_grad
from tessaly._numpy import as_real_array, from_numpy, require_matrix_extents
from tessaly.optim._optimizer import Optimizer as MatrixOptimizer

Callback = Callable[[int, dict[str, float]], object]

# How long one run of compiled steps may take before control comes back for the progress bar
# and for Ctrl-C.
_CHUNK_SECONDS = 0.05


@dataclasses.dataclass
class History:
    """What ``ts.fit`` measured: per epoch, the mean training loss (``history["loss"]``), and
    where validation data was given the validation loss (``"val_loss"``) and, for a
    classification loss, the accuracy (``"val_accuracy"``); the seconds each epoch took (epochs
    that ran together, with nothing to do between them, share their time evenly); and whether
    the compiled path ran."""

    history: dict[str, list[float]]
    epoch_seconds: list[float]
    compiled: bool

    @property
    def epochs(self) -> int:
        return len(self.epoch_seconds)


@dataclasses.dataclass
class _Data:
    """Inputs and targets, checked once for the whole set: targets as the compiled path takes
    them (labels per output entry, a column of labels, or classes)."""

    inputs: npt.NDArray[np.float64]
    labels: npt.NDArray[np.float64] | None
    classes: npt.NDArray[np.int32] | None

    @property
    def rows(self) -> int:
        return int(self.inputs.shape[0])

    def targets(self, rows: npt.NDArray[np.intp]) -> Any:
        """The targets of these rows, as the loss itself takes them."""
        if self.classes is not None:
            return self.classes[rows]
        assert self.labels is not None
        return self.labels[rows]


def _output_width(model: object, width: int) -> int:
    """What the model gives for inputs of `width` columns (one row run through it)."""
    with no_grad():
        out = _forward(model, from_numpy(np.zeros((1, width)), requires_grad=False))
    columns: int = out.cols
    return columns


def _forward(model: object, x: Matrix) -> Matrix:
    if isinstance(model, NeuralNetwork):
        return model.forward(x)
    result = model(x)  # type: ignore[operator]
    if not isinstance(result, Matrix):
        raise TypeError(f"the model's forward must return a Matrix, not {type(result).__name__}")
    return result


def _checked_data(model: object, loss: _ResolvedLoss, X: Any, y: Any, role: str) -> _Data:
    inputs = inputs_array(X)
    rows = int(inputs.shape[0])
    width = _output_width(model, int(inputs.shape[1]))
    kind = loss.kind
    if kind.role:  # the package's losses: their own checks, against the whole set
        if kind.native in ("logit_cross_entropy", "probability_cross_entropy"):
            classes = np.asarray(_losses._class_indices((rows, width), y), dtype=np.int32)
            return _Data(inputs, None, classes)
        values = _losses._target_values(kind.name, kind.role, (rows, width), y)
        dense = (_native.to_array(values, False) if isinstance(values, Matrix)
                 else np.ascontiguousarray(values, dtype=np.float64))
        return _Data(inputs, dense, None)
    labels = (_native.to_array(y, False) if isinstance(y, Matrix)
              else as_real_array(y, f"{role} targets"))
    if labels.ndim == 1:
        labels = labels.reshape(-1, 1)  # one label per row, as ts.batches makes them
    if labels.ndim != 2 or labels.shape[0] != rows:
        raise ValueError(f"{role}: {rows} rows of inputs but targets of shape {labels.shape}")
    require_matrix_extents(labels.shape, f"{role} targets")
    return _Data(inputs, np.array(labels, dtype=np.float64, order="C"), None)


def _accuracy(loss: _ResolvedLoss, outputs: npt.NDArray[np.float64], data: _Data) -> float | None:
    native = loss.kind.native
    if native in ("logit_cross_entropy", "probability_cross_entropy"):
        classes = data.classes if data.classes is not None else data.labels[:, 0]  # type: ignore[index]
        return float(np.mean(outputs.argmax(axis=1) == np.trunc(classes)))
    assert data.labels is not None
    if native in ("logit_binary_cross_entropy",):
        return float(np.mean((outputs > 0.0) == (data.labels > 0.5)))
    if native in ("binary_cross_entropy", "clamped_binary_cross_entropy"):
        return float(np.mean((outputs > 0.5) == (data.labels > 0.5)))
    return None


class _Interruption:
    """Ctrl-C while training: noted by a handler of its own, acted on between steps."""

    def __init__(self) -> None:
        self.requested = False

    @contextlib.contextmanager
    def watching(self) -> Iterator[None]:
        main = threading.current_thread() is threading.main_thread()
        if not main or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            yield  # someone else handles it; between steps is still where it lands
            return
        previous = signal.signal(signal.SIGINT, self._note)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)

    def _note(self, signum: int, frame: object) -> None:
        self.requested = True

    def check(self) -> None:
        if self.requested:
            raise KeyboardInterrupt


class _GraphTrainer:
    """Steps through the recorded graph and ts.backward: for models that do not compile."""

    def __init__(self, model: object, loss: Callable[..., Any], resolved: _ResolvedLoss,
                 optimizer: NetworkOptimizer | MatrixOptimizer) -> None:
        self.model, self.loss, self.resolved, self.optimizer = model, loss, resolved, optimizer

    def value(self, x: npt.NDArray[np.float64], targets: Any) -> Any:
        outputs = _forward(self.model, from_numpy(x, requires_grad=False))
        if self.resolved.package:
            return self.loss(outputs, targets)
        return self.loss(from_numpy(targets, requires_grad=False), outputs)

    def step(self, x: npt.NDArray[np.float64], targets: Any) -> float:
        value = self.value(x, targets)
        backward(value)
        if isinstance(self.optimizer, NetworkOptimizer):
            self.optimizer.optimize()
            self.optimizer.resetGrad()
        else:
            self.optimizer.step()
            self.optimizer.zero_grad()
        result: float = value.val
        return result

    def evaluate(self, data: _Data) -> tuple[float, npt.NDArray[np.float64]]:
        with no_grad():
            outputs = _forward(self.model, from_numpy(data.inputs, requires_grad=False))
            rows = np.arange(data.rows)
            value = (self.loss(outputs, data.targets(rows)) if self.resolved.package
                     else self.loss(from_numpy(data.targets(rows), requires_grad=False), outputs))
        return float(value.val), _native.to_array(outputs, False)


def _check_optimizer(model: object, optimizer: object) -> NetworkOptimizer | MatrixOptimizer:
    if isinstance(optimizer, NetworkOptimizer):
        if _native.optimizer_model(optimizer) is not model:
            raise ValueError("the network optimizer was built on another network than the model")
        return optimizer
    if isinstance(optimizer, MatrixOptimizer):
        return optimizer
    raise TypeError("optimizer must be a ts.optim optimizer or a network optimizer, not "
                    f"{type(optimizer).__name__}")


def _count(name: str, value: SupportsIndex, least: int) -> int:
    number = operator.index(value)
    if number < least:
        raise ValueError(f"{name} must be at least {least}, not {number}")
    return number


def _progress_bar(enabled: bool, total: int) -> Any:
    if not enabled:
        return None
    from tqdm.auto import tqdm

    # The bar is updated after every run of steps; tqdm's monitor thread, which would outlive
    # the training, has nothing to add.
    bar_class = type("ProgressBar", (tqdm,), {"monitor_interval": 0})
    return bar_class(total=total, unit="step", leave=True)


def fit(model: NeuralNetwork | Module, X: Matrix | npt.ArrayLike, y: Matrix | npt.ArrayLike, *,
        loss: Callable[..., Any], optimizer: NetworkOptimizer | MatrixOptimizer,
        epochs: SupportsIndex,
        batch_size: SupportsIndex = 32, shuffle: bool = True,
        seed: int | np.random.Generator | None = None,
        validation_data: tuple[Any, Any] | None = None, scheduler: Any = None,
        progress: bool = True, callbacks: Sequence[Callback] = ()) -> History:
    """Train ``model`` on the rows of ``X`` against ``y`` for ``epochs`` passes of mini-batches
    and return a ``History``.

    A ``NeuralNetwork``, or a ``ts.Sequential`` of the library's layers, trains on the compiled
    path (dense loops, no graph, the GIL released, whole runs of steps in C++); any other model
    (a ``ts.Module`` of your own) trains through the graph with ``ts.backward``. Both give the
    same numbers. ``loss`` is one of the package's five losses or the network's five (targets as
    that loss takes them; for the network losses, 1-D targets are one label per row). The
    optimizer is a ``ts.optim`` one or a network optimizer built on ``model``.

    Each epoch visits the rows in an order drawn from ``numpy.random.default_rng(seed)``
    (``shuffle=False``: in order), so the same seed gives the same weights. After each epoch the
    validation loss and accuracy are measured, ``scheduler.step()`` runs (a ``ReduceLROnPlateau``
    gets the validation loss, or the training loss), and each callback is called as
    ``callback(epoch, logs)``; one that returns True stops the training. Ctrl-C stops it between
    two steps, with the model and optimizer as those steps left them, and raises
    KeyboardInterrupt. Called while a backward pass runs on this thread (from a signal handler),
    it raises RuntimeError before its first step.

    >>> history = ts.fit(net, X, y, loss=ts.cross_entropy, optimizer=ts.optim.Adam(net, lr=1e-3),
    ...                  epochs=10, validation_data=(X_test, y_test))
    >>> history.history["val_accuracy"][-1]
    """
    resolved = _resolve_loss(loss)
    optimizer = _check_optimizer(model, optimizer)
    total_epochs = _count("epochs", epochs, 0)
    size = _count("batch_size", batch_size, 1)
    data = _checked_data(model, resolved, X, y, "fit")
    validation = None
    if validation_data is not None:
        validation = _checked_data(model, resolved, *validation_data, "validation_data")
    compiled = compiles(model)
    step = CompiledStep(model, loss) if compiled else None  # type: ignore[arg-type]
    graph = _GraphTrainer(model, loss, resolved, optimizer)
    rng = np.random.default_rng(seed)
    batches = math.ceil(data.rows / size)
    history: dict[str, list[float]] = {"loss": []}
    seconds: list[float] = []
    interruption = _Interruption()
    runner = _Runner(step, graph, resolved, optimizer, data, size, interruption,
                     _progress_bar(progress, total_epochs * batches))
    # Without anything to do between epochs, the compiled path runs several epochs at once.
    hooks = validation is not None or scheduler is not None or bool(callbacks)
    together = 1
    try:
        with interruption.watching():
            epoch = 0
            while epoch < total_epochs:
                count = 1 if hooks or step is None else min(together, total_epochs - epoch)
                orders = [rng.permutation(data.rows) if shuffle else np.arange(data.rows)
                          for _ in range(count)]
                runner.describe(epoch, count, total_epochs)
                started = time.perf_counter()
                epoch_losses = runner.run(orders)
                elapsed = time.perf_counter() - started
                for losses in epoch_losses:
                    history["loss"].append(math.fsum(losses) / len(losses) if losses else math.nan)
                    seconds.append(elapsed / count)
                epoch += count
                if count == together and elapsed < _CHUNK_SECONDS:
                    together *= 2
                if not hooks:
                    interruption.check()
                    continue
                logs = {"loss": history["loss"][-1]}
                if validation is not None:
                    logs.update(runner.validate(validation))
                for name, number in logs.items():
                    if name != "loss":
                        history.setdefault(name, []).append(number)
                runner.show(logs)
                if scheduler is not None:
                    _step_schedule(scheduler, logs)
                stop = [callback(epoch - 1, dict(logs)) for callback in callbacks]
                interruption.check()
                if any(stop):
                    break
    finally:
        runner.close()
    return History(history, seconds, compiled)


def _targets_of(data: _Data) -> Any:
    return data.classes if data.classes is not None else data.labels


def _step_schedule(scheduler: Any, logs: dict[str, float]) -> None:
    from tessaly.optim.lr_scheduler import ReduceLROnPlateau
    if isinstance(scheduler, ReduceLROnPlateau):
        scheduler.step(logs.get("val_loss", logs["loss"]))
    else:
        scheduler.step()


class _Runner:
    """Runs epochs on the model's path and keeps the progress bar."""

    def __init__(self, step: CompiledStep | None, graph: _GraphTrainer, loss: _ResolvedLoss,
                 optimizer: NetworkOptimizer | MatrixOptimizer, data: _Data, size: int,
                 interruption: _Interruption, bar: Any) -> None:
        self.step, self.graph, self.loss, self.optimizer = step, graph, loss, optimizer
        self.data, self.size, self.interruption, self.bar = data, size, interruption, bar
        self.batches = math.ceil(data.rows / size)
        self.steps_per_run = 1  # grows until a run of C++ steps takes about _CHUNK_SECONDS

    def describe(self, epoch: int, count: int, total: int) -> None:
        if self.bar is not None:
            last = epoch + count
            self.bar.set_description(f"epoch {last}/{total}" if count == 1 else
                                     f"epochs {epoch + 1}-{last}/{total}")

    def show(self, logs: dict[str, float]) -> None:
        if self.bar is not None:
            self.bar.set_postfix({name: f"{number:.4f}" for name, number in logs.items()})

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()

    def _progress(self, taken: int, losses: list[float]) -> None:
        if self.bar is not None:
            self.bar.update(taken)
            self.bar.set_postfix(loss=f"{math.fsum(losses) / len(losses):.4f}")

    def run(self, orders: list[npt.NDArray[np.intp]]) -> list[list[float]]:
        """One list of step losses per epoch, the epochs' row orders given."""
        if self.step is None:
            return [self._graph_epoch(order) for order in orders]
        losses = self._compiled(np.concatenate(orders).astype(np.int64))
        return [losses[k * self.batches:(k + 1) * self.batches] for k in range(len(orders))]

    def _graph_epoch(self, order: npt.NDArray[np.intp]) -> list[float]:
        losses: list[float] = []
        for begin in range(0, self.data.rows, self.size):
            rows = order[begin:begin + self.size]
            losses.append(self.graph.step(self.data.inputs[rows], self.data.targets(rows)))
            self._progress(1, losses)
            self.interruption.check()
        return losses

    def _compiled(self, order: npt.NDArray[np.int64]) -> list[float]:
        """The steps of these epochs in runs of C++, each about _CHUNK_SECONDS long."""
        assert self.step is not None
        network, loss, data = self.step._network, self.loss, self.data
        total = len(order) // max(data.rows, 1) * self.batches
        losses: list[float] = []
        done = 0
        while done < total:
            last = min(total, done + self.steps_per_run)
            started = time.perf_counter()
            if isinstance(self.optimizer, NetworkOptimizer):
                taken, failure = network.train(data.inputs, loss.kind.native, loss.eps, loss.mean,
                                               data.labels, data.classes, order, self.size, done,
                                               last, self.optimizer, None, [], 0)
            else:
                taken, failure = network.train(data.inputs, loss.kind.native, loss.eps, loss.mean,
                                               data.labels, data.classes, order, self.size, done,
                                               last, None, self.optimizer.native_update(),
                                               list(self.optimizer.native_settings()),
                                               self.optimizer.step_count + 1)
                self.optimizer.step_count += len(taken)
            losses += taken
            if failure is not None:
                raise ValueError(failure)
            elapsed = time.perf_counter() - started
            self._progress(len(taken), losses)
            done = last
            self.interruption.check()
            self.steps_per_run = max(1, int(len(taken) * _CHUNK_SECONDS / max(elapsed, 1e-6)))
        return losses

    def validate(self, validation: _Data) -> dict[str, float]:
        if self.step is not None:
            value = self.step.evaluate(validation.inputs, _targets_of(validation))
            outputs = self.step.predict(validation.inputs)
        else:
            value, outputs = self.graph.evaluate(validation)
        logs = {"val_loss": value}
        accuracy = _accuracy(self.loss, outputs, validation)
        if accuracy is not None:
            logs["val_accuracy"] = accuracy
        return logs
