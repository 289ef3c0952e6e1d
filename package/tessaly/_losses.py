"""Losses in the order users of other libraries expect: (prediction, target).

Each returns a Var recorded on the graph, so ``ts.backward(loss)`` reaches the weights. Terms
are summed row by row from an untracked 0.0, as the core's losses sum them; ``"mean"`` then
divides by the number of terms. The graphs are built in C++ (tessaly._native); here every
argument is checked before any node is made.
"""

from __future__ import annotations

from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from _tessaly import Matrix, Var
from tessaly import _native
from tessaly._numpy import as_real_array, from_numpy

_Targets = Matrix | npt.ArrayLike

_REDUCTIONS = {"mean": _native.Reduction.MEAN, "sum": _native.Reduction.SUM}


def _reduction(loss: str, reduction: object) -> _native.Reduction:
    if isinstance(reduction, str) and reduction in _REDUCTIONS:
        return _REDUCTIONS[reduction]
    raise ValueError(f"{loss}: reduction must be 'mean' or 'sum', not {reduction!r}")


def _prediction(loss: str, role: str, value: object) -> Matrix:
    if not isinstance(value, Matrix):
        raise TypeError(f"{loss}: {role} must be a Matrix, not {type(value).__name__}")
    return value


def _shape(matrix: Matrix) -> tuple[int, int]:
    return (matrix.rows, matrix.cols)


def _target_values(loss: str, role: str, shape: tuple[int, int],
                   target: _Targets) -> Matrix | npt.NDArray[Any]:
    """The target as it is if it is a Matrix of the prediction's shape, else as an array of that
    shape. A 1-D target of n values matches a prediction of one row or one column of n entries.
    """
    if isinstance(target, Matrix):
        if _shape(target) != shape:
            raise ValueError(f"{loss}: {role} has shape {shape} but target has shape "
                             f"{_shape(target)}")
        return target
    values = as_real_array(target, f"{loss}: target")
    if values.ndim == 1 and shape in ((1, len(values)), (len(values), 1)):
        values = values.reshape(shape)
    if values.shape != shape:
        raise ValueError(f"{loss}: {role} has shape {shape} but target has shape {values.shape}")
    return values


def _as_matrix(target: Matrix | npt.NDArray[Any]) -> Matrix:
    # Targets given as data are constants: they receive no gradient.
    return target if isinstance(target, Matrix) else from_numpy(target, requires_grad=False)


def _require_probabilities(probs: Matrix) -> None:
    values = _native.to_array(probs, False)
    outside = ~((values >= 0.0) & (values <= 1.0))  # NaN compares false both ways
    if outside.any():
        i, j = np.argwhere(outside)[0]
        raise ValueError(f"binary_cross_entropy: probs at row {i}, column {j} is "
                         f"{float(values[i, j])}, not a probability in [0, 1]")


def _label_array(targets: _Targets) -> tuple[npt.NDArray[Any], tuple[int, ...]]:
    """The labels as a 1-D array, and the targets' shape for messages."""
    if isinstance(targets, Matrix):
        if targets.cols != 1:
            raise ValueError("cross_entropy: a Matrix of targets must have one column of class "
                             f"indices, not shape {_shape(targets)}")
        return _native.to_array(targets, False)[:, 0], _shape(targets)
    if isinstance(targets, (list, tuple)) and any(isinstance(t, (bool, np.bool_)) for t in targets):
        raise TypeError("cross_entropy: targets must be class indices, not booleans")
    labels = np.asarray(targets)
    if labels.dtype.kind == "b":
        raise TypeError("cross_entropy: targets must be class indices, not booleans")
    if labels.dtype.kind not in "iuf":
        raise TypeError(f"cross_entropy: targets must be class indices, not {labels.dtype} values")
    if labels.ndim != 1:
        raise ValueError("cross_entropy: targets must be a 1-D array of class indices or a "
                         f"one-column Matrix, not shape {labels.shape}")
    return labels, labels.shape


def _class_indices(logits_shape: tuple[int, int], targets: _Targets) -> list[int]:
    labels, shape = _label_array(targets)
    rows, classes = logits_shape
    if len(labels) != rows:
        raise ValueError(f"cross_entropy: logits has shape {logits_shape} but targets has "
                         f"shape {shape}")
    whole = np.isfinite(labels) & (labels == np.floor(labels))
    in_range = (labels >= 0) & (labels < classes)
    bad = np.flatnonzero(~(whole & in_range))
    if bad.size:
        row = int(bad[0])
        value = labels[row].item()
        if not whole[row]:
            raise ValueError(f"cross_entropy: target at row {row} is {value}, not a class index")
        span = f"{classes} class{'' if classes == 1 else 'es'} (0 to {classes - 1})"
        raise ValueError(f"cross_entropy: target at row {row} is {value}, but logits has "
                         + (span if classes else "no classes"))
    return list(labels.astype(np.int64).tolist())


def cross_entropy(logits: Matrix, targets: _Targets, *,
                  reduction: Literal["mean", "sum"] = "mean") -> Var:
    """Softmax cross-entropy, logits first: logsumexp(row) - row[k] for each row of ``logits``
    and its class k in ``targets``, the log-sum-exp shifted by the row's maximum so that no logit
    overflows. ``"mean"`` (the default) divides the sum by the number of rows; ``"sum"`` does not.

    ``targets`` holds one class index per row: a one-column Matrix, a 1-D integer array or a
    list (whole-number floats are accepted). It never receives gradient. Refused, before any node
    is made: a non-Matrix ``logits`` or boolean targets (TypeError); another reduction, a count
    other than the rows of ``logits``, or a label that is not a whole number in 0 .. cols - 1
    (ValueError, naming its row).

    >>> loss = ts.cross_entropy(logits, y)
    """
    _prediction("cross_entropy", "logits", logits)
    side = _reduction("cross_entropy", reduction)
    return _native.cross_entropy(logits, _class_indices(_shape(logits), targets), side)


def mse_loss(pred: Matrix, target: _Targets, *, reduction: Literal["mean", "sum"] = "mean") -> Var:
    """Squared error, prediction first: (pred - target)^2 of each entry, summed row by row.
    ``"mean"`` (the default) divides by the number of entries, ``"sum"`` does not.

    ``target`` is a Matrix of pred's shape (if it tracks, it receives gradient too) or an array
    or list taken as constants; a 1-D one also matches a one-row or one-column ``pred``.
    Refused, before any node is made: a non-Matrix ``pred`` or non-real targets (TypeError),
    another shape or another reduction (ValueError).

    >>> loss = ts.mse_loss(net.forward(x), y)
    """
    _prediction("mse_loss", "pred", pred)
    side = _reduction("mse_loss", reduction)
    target_matrix = _as_matrix(_target_values("mse_loss", "pred", _shape(pred), target))
    return _native.mse_loss(pred, target_matrix, side)


def l1_loss(pred: Matrix, target: _Targets, *, reduction: Literal["mean", "sum"] = "mean") -> Var:
    """Absolute error, prediction first: |pred - target| of each entry, summed row by row.
    ``"mean"`` (the default) divides by the number of entries, ``"sum"`` does not. Targets and
    refusals as ``mse_loss``.

    >>> loss = ts.l1_loss(net.forward(x), y)
    """
    _prediction("l1_loss", "pred", pred)
    side = _reduction("l1_loss", reduction)
    target_matrix = _as_matrix(_target_values("l1_loss", "pred", _shape(pred), target))
    return _native.l1_loss(pred, target_matrix, side)


def binary_cross_entropy(probs: Matrix, target: _Targets, *,
                         reduction: Literal["mean", "sum"] = "mean") -> Var:
    """Binary cross-entropy, probabilities first: -(y log p + (1 - y) log(1 - p)) of each p in
    ``probs`` and its target y, with no eps added. Each logarithm is floored at -100 (where it is
    floored its derivative is 0), so p = 0 or 1 stays finite. ``"mean"`` (the default) divides
    by the number of entries, ``"sum"`` does not.

    Targets and refusals as ``mse_loss``; also refused: a probability outside [0, 1] or NaN
    (ValueError, naming its row and column).

    >>> loss = ts.binary_cross_entropy(scores.sigmoid(), y)
    """
    _prediction("binary_cross_entropy", "probs", probs)
    side = _reduction("binary_cross_entropy", reduction)
    values = _target_values("binary_cross_entropy", "probs", _shape(probs), target)
    _require_probabilities(probs)
    return _native.binary_cross_entropy(probs, _as_matrix(values), side)


def binary_cross_entropy_with_logits(logits: Matrix, target: _Targets, *,
                                     reduction: Literal["mean", "sum"] = "mean") -> Var:
    """Binary cross-entropy of sigmoid(x), logits first, without taking the sigmoid:
    max(x, 0) - x y + log1p(exp(-|x|)) for each x in ``logits`` and its target y, finite for any
    finite logit (+-1000 included). Its derivatives are sigmoid(x) - y for x and -x for y.
    ``"mean"`` (the default) divides by the number of entries, ``"sum"`` does not. Targets and
    refusals as ``mse_loss``.

    >>> loss = ts.binary_cross_entropy_with_logits(scores, y)
    """
    _prediction("binary_cross_entropy_with_logits", "logits", logits)
    side = _reduction("binary_cross_entropy_with_logits", reduction)
    values = _target_values("binary_cross_entropy_with_logits", "logits", _shape(logits), target)
    return _native.binary_cross_entropy_with_logits(logits, _as_matrix(values), side)
