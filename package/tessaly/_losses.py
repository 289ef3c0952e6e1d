"""Losses in the order users of other libraries expect: (prediction, target)."""

from __future__ import annotations

from typing import Literal

import numpy.typing as npt

from _tessaly import Matrix, Var

_Targets = Matrix | npt.ArrayLike


def cross_entropy(logits: Matrix, targets: _Targets, *, reduction: Literal["mean", "sum"] = "mean") -> Var:
    raise NotImplementedError


def mse_loss(pred: Matrix, target: _Targets, *, reduction: Literal["mean", "sum"] = "mean") -> Var:
    raise NotImplementedError


def l1_loss(pred: Matrix, target: _Targets, *, reduction: Literal["mean", "sum"] = "mean") -> Var:
    raise NotImplementedError


def binary_cross_entropy(probs: Matrix, target: _Targets, *, reduction: Literal["mean", "sum"] = "mean") -> Var:
    raise NotImplementedError


def binary_cross_entropy_with_logits(logits: Matrix, target: _Targets, *,
                                     reduction: Literal["mean", "sum"] = "mean") -> Var:
    raise NotImplementedError
