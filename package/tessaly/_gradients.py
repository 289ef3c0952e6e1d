"""Gradients that do not depend on what else a graph feeds, and whether history is recorded."""

from _tessaly import Var
from tessaly import _native


def backward(root: Var, seed: float = 1.0) -> None:
    """Back-propagate from ``root``: the true gradient, whatever else its graph feeds.

    Sets ``root.grad`` to ``seed``, then adds into every tracking node that ``root`` reaches the
    derivative of ``root`` with respect to that node, times ``seed``: what PyTorch and micrograd
    compute. Uses of a node that ``root`` does not reach (a value logged, a metric, another loss,
    even one since deleted) are ignored. Calling it again adds the same contributions again.

    Unlike ``Var.backward()`` it neither reads nor changes ``child_count``, so it can run any
    number of times over one graph. Raises RuntimeError if ``root`` does not track gradients, or
    if another backward pass is running on this thread (called from a signal handler during one).
    """
    _native.backward(root, seed)


def is_grad_enabled() -> bool:
    """Whether operations on this thread record history (False inside ``no_grad()``)."""
    return _native.is_recording()
