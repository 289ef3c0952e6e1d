"""Looking at a network: its named parameters and a summary table."""

from __future__ import annotations

from _tessaly import Matrix, NeuralNetwork


def parameters(net: NeuralNetwork) -> dict[str, Matrix]:
    raise NotImplementedError


def summary(net: NeuralNetwork) -> str:
    raise NotImplementedError
