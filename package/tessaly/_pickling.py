"""Pickling and copying of matrices, layers, networks and optimizers, registered with copyreg
when the package is imported, so the extension's classes gain no methods.

What is kept: a matrix's values, gradients and tracking flags (not its history: a rebuilt entry
has no parents); a layer's kind, alpha and weights; a network's layers in order, a layer listed
twice staying one layer; an optimizer's hyperparameters, step count and buffers, bound to the
network pickled with it. A layer's matrices are pickled as matrices, so anything pickled
beside it that holds them (a ``ts.optim`` optimizer) comes back holding the new layer's.
``copy.deepcopy`` gives independent objects; ``copy.copy`` is shallow, as for any Python
object: a copied matrix has nodes of its own, while a copied layer or network shares its parts.
"""

from __future__ import annotations

import copyreg
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import _tessaly
from _tessaly import (
    ELU,
    Layer,
    LeakyReLU,
    Linear,
    Matrix,
    NeuralNetwork,
    Optimizer,
    ReLU,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
    Var,
)
from tessaly import _native

EntryState = tuple[bool, npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]
Reduced = tuple[Callable[..., Any], tuple[Any, ...]]


def entry_state(matrix: Matrix) -> EntryState:
    """The matrix's own flag, then its values, gradients and entry flags as arrays."""
    return (_native.matrix_requires_grad(matrix), _native.to_array(matrix, False),
            _native.to_array(matrix, True), _native.entry_flags(matrix))


def restore_entries(matrix: Matrix, values: npt.NDArray[Any], grads: npt.NDArray[Any], flags: npt.NDArray[Any]) -> None:
    """Gives the fresh entries of ``matrix`` these values, gradients and tracking flags."""
    # New entries rather than noGrad(): that clears history, which a backward pass under way
    # (a load from a signal handler) refuses.
    for i, j in np.argwhere(flags != _native.entry_flags(matrix)).tolist():
        matrix[i, j] = Var(0.0, bool(flags[i, j]))
    _native.set_values(matrix, values)
    _native.set_grads(matrix, grads)


def _rebuild_matrix(requires_grad: bool, values: npt.NDArray[Any], grads: npt.NDArray[Any], flags: npt.NDArray[Any]) -> Matrix:
    rows, cols = values.shape
    matrix = Matrix(rows, cols, requires_grad)
    restore_entries(matrix, values, grads, flags)
    return matrix


def _rebuild_var(val: float, grad: float, requires_grad: bool) -> Var:
    var = Var(val, requires_grad)
    var.grad = grad
    return var


def unseeded_linear(in_dim: int, out_dim: int) -> Linear:
    """A Linear whose weights are about to be overwritten: drawing them moves no seed sequence."""
    previous = _native.suspend_seed_draws(True)
    try:
        return Linear(in_dim, out_dim)
    finally:
        _native.suspend_seed_draws(previous)


def _rebuild_linear(W: EntryState, b: EntryState) -> Linear:
    # What pickles made before layers shared their matrices' nodes hold.
    rows, cols = W[1].shape
    layer = unseeded_linear(rows, cols)
    restore_entries(layer.W, *W[1:])
    restore_entries(layer.b, *b[1:])
    return layer


def _rebuild_linear_around(W: Matrix, b: Matrix) -> Linear:
    """A Linear whose entries are the nodes of ``W`` and ``b``. Pickled with a layer, its
    matrices come back as objects of their own; an optimizer pickled beside it that holds those
    matrices gets the same objects back, so it steps this layer's nodes."""
    layer = unseeded_linear(W.rows, W.cols)
    _native.share_entries(layer.W, W)
    _native.share_entries(layer.b, b)
    return layer


def _reduce_matrix(matrix: Matrix) -> Reduced:
    return _rebuild_matrix, entry_state(matrix)


def _reduce_var(var: Var) -> Reduced:
    return _rebuild_var, (var.val, var.grad, _native.var_requires_grad(var))


def _reduce_linear(layer: Linear) -> Reduced:
    return _rebuild_linear_around, (layer.W, layer.b)


def _reduce_plain(layer: Layer) -> Reduced:
    return type(layer), ()


def _reduce_with_alpha(layer: Layer) -> Reduced:
    return type(layer), (_native.activation_alpha(layer),)


def _rebuild_network(layers: Sequence[Layer]) -> NeuralNetwork:
    return NeuralNetwork(list(layers))


def _reduce_network(net: NeuralNetwork) -> Reduced:
    return _rebuild_network, (list(net.layers),)


OptimizerState = tuple[str, dict[str, float], int | None, list[npt.NDArray[Any]]]


def network_optimizers() -> list[type[Optimizer]]:
    """Every optimizer class of _tessaly: each is bound as a direct subclass of Optimizer."""
    return Optimizer.__subclasses__()


def optimizer_state(optimizer: Optimizer) -> OptimizerState:
    """(class name, hyperparameters, step count or None, buffers) of ``optimizer``."""
    kind, hyper, steps, buffers = _native.optimizer_state(optimizer)
    return kind, dict(hyper), steps, list(buffers)


def new_optimizer(kind: str, net: NeuralNetwork, hyper: dict[str, float]) -> Optimizer:
    cls = getattr(_tessaly, kind)
    if not (isinstance(cls, type) and issubclass(cls, Optimizer)):
        raise ValueError(f"{kind!r} is not an optimizer of this library")
    optimizer: Optimizer = cls(hyper["learning_rate"], net)
    return optimizer


def _rebuild_optimizer(kind: str, net: NeuralNetwork, hyper: dict[str, float], steps: int | None,
                       buffers: list[npt.NDArray[Any]]) -> Optimizer:
    optimizer = new_optimizer(kind, net, hyper)
    _native.restore_optimizer(optimizer, hyper, steps, buffers)
    return optimizer


def _reduce_optimizer(optimizer: Optimizer) -> Reduced:
    kind, hyper, steps, buffers = optimizer_state(optimizer)
    return _rebuild_optimizer, (kind, _native.optimizer_model(optimizer), hyper, steps, buffers)


def register() -> None:
    copyreg.pickle(Matrix, _reduce_matrix)
    copyreg.pickle(Var, _reduce_var)
    copyreg.pickle(Linear, _reduce_linear)
    for plain in (ReLU, Sigmoid, Tanh, SiLU, Softmax):
        copyreg.pickle(plain, _reduce_plain)
    for with_alpha in (LeakyReLU, ELU):
        copyreg.pickle(with_alpha, _reduce_with_alpha)
    copyreg.pickle(NeuralNetwork, _reduce_network)
    for optimizer in network_optimizers():
        copyreg.pickle(optimizer, _reduce_optimizer)
