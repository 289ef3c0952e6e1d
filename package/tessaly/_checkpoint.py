"""Checkpoints: a model's weights, its optimizer's state, a schedule's state and small extras in
one file.

The file starts with a weights file: for a network, its own weights, so ``loadWeights`` (or
``load_weights`` with ``strict=False``) reads a checkpoint's weights as they are; for a module,
a weights file of no layers. A trailer follows (``_checkpoint_file``): the module's matrices and
the optimizer's buffers, then JSON metadata (``_checkpoint_meta``), their lengths and a SHA-256.

A network with a network optimizer (or none) and no schedule is written as format 1, which
earlier versions read; anything else as format 2.
"""

from __future__ import annotations

import json
import os
import struct
from collections.abc import Callable
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from _tessaly import Linear, NeuralNetwork, Optimizer
from tessaly import _checkpoint_file, _native
from tessaly._checkpoint_meta import (
    FORMAT,
    FORMAT_WITH_MODULES,
    MATRIX_OPTIMIZER,
    read_metadata,
)
from tessaly._files import Unfit
from tessaly._module import Module, named_matrices
from tessaly._pickling import optimizer_state
from tessaly._weights import _save_problem, _text_path, check_fit, weights_size, write_weights
from tessaly.optim._optimizer import Optimizer as MatrixOptimizer

_NO_LAYERS = struct.pack("<i", 0)
# What any message quotes from a refused value stays this short.
_REASON_LIMIT = 1000

Model = NeuralNetwork | Module
AnyOptimizer = Optimizer | MatrixOptimizer


class Schedule(Protocol):
    """A learning-rate schedule: its state is plain JSON-able data."""

    def state_dict(self) -> dict[str, Any]: ...
    def load_state_dict(self, state_dict: dict[str, Any]) -> None: ...


def _require_bound(model: Model, optimizer: AnyOptimizer) -> None:
    if isinstance(optimizer, Optimizer):
        if not isinstance(model, NeuralNetwork) or _native.optimizer_model(optimizer) is not model:
            raise ValueError("the optimizer was built on another network than the one given")
    elif not isinstance(optimizer, MatrixOptimizer):
        raise TypeError(f"optimizer must be an optimizer of this library, not "
                        f"{type(optimizer).__name__}")


def _arrays_bytes(arrays: list[npt.NDArray[np.float64]]) -> bytes:
    return b"".join(a.astype("<f8").tobytes() for a in arrays)


def _optimizer_meta(optimizer: AnyOptimizer) -> tuple[dict[str, Any], list[npt.NDArray[Any]]]:
    if isinstance(optimizer, MatrixOptimizer):
        state = optimizer.state_dict()
        arrays = [array for buffers in state["state"] for array in buffers.values()]
        return {"kind": MATRIX_OPTIMIZER + state["kind"], "hyper": state["hyperparameters"],
                "step_count": state["step_count"], "buffer_names": list(optimizer.buffers),
                "buffers": [list(a.shape) for a in arrays]}, arrays
    kind, hyper, steps, arrays = optimizer_state(optimizer)
    return {"kind": kind, "hyper": hyper, "step_count": steps,
            "buffers": [list(a.shape) for a in arrays]}, arrays


def save_checkpoint(path: str | os.PathLike[str], model: Model,
                    optimizer: AnyOptimizer | None = None, *, scheduler: Schedule | None = None,
                    **extra: Any) -> None:
    """Save ``model``'s weights (a network or a module), ``optimizer``'s state and step count,
    ``scheduler``'s state and the JSON-able ``extra`` values (epoch, metrics...) to one file,
    replaced only once the new one is complete. The metadata (extras included) may take at
    most 1 MiB as JSON.

    >>> ts.save_checkpoint("run.ckpt", model, optimizer, scheduler=schedule, epoch=3)
    """
    text = _text_path(path)
    meta: dict[str, Any] = {"format": FORMAT, "optimizer": None, "extra": extra}
    arrays: list[npt.NDArray[Any]] = []
    if isinstance(model, NeuralNetwork):
        weights = _native.weights_bytes(model)
    elif isinstance(model, Module):
        named = list(named_matrices(model, trainable_only=False))
        meta["model"] = [[name, matrix.rows, matrix.cols] for name, matrix in named]
        arrays += [_native.to_array(matrix, False) for _, matrix in named]
        weights = _NO_LAYERS
    else:
        raise TypeError(f"model must be a NeuralNetwork or a Module, not {type(model).__name__}")
    if optimizer is not None:
        _require_bound(model, optimizer)
        meta["optimizer"], buffers = _optimizer_meta(optimizer)
        arrays += buffers
    if scheduler is not None:
        meta["scheduler"] = {"kind": type(scheduler).__name__, "state": scheduler.state_dict()}
    if "model" in meta or "scheduler" in meta or isinstance(optimizer, MatrixOptimizer):
        meta["format"] = FORMAT_WITH_MODULES
    try:
        metadata = json.dumps(meta, allow_nan=True).encode()
    except TypeError as error:
        raise TypeError(f"checkpoint extras must be JSON-able: {error}") from None
    if len(metadata) > _checkpoint_file.METADATA_LIMIT:
        raise ValueError(f"the checkpoint's metadata would take {len(metadata)} bytes; a "
                         f"checkpoint is read back only with at most "
                         f"{_checkpoint_file.METADATA_LIMIT} (keep large extras in a file of "
                         "their own)")
    contents = _checkpoint_file.contents(weights, _arrays_bytes(arrays), metadata)
    problem = _save_problem(text)
    if problem is not None:
        raise problem
    try:
        _native.write_file_atomically(text, contents)
    except RuntimeError as failure:
        raise OSError(f"cannot write the checkpoint {text!r}: {failure}") from failure


def _sizes(model: Model, optimizer: AnyOptimizer | None) -> tuple[int, int]:
    """The bytes of weights a checkpoint of ``model`` holds, and at most how many bytes of
    arrays it holds for ``model`` and ``optimizer``."""
    if isinstance(model, NeuralNetwork):
        weights = weights_size(model)
        values = sum((layer.W.rows + 1) * layer.W.cols for layer in model.layers
                     if isinstance(layer, Linear))
        own = 0
    else:
        weights = len(_NO_LAYERS)
        values = own = sum(matrix.rows * matrix.cols
                           for _, matrix in named_matrices(model, trainable_only=False))
    if isinstance(optimizer, MatrixOptimizer):
        state = sum(len(optimizer.buffers) * matrix.rows * matrix.cols
                    for matrix in optimizer.params)
    else:
        state = 2 * values  # the most any optimizer of this library keeps: Adam's two moments
    return weights, 8 * (own + state)


def _read_arrays(arrays: bytes, meta: dict[str, Any]) -> list[npt.NDArray[np.float64]]:
    """The module's matrices, then the optimizer's buffers, as the metadata lists them."""
    shapes = [(rows, cols) for _, rows, cols in meta.get("model", [])]
    if meta["optimizer"] is not None:
        shapes += [(rows, cols) for rows, cols in meta["optimizer"]["buffers"]]
    described = sum(8 * rows * cols for rows, cols in shapes)
    if described != len(arrays):
        raise Unfit(f"it is corrupt (its arrays do not match their shapes: the metadata fields "
                    f"model and optimizer.buffers describe {described} bytes, the file holds "
                    f"{len(arrays)})")
    result, offset = [], 0
    for rows, cols in shapes:
        result.append(np.frombuffer(arrays, "<f8", rows * cols, offset).reshape(rows, cols))
        offset += 8 * rows * cols
    return result


def _prepare_model(model: Model, weights: bytes, meta: dict[str, Any],
                   arrays: list[npt.NDArray[np.float64]]) -> Callable[[], None]:
    if isinstance(model, NeuralNetwork):
        if "model" in meta:
            raise Unfit("it holds a module's weights, not a network's")
        check_fit(model, weights)
        return lambda: write_weights(model, weights)
    if "model" not in meta:
        raise Unfit("it holds a network's weights, not a module's")
    names = [name for name, _, _ in meta["model"]]
    try:
        restore, _ = model.prepare_load(dict(zip(names, arrays)), strict=True)
    except RuntimeError as error:
        raise Unfit(f"its metadata field model does not fit: {error}") from None
    return restore


def _require_buffer_shapes(saved: list[list[int]], own: list[tuple[int, ...]],
                           holder: str) -> None:
    if len(saved) != len(own):
        raise Unfit(f"its metadata field optimizer.buffers holds {len(saved)} optimizer "
                    f"buffers; {holder} has {len(own)}")
    for k, (given, shape) in enumerate(zip(saved, own)):
        if tuple(given) != shape:
            raise Unfit(f"its metadata field optimizer.buffers[{k}] is {tuple(given)}; buffer "
                        f"{k} of {holder} has shape {shape}")


def _prepare_optimizer(optimizer: AnyOptimizer, saved: dict[str, Any] | None,
                       buffers: list[npt.NDArray[np.float64]]) -> Callable[[], None]:
    if isinstance(optimizer, MatrixOptimizer):
        kind = MATRIX_OPTIMIZER + type(optimizer).__name__
    else:
        kind, hyper, steps, own = optimizer_state(optimizer)
    if saved is None:
        raise Unfit(f"it holds no optimizer state for the {kind} given")
    if saved["kind"] != kind:
        raise Unfit(f"it holds the state of a {saved['kind']}, not of a {kind}")
    does_not_fit = f"its metadata field optimizer does not fit this {kind}"
    if isinstance(optimizer, MatrixOptimizer):
        names = saved["buffer_names"]
        count = len(optimizer.params)
        _require_buffer_shapes(saved["buffers"], [
            (matrix.rows, matrix.cols) for matrix in optimizer.params for _ in names],
            f"this {kind} over {count} parameters")
        state = [dict(zip(names, buffers[k * len(names):(k + 1) * len(names)]))
                 for k in range(count)]
        try:
            return optimizer.prepare_load({
                "kind": type(optimizer).__name__, "step_count": saved["step_count"],
                "hyperparameters": saved["hyper"], "state": state})
        except (TypeError, ValueError) as error:
            raise Unfit(f"{does_not_fit}: {error}") from None
    # Which settings, whether a step count and which buffers depend on the class alone.
    if sorted(saved["hyper"]) != sorted(hyper):
        raise Unfit(f"its metadata field optimizer.hyper must hold {', '.join(sorted(hyper))} "
                    f"for a {kind}, not {', '.join(sorted(saved['hyper']))}")
    if (saved["step_count"] is None) != (steps is None):
        raise Unfit(f"its metadata field optimizer.step_count must be "
                    f"{'null' if steps is None else 'an integer'} for a {kind}")
    _require_buffer_shapes(saved["buffers"], [tuple(array.shape) for array in own],
                           f"this {kind}")
    restore = (saved["hyper"], saved["step_count"], buffers)
    try:
        _native.restore_optimizer(optimizer, *restore, apply=False)
    except ValueError as error:
        raise Unfit(f"{does_not_fit}: {error}") from None
    network_optimizer = optimizer
    return lambda: _native.restore_optimizer(network_optimizer, *restore)


def _load_schedule(scheduler: Schedule, saved: dict[str, Any] | None) -> None:
    """Loads the schedule's state; a schedule checks its state before it changes anything."""
    if saved is None or saved["kind"] != type(scheduler).__name__:
        held = "no schedule" if saved is None else f"the state of a {saved['kind']}"
        raise Unfit(f"it holds {held}, not of a {type(scheduler).__name__}")
    try:
        scheduler.load_state_dict(saved["state"])
    except (TypeError, ValueError) as error:
        raise Unfit(f"its metadata field scheduler.state does not fit: {error}") from None


def _shortened(reason: str) -> str:
    # A refused value may be long; the message need not repeat all of it.
    if len(reason) <= _REASON_LIMIT:
        return reason
    return reason[:_REASON_LIMIT] + f"... ({len(reason) - _REASON_LIMIT} more characters)"


def load_checkpoint(path: str | os.PathLike[str], model: Model,
                    optimizer: AnyOptimizer | None = None, *,
                    scheduler: Schedule | None = None) -> dict[str, Any]:
    """Load a checkpoint into ``model`` (and ``optimizer`` and ``scheduler``, of the classes
    saved) and return its extras. Everything is checked first: a file that is not a checkpoint,
    is corrupt, holds metadata of the wrong kinds or ranges or does not fit raises RuntimeError
    and nothing changes. Only a regular file is read, and only if its size fits the model and
    optimizer given. The optimizer's hyperparameters, its learning rate included, come back as
    saved, and so does the schedule.

    >>> extra = ts.load_checkpoint("run.ckpt", model, optimizer, scheduler=schedule)
    >>> extra["epoch"]
    3
    """
    text = _text_path(path)
    if not isinstance(model, (NeuralNetwork, Module)):
        raise TypeError(f"model must be a NeuralNetwork or a Module, not {type(model).__name__}")
    if optimizer is not None:
        _require_bound(model, optimizer)
    try:
        parts = _checkpoint_file.read(text, *_sizes(model, optimizer))
        meta = read_metadata(parts.metadata)
        arrays = _read_arrays(parts.arrays, meta)
        count = len(meta.get("model", []))
        restores = [_prepare_model(model, parts.weights, meta, arrays[:count])]
        if optimizer is not None:
            restores.append(_prepare_optimizer(optimizer, meta["optimizer"], arrays[count:]))
        # Last, as what it checks it also applies: once it passes, nothing else can fail.
        if scheduler is not None:
            _load_schedule(scheduler, meta.get("scheduler"))
    except Unfit as unfit:
        raise RuntimeError(f"checkpoint {text!r} cannot be loaded: "
                           f"{_shortened(str(unfit))}") from None
    for restore in restores:
        restore()
    extra: dict[str, Any] = meta["extra"]
    return extra
