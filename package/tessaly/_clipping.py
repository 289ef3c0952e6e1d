"""Gradient clipping, in place, before an optimizer steps."""

from __future__ import annotations

import math

from _tessaly import Matrix
from tessaly import _native
from tessaly._parameters import Parameters, matrix_list


def _number(name: str, value: float) -> float:
    number = float(value)
    if math.isnan(number) or number < 0.0:
        raise ValueError(f"{name} must be a number >= 0, not {number!r}")
    return number


def clip_grad_norm(parameters: Parameters, max_norm: float, norm_type: float = 2.0,
                   error_if_nonfinite: bool = False) -> float:
    """Scale every gradient of ``parameters`` by one factor so that their joint norm is at most
    ``max_norm``, and return the norm before clipping.

    The norm is taken over all gradient entries together (``norm_type`` 2.0 by default;
    ``math.inf`` is the largest magnitude). Where it exceeds ``max_norm`` every gradient is
    multiplied by ``max_norm / (norm + 1e-6)``, as PyTorch does; otherwise nothing changes. A
    NaN or infinite norm scales nothing and, with ``error_if_nonfinite``, raises RuntimeError.
    A matrix given twice counts once.

    >>> ts.backward(loss)
    >>> norm = ts.clip_grad_norm(model, max_norm=1.0)
    >>> optimizer.step()
    """
    matrices = _unique(matrix_list(parameters))
    limit = _number("max_norm", max_norm)
    p = float(norm_type)
    if not p > 0.0:
        raise ValueError(f"norm_type must be a number > 0 or math.inf, not {p!r}")
    norm = _native.gradient_norm(matrices, p)
    if not math.isfinite(norm):
        if error_if_nonfinite:
            raise RuntimeError(f"the total norm of order {p} of the gradients is {norm}, so "
                               "they cannot be clipped")
        return norm
    factor = limit / (norm + 1e-6)
    if factor < 1.0:
        _native.scale_gradients(matrices, factor)
    return norm


def clip_grad_value(parameters: Parameters, clip_value: float) -> None:
    """Clamp every gradient entry of ``parameters`` into [-clip_value, clip_value], in place.
    NaN gradients stay NaN.

    >>> ts.clip_grad_value(model, 0.5)
    """
    _native.clamp_gradients(_unique(matrix_list(parameters)), _number("clip_value", clip_value))


def _unique(matrices: list[Matrix]) -> list[Matrix]:
    seen: set[int] = set()
    unique = []
    for matrix in matrices:
        if id(matrix) not in seen:
            seen.add(id(matrix))
            unique.append(matrix)
    return unique
