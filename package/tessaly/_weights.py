"""Weights files with path-like paths, clear errors and a strict check before anything changes."""

from __future__ import annotations

import os

from _tessaly import NeuralNetwork


def save_weights(net: NeuralNetwork, path: str | os.PathLike[str]) -> None:
    raise NotImplementedError


def load_weights(net: NeuralNetwork, path: str | os.PathLike[str], *, strict: bool = True) -> None:
    raise NotImplementedError
