"""Weights files with path-like paths, clear errors and a strict check before anything changes."""

from __future__ import annotations

import errno
import os
import struct

import numpy as np

from _tessaly import Linear, Matrix, NeuralNetwork
from tessaly import _native
from tessaly._files import Unfit, regular_file

_INT32 = struct.Struct("<i")
_SHAPE = struct.Struct("<ii")
_FLOAT64 = 8
# A strict load reads this much past the size the network fixes, so that a file a little too
# long is described in full; a longer one is described from that much of its start.
_READ_BEYOND = 64 * 1024
# Records walked to describe a file: no network has this many Linear layers.
_RECORDS_WALKED = 10_000


def _error(cls: type[OSError], code: int, path: str) -> OSError:
    return cls(code, os.strerror(code), path)


def _text_path(path: str | os.PathLike[str]) -> str:
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError(f"path must be a str or a path-like object, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError("embedded null byte")  # what open() says
    return text


def _save_problem(path: str) -> OSError | None:
    """Why ``path`` cannot be written, where Python can tell."""
    if not path:
        return _error(FileNotFoundError, errno.ENOENT, path)
    if path.endswith(os.sep) or os.path.isdir(path):
        return _error(IsADirectoryError, errno.EISDIR, path)
    parent = os.path.dirname(path) or os.curdir
    if not os.path.exists(parent):
        return _error(FileNotFoundError, errno.ENOENT, path)
    if not os.path.isdir(parent):
        return _error(NotADirectoryError, errno.ENOTDIR, path)
    return None


def _denied(path: str) -> OSError | None:
    # Replacing a file takes a writable directory as well as a writable file.
    parent = os.path.dirname(path) or os.curdir
    if not os.access(parent, os.W_OK | os.X_OK) or (
        os.path.exists(path) and not os.access(path, os.W_OK)
    ):
        return _error(PermissionError, errno.EACCES, path)
    return None


def save_weights(net: NeuralNetwork, path: str | os.PathLike[str]) -> None:
    """Save the values of every ``Linear`` of ``net`` to ``path``, as ``net.saveWeights`` does.

    The same file, written the same way: the old file is replaced only once the new one is
    complete. Failures are OSErrors naming the path: FileNotFoundError for a missing directory,
    IsADirectoryError for a directory, NotADirectoryError, PermissionError, or a plain OSError
    when the writing itself fails (a full disk); the library's RuntimeError is the ``__cause__``.

    >>> ts.save_weights(net, pathlib.Path("model.bin"))
    """
    text = _text_path(path)
    problem = _save_problem(text)
    if problem is not None:
        raise problem
    try:
        net.saveWeights(text)
    except RuntimeError as failure:
        reason = str(failure)
        if reason == "Failed to open file":
            # The path may have changed since the first check: say what is in the way now.
            error = _save_problem(text) or _denied(text) or OSError(
                f"cannot create or replace {text!r}")
        elif reason == "Failed to write file":
            error = OSError(f"failed to write the weights to {text!r}")
        else:
            raise
        raise error from failure


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def _shape(rows: int, cols: int) -> str:
    return f"({rows}, {cols})"


def _file_records(data: bytes, offset: int) -> tuple[list[tuple[int, int]], int]:
    """The W shapes of the whole, well-formed records from ``offset`` on (at most
    ``_RECORDS_WALKED``), and where they end."""
    shapes: list[tuple[int, int]] = []
    while len(data) - offset >= _SHAPE.size and len(shapes) < _RECORDS_WALKED:
        rows, cols = _SHAPE.unpack_from(data, offset)
        if rows < 0 or cols < 0:
            break
        bias = offset + _SHAPE.size + _FLOAT64 * rows * cols
        if len(data) - bias < _SHAPE.size or _SHAPE.unpack_from(data, bias) != (1, cols):
            break
        end = bias + _SHAPE.size + _FLOAT64 * cols
        if end > len(data):
            break
        shapes.append((rows, cols))
        offset = end
    return shapes, offset


def _describe(data: bytes, size: int) -> str:
    """What the file of ``size`` bytes that starts with ``data`` holds, for error messages."""
    if len(data) < _INT32.size:
        return ""
    (count,) = _INT32.unpack_from(data)
    shapes, end = _file_records(data, _INT32.size)
    walked = _plural(len(shapes), "Linear record")
    if shapes:
        listed = ", ".join(_shape(*shape) for shape in shapes[:8])
        walked += f" with W of {listed}{', ...' if len(shapes) > 8 else ''}"
    if len(data) < size or len(shapes) == _RECORDS_WALKED:  # described from its start
        return (f"the file is {_plural(size, 'byte')} long, was saved from "
                f"{_plural(count, 'layer')} and starts with {walked}")
    text = f"the file was saved from {_plural(count, 'layer')} and holds {walked}"
    if end != len(data):
        text += f", then {_plural(len(data) - end, 'byte')} that form no whole record"
    return text


def weights_size(net: NeuralNetwork) -> int:
    """The size of ``net``'s weights file: the only size a strict load takes."""
    size = _INT32.size
    for layer in net.layers:
        if isinstance(layer, Linear):
            W = layer.W
            size += 2 * _SHAPE.size + _FLOAT64 * (W.rows + 1) * W.cols
    return size


def _plan(net: NeuralNetwork, data: bytes, size: int | None = None) -> list[tuple[Matrix, int]]:
    """Each matrix of ``net`` with the offset of its values in ``data``, once every check passed.
    ``data`` is the file, or the start of a file of ``size`` bytes that cannot fit.

    Raises Unfit with the first thing that does not fit, in file order.
    """
    size = len(data) if size is None else size
    layers = net.layers
    linears = [(position, layer) for position, layer in enumerate(layers)
               if isinstance(layer, Linear)]
    if len(data) < _INT32.size:
        raise Unfit(f"it is {_plural(len(data), 'byte')} long, too short for the layer count")
    (count,) = _INT32.unpack_from(data)
    if count != len(layers):
        raise Unfit(f"this network has {_plural(len(layers), 'layer')}")

    plan: list[tuple[Matrix, int]] = []
    offset = _INT32.size
    for record, (position, layer) in enumerate(linears):
        where = f"layer {position} ({layer.name})"
        if offset == len(data):
            raise Unfit(f"this network has {_plural(len(linears), 'Linear layer')}; "
                        f"{where} has no record")
        start = offset
        out_dim: int = layer.W.cols
        in_dim: int = layer.W.rows
        needed = 2 * _SHAPE.size + _FLOAT64 * (in_dim + 1) * out_dim
        truncated = Unfit(f"the file ends {len(data) - start} bytes into the record for "
                          f"{where}, which needs {needed}")
        for matrix, part in ((layer.W, "W"), (layer.b, "b")):
            rows: int = matrix.rows
            cols: int = matrix.cols
            if len(data) - offset < _SHAPE.size:
                raise truncated
            stored = _SHAPE.unpack_from(data, offset)
            if stored != (rows, cols):
                raise Unfit(f"{where} has {part} of shape {_shape(rows, cols)}, but record "
                            f"{record} of the file has {part} of shape {_shape(*stored)}")
            offset += _SHAPE.size
            plan.append((matrix, offset))
            offset += _FLOAT64 * rows * cols
            if offset > len(data):
                raise truncated
    if offset != size:
        extra, end = _file_records(data, offset)
        if extra and end == size:
            raise Unfit(f"this network has only {_plural(len(linears), 'Linear layer')}")
        raise Unfit(f"the file has {_plural(size - offset, 'byte')} after the last record")
    return plan


def _apply(plan: list[tuple[Matrix, int]], data: bytes) -> None:
    """Writes the values that ``_plan`` located in ``data`` into their matrices, in place."""
    for matrix, offset in plan:
        rows: int = matrix.rows
        cols: int = matrix.cols
        values = np.frombuffer(data, dtype="<f8", count=rows * cols, offset=offset)
        _native.set_values(matrix, values.reshape(rows, cols))


def load_weights(net: NeuralNetwork, path: str | os.PathLike[str], *, strict: bool = True) -> None:
    """Load the values of every ``Linear`` of ``net`` from a file that ``save_weights`` wrote.

    With ``strict`` (the default) the whole file is checked before any value changes: it must
    come from a network with as many layers, whose ``Linear`` layers have the same shapes, and
    hold exactly those records. Otherwise RuntimeError names the path, the first ``Linear`` that
    does not fit and what the file holds. Activation layers leave no trace in the file, so they
    may differ. ``strict=False`` is ``net.loadWeights``: it takes the records it needs from a
    file whose shapes fit, ignores the rest, and stops at the first mismatch with the layers
    before it loaded.

    Values are written in place: nodes, gradients and optimizer state stay. A missing file
    raises FileNotFoundError, a directory IsADirectoryError. A strict load reads only a regular
    file (anything else raises RuntimeError), and at most 64 KiB more than the network's size.

    >>> ts.load_weights(net, pathlib.Path("model.bin"))
    """
    text = _text_path(path)
    if not strict:
        open(text, "rb").close()  # for the errors open() gives
        net.loadWeights(text)
        return
    refused = f"weights file {text!r} does not fit this network"
    # Read once: the values written are the ones checked, whatever happens to the file meanwhile.
    try:
        with regular_file(text) as file:
            wanted = min(file.size, weights_size(net) + _READ_BEYOND)
            data = file.read(0, wanted)
    except Unfit as unfit:
        raise RuntimeError(f"{refused}: {unfit}") from None
    size = file.size if len(data) == wanted else len(data)  # a file cut short meanwhile
    try:
        plan = _plan(net, data, size)
    except Unfit as mismatch:
        held = _describe(data, size)
        raise RuntimeError(f"{refused}: {mismatch}" + (f"; {held}" if held else "")) from None
    _apply(plan, data)
