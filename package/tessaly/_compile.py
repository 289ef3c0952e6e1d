"""ts.compile: a network of the library's layers and a loss, run as dense loops with no graph.

The compiled step reads the model's own parameter nodes at every call and adds its gradients
into their ``grad``, so any optimizer then steps the model as after ``ts.backward(loss)``. The
loops are C++ (tessaly._native, package/native/compiled/); here the checks.
"""

from __future__ import annotations

import dataclasses
import functools
import operator
from collections.abc import Callable
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

import _tessaly
from _tessaly import Layer, Linear, Matrix, NeuralNetwork
from tessaly import _losses, _native
from tessaly._module import ACTIVATIONS, Module, Sequential, layer_label
from tessaly._numpy import as_real_array, require_matrix_extents

_COMPILABLE = (Linear, *ACTIVATIONS)


@dataclasses.dataclass(frozen=True)
class _LossKind:
    native: str      # the kind of tessaly._native's compiled loss
    name: str        # the loss's own name, for messages
    role: str = ""   # how a package loss calls its prediction; "" for the network losses
    eps: float = 0.0


# The package's losses take (prediction, target) and check targets as they do.
_PACKAGE_LOSSES: dict[Callable[..., Any], _LossKind] = {
    _losses.mse_loss: _LossKind("squared_error", "mse_loss", "pred"),
    _losses.l1_loss: _LossKind("absolute_error", "l1_loss", "pred"),
    _losses.binary_cross_entropy: _LossKind("clamped_binary_cross_entropy",
                                            "binary_cross_entropy", "probs"),
    _losses.binary_cross_entropy_with_logits: _LossKind("logit_binary_cross_entropy",
                                                        "binary_cross_entropy_with_logits",
                                                        "logits"),
    _losses.cross_entropy: _LossKind("logit_cross_entropy", "cross_entropy", "logits"),
}
# The network losses take (labels, predictions) and a default eps of their own.
_NETWORK_LOSSES: dict[Callable[..., Any], _LossKind] = {
    _tessaly.MSELoss: _LossKind("squared_error", "MSELoss"),
    _tessaly.MAELoss: _LossKind("absolute_error", "MAELoss"),
    _tessaly.BCELoss: _LossKind("binary_cross_entropy", "BCELoss", eps=1e-7),
    _tessaly.CrossEntropyLoss: _LossKind("probability_cross_entropy", "CrossEntropyLoss",
                                         eps=1e-9),
    _tessaly.CrossEntropyLossWithLogits: _LossKind("logit_cross_entropy",
                                                   "CrossEntropyLossWithLogits", eps=1e-9),
}
_CLASS_LOSSES = {"logit_cross_entropy", "probability_cross_entropy"}


@dataclasses.dataclass(frozen=True)
class _ResolvedLoss:
    kind: _LossKind
    eps: float
    mean: bool

    @property
    def package(self) -> bool:
        return bool(self.kind.role)


def _lookup(table: dict[Callable[..., Any], _LossKind], function: object) -> _LossKind | None:
    return next((kind for known, kind in table.items() if known is function), None)


def _resolve_loss(loss: object) -> _ResolvedLoss:
    """The loss function, and the settings a ``functools.partial`` of it gives."""
    function: object = loss
    settings: dict[str, Any] = {}
    if isinstance(loss, functools.partial) and not loss.args:
        function, settings = loss.func, dict(loss.keywords)
    package = _lookup(_PACKAGE_LOSSES, function)
    network = _lookup(_NETWORK_LOSSES, function)
    if package is not None:
        kind = package
        reduction = settings.pop("reduction", "mean")
        _losses._reduction(kind.name, reduction)
        mean = reduction == "mean"
        eps = 0.0
    elif network is not None:
        kind = network
        eps = float(settings.pop("eps", kind.eps))
        mean = True
    else:
        raise TypeError("the loss must be one of the package's (ts.cross_entropy, ts.mse_loss, "
                        "ts.l1_loss, ts.binary_cross_entropy, ts.binary_cross_entropy_with_logits) "
                        "or of the network's (ts.MSELoss, ts.MAELoss, ts.BCELoss, "
                        "ts.CrossEntropyLoss, ts.CrossEntropyLossWithLogits), or a "
                        f"functools.partial of one; not {loss!r}")
    if settings:
        raise TypeError(f"{kind.name} compiles without {', '.join(sorted(settings))}")
    return _ResolvedLoss(kind, eps, mean)


def compilable_layers(model: object) -> list[Layer]:
    """The model's layers, if every one can be compiled; otherwise TypeError naming the first
    that cannot."""
    if isinstance(model, NeuralNetwork):
        layers: list[Any] = list(model.layers)
    elif isinstance(model, Sequential):
        layers = model.layers
    else:
        raise TypeError("ts.compile takes a NeuralNetwork or a ts.Sequential of the library's "
                        f"layers, not {type(model).__name__}")
    for position, layer in enumerate(layers):
        if type(layer) not in _COMPILABLE:
            label = layer_label(layer) if isinstance(layer, Layer) else type(layer).__name__
            raise TypeError(f"layer {position} ({label}) cannot be compiled: only Linear and the "
                            "seven activations can; train this model through the graph")
    return layers


def inputs_array(X: Matrix | npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Inputs as a C-ordered float64 array of rows, as ``ts.from_numpy`` would take them."""
    if isinstance(X, Matrix):
        return _native.to_array(X, False)
    values = as_real_array(X, "inputs")
    if values.ndim == 1:
        values = values.reshape(1, -1)
    elif values.ndim != 2:
        raise ValueError(f"inputs must be a 1-D or 2-D array, not a {values.ndim}-D array of "
                         f"shape {values.shape}")
    require_matrix_extents(values.shape, "inputs")
    return np.ascontiguousarray(values, dtype=np.float64)


class CompiledStep:
    """A model and a loss compiled: the forward pass, the loss and every parameter's gradient
    in dense loops, with no graph. Made by ``ts.compile``.

    It shares the model's parameter nodes: nothing is copied for good, so an optimizer stepping
    the model after ``loss_and_grad`` trains the model itself. Outputs and the loss are bit for
    bit what the recorded graph computes; so are the gradients of a model that uses each
    ``Linear`` once (the sums are taken in the order the backward pass takes them).
    """

    def __init__(self, model: NeuralNetwork | Sequential, loss: Callable[..., Any]) -> None:
        self.model = model
        self.loss = loss
        self._loss = _resolve_loss(loss)
        self._network = _native.CompiledNetwork(compilable_layers(model))

    def predict(self, X: Matrix | npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The model's outputs for the rows of ``X`` (an array or a Matrix), as a new array."""
        return self._network.predict(inputs_array(X))

    def loss_and_grad(self, X: Matrix | npt.ArrayLike, y: Matrix | npt.ArrayLike) -> float:
        """The loss of the model's outputs for ``X`` against ``y``, with every parameter's
        gradient added into its nodes' ``grad``, as ``ts.backward(loss)`` adds it. Targets and
        their errors are the loss's own; the inputs get no gradient.

        >>> value = step.loss_and_grad(x_batch, y_batch)
        >>> optimizer.step(); optimizer.zero_grad()
        """
        return self._run(X, y, True)

    def evaluate(self, X: Matrix | npt.ArrayLike, y: Matrix | npt.ArrayLike) -> float:
        """The loss alone, with no gradient added anywhere."""
        return self._run(X, y, False)

    def _run(self, X: Matrix | npt.ArrayLike, y: Matrix | npt.ArrayLike, gradients: bool) -> float:
        inputs = inputs_array(X)
        width = self._network.output_width(inputs.shape[0], inputs.shape[1])
        labels, classes = self._targets((inputs.shape[0], width), y)
        return self._network.loss_and_grad(inputs, self._loss.kind.native, self._loss.eps,
                                           self._loss.mean, labels, classes, gradients)

    def _targets(self, shape: tuple[int, int], y: Matrix | npt.ArrayLike,
                 ) -> tuple[npt.NDArray[np.float64] | None, list[int] | None]:
        kind = self._loss.kind
        if kind.role:  # the package's losses: their checks, their messages
            if kind.native in _CLASS_LOSSES:
                return None, _losses._class_indices(shape, y)
            values = _losses._target_values(kind.name, kind.role, shape, y)
            return _dense(values), None
        # The network losses: a Matrix of labels, or anything ts.batches takes as one.
        if isinstance(y, Matrix):
            return _native.to_array(y, False), None
        labels = as_real_array(y, "labels")
        if labels.ndim == 1:
            labels = labels.reshape(-1, 1)
        elif labels.ndim != 2:
            raise ValueError(f"labels must be a 1-D or 2-D array, not shape {labels.shape}")
        require_matrix_extents(labels.shape, "labels")
        return _dense(labels), None

    def __repr__(self) -> str:
        return f"CompiledStep({self.model!r}, {self._loss.kind.name})"


def _dense(values: Matrix | npt.NDArray[Any] | npt.ArrayLike) -> npt.NDArray[np.float64]:
    if isinstance(values, Matrix):
        return _native.to_array(values, False)
    return np.ascontiguousarray(values, dtype=np.float64)


def compile(model: NeuralNetwork | Sequential, loss: Callable[..., Any]) -> CompiledStep:
    """Compile ``model`` (a ``NeuralNetwork``, or a ``ts.Sequential`` of the library's layers)
    with ``loss`` (one of the package's five losses or the network's five, or a
    ``functools.partial`` setting its ``reduction`` or ``eps``) into a step that computes the
    forward pass, the loss and the gradients as dense loops, with no graph.

    A layer that cannot be compiled (a module of your own) raises TypeError naming it.

    >>> step = ts.compile(net, ts.cross_entropy)
    >>> loss = step.loss_and_grad(x_batch, y_batch)
    >>> optimizer.step(); optimizer.zero_grad()
    """
    return CompiledStep(model, loss)


def set_num_threads(count: SupportsIndex) -> None:
    """How many threads compiled steps and ``ts.fit`` may use (1 at first). Work is only shared
    where every sum keeps its order, so results are the same for any count.

    >>> ts.set_num_threads(2)
    """
    number = operator.index(count)
    if number < 1:
        raise ValueError(f"the thread count must be at least 1, not {number}")
    _native.set_num_threads(number)


def get_num_threads() -> int:
    """How many threads compiled steps may use."""
    return _native.get_num_threads()


def compiles(model: object) -> bool:
    """Whether ``model`` can be compiled."""
    if isinstance(model, Module) and not isinstance(model, Sequential):
        return False
    try:
        compilable_layers(model)
    except TypeError:
        return False
    return True
