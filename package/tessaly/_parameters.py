"""Parameters from whatever holds them, for the optimizers and the gradient tools."""

from __future__ import annotations

from collections.abc import Iterable, Mapping

from _tessaly import Linear, Matrix, NeuralNetwork
from tessaly._module import Module

# A module, a network, one matrix, a mapping of names to matrices (``ts.parameters(net)``), or
# an iterable of matrices or of (name, matrix) pairs (``module.named_parameters()``).
Parameters = (Module | NeuralNetwork | Matrix | Mapping[str, Matrix]
              | Iterable[Matrix] | Iterable[tuple[str, Matrix]])


def network_parameters(net: NeuralNetwork) -> list[tuple[str, Matrix]]:
    """What the network optimizers step, in their order: each trainable ``Linear``'s ``W`` and
    ``b``, a layer listed twice stepped twice."""
    named: list[tuple[str, Matrix]] = []
    for position, layer in enumerate(net.layers):
        if isinstance(layer, Linear) and layer.trainable:
            named += [(f"{position}.W", layer.W), (f"{position}.b", layer.b)]
    return named


def named_parameter_list(source: Parameters) -> list[tuple[str | None, Matrix]]:
    """Every matrix of ``source`` with its name, or None where it came without one."""
    if isinstance(source, Module):
        return list(source.named_parameters())
    if isinstance(source, NeuralNetwork):
        return list(network_parameters(source))
    if isinstance(source, Matrix):
        return [(None, source)]
    if isinstance(source, Mapping):
        items: Iterable[object] = source.items()
    elif isinstance(source, Iterable) and not isinstance(source, (str, bytes)):
        items = source
    else:
        raise TypeError("parameters must be a module, a network, a matrix, or an iterable of "
                        f"matrices, not {type(source).__name__}")
    named: list[tuple[str | None, Matrix]] = []
    for position, item in enumerate(items):
        if isinstance(item, Matrix):
            named.append((None, item))
        elif (isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str)
              and isinstance(item[1], Matrix)):
            named.append((item[0], item[1]))
        else:
            raise TypeError(f"parameter {position} is a {type(item).__name__}, not a Matrix or a "
                            "(name, Matrix) pair")
    return named


def matrix_list(source: Parameters) -> list[Matrix]:
    return [matrix for _, matrix in named_parameter_list(source)]
