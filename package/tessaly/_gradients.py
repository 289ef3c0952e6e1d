"""Gradients that do not depend on what else a graph feeds, and inference without history."""

import contextlib
from collections.abc import Iterator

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


@contextlib.contextmanager
def no_grad() -> Iterator[None]:
    """Inside the block, operations record no history: every result is a constant node.

    Whatever its operands' ``requires_grad``, each result has ``requires_grad`` False and no
    parents, so nothing it came from is kept alive and nothing is counted as a use. The setting
    is per thread; blocks nest, and leaving one (by an exception too) restores what was before.
    Also a decorator: ``@ts.no_grad()``.
    """
    previous = _native.set_recording(False)
    try:
        yield
    finally:
        _native.set_recording(previous)


def is_grad_enabled() -> bool:
    """Whether operations on this thread record history (False inside ``no_grad()``)."""
    return _native.is_recording()
