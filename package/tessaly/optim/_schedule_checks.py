"""Checks on the schedulers' arguments and saved states: each returns the value as stored, or
raises with the argument's name in the message."""

from __future__ import annotations

import math
import numbers
from collections.abc import Collection, Mapping
from typing import TypeGuard

from _tessaly import Optimizer as ContractOptimizer


def is_real(value: object) -> TypeGuard[numbers.Real]:
    # bool is an int to Python, never a rate or a count to a user.
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def require_optimizer(optimizer: object) -> None:
    if isinstance(optimizer, ContractOptimizer) or is_real(getattr(optimizer, "lr", None)):
        return
    raise TypeError("expected an optimizer (a tessaly optimizer or an object with a float lr "
                    f"attribute), got {type(optimizer).__name__}")


def number(name: str, value: object, *, above: float | None = None,
           at_least: float | None = None, below: float | None = None,
           at_most: float | None = None) -> float:
    try:
        result = float(value) if is_real(value) else math.nan
    except OverflowError:  # an integer past the largest float
        result = math.inf
    if not math.isfinite(result):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    if above is not None and not result > above:
        raise ValueError(f"{name} must be greater than {above}, got {value!r}")
    if at_least is not None and not result >= at_least:
        raise ValueError(f"{name} must be at least {at_least}, got {value!r}")
    if below is not None and not result < below:
        raise ValueError(f"{name} must be less than {below}, got {value!r}")
    if at_most is not None and not result <= at_most:
        raise ValueError(f"{name} must be at most {at_most}, got {value!r}")
    return result


def whole(name: str, value: object, *, at_least: int) -> int:
    if not isinstance(value, numbers.Integral) or isinstance(value, bool):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    if (result := int(value)) < at_least:
        raise ValueError(f"{name} must be at least {at_least}, got {value!r}")
    return result


def choice(name: str, value: object, *, among: Collection[str]) -> str:
    if not isinstance(value, str) or value not in among:
        options = " or ".join(repr(option) for option in among)
        raise ValueError(f"{name} must be {options}, got {value!r}")
    return value


def milestones(name: str, value: object) -> list[int]:
    """Epochs, each at least 1 and later than the one before."""
    if not isinstance(value, (list, tuple)):
        raise ValueError(f"{name} must be a list of increasing epochs, got {value!r}")
    epochs = [whole(f"each of {name}", epoch, at_least=1) for epoch in value]
    if any(later <= earlier for earlier, later in zip(epochs, epochs[1:])):
        raise ValueError(f"{name} must be strictly increasing, got {epochs}")
    return epochs


def state_fields(state: object, kind: str, keys: Collection[str]) -> Mapping[str, object]:
    """`state` as a mapping holding exactly `keys`, saved by a scheduler of class `kind`."""
    if not isinstance(state, Mapping):
        raise ValueError(f"a {kind} state must be a dict, got {type(state).__name__}")
    missing = sorted(key for key in keys if key not in state)
    unexpected = sorted(repr(key) for key in state if key not in keys)
    if missing or unexpected:
        raise ValueError(f"not a {kind} state: missing keys {missing}, unexpected keys "
                         f"[{', '.join(unexpected)}]")
    if state["kind"] != kind:
        raise ValueError(f"this state was saved by a {state['kind']!r}, not by a {kind}")
    return state
