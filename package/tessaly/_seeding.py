"""Reproducible weight initialisation."""

from __future__ import annotations

import operator
from typing import SupportsIndex

from tessaly import _native


def manual_seed(seed: SupportsIndex | None) -> None:
    """Seed every later weight initialisation, process-wide and from any thread.

    After ``ts.manual_seed(s)`` each new ``Linear`` (and each ``Matrix.randomInit``) takes its
    generator's seed from one generator seeded with ``s``, so the same seed and the same order of
    constructions give bit-identical weights. Any integer works (it is taken modulo 2**64);
    ``None`` goes back to the random device, where no two runs agree.

    >>> ts.manual_seed(0); a = ts.Linear(3, 2)
    >>> ts.manual_seed(0); b = ts.Linear(3, 2)
    >>> a.W[0, 0].val == b.W[0, 0].val
    True
    """
    if seed is None:
        _native.manual_seed(None)
    else:
        _native.manual_seed(operator.index(seed) % 2**64)
