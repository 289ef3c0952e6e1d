"""Checkpoints: a network's weights, its optimizer's state and small extras in one file.

The file starts with the weights file itself, so ``loadWeights`` (or ``load_weights`` with
``strict=False``) reads a checkpoint's weights as they are. A trailer follows:

    optimizer buffers: float64, little-endian, one after another
    metadata: UTF-8 JSON (format, optimizer class, hyperparameters, step count, buffer shapes,
              extras)
    buffer bytes and metadata bytes: two little-endian uint64
    SHA-256 of everything before it: 32 bytes
    b"TSLYCKPT"
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import struct
from typing import Any

import numpy as np

from _tessaly import NeuralNetwork, Optimizer
from tessaly import _native
from tessaly._pickling import optimizer_state
from tessaly._weights import _apply, _Mismatch, _plan, _save_problem, _text_path

MAGIC = b"TSLYCKPT"
FORMAT = 1
_LENGTHS = struct.Struct("<QQ")
_DIGEST = 32
_TRAILER = _LENGTHS.size + _DIGEST + len(MAGIC)


def _require_bound(net: NeuralNetwork, optimizer: Optimizer) -> None:
    if _native.optimizer_model(optimizer) is not net:
        raise ValueError("the optimizer was built on another network than the one given")


def save_checkpoint(path: str | os.PathLike[str], net: NeuralNetwork,
                    optimizer: Optimizer | None = None, **extra: Any) -> None:
    """Save ``net``'s weights, ``optimizer``'s state and step count and the JSON-able ``extra``
    values (epoch, metrics...) to one file, replaced only once the new one is complete.

    >>> ts.save_checkpoint("run.ckpt", net, optimizer, epoch=3, loss=0.12)
    """
    text = _text_path(path)
    meta: dict[str, Any] = {"format": FORMAT, "optimizer": None, "extra": extra}
    buffers = b""
    if optimizer is not None:
        _require_bound(net, optimizer)
        kind, hyper, steps, arrays = optimizer_state(optimizer)
        meta["optimizer"] = {"kind": kind, "hyper": hyper, "step_count": steps,
                             "buffers": [list(a.shape) for a in arrays]}
        buffers = b"".join(a.astype("<f8").tobytes() for a in arrays)
    try:
        metadata = json.dumps(meta, allow_nan=True).encode()
    except TypeError as error:
        raise TypeError(f"checkpoint extras must be JSON-able: {error}") from None
    body = _native.weights_bytes(net) + buffers + metadata + _LENGTHS.pack(len(buffers), len(metadata))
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
    buffers: bytes
    meta: dict[str, Any]


def _parse(data: bytes) -> _Parts:
    if len(data) < _TRAILER or data[-len(MAGIC):] != MAGIC:
        raise _Mismatch("it is not a checkpoint (no checkpoint trailer at its end)")
    digest = data[-len(MAGIC) - _DIGEST:-len(MAGIC)]
    body = data[:-len(MAGIC) - _DIGEST]
    if hashlib.sha256(body).digest() != digest:
        raise _Mismatch("it is corrupt (its checksum does not match its contents)")
    buffer_bytes, meta_bytes = _LENGTHS.unpack_from(body, len(body) - _LENGTHS.size)
    weights_end = len(body) - _LENGTHS.size - meta_bytes - buffer_bytes
    if weights_end < 4:
        raise _Mismatch("it is corrupt (its lengths do not add up)")
    meta = json.loads(body[weights_end + buffer_bytes:len(body) - _LENGTHS.size])
    if meta.get("format") != FORMAT:
        raise _Mismatch(f"it has format {meta.get('format')!r}; this version reads {FORMAT}")
    return _Parts(body[:weights_end], body[weights_end:weights_end + buffer_bytes], meta)


def _optimizer_buffers(parts: _Parts) -> list[np.ndarray]:
    shapes = parts.meta["optimizer"]["buffers"]
    arrays, offset = [], 0
    for rows, cols in shapes:
        count = rows * cols
        arrays.append(np.frombuffer(parts.buffers, "<f8", count, offset).reshape(rows, cols))
        offset += 8 * count
    if offset != len(parts.buffers):
        raise _Mismatch("it is corrupt (its optimizer buffers do not match their shapes)")
    return arrays


def load_checkpoint(path: str | os.PathLike[str], net: NeuralNetwork,
                    optimizer: Optimizer | None = None) -> dict[str, Any]:
    """Load a checkpoint into ``net`` (and ``optimizer``, which must be built on ``net``, of the
    saved class) and return its extras. Everything is checked first: a file that is not a
    checkpoint, is corrupt or does not fit raises RuntimeError and nothing changes.

    >>> extra = ts.load_checkpoint("run.ckpt", net, optimizer)
    >>> extra["epoch"]
    3
    """
    text = _text_path(path)
    if optimizer is not None:
        _require_bound(net, optimizer)
    with open(text, "rb") as file:
        data = file.read()
    try:
        parts = _parse(data)
        plan = _plan(net, parts.weights)
        restore = None
        if optimizer is not None:
            saved = parts.meta["optimizer"]
            kind = optimizer_state(optimizer)[0]
            if saved is None:
                raise _Mismatch(f"it holds no optimizer state for the {kind} given")
            if saved["kind"] != kind:
                raise _Mismatch(f"it holds the state of a {saved['kind']}, not of a {kind}")
            restore = (saved["hyper"], saved["step_count"], _optimizer_buffers(parts))
            try:
                _native.restore_optimizer(optimizer, *restore, apply=False)
            except ValueError as error:
                raise _Mismatch(str(error)) from None
    except _Mismatch as mismatch:
        raise RuntimeError(f"checkpoint {text!r} cannot be loaded: {mismatch}") from None
    _apply(plan, parts.weights)
    if optimizer is not None and restore is not None:
        _native.restore_optimizer(optimizer, *restore)
    extra: dict[str, Any] = parts.meta.get("extra", {})
    return extra
