"""The six optimizers over any matrices. Each steps through the very update rule of the network
optimizer of the same name, so over a network's parameters they agree bit for bit."""

from __future__ import annotations

from typing import ClassVar

from tessaly._parameters import Parameters
from tessaly.optim._optimizer import BELOW_ONE, NON_NEGATIVE, UP_TO_ONE, Check, Optimizer


class GradientDescent(Optimizer):
    """θ ← θ − g × lr, the update of ``ts.GradientDescentOptimizer``.

    >>> optimizer = ts.optim.GradientDescent(model, lr=0.1)
    """

    def __init__(self, params: Parameters, lr: float) -> None:
        super().__init__(params, lr)


class SGD(Optimizer):
    """Gradient descent with momentum and weight decay, the update of ``ts.SGDOptimizer``:
    g′ = g + θ × weight_decay (weights only, never biases), then v ← momentum × v + g′ and
    θ ← θ − v × lr (with momentum 0.0, θ ← θ − g′ × lr).

    >>> optimizer = ts.optim.SGD(model, lr=0.1, momentum=0.9)
    """

    rule = "sgd"
    buffers = ("velocity",)
    hyperparameter_checks: ClassVar[dict[str, Check]] = {
        "momentum": NON_NEGATIVE, "weight_decay": NON_NEGATIVE}
    momentum: float
    weight_decay: float

    def __init__(self, params: Parameters, lr: float, *, momentum: float = 0.0,
                 weight_decay: float = 0.0) -> None:
        super().__init__(params, lr, momentum=momentum, weight_decay=weight_decay)


class Adagrad(Optimizer):
    """G ← g × g + G, θ ← θ − (lr / (√G + epsilon)) × g: the update of
    ``ts.AdagradOptimizer``.

    >>> optimizer = ts.optim.Adagrad(model, lr=0.1)
    """

    rule = "adagrad"
    buffers = ("accumulated_squares",)
    hyperparameter_checks: ClassVar[dict[str, Check]] = {"epsilon": NON_NEGATIVE}
    epsilon: float

    def __init__(self, params: Parameters, lr: float, *, epsilon: float = 1e-8) -> None:
        super().__init__(params, lr, epsilon=epsilon)


class RMSprop(Optimizer):
    """E ← ((1 − ρ) × g) × g + ρ × E, θ ← θ − (lr / (√E + epsilon)) × g with ρ the
    ``decay_rate``: the update of ``ts.RMSPropOptimizer``.

    >>> optimizer = ts.optim.RMSprop(model, lr=0.01, decay_rate=0.9)
    """

    rule = "rmsprop"
    buffers = ("mean_squares",)
    hyperparameter_checks: ClassVar[dict[str, Check]] = {
        "decay_rate": UP_TO_ONE, "epsilon": NON_NEGATIVE}
    decay_rate: float
    epsilon: float

    def __init__(self, params: Parameters, lr: float, *, decay_rate: float = 0.9,
                 epsilon: float = 1e-8) -> None:
        super().__init__(params, lr, decay_rate=decay_rate, epsilon=epsilon)


class Adam(Optimizer):
    """Adam, the update of ``ts.AdamOptimizer``: both moments, their bias corrections at the
    step count t (every ``step()`` counts one), and epsilon outside the root.

    >>> optimizer = ts.optim.Adam(model, lr=1e-3)
    """

    rule = "adam"
    buffers = ("first_moment", "second_moment")
    hyperparameter_checks: ClassVar[dict[str, Check]] = {
        "beta1": BELOW_ONE, "beta2": BELOW_ONE, "epsilon": NON_NEGATIVE}
    beta1: float
    beta2: float
    epsilon: float

    def __init__(self, params: Parameters, lr: float, *, beta1: float = 0.9,
                 beta2: float = 0.999, epsilon: float = 1e-8) -> None:
        super().__init__(params, lr, beta1=beta1, beta2=beta2, epsilon=epsilon)


class AdamW(Adam):
    """Adam with weight decay decoupled from the moments, the update of
    ``ts.AdamWOptimizer``: weights take θ ← (θ − (weight_decay × lr) × θ) − the Adam step;
    biases take the Adam step alone.

    >>> optimizer = ts.optim.AdamW(model, lr=1e-3, weight_decay=0.01)
    """

    hyperparameter_checks: ClassVar[dict[str, Check]] = {
        **Adam.hyperparameter_checks, "weight_decay": NON_NEGATIVE}
    weight_decay: float

    def __init__(self, params: Parameters, lr: float, *, beta1: float = 0.9,
                 beta2: float = 0.999, epsilon: float = 1e-8, weight_decay: float = 0.0) -> None:
        Optimizer.__init__(self, params, lr, beta1=beta1, beta2=beta2, epsilon=epsilon,
                           weight_decay=weight_decay)
