"""The base of the package's optimizers: parameters, a readable and settable ``lr``, state as
numpy arrays, and the checks that keep a loaded state whole."""

from __future__ import annotations

import math
import operator
from collections.abc import Callable, Mapping
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt

from _tessaly import Matrix, NeuralNetwork
from tessaly import _native
from tessaly._module import Module
from tessaly._numpy import as_real_array
from tessaly._parameters import Parameters, named_parameter_list

State = dict[str, npt.NDArray[np.float64]]

# The largest step count: the number of the next step goes to C++ as a 64-bit integer.
MAX_STEP_COUNT = 2**63 - 2

# Names whose matrices are biases: weight decay leaves them alone.
_BIAS_NAMES = ("b", "bias")


def _is_bias(name: str | None) -> bool:
    return name is not None and name.rsplit(".", 1)[-1] in _BIAS_NAMES


def _real(name: str, value: object) -> float:
    try:
        number = float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None
    return number


# Each hyperparameter's test and what it says when the test fails.
Check = tuple[Callable[[float], bool], str]
NON_NEGATIVE: Check = (lambda x: math.isfinite(x) and x >= 0.0, "a finite number >= 0")
BELOW_ONE: Check = (lambda x: 0.0 <= x < 1.0, "in [0, 1)")
UP_TO_ONE: Check = (lambda x: 0.0 <= x <= 1.0, "in [0, 1]")


class Optimizer:
    """The base of ``ts.optim``'s optimizers: they step any matrices, from their gradients.

    ``params`` is a module, a network, a matrix, ``ts.parameters(net)``,
    ``module.named_parameters()`` or any iterable of matrices. They are stepped in that order,
    each matrix with state of its own (a matrix given twice is stepped twice, as a network
    optimizer steps a ``Linear`` listed twice).

    Weight decay, where an optimizer has it, leaves biases alone: matrices named ``b`` or
    ``bias`` (every ``Linear``'s ``b``, as the network optimizers do). Plain matrices come
    without names, so given ``model.parameters()`` every matrix decays; give the module itself,
    or its ``named_parameters()``, to spare its biases.
    """

    # The native update rule, its per-parameter state arrays by name, and the hyperparameters
    # after lr with their checks.
    rule: ClassVar[str] = "gradient_descent"
    buffers: ClassVar[tuple[str, ...]] = ()
    hyperparameter_checks: ClassVar[dict[str, Check]] = {}
    # Built at the first step over the current state arrays; never pickled.
    _native_update: _native.MatrixUpdate | None = None

    def __init__(self, params: Parameters, lr: float, **hyperparameters: float) -> None:
        named = named_parameter_list(params)
        if not named and not isinstance(params, (Module, NeuralNetwork)):
            raise ValueError(f"{type(self).__name__} got no parameters (an iterable used up "
                             "already?)")
        self._parameters = [matrix for _, matrix in named]
        self._decays = [not _is_bias(name) for name, _ in named]
        self.lr = lr
        for name, value in hyperparameters.items():
            setattr(self, name, self._checked(name, value))
        self.step_count = 0
        self.state: list[State] = [
            {buffer: np.zeros((matrix.rows, matrix.cols)) for buffer in self.buffers}
            for matrix in self._parameters
        ]

    @classmethod
    def _checked(cls, name: str, value: object) -> float:
        number = _real(name, value)
        test, wanted = cls.hyperparameter_checks.get(name, NON_NEGATIVE)
        if not test(number):
            raise ValueError(f"{cls.__name__}: {name} must be {wanted}, not {number!r}")
        return number

    @property
    def lr(self) -> float:
        """The learning rate: read and set it at any time (a schedule sets it each epoch)."""
        return self._lr

    @lr.setter
    def lr(self, value: float) -> None:
        self._lr = self._checked("lr", value)

    @property
    def params(self) -> list[Matrix]:
        """The matrices stepped, in order."""
        return list(self._parameters)

    @property
    def hyperparameters(self) -> dict[str, float]:
        """``lr`` and every other setting, by name."""
        return {"lr": self.lr, **{name: float(getattr(self, name))
                                  for name in self.hyperparameter_checks}}

    def step(self) -> None:
        """One update of every parameter from its current gradient. Gradients are read, not
        cleared: call ``zero_grad()`` before the next backward pass."""
        self.step_count += 1
        self.native_update().step(*self.native_settings(), self.step_count)

    def native_update(self) -> _native.MatrixUpdate:
        """The C++ update over this optimizer's matrices and state arrays."""
        if self._native_update is None:
            decoupled = "weight_decay" in self.hyperparameter_checks
            decays = self._decays if decoupled else [False] * len(self._parameters)
            states = [[state[buffer] for buffer in self.buffers] for state in self.state]
            self._native_update = _native.MatrixUpdate(self.rule, self._parameters, states, decays)
        return self._native_update

    def native_settings(self) -> tuple[float, float, float, float, float, float, float]:
        """The settings every rule reads from, 0.0 where this optimizer has none."""
        def setting(name: str) -> float:
            return float(getattr(self, name, 0.0))
        return (self.lr, setting("momentum"), setting("weight_decay"), setting("epsilon"),
                setting("decay_rate"), setting("beta1"), setting("beta2"))

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state.pop("_native_update", None)
        return state

    def zero_grad(self) -> None:
        """Clear the parameters' gradients, use counts and parent lists, as a network
        optimizer's ``resetGrad()`` does for its layers. Raises RuntimeError, changing nothing,
        if a backward pass is running on this thread (called from a signal handler)."""
        _native.clear_gradients(self._parameters)

    def state_dict(self) -> dict[str, Any]:
        """The class, step count, hyperparameters and a copy of every state array."""
        return {
            "kind": type(self).__name__,
            "step_count": self.step_count,
            "hyperparameters": self.hyperparameters,
            "state": [{name: array.copy() for name, array in state.items()}
                      for state in self.state],
        }

    def load_state_dict(self, state_dict: Mapping[str, Any]) -> None:
        """Restore a ``state_dict()`` of an optimizer of this class over parameters of the same
        shapes. Everything is checked first; ValueError says what does not fit and nothing
        changes. The hyperparameters, ``lr`` included, come back as they were saved."""
        self.prepare_load(state_dict)()

    def prepare_load(self, state_dict: Mapping[str, Any]) -> Callable[[], None]:
        """Checks ``state_dict`` and returns what restores it, which cannot fail."""
        kind = type(self).__name__
        if not isinstance(state_dict, Mapping):
            raise TypeError(f"{kind}.load_state_dict takes a mapping, not "
                            f"{type(state_dict).__name__}")
        expected = {"kind", "step_count", "hyperparameters", "state"}
        if set(state_dict) != expected:
            raise ValueError(f"{kind} state must have the keys {sorted(expected)}, not "
                             f"{sorted(map(str, state_dict))}")
        if state_dict["kind"] != kind:
            raise ValueError(f"the state is of a {state_dict['kind']!r}, not of a {kind}")
        hyper = state_dict["hyperparameters"]
        names = set(self.hyperparameters)
        if not isinstance(hyper, Mapping) or set(hyper) != names:
            raise ValueError(f"{kind} state must have the hyperparameters {sorted(names)}")
        restored = {name: self._checked(name, value) for name, value in hyper.items()}
        steps = state_dict["step_count"]
        if (isinstance(steps, bool) or not isinstance(steps, (int, np.integer))
                or not 0 <= steps <= MAX_STEP_COUNT):
            raise ValueError(f"{kind} state: step_count must be an integer from 0 to "
                             f"{MAX_STEP_COUNT}, not {steps!r}")
        arrays = self._checked_arrays(state_dict["state"])
        step_count = operator.index(steps)

        def restore() -> None:
            for name, value in restored.items():
                setattr(self, name, value)
            self.step_count = step_count
            self.state = arrays
            self._native_update = None
        return restore

    def _checked_arrays(self, given: object) -> list[State]:
        kind = type(self).__name__
        if not isinstance(given, (list, tuple)) or len(given) != len(self._parameters):
            raise ValueError(f"{kind} state must hold {len(self._parameters)} parameter states, "
                             "one per parameter")
        arrays: list[State] = []
        for position, (state, matrix) in enumerate(zip(given, self._parameters)):
            if not isinstance(state, Mapping) or set(state) != set(self.buffers):
                raise ValueError(f"{kind} state of parameter {position} must have the arrays "
                                 f"{list(self.buffers)}")
            shape = (matrix.rows, matrix.cols)
            copies: State = {}
            for buffer in self.buffers:
                values = as_real_array(state[buffer], f"state {buffer!r} of parameter {position}")
                if values.shape != shape:
                    raise ValueError(f"{kind} state {buffer!r} of parameter {position} has shape "
                                     f"{tuple(values.shape)}; the parameter has {shape}")
                copies[buffer] = np.array(values, dtype=np.float64, order="C")
            arrays.append(copies)
        return arrays

    def __repr__(self) -> str:
        settings = ", ".join(f"{name}={value!r}" for name, value in self.hyperparameters.items())
        return (f"{type(self).__name__}({len(self._parameters)} parameters, {settings}, "
                f"step_count={self.step_count})")
