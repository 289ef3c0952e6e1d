"""Learning-rate schedules: each step() sets its optimizer's lr.

The epoch schedules compute the rate from ``base_lr`` and ``last_epoch`` alone (never by
multiplying the previous rate), so one resumed from ``state_dict()`` gives exactly the rates an
unbroken run would. ``ReduceLROnPlateau`` instead follows a metric, passed to each ``step``.
"""

from __future__ import annotations

import abc
import bisect
import itertools
import math
from collections.abc import Callable, Iterator, Mapping, Sequence
from functools import partial
from typing import Any, ClassVar, SupportsFloat, cast

from tessaly.optim import _schedule_checks as check
from tessaly.optim._lr import AnyOptimizer, get_lr, set_lr

__all__ = [
    "LRScheduler",
    "StepLR",
    "MultiStepLR",
    "ExponentialLR",
    "CosineAnnealingLR",
    "LinearLR",
    "LambdaLR",
    "SequentialLR",
    "ReduceLROnPlateau",
]


class _Settings:
    """Hyperparameters that travel in the saved state, each with the check its value passes."""

    _SETTINGS: ClassVar[Mapping[str, Callable[[str, object], object]]] = {}

    def _configure(self, **values: object) -> None:
        self.__dict__.update(self._checked_settings(values))

    def _checked_settings(self, values: Mapping[str, object]) -> dict[str, object]:
        return {name: accept(name, values[name]) for name, accept in self._SETTINGS.items()}

    def _settings_state(self) -> dict[str, Any]:
        # A copy, so that editing a saved state never reaches the scheduler.
        return {name: _plain_copy(getattr(self, name)) for name in self._SETTINGS}


def _plain_copy(value: object) -> object:
    return list(value) if isinstance(value, list) else value


class LRScheduler(_Settings, abc.ABC):
    """The base of the epoch schedules: ``step()`` moves to the next epoch and sets the
    optimizer's lr to the schedule's rate for it, computed from ``base_lr``.

    >>> scheduler = ts.optim.lr_scheduler.StepLR(optimizer, step_size=10); scheduler.step()
    """

    _STATE_KEYS: ClassVar[frozenset[str]] = frozenset({"kind", "base_lr", "last_epoch", "last_lr"})
    # Order of construction, which tells SequentialLR whose base_lr is the untouched one.
    _made: ClassVar[Iterator[int]] = itertools.count()

    def __init__(self, optimizer: AnyOptimizer) -> None:
        check.require_optimizer(optimizer)
        self.optimizer = optimizer
        self.base_lr = check.number("the optimizer's lr", self._starting_lr())
        self.last_epoch = 0
        self._order = next(LRScheduler._made)
        self._last_lr = self._lr_at(0)
        set_lr(optimizer, self._last_lr)

    def _starting_lr(self) -> float:
        return get_lr(self.optimizer)

    @abc.abstractmethod
    def _lr_from(self, base_lr: float, epoch: int) -> float:
        """The schedule's rate at `epoch` when it starts from `base_lr`."""

    def _lr_at(self, epoch: int) -> float:
        try:
            lr = self._lr_from(self.base_lr, epoch)
        except OverflowError:  # a power such as gamma ** epoch past the largest float
            lr = math.inf
        if not math.isfinite(lr):
            raise ValueError(f"{type(self).__name__} gives lr = {lr} at epoch {epoch}")
        return lr

    def step(self) -> None:
        """Move to the next epoch and set the optimizer's lr for it."""
        epoch = self.last_epoch + 1
        lr = self._lr_at(epoch)
        set_lr(self.optimizer, lr)
        self.last_epoch = epoch
        self._last_lr = lr

    def get_last_lr(self) -> list[float]:
        """The lr this scheduler set last, as a one-element list."""
        return [self._last_lr]

    def state_dict(self) -> dict[str, Any]:
        """The schedule's hyperparameters and progress, as JSON-able values."""
        return {"kind": type(self).__name__, "base_lr": self.base_lr,
                "last_epoch": self.last_epoch, "last_lr": self._last_lr,
                **self._settings_state()}

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Continue from a saved ``state_dict()``; the optimizer's lr is left to its own state.
        A state that does not fit is refused with ValueError and changes nothing."""
        self._restorer(state)()

    def _restorer(self, state: object) -> Callable[[], None]:
        """Checks all of `state`, and returns what then applies it."""
        fields = check.state_fields(state, type(self).__name__,
                                    self._STATE_KEYS | self._SETTINGS.keys())
        base_lr = check.number("base_lr", fields["base_lr"])
        last_epoch = check.whole("last_epoch", fields["last_epoch"], at_least=0)
        last_lr = check.number("last_lr", fields["last_lr"])
        settings = self._checked_settings(fields)

        def restore() -> None:
            self.base_lr, self.last_epoch, self._last_lr = base_lr, last_epoch, last_lr
            self.__dict__.update(settings)

        return restore


class StepLR(LRScheduler):
    """``base_lr * gamma ** (epoch // step_size)``: the rate falls by ``gamma`` every
    ``step_size`` epochs.

    >>> scheduler = ts.optim.lr_scheduler.StepLR(optimizer, step_size=30, gamma=0.1)
    """

    _SETTINGS = {"step_size": partial(check.whole, at_least=1),
                 "gamma": partial(check.number, above=0)}
    step_size: int
    gamma: float

    def __init__(self, optimizer: AnyOptimizer, step_size: int, gamma: float = 0.1) -> None:
        self._configure(step_size=step_size, gamma=gamma)
        super().__init__(optimizer)

    def _lr_from(self, base_lr: float, epoch: int) -> float:
        return base_lr * self.gamma ** (epoch // self.step_size)


class MultiStepLR(LRScheduler):
    """``base_lr * gamma ** k``, where ``k`` counts the milestones reached by the epoch.

    >>> scheduler = ts.optim.lr_scheduler.MultiStepLR(optimizer, milestones=[30, 80])
    """

    _SETTINGS = {"milestones": check.milestones, "gamma": partial(check.number, above=0)}
    milestones: list[int]
    gamma: float

    def __init__(self, optimizer: AnyOptimizer, milestones: Sequence[int],
                 gamma: float = 0.1) -> None:
        self._configure(milestones=milestones, gamma=gamma)
        super().__init__(optimizer)

    def _lr_from(self, base_lr: float, epoch: int) -> float:
        return base_lr * self.gamma ** bisect.bisect_right(self.milestones, epoch)


class ExponentialLR(LRScheduler):
    """``base_lr * gamma ** epoch``.

    >>> scheduler = ts.optim.lr_scheduler.ExponentialLR(optimizer, gamma=0.95)
    """

    _SETTINGS = {"gamma": partial(check.number, above=0)}
    gamma: float

    def __init__(self, optimizer: AnyOptimizer, gamma: float) -> None:
        self._configure(gamma=gamma)
        super().__init__(optimizer)

    def _lr_from(self, base_lr: float, epoch: int) -> float:
        return base_lr * self.gamma ** epoch


class CosineAnnealingLR(LRScheduler):
    """Half a cosine from ``base_lr`` at epoch 0 down to ``eta_min`` at epoch ``T_max``
    (past it, the cosine rises again):
    ``eta_min + (base_lr - eta_min) * (1 + cos(pi * epoch / T_max)) / 2``.

    >>> scheduler = ts.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=50)
    """

    _SETTINGS = {"T_max": partial(check.whole, at_least=1),
                 "eta_min": partial(check.number, at_least=0)}
    T_max: int
    eta_min: float

    def __init__(self, optimizer: AnyOptimizer, T_max: int, eta_min: float = 0.0) -> None:
        self._configure(T_max=T_max, eta_min=eta_min)
        super().__init__(optimizer)

    def _lr_from(self, base_lr: float, epoch: int) -> float:
        return (self.eta_min
                + (base_lr - self.eta_min) * (1 + math.cos(math.pi * epoch / self.T_max)) / 2)


class LinearLR(LRScheduler):
    """Warm-up: the factor on ``base_lr`` goes in a straight line from ``start_factor`` to
    ``end_factor`` over ``total_iters`` epochs, then stays there.

    >>> scheduler = ts.optim.lr_scheduler.LinearLR(optimizer, start_factor=0.1, total_iters=5)
    """

    _SETTINGS = {"start_factor": partial(check.number, above=0, at_most=1),
                 "end_factor": partial(check.number, at_least=0, at_most=1),
                 "total_iters": partial(check.whole, at_least=1)}
    start_factor: float
    end_factor: float
    total_iters: int

    def __init__(self, optimizer: AnyOptimizer, start_factor: float = 1.0 / 3,
                 end_factor: float = 1.0, total_iters: int = 5) -> None:
        self._configure(start_factor=start_factor, end_factor=end_factor,
                        total_iters=total_iters)
        super().__init__(optimizer)

    def _lr_from(self, base_lr: float, epoch: int) -> float:
        done = min(epoch, self.total_iters)
        return base_lr * (self.start_factor
                          + (self.end_factor - self.start_factor) * done / self.total_iters)


class LambdaLR(LRScheduler):
    """``base_lr * lr_lambda(epoch)``. Its saved state leaves the function out: the scheduler
    that loads it brings its own.

    >>> scheduler = ts.optim.lr_scheduler.LambdaLR(optimizer, lambda epoch: 0.9 ** epoch)
    """

    def __init__(self, optimizer: AnyOptimizer, lr_lambda: Callable[[int], float]) -> None:
        if not callable(lr_lambda):
            raise ValueError(f"lr_lambda must be callable, got {lr_lambda!r}")
        self.lr_lambda = lr_lambda
        super().__init__(optimizer)

    def _lr_from(self, base_lr: float, epoch: int) -> float:
        factor = self.lr_lambda(epoch)
        if not check.is_real(factor):
            raise TypeError(f"lr_lambda({epoch}) returned {factor!r}, not a number")
        return base_lr * float(factor)


class SequentialLR(LRScheduler):
    """Runs each schedule in turn: the one whose stretch of epochs holds the epoch, counted from
    the start of its stretch, with the one ``base_lr`` that the optimizer had before any of
    them. ``milestones`` are the epochs where each next schedule takes over.

    >>> scheduler = SequentialLR(optimizer, [LinearLR(optimizer, 0.1, total_iters=5),
    ...                                      CosineAnnealingLR(optimizer, T_max=45)], milestones=[5])
    """

    _STATE_KEYS = LRScheduler._STATE_KEYS | {"milestones", "schedulers"}

    def __init__(self, optimizer: AnyOptimizer, schedulers: Sequence[LRScheduler],
                 milestones: Sequence[int]) -> None:
        check.require_optimizer(optimizer)
        if not isinstance(schedulers, (list, tuple)) or not schedulers:
            raise ValueError(f"schedulers must be a non-empty list, got {schedulers!r}")
        for scheduler in schedulers:
            if not isinstance(scheduler, LRScheduler):
                raise TypeError("SequentialLR runs epoch schedules (LRScheduler), got "
                                f"{type(scheduler).__name__}")
            if scheduler.optimizer is not optimizer:
                raise ValueError("every scheduler must be for the optimizer given to SequentialLR")
        self._schedulers: list[LRScheduler] = list(schedulers)
        self.milestones = self._checked_milestones(milestones)
        super().__init__(optimizer)
        self._order = min(scheduler._order for scheduler in self._schedulers)

    def _checked_milestones(self, value: object) -> list[int]:
        epochs = check.milestones("milestones", value)
        if len(epochs) != len(self._schedulers) - 1:
            raise ValueError(f"{len(self._schedulers)} schedulers take "
                             f"{len(self._schedulers) - 1} milestones, got {len(epochs)}")
        return epochs

    def _starting_lr(self) -> float:
        # Each inner constructor applied its epoch 0; the earliest made read the lr before any.
        return min(self._schedulers, key=lambda scheduler: scheduler._order).base_lr

    def _lr_from(self, base_lr: float, epoch: int) -> float:
        index = bisect.bisect_right(self.milestones, epoch)
        start = self.milestones[index - 1] if index else 0
        return self._schedulers[index]._lr_from(base_lr, epoch - start)

    def state_dict(self) -> dict[str, Any]:
        return {**super().state_dict(), "milestones": list(self.milestones),
                "schedulers": [scheduler.state_dict() for scheduler in self._schedulers]}

    def _restorer(self, state: object) -> Callable[[], None]:
        restore_own = super()._restorer(state)
        fields = cast(Mapping[str, object], state)  # its keys and kind are checked by now
        milestones = self._checked_milestones(fields["milestones"])
        inner = fields["schedulers"]
        if not isinstance(inner, list) or len(inner) != len(self._schedulers):
            raise ValueError(f"schedulers must be a list of {len(self._schedulers)} states")
        restore_inner = [scheduler._restorer(saved)
                         for scheduler, saved in zip(self._schedulers, inner)]

        def restore() -> None:
            restore_own()
            self.milestones = milestones
            for apply in restore_inner:
                apply()

        return restore


class ReduceLROnPlateau(_Settings):
    """Follows a metric given to each ``step``: once it has not improved for more than
    ``patience`` epochs, the lr is multiplied by ``factor`` (not below ``min_lr``, and only by a
    change larger than ``eps``), then ``cooldown`` epochs pass before bad epochs count again.
    An improvement beats the best by more than ``threshold``, relative (``"rel"``) or absolute
    (``"abs"``); ``mode="max"`` is for metrics that should grow.

    >>> scheduler = ReduceLROnPlateau(optimizer, patience=5); scheduler.step(val_loss)
    """

    _SETTINGS = {"mode": partial(check.choice, among=("min", "max")),
                 "factor": partial(check.number, above=0, below=1),
                 "patience": partial(check.whole, at_least=0),
                 "threshold": partial(check.number, at_least=0),
                 "threshold_mode": partial(check.choice, among=("rel", "abs")),
                 "cooldown": partial(check.whole, at_least=0),
                 "min_lr": partial(check.number, at_least=0),
                 "eps": partial(check.number, at_least=0)}
    _STATE_KEYS: ClassVar[frozenset[str]] = frozenset(
        {"kind", "last_epoch", "last_lr", "best", "num_bad_epochs", "cooldown_counter"})
    mode: str
    factor: float
    patience: int
    threshold: float
    threshold_mode: str
    cooldown: int
    min_lr: float
    eps: float

    def __init__(self, optimizer: AnyOptimizer, mode: str = "min", factor: float = 0.1,
                 patience: int = 10, threshold: float = 1e-4, threshold_mode: str = "rel",
                 cooldown: int = 0, min_lr: float = 0.0, eps: float = 1e-8) -> None:
        self._configure(mode=mode, factor=factor, patience=patience, threshold=threshold,
                        threshold_mode=threshold_mode, cooldown=cooldown, min_lr=min_lr, eps=eps)
        check.require_optimizer(optimizer)
        self.optimizer = optimizer
        self.last_epoch = 0
        # None until the first metric: every finite metric improves on it.
        self.best: float | None = None
        self.num_bad_epochs = 0
        self.cooldown_counter = 0
        self._last_lr = check.number("the optimizer's lr", get_lr(optimizer))

    def _improves(self, metric: float) -> bool:
        best = self.best
        if best is None:
            return True
        if self.mode == "min":
            if self.threshold_mode == "rel":
                return metric < best * (1.0 - self.threshold)
            return metric < best - self.threshold
        if self.threshold_mode == "rel":
            return metric > best * (self.threshold + 1.0)
        return metric > best + self.threshold

    def step(self, metrics: SupportsFloat) -> None:
        """Count one epoch with the metric ``metrics`` (a number), lowering the lr when it
        has stopped improving."""
        if not isinstance(metrics, SupportsFloat) or isinstance(metrics, bool):
            raise TypeError(f"the metric must be a number, got {type(metrics).__name__}")
        metric = float(metrics)
        if not math.isfinite(metric):
            raise ValueError(f"the metric must be finite, got {metric}")
        best, bad = (metric, 0) if self._improves(metric) else (self.best, self.num_bad_epochs + 1)
        cooldown_counter = self.cooldown_counter
        if cooldown_counter > 0:
            cooldown_counter -= 1
            bad = 0  # bad epochs in a cooldown do not count
        lr = get_lr(self.optimizer)
        if bad > self.patience:
            reduced = max(lr * self.factor, self.min_lr)
            if lr - reduced > self.eps:
                set_lr(self.optimizer, reduced)
                lr = reduced
            cooldown_counter = self.cooldown
            bad = 0
        self.best, self.num_bad_epochs, self.cooldown_counter = best, bad, cooldown_counter
        self.last_epoch += 1
        self._last_lr = lr

    def get_last_lr(self) -> list[float]:
        """The optimizer's lr after the last step, as a one-element list."""
        return [self._last_lr]

    def state_dict(self) -> dict[str, Any]:
        """The hyperparameters and progress (best metric, bad epochs, cooldown), as JSON-able
        values."""
        return {"kind": "ReduceLROnPlateau", "last_epoch": self.last_epoch,
                "last_lr": self._last_lr, "best": self.best,
                "num_bad_epochs": self.num_bad_epochs, "cooldown_counter": self.cooldown_counter,
                **self._settings_state()}

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Continue from a saved ``state_dict()``; the optimizer's lr is left to its own state.
        A state that does not fit is refused with ValueError and changes nothing."""
        fields = check.state_fields(state, "ReduceLROnPlateau",
                                    self._STATE_KEYS | self._SETTINGS.keys())
        last_epoch = check.whole("last_epoch", fields["last_epoch"], at_least=0)
        last_lr = check.number("last_lr", fields["last_lr"])
        best = None if fields["best"] is None else check.number("best", fields["best"])
        bad = check.whole("num_bad_epochs", fields["num_bad_epochs"], at_least=0)
        cooldown_counter = check.whole("cooldown_counter", fields["cooldown_counter"], at_least=0)
        self.__dict__.update(self._checked_settings(fields))
        self.last_epoch, self._last_lr, self.best = last_epoch, last_lr, best
        self.num_bad_epochs, self.cooldown_counter = bad, cooldown_counter
