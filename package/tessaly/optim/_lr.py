"""The learning rate of any optimizer: the package's, or the contract's, whose rate is a field
that _tessaly does not show."""

from __future__ import annotations

from typing import Protocol

from _tessaly import Optimizer as ContractOptimizer
from tessaly import _native


class HasLearningRate(Protocol):
    lr: float


AnyOptimizer = HasLearningRate | ContractOptimizer


def get_lr(optimizer: AnyOptimizer) -> float:
    if isinstance(optimizer, ContractOptimizer):
        return _native.learning_rate(optimizer)
    return float(optimizer.lr)


def set_lr(optimizer: AnyOptimizer, rate: float) -> None:
    if isinstance(optimizer, ContractOptimizer):
        _native.set_learning_rate(optimizer, rate)
    else:
        optimizer.lr = rate
