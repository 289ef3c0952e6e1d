"""Models and layers written in Python: ``Module`` finds its parts by looking at its attributes,
and ``Sequential`` chains them.

A module's parts are the attributes holding a ``Matrix``, a ``Module``, one of the library's
layers, a ``NeuralNetwork``, or a list or tuple of these, in the order they were first assigned.
Nothing is registered by hand and no ``__init__`` of the base needs calling: the attributes are
the registry, so a module pickles and copies as any Python object does.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from _tessaly import (
    ELU,
    Layer,
    LeakyReLU,
    Linear,
    Matrix,
    NeuralNetwork,
    ReLU,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
)
from tessaly import _native
from tessaly._numpy import as_real_array

# The library's seven activation layers.
ACTIVATIONS = (ReLU, LeakyReLU, Sigmoid, Tanh, SiLU, ELU, Softmax)


def _is_part(value: object) -> bool:
    if isinstance(value, (Matrix, Layer, NeuralNetwork, Module)):
        return True
    if isinstance(value, (list, tuple)):
        return len(value) > 0 and all(_is_part(item) for item in value)
    return False


def layer_label(layer: Layer) -> str:
    """The layer's name, and its class where that is a subclass's."""
    name: str = layer.name
    kind = type(layer).__name__
    return name if name.startswith(kind + "(") else f"{name} [{kind}]"


def _join(prefix: str, name: str) -> str:
    return f"{prefix}.{name}" if prefix else name


def _parts_of(holder: object) -> Iterator[tuple[str, object]]:
    """The direct parts of a module, a network or a list, each with its name in the holder."""
    if isinstance(holder, Module):
        for name, value in vars(holder).items():
            if _is_part(value):
                yield name, value
    elif isinstance(holder, NeuralNetwork):
        for position, layer in enumerate(holder.layers):
            yield str(position), layer
    elif isinstance(holder, (list, tuple)):
        for position, item in enumerate(holder):
            yield str(position), item


def _flatten(holder: object, prefix: str = "") -> Iterator[tuple[str, object]]:
    """The direct parts of ``holder``, the items of its lists in their place."""
    for name, part in _parts_of(holder):
        full = _join(prefix, name)
        if isinstance(part, (list, tuple)):
            yield from _flatten(part, full)
        else:
            yield full, part


def walk(holder: object, prefix: str = "") -> Iterator[tuple[str, object]]:
    """Every part below ``holder``, depth first in registration order, lists looked through."""
    for name, part in _flatten(holder, prefix):
        yield name, part
        yield from walk(part, name)


def _matrices(holder: object, prefix: str = "") -> Iterator[tuple[str, Matrix]]:
    """Every matrix in the tree, a ``Linear`` giving ``W`` then ``b``, each object once."""
    seen: dict[int, object] = {}  # holds what it saw, so that no id is reused meanwhile
    for name, part in walk(holder, prefix):
        if id(part) in seen:
            continue
        seen[id(part)] = part
        if isinstance(part, Linear):
            for attribute in ("W", "b"):
                matrix: Matrix = getattr(part, attribute)
                if id(matrix) not in seen:
                    seen[id(matrix)] = matrix
                    yield _join(name, attribute), matrix
        elif isinstance(part, Matrix):
            yield name, part


def named_matrices(holder: object, *, trainable_only: bool) -> Iterator[tuple[str, Matrix]]:
    """The matrices of a module or network by name; with ``trainable_only`` only those that
    track gradients (every ``Linear``'s, and the matrices made with ``requires_grad=True``)."""
    for name, matrix in _matrices(holder):
        if not trainable_only or _native.matrix_requires_grad(matrix):
            yield name, matrix


class IncompatibleKeys(NamedTuple):
    """What ``load_state_dict(strict=False)`` left out: names the module has and the state
    lacks, and names the state has and the module lacks."""

    missing_keys: list[str]
    unexpected_keys: list[str]


def _shape(rows: int, cols: int) -> str:
    return f"({rows}, {cols})"


class Module:
    """The base of a model or layer written in Python.

    Assign its parts as attributes (matrices, library layers, networks, other modules, or lists
    of them) and write ``forward``; calling the module calls ``forward``. ``parameters()``
    then yields every trainable matrix, which the ``ts.optim`` optimizers step::

        class Residual(ts.Module):
            def __init__(self, width: int) -> None:
                self.inner = ts.Linear(width, width)
                self.act = ts.Tanh()

            def forward(self, x: ts.Matrix) -> ts.Matrix:
                return x + self.act.forward(self.inner.forward(x))
    """

    def forward(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError(f"{type(self).__name__} defines no forward()")

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.forward(*args, **kwargs)

    def named_parameters(self, prefix: str = "") -> Iterator[tuple[str, Matrix]]:
        """``(name, matrix)`` for every trainable matrix once, in registration order: a
        ``Linear`` at ``block.0`` gives ``"block.0.W"`` then ``"block.0.b"``."""
        for name, matrix in named_matrices(self, trainable_only=True):
            yield _join(prefix, name), matrix

    def parameters(self) -> Iterator[Matrix]:
        """Every trainable matrix once, in registration order."""
        for _, matrix in self.named_parameters():
            yield matrix

    def named_modules(self, prefix: str = "") -> Iterator[tuple[str, Module | Layer | NeuralNetwork]]:
        """This module (named ``prefix``) and every module, layer and network below it, once
        each, depth first."""
        yield prefix, self
        seen = {id(self)}
        for name, part in walk(self, prefix):
            if isinstance(part, (Module, Layer, NeuralNetwork)) and id(part) not in seen:
                seen.add(id(part))
                yield name, part

    def modules(self) -> Iterator[Module | Layer | NeuralNetwork]:
        for _, module in self.named_modules():
            yield module

    def named_children(self) -> Iterator[tuple[str, Module | Layer | NeuralNetwork]]:
        """The modules, layers and networks held directly (lists looked through), once each."""
        seen: set[int] = set()
        for name, part in _flatten(self):
            if isinstance(part, (Module, Layer, NeuralNetwork)) and id(part) not in seen:
                seen.add(id(part))
                yield name, part

    def children(self) -> Iterator[Module | Layer | NeuralNetwork]:
        for _, child in self.named_children():
            yield child

    def zero_grad(self) -> None:
        """Clear the gradients, use counts and parent lists of every parameter, as an
        optimizer's ``resetGrad()`` does for a network's layers. Raises RuntimeError, changing
        nothing, if a backward pass is running on this thread (called from a signal handler)."""
        _native.clear_gradients(list(self.parameters()))

    def state_dict(self) -> dict[str, npt.NDArray[np.float64]]:
        """Every matrix's values (constant matrices too), by name, as new float64 arrays."""
        return {name: _native.to_array(matrix, False)
                for name, matrix in named_matrices(self, trainable_only=False)}

    def load_state_dict(self, state: Mapping[str, npt.ArrayLike], strict: bool = True,
                        ) -> IncompatibleKeys:
        """Write values from ``state`` (name to array) into the matrices of the same name.

        Every name and shape is checked first; if anything is wrong, RuntimeError lists it and
        no value changes. With ``strict`` the names must match exactly; without, names on one
        side only are skipped and returned. Values are written in place: the nodes, and the
        optimizers stepping them, stay.
        """
        restore, keys = self.prepare_load(state, strict)
        restore()
        return keys

    def prepare_load(self, state: Mapping[str, npt.ArrayLike], strict: bool = True,
                     ) -> tuple[Callable[[], None], IncompatibleKeys]:
        """Checks ``state`` as ``load_state_dict`` does and returns what writes it (which cannot
        fail), with the names it leaves out."""
        if not isinstance(state, Mapping):
            raise TypeError(f"load_state_dict takes a mapping of names to arrays, not "
                            f"{type(state).__name__}")
        own = dict(named_matrices(self, trainable_only=False))
        missing = [name for name in own if name not in state]
        unexpected = [name for name in state if name not in own]
        problems: list[str] = []
        if strict:
            problems += [f"missing {name!r}" for name in missing]
            problems += [f"unexpected {name!r}" for name in unexpected]
        planned: list[tuple[Matrix, npt.NDArray[np.generic]]] = []
        for name, matrix in own.items():
            if name not in state:
                continue
            try:
                values = as_real_array(state[name], f"state {name!r}")
            except TypeError as error:
                problems.append(str(error))
                continue
            rows: int = matrix.rows
            cols: int = matrix.cols
            if values.shape != (rows, cols):
                problems.append(f"{name!r} has shape {_shape(rows, cols)} here, but "
                                f"{tuple(values.shape)} in the state")
                continue
            # Converted now: running out of memory must not stop a restore half way.
            planned.append((matrix, np.ascontiguousarray(values, dtype=np.float64)))
        if problems:
            raise RuntimeError(f"cannot load the state into {type(self).__name__}: "
                               + "; ".join(problems))

        def restore() -> None:
            for matrix, values in planned:
                _native.set_values(matrix, values)
        return restore, IncompatibleKeys(missing, unexpected)

    def __repr__(self) -> str:
        lines = [f"({name}): {_describe(part)}" for name, part in _parts_of(self)]
        if not lines:
            return f"{type(self).__name__}()"
        body = "\n".join(lines).replace("\n", "\n  ")
        return f"{type(self).__name__}(\n  {body}\n)"


def _describe(part: object) -> str:
    if isinstance(part, Module):
        return repr(part)
    if isinstance(part, Matrix):
        rows: int = part.rows
        cols: int = part.cols
        constant = "" if _native.matrix_requires_grad(part) else ", constant"
        return f"Matrix({rows}, {cols}{constant})"
    if isinstance(part, Layer):
        return layer_label(part)
    items = [f"({name}): {_describe(item)}" for name, item in _parts_of(part)]
    opening, closing = ("NeuralNetwork(", ")") if isinstance(part, NeuralNetwork) else (
        ("[", "]") if isinstance(part, list) else ("(", ")"))
    if not items:
        return opening + closing
    body = "\n".join(items).replace("\n", "\n  ")
    return f"{opening}\n  {body}\n{closing}"


class Sequential(Module):
    """The given layers and modules, applied in order.

    A ``Sequential`` of the library's layers computes exactly what the ``NeuralNetwork`` of the
    same layers computes, node for node; its parameters are named as ``ts.parameters`` names a
    network's (``"0.W"``, ``"0.b"``, ``"2.W"``...).

    >>> model = ts.Sequential(ts.Linear(4, 16), ts.ReLU(), ts.Linear(16, 3))
    >>> logits = model(x)
    """

    def __init__(self, *layers: Layer | Module) -> None:
        for position, layer in enumerate(layers):
            if not isinstance(layer, (Layer, Module)):
                raise TypeError(f"Sequential takes layers and modules; item {position} is a "
                                f"{type(layer).__name__}")
            setattr(self, str(position), layer)

    @property
    def layers(self) -> list[Layer | Module]:
        """The layers and modules in order."""
        return [part for _, part in _parts_of(self) if isinstance(part, (Layer, Module))]

    def __len__(self) -> int:
        return len(self.layers)

    def __getitem__(self, index: int) -> Layer | Module:
        return self.layers[index]

    def __iter__(self) -> Iterator[Layer | Module]:
        return iter(self.layers)

    def forward(self, x: Matrix) -> Matrix:
        for layer in self.layers:
            x = layer.forward(x) if isinstance(layer, Layer) else layer(x)
        return x
