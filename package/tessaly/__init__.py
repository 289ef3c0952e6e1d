"""Tessaly: a scalar reverse-mode autodiff engine, matrices of differentiable scalars and small
neural networks, with a C++ core.

Every name of the extension module ``_tessaly`` is here as the very same object
(``tessaly.Var is _tessaly.Var``), together with what the package adds:

- ``backward(root, seed=1.0)``: the true gradient of ``root``, whatever else the graph feeds;
- ``no_grad()`` and ``is_grad_enabled()``: inference without recording history;
- ``graph(root)`` and ``draw(root, path)``: the recorded graph as data and as a picture;
- ``from_numpy``, ``to_numpy`` and ``batches``: data in and out;
- ``transpose``, ``sum``, ``mean``, ``add``, ``subtract``, ``multiply``, ``divide``, ``take``:
  matrix steps that record their graph like every other operation;
- ``parameters``, ``summary``, ``save_weights``, ``load_weights``: looking at, saving and loading
  a network;
- ``manual_seed``, ``save_checkpoint``, ``load_checkpoint``, and pickling and copying of every
  matrix, layer, network and optimizer: reproducible runs that move between processes;
- ``Module`` and ``Sequential``: models and layers written in Python;
- ``optim``: optimizers over any matrices and learning-rate schedules; ``clip_grad_norm`` and
  ``clip_grad_value``;
- ``cross_entropy``, ``mse_loss``, ``l1_loss``, ``binary_cross_entropy`` and
  ``binary_cross_entropy_with_logits``: losses taking (prediction, target);
- ``save_state`` and ``load_state``: weights as safetensors files;
- ``compile``, ``fit``, ``set_num_threads``: training as dense loops, with no graph.
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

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

from tessaly import _pickling, optim
from tessaly._batches import batches
from tessaly._checkpoint import load_checkpoint, save_checkpoint
from tessaly._clipping import clip_grad_norm, clip_grad_value
from tessaly._compile import CompiledStep, compile, get_num_threads, set_num_threads
from tessaly._fit import History, fit
from tessaly._gradients import backward, is_grad_enabled
from tessaly._graph import Graph, GraphNode, draw, graph
from tessaly._losses import (
    binary_cross_entropy,
    binary_cross_entropy_with_logits,
    cross_entropy,
    l1_loss,
    mse_loss,
)
from tessaly._matrix_ops import add, divide, mean, multiply, subtract, sum, take, transpose
from tessaly._model import parameters, summary
from tessaly._module import Module, Sequential
from tessaly._no_grad import no_grad
from tessaly._numpy import from_numpy, to_numpy
from tessaly._safetensors import load_state, save_state
from tessaly._seeding import manual_seed
from tessaly._weights import load_weights, save_weights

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
    "from_numpy", "to_numpy", "batches",
    "transpose", "sum", "mean", "add", "subtract", "multiply", "divide", "take",
    "parameters", "summary", "save_weights", "load_weights",
    "manual_seed", "save_checkpoint", "load_checkpoint",
    "cross_entropy", "mse_loss", "l1_loss", "binary_cross_entropy",
    "binary_cross_entropy_with_logits",
    "Module", "Sequential", "optim", "clip_grad_norm", "clip_grad_value",
    "save_state", "load_state",
    "compile", "CompiledStep", "set_num_threads", "get_num_threads", "fit", "History",
]

try:
    __version__ = _version("tessaly")
except _PackageNotFoundError:  # a build tree on PYTHONPATH: nothing installed, so no metadata
    __version__ = "0+unknown"

# Matrices, layers, networks and optimizers pickle and copy from here on.
_pickling.register()
