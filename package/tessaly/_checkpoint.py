"""Checkpoints: a model's weights, its optimizer's state, a schedule's state and small extras in
one file.

The file starts with a weights file: for a network, its own weights, so ``loadWeights`` (or
``load_weights`` with ``strict=False``) reads a checkpoint's weights as they are; for a module,
a weights file of no layers. A trailer follows:

    arrays: float64, little-endian, one after another (a module's matrices, then the
            optimizer's buffers)
    metadata: UTF-8 JSON (format, the module's matrix names and shapes, optimizer class,
              hyperparameters, step count, buffer shapes, the schedule's state, extras)
    array bytes and metadata bytes: two little-endian uint64
    SHA-256 of everything before it: 32 bytes
    b"TSLYCKPT"

A network with a network optimizer (or none) and no schedule is written as format 1, which
earlier versions read; anything else as format 2.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import struct
from collections.abc import Callable
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from _tessaly import NeuralNetwork, Optimizer
from tessaly import _native
from tessaly._module import Module, named_matrices
from tessaly._pickling import optimizer_state
from tessaly._weights import _apply, _Mismatch, _plan, _save_problem, _text_path
from tessaly.optim._optimizer import Optimizer as MatrixOptimizer

MAGIC = b"TSLYCKPT"
FORMAT = 1
FORMAT_WITH_MODULES = 2
_LENGTHS = struct.Struct("<QQ")
_DIGEST = 32
_TRAILER = _LENGTHS.size + _DIGEST + len(MAGIC)
_NO_LAYERS = struct.pack("<i", 0)
# The optimizers of tessaly.optim are named apart from the network optimizers.
_MATRIX_OPTIMIZER = "tessaly.optim."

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
        return {"kind": _MATRIX_OPTIMIZER + state["kind"], "hyper": state["hyperparameters"],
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
    replaced only once the new one is complete.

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
    data = _arrays_bytes(arrays)
    body = weights + data + metadata + _LENGTHS.pack(len(data), len(metadata))
    contents = body + hashlib.sha256(body).digest() + MAGIC
    problem = _save_problem(text)
    if problem is not None:
        raise problem
    try:
        _native.write_file_atomically(text, contents)
    except RuntimeError as failure:
        raise OSError(f"cannot write the checkpoint {text!r}: {failure}") from failure


@dataclasses.dataclass
class _Parts:
    weights: bytes
    arrays: bytes
    meta: dict[str, Any]


def _parse(data: bytes) -> _Parts:
    if len(data) < _TRAILER or data[-len(MAGIC):] != MAGIC:
        raise _Mismatch("it is not a checkpoint (no checkpoint trailer at its end)")
    digest = data[-len(MAGIC) - _DIGEST:-len(MAGIC)]
    body = data[:-len(MAGIC) - _DIGEST]
    if hashlib.sha256(body).digest() != digest:
        raise _Mismatch("it is corrupt (its checksum does not match its contents)")
    array_bytes, meta_bytes = _LENGTHS.unpack_from(body, len(body) - _LENGTHS.size)
    weights_end = len(body) - _LENGTHS.size - meta_bytes - array_bytes
    if weights_end < 4:
        raise _Mismatch("it is corrupt (its lengths do not add up)")
    meta = json.loads(body[weights_end + array_bytes:len(body) - _LENGTHS.size])
    if meta.get("format") not in (FORMAT, FORMAT_WITH_MODULES):
        raise _Mismatch(f"it has format {meta.get('format')!r}; this version reads "
                        f"{FORMAT} and {FORMAT_WITH_MODULES}")
    return _Parts(body[:weights_end], body[weights_end:weights_end + array_bytes], meta)


def _read_arrays(parts: _Parts) -> list[npt.NDArray[np.float64]]:
    """The module's matrices, then the optimizer's buffers, as the metadata lists them."""
    shapes = [(rows, cols) for _, rows, cols in parts.meta.get("model", [])]
    optimizer = parts.meta.get("optimizer")
    if optimizer is not None:
        shapes += [tuple(shape) for shape in optimizer["buffers"]]
    arrays, offset = [], 0
    for rows, cols in shapes:
        count = rows * cols
        if offset + 8 * count > len(parts.arrays):
            raise _Mismatch("it is corrupt (its arrays do not match their shapes)")
        arrays.append(np.frombuffer(parts.arrays, "<f8", count, offset).reshape(rows, cols))
        offset += 8 * count
    if offset != len(parts.arrays):
        raise _Mismatch("it is corrupt (its arrays do not match their shapes)")
    return arrays


def _prepare_model(model: Model, parts: _Parts,
                   arrays: list[npt.NDArray[np.float64]]) -> Callable[[], None]:
    if isinstance(model, NeuralNetwork):
        if "model" in parts.meta:
            raise _Mismatch("it holds a module's weights, not a network's")
        plan = _plan(model, parts.weights)
        return lambda: _apply(plan, parts.weights)
    if "model" not in parts.meta:
        raise _Mismatch("it holds a network's weights, not a module's")
    names = [name for name, _, _ in parts.meta["model"]]
    state = dict(zip(names, arrays))
    try:
        restore, _ = model.prepare_load(state, strict=True)
    except RuntimeError as error:
        raise _Mismatch(str(error)) from None
    return restore


def _prepare_optimizer(optimizer: AnyOptimizer, saved: dict[str, Any] | None,
                       buffers: list[npt.NDArray[np.float64]]) -> Callable[[], None]:
    if isinstance(optimizer, MatrixOptimizer):
        kind = _MATRIX_OPTIMIZER + type(optimizer).__name__
    else:
        kind = optimizer_state(optimizer)[0]
    if saved is None:
        raise _Mismatch(f"it holds no optimizer state for the {kind} given")
    if saved["kind"] != kind:
        raise _Mismatch(f"it holds the state of a {saved['kind']}, not of a {kind}")
    if isinstance(optimizer, MatrixOptimizer):
        names = saved["buffer_names"]
        count = len(optimizer.params)
        if len(buffers) != len(names) * count:
            raise _Mismatch(f"it holds {len(buffers)} optimizer buffers; this {kind} over "
                            f"{count} parameters has {len(optimizer.buffers) * count}")
        state = [dict(zip(names, buffers[k * len(names):(k + 1) * len(names)]))
                 for k in range(count)]
        try:
            return optimizer.prepare_load({
                "kind": type(optimizer).__name__, "step_count": saved["step_count"],
                "hyperparameters": saved["hyper"], "state": state})
        except (TypeError, ValueError) as error:
            raise _Mismatch(str(error)) from None
    restore = (saved["hyper"], saved["step_count"], buffers)
    try:
        _native.restore_optimizer(optimizer, *restore, apply=False)
    except ValueError as error:
        raise _Mismatch(str(error)) from None
    network_optimizer = optimizer
    return lambda: _native.restore_optimizer(network_optimizer, *restore)


def load_checkpoint(path: str | os.PathLike[str], model: Model,
                    optimizer: AnyOptimizer | None = None, *,
                    scheduler: Schedule | None = None) -> dict[str, Any]:
    """Load a checkpoint into ``model`` (and ``optimizer`` and ``scheduler``, of the classes
    saved) and return its extras. Everything is checked first: a file that is not a checkpoint,
    is corrupt or does not fit raises RuntimeError and nothing changes. The optimizer's
    hyperparameters, its learning rate included, come back as saved, and so does the schedule.

    >>> extra = ts.load_checkpoint("run.ckpt", model, optimizer, scheduler=schedule)
    >>> extra["epoch"]
    3
    """
    text = _text_path(path)
    if optimizer is not None:
        _require_bound(model, optimizer)
    with open(text, "rb") as file:
        data = file.read()
    try:
        parts = _parse(data)
        arrays = _read_arrays(parts)
        count = len(parts.meta.get("model", []))
        restores = [_prepare_model(model, parts, arrays[:count])]
        if optimizer is not None:
            restores.append(_prepare_optimizer(optimizer, parts.meta["optimizer"], arrays[count:]))
        if scheduler is not None:
            saved = parts.meta.get("scheduler")
            if saved is None or saved["kind"] != type(scheduler).__name__:
                held = "no schedule" if saved is None else f"the state of a {saved['kind']}"
                raise _Mismatch(f"it holds {held}, not of a {type(scheduler).__name__}")
            # A schedule checks its state before it changes anything; it goes first, so that
            # nothing else has changed when it refuses.
            try:
                scheduler.load_state_dict(saved["state"])
            except (TypeError, ValueError) as error:
                raise _Mismatch(str(error)) from None
    except _Mismatch as mismatch:
        raise RuntimeError(f"checkpoint {text!r} cannot be loaded: {mismatch}") from None
    for restore in restores:
        restore()
    extra: dict[str, Any] = parts.meta.get("extra", {})
    return extra
