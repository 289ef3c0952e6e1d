"""Mini-batches of (inputs, targets) matrices from arrays."""

from __future__ import annotations

import operator
from collections.abc import Iterator

import numpy as np
import numpy.typing as npt

from _tessaly import Matrix
from tessaly import _native
from tessaly._numpy import as_real_array, require_matrix_extents


def batches(X: npt.ArrayLike, y: npt.ArrayLike, batch_size: int = 32, shuffle: bool = True,
            seed: int | np.random.Generator | None = None,
            drop_last: bool = False) -> Iterator[tuple[Matrix, Matrix]]:
    """One pass over the samples in ``(inputs, targets)`` matrix pairs of ``batch_size`` rows.

    ``X`` is (N, features). ``y`` is (N, outputs), or 1-D: class labels (or single targets)
    that become the (N, 1) column the cross-entropy losses take. Neither matrix tracks
    gradients. With ``shuffle`` the order is drawn from ``numpy.random.default_rng(seed)``: a
    fixed integer seed gives the same order on every call, so pass a ``numpy.random.Generator``
    (or ``seed=epoch``) for a new order each epoch. ``drop_last`` leaves out a last, smaller
    batch. Arguments are checked when called, before the first batch.

    >>> rng = np.random.default_rng(0)
    >>> for x, t in ts.batches(X, labels, batch_size=64, seed=rng):
    ...     loss = ts.CrossEntropyLossWithLogits(t, net.forward(x))
    """
    inputs = as_real_array(X, "X")
    targets = as_real_array(y, "y")
    if inputs.ndim != 2:
        raise ValueError(f"X must be 2-D (samples, features), not of shape {inputs.shape}; "
                         "for one feature use X.reshape(-1, 1)")
    if targets.ndim == 1:
        targets = targets.reshape(-1, 1)
    elif targets.ndim != 2:
        raise ValueError(f"y must be 1-D (labels) or 2-D (samples, outputs), not of shape "
                         f"{targets.shape}")
    if len(inputs) != len(targets):
        raise ValueError(f"X has {len(inputs)} samples but y has {len(targets)}")
    size = operator.index(batch_size)
    if size < 1:
        raise ValueError(f"batch_size must be at least 1, not {size}")
    count = len(inputs)
    # Each batch is a Matrix: its rows (at most the batch size) and columns must fit one.
    largest = min(size, count)
    require_matrix_extents((largest, inputs.shape[1]), "a batch of X")
    require_matrix_extents((largest, targets.shape[1]), "a batch of y")
    order = np.random.default_rng(seed).permutation(count) if shuffle else np.arange(count)
    end = count - count % size if drop_last else count
    # Converted once, so each batch is one gather and one copy into nodes.
    inputs = np.ascontiguousarray(inputs, dtype=np.float64)
    targets = np.ascontiguousarray(targets, dtype=np.float64)

    def generate() -> Iterator[tuple[Matrix, Matrix]]:
        for start in range(0, end, size):
            rows = order[start:start + size]
            yield (_native.from_array(inputs[rows], False),
                   _native.from_array(targets[rows], False))

    return generate()
