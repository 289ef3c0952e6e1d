"""Matrix steps beyond the operators: transpose, reductions, entry-wise arithmetic, selection.

Steps that compute build new nodes with the Var operations, so gradients flow back through
them; ``transpose`` and ``take`` only rearrange, so their results share the entries' nodes, as
a row read ``M[i]`` does. The C++ is in tessaly._native; here the checks.
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import SupportsIndex, overload

import numpy as np

from _tessaly import Matrix, Var
from tessaly import _native

Index = SupportsIndex | slice | Sequence[SupportsIndex] | np.ndarray


def _require_matrix(value: object, role: str = "matrix") -> Matrix:
    if not isinstance(value, Matrix):
        raise TypeError(f"{role} must be a Matrix, not {type(value).__name__}")
    return value


def _axis(axis: SupportsIndex) -> _native.Axis:
    """0 or -2: down the rows; 1 or -1: along the columns (numpy's meaning for 2-D arrays)."""
    number = operator.index(axis)
    if number in (0, -2):
        return _native.Axis.ROWS
    if number in (1, -1):
        return _native.Axis.COLUMNS
    raise ValueError(f"axis {number} is out of bounds for a Matrix, which has 2 axes")


def transpose(matrix: Matrix) -> Matrix:
    """The (cols, rows) matrix whose entry (j, i) is the node at (i, j) of ``matrix``.

    >>> ts.transpose(ts.Matrix(2, 3)).rows
    3
    """
    return _native.transpose(_require_matrix(matrix))


@overload
def sum(matrix: Matrix, axis: None = None) -> Var: ...
@overload
def sum(matrix: Matrix, axis: SupportsIndex) -> Matrix: ...
def sum(matrix: Matrix, axis: SupportsIndex | None = None) -> Var | Matrix:
    """The sum of all entries as a Var, or along an axis as a matrix: ``axis=0`` sums down the
    rows (1 x cols), ``axis=1`` along each row (rows x 1).

    Each sum is the chain ((0 + a) + b) + ... in row-major order, as a matmul entry is summed.

    >>> loss = ts.sum(errors.pow(2))
    """
    _require_matrix(matrix)
    if axis is None:
        return _native.sum_all(matrix)
    return _native.sum_along(matrix, _axis(axis))


@overload
def mean(matrix: Matrix, axis: None = None) -> Var: ...
@overload
def mean(matrix: Matrix, axis: SupportsIndex) -> Matrix: ...
def mean(matrix: Matrix, axis: SupportsIndex | None = None) -> Var | Matrix:
    """``sum(matrix, axis)`` divided by the number of entries summed (NaN for none, as numpy).

    >>> ts.mean(ts.from_numpy([[1.0, 2.0], [3.0, 6.0]]), axis=0)  # [[2.0, 4.0]]
    """
    _require_matrix(matrix)
    if axis is None:
        return _native.sum_all(matrix) / float(matrix.rows * matrix.cols)
    side = _axis(axis)
    count = matrix.rows if side == _native.Axis.ROWS else matrix.cols
    return _native.sum_along(matrix, side) / float(count)


def add(a: Matrix, b: Matrix | float) -> Matrix:
    """``a + b``: ``b`` is a number or a matrix broadcast as ``+`` broadcasts (same shape,
    1 x 1, one row or one column)."""
    return _require_matrix(a, "a") + b


def subtract(a: Matrix, b: Matrix | float) -> Matrix:
    """``a - b``, broadcasting ``b`` as ``add`` does."""
    return _require_matrix(a, "a") - b


def multiply(a: Matrix, b: Matrix | float) -> Matrix:
    """The entry-wise product, broadcasting ``b`` as ``add`` does; a number scales every entry.

    >>> masked = ts.multiply(activations, keep)  # keep: same shape, or one row, one column
    """
    _require_matrix(a, "a")
    if isinstance(b, Matrix):
        return _native.multiply(a, b)
    return a * float(b)


def divide(a: Matrix, b: Matrix | float) -> Matrix:
    """The entry-wise quotient, broadcasting ``b`` as ``add`` does. Dividing by zero gives the
    infinities and NaNs of floating point, as ``/`` by a number does."""
    _require_matrix(a, "a")
    if isinstance(b, Matrix):
        return _native.divide(a, b)
    return a / float(b)


def _positions(index: Index, size: int, axis: int) -> list[int]:
    if isinstance(index, slice):
        return list(range(*index.indices(size)))
    if isinstance(index, np.ndarray) and index.dtype.kind not in "iu":
        raise TypeError(f"take indices must be integers, not {index.dtype} values"
                        + ("; for a boolean mask use numpy.flatnonzero(mask)"
                           if index.dtype.kind == "b" else ""))
    items = [index] if not isinstance(index, (Sequence, np.ndarray)) else list(index)
    positions = []
    for item in items:
        if isinstance(item, (bool, np.bool_)):
            raise TypeError("take indices must be integers, not booleans; for a boolean mask "
                            "use numpy.flatnonzero(mask)")
        k = operator.index(item)
        if not -size <= k < size:
            raise IndexError(f"index {k} is out of bounds for axis {axis} with size {size}")
        positions.append(k + size if k < 0 else k)
    return positions


def take(matrix: Matrix, index: Index, axis: SupportsIndex = 0) -> Matrix:
    """The rows (``axis=0``) or columns (``axis=1``) at ``index``: an integer, a slice or a
    sequence of integers (negative ones count from the end; repeats allowed). The result is
    always a matrix and shares the selected nodes, so gradients reach ``matrix``.

    >>> first_two = ts.take(m, slice(0, 2))
    >>> last_column = ts.take(m, -1, axis=1)
    """
    _require_matrix(matrix)
    side = _axis(axis)
    size = matrix.rows if side == _native.Axis.ROWS else matrix.cols
    positions = _positions(index, size, int(side.value))
    return _native.take(matrix, positions, side)
