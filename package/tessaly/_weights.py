"""Weights files with path-like paths, clear errors and a strict check before anything changes."""

from __future__ import annotations

import errno
import os

from _tessaly import NeuralNetwork
from tessaly import _native
from tessaly._files import Unfit, regular_file

# A strict load reads this much past the size the network fixes, so that a file a little too
# long is described in full; a longer one is described from that much of its start.
_READ_BEYOND = 64 * 1024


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


def weights_size(net: NeuralNetwork) -> int:
    """The size of ``net``'s weights file: the only size a strict load takes."""
    return _native.weights_size(net)


def check_fit(net: NeuralNetwork, data: bytes, size: int | None = None) -> None:
    """Raises Unfit with the first thing in ``data`` that does not fit ``net``, in file order.
    ``data`` is the file, or the start of a file of ``size`` bytes that cannot fit."""
    mismatch = _native.weights_mismatch(net, data, len(data) if size is None else size)
    if mismatch:
        raise Unfit(mismatch)


def write_weights(net: NeuralNetwork, data: bytes) -> None:
    """Writes the values of ``data``, a file that ``check_fit`` passed, into ``net`` in place."""
    _native.load_checked_weights(net, data)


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
        check_fit(net, data, size)
    except Unfit as mismatch:
        held = _native.describe_weights(data, size)
        raise RuntimeError(f"{refused}: {mismatch}" + (f"; {held}" if held else "")) from None
    write_weights(net, data)
