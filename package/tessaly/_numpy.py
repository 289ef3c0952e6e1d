"""numpy arrays in and out of matrices. The copying is C++ (tessaly._native); here the checks."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from _tessaly import Matrix
from tessaly import _native

# Kinds that are real numbers: booleans, signed and unsigned integers, floats.
_REAL_KINDS = "biuf"

# A Matrix counts its rows and columns in signed 32 bits.
_MAX_EXTENT = 2**31 - 1


def as_real_array(values: npt.ArrayLike, name: str = "array") -> npt.NDArray[np.generic]:
    """``values`` as an array of real numbers, or a TypeError naming what it holds instead."""
    array = np.asarray(values)
    if array.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers or booleans, not {array.dtype} values")
    return array


def require_matrix_extents(shape: tuple[int, ...], name: str = "array") -> None:
    """ValueError naming ``shape`` if an extent exceeds what a Matrix holds; checked before
    anything is converted, so that such an array is not first copied to float64."""
    if any(extent > _MAX_EXTENT for extent in shape):
        raise ValueError(f"{name} of shape {shape} does not fit a Matrix, which has at most "
                         f"{_MAX_EXTENT} rows and columns")


def from_numpy(array: npt.ArrayLike, requires_grad: bool = True) -> Matrix:
    """A new Matrix holding the values of a 1-D or 2-D array, one fresh node per entry.

    Any real or boolean dtype, strides and order are taken (values become float64), and so is
    anything ``numpy.asarray`` takes, such as nested lists. A 1-D array becomes one row.

    >>> m = ts.from_numpy(np.array([[1, 2], [3, 4]]))
    >>> m.rows, m.cols, m[1, 0].val
    (2, 2, 3.0)
    """
    values = as_real_array(array)
    if values.ndim not in (1, 2):
        raise ValueError(f"a Matrix is made from a 1-D or 2-D array, not a {values.ndim}-D array "
                         f"of shape {values.shape}")
    require_matrix_extents(values.shape)
    if values.ndim == 1:
        values = values.reshape(1, -1)
    return _native.from_array(values, bool(requires_grad))


def to_numpy(matrix: Matrix, grad: bool = False) -> npt.NDArray[np.float64]:
    """A new float64 array of shape (rows, cols) with the matrix's values, or with its
    gradients when ``grad`` is true.

    >>> ts.to_numpy(ts.Matrix(2, 3)).shape
    (2, 3)
    """
    if not isinstance(matrix, Matrix):
        raise TypeError(f"to_numpy takes a Matrix, not {type(matrix).__name__}")
    return _native.to_array(matrix, bool(grad))
