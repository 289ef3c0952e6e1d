"""Tessaly: a scalar reverse-mode autodiff engine, matrices of differentiable scalars and small
neural networks, with a C++ core.

Every name of the extension module ``_tessaly`` is here as the very same object
(``tessaly.Var is _tessaly.Var``), together with what the package adds:

- ``backward(root, seed=1.0)``: the true gradient of ``root``, whatever else the graph feeds;
- ``no_grad()`` and ``is_grad_enabled()``: inference without recording history;
- ``graph(root)`` and ``draw(root, path)``: the recorded graph as data and as a picture.
"""

from _tessaly import (
    AdagradOptimizer,
    AdamOptimizer,
    AdamWOptimizer,
    BCELoss,
    CrossEntropyLoss,
    CrossEntropyLossWithLogits,
    ELU,
    GradientDescentOptimizer,
    Layer,
    LeakyReLU,
    Linear,
    MAELoss,
    Matrix,
    MSELoss,
    NeuralNetwork,
    Optimizer,
    ReLU,
    RMSPropOptimizer,
    SGDOptimizer,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
    Var,
    matmul,
    operations,
)

from tessaly._gradients import backward, is_grad_enabled, no_grad
from tessaly._graph import Graph, GraphNode, draw, graph

__all__ = [
    # the extension module's own names
    "Var", "Matrix",
    "Layer", "Linear", "ReLU", "LeakyReLU", "Sigmoid", "Tanh", "SiLU", "ELU", "Softmax",
    "NeuralNetwork",
    "Optimizer", "GradientDescentOptimizer", "SGDOptimizer", "AdagradOptimizer",
    "RMSPropOptimizer", "AdamOptimizer", "AdamWOptimizer",
    "matmul", "MSELoss", "MAELoss", "BCELoss", "CrossEntropyLoss", "CrossEntropyLossWithLogits",
    "operations",
    # additions
    "backward", "no_grad", "is_grad_enabled", "graph", "draw", "Graph", "GraphNode",
]
