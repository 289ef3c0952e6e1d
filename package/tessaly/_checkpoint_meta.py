"""A checkpoint's metadata, field by field, and the check that a file's metadata holds exactly
those fields, each with a value of its kind and range. Whether the values fit the model,
optimizer and schedule given is checked by the loader, on metadata that passed this check."""

from __future__ import annotations

import json
import math
import reprlib
from collections.abc import Callable, Mapping
from typing import Any

from tessaly._files import Unfit
from tessaly._pickling import network_optimizers
from tessaly.optim._optimizer import MAX_STEP_COUNT, NON_NEGATIVE
from tessaly.optim._optimizer import Optimizer as MatrixOptimizer
from tessaly.optim._optimizers import SGD, Adagrad, Adam, AdamW, GradientDescent, RMSprop

FORMAT = 1
FORMAT_WITH_MODULES = 2
# The optimizers of tessaly.optim are named apart from the network optimizers.
MATRIX_OPTIMIZER = "tessaly.optim."
_NETWORK_OPTIMIZERS = tuple(cls.__name__ for cls in network_optimizers())
_MATRIX_CLASSES: dict[str, type[MatrixOptimizer]] = {
    MATRIX_OPTIMIZER + cls.__name__: cls
    for cls in (GradientDescent, SGD, Adagrad, RMSprop, Adam, AdamW)}

# Matrix sizes and a network optimizer's step count are 32-bit integers.
_INT32_MAX = 2**31 - 1
# A schedule's state is handed to its own checks, which print what they refuse.
_STATE_DEPTH = 32

_SHOWN = reprlib.Repr(maxlevel=2, maxlist=4, maxdict=4, maxstring=40, maxlong=40, maxother=40)

# A check takes a value and the name of its field, and returns the value as the loader uses it.
Check = Callable[[object, str], Any]


def _wrong(field: str, wanted: str, value: object) -> Unfit:
    named = f"its metadata field {field}" if field else "its metadata"
    return Unfit(f"{named} must be {wanted}, not {_SHOWN.repr(value)}")


def _integer(low: int, high: int) -> Check:
    def check(value: object, field: str) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise _wrong(field, f"an integer from {low} to {high}", value)
        return value
    return check


def _finite(value: object, field: str) -> float:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        try:
            number = float(value)
        except OverflowError:  # an integer past the largest float
            number = math.inf
        if math.isfinite(number):
            return number
    raise _wrong(field, "a finite number", value)


def _text(value: object, field: str) -> str:
    if not isinstance(value, str):
        raise _wrong(field, "a string", value)
    return value


def _name(value: object, field: str) -> str:
    if not isinstance(value, str) or not value.isidentifier():
        raise _wrong(field, "a class name", value)
    return value


def _one_of(*choices: object) -> Check:
    def check(value: object, field: str) -> object:
        # By type as well: JSON's true is not the format 1.
        if not any(type(value) is type(choice) and value == choice for choice in choices):
            raise _wrong(field, " or ".join(_SHOWN.repr(choice) for choice in choices), value)
        return value
    return check


def _nullable(inner: Check) -> Check:
    def check(value: object, field: str) -> object:
        return None if value is None else inner(value, field)
    return check


def _list_of(item: Check, *, distinct_first: bool = False) -> Check:
    def check(value: object, field: str) -> list[Any]:
        if not isinstance(value, list):
            raise _wrong(field, "a list", value)
        items = [item(entry, f"{field}[{k}]") for k, entry in enumerate(value)]
        if distinct_first:
            seen: set[object] = set()
            for k, entry in enumerate(items):
                if entry[0] in seen:
                    raise Unfit(f"its metadata field {field}[{k}] repeats the name "
                                f"{_SHOWN.repr(entry[0])}")
                seen.add(entry[0])
        return items
    return check


def _row(*items: Check) -> Check:
    def check(value: object, field: str) -> list[Any]:
        if not isinstance(value, list) or len(value) != len(items):
            raise _wrong(field, f"a list of {len(items)} items", value)
        return [item(entry, f"{field}[{k}]") for k, (item, entry) in enumerate(zip(items, value))]
    return check


def _object_of(item: Check | None) -> Check:
    """A JSON object; with ``item``, every value is checked with it."""
    def check(value: object, field: str) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise _wrong(field, "an object", value)
        if item is None:
            return value
        return {key: item(entry, f"{field}.{key}") for key, entry in value.items()}
    return check


def _shallow(depth: int) -> Check:
    """A JSON object whose values nest at most ``depth`` levels."""
    def check(value: object, field: str) -> dict[str, Any]:
        checked: dict[str, Any] = _object_of(None)(value, field)
        layer: list[dict[str, Any] | list[Any]] = [checked]
        level = 0
        while layer:
            level += 1
            if level > depth:
                raise Unfit(f"its metadata field {field} nests deeper than {depth} levels")
            layer = [inner for container in layer
                     for inner in (container.values() if isinstance(container, dict)
                                   else container)
                     if isinstance(inner, (dict, list))]
        return checked
    return check


def _record(fields: Mapping[str, Check], optional: Mapping[str, Check] | None = None) -> Check:
    """A JSON object with every key of ``fields``, any of ``optional``, and nothing else."""
    known = {**fields, **(optional or {})}

    def check(value: object, field: str) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise _wrong(field, "an object", value)
        prefix = f"{field}." if field else ""
        for key in fields:
            if key not in value:
                raise Unfit(f"its metadata lacks the field {prefix}{key}")
        for key in value:
            if key not in known:
                raise Unfit(f"its metadata has an unknown field {prefix}{_SHOWN.repr(key)[1:-1]}")
        return {key: known[key](entry, prefix + key) for key, entry in value.items()}
    return check


_SIZE = _integer(0, _INT32_MAX)
_SHAPE = _row(_SIZE, _SIZE)
_SHAPES = _list_of(_SHAPE)

_NETWORK_OPTIMIZER = _record({
    "kind": _one_of(*_NETWORK_OPTIMIZERS),
    "hyper": _object_of(_finite),
    "step_count": _nullable(_integer(0, _INT32_MAX)),
    "buffers": _SHAPES,
})


def _hyperparameters(cls: type[MatrixOptimizer]) -> Check:
    """``lr`` and the other settings of ``cls``, each in its range."""
    names = ["lr", *cls.hyperparameter_checks]

    def check(value: object, field: str) -> dict[str, float]:
        given: dict[str, Any] = _object_of(None)(value, field)
        if sorted(given) != sorted(names):
            raise Unfit(f"its metadata field {field} must hold {', '.join(names)}, not "
                        f"{_SHOWN.repr(sorted(given))}")
        settings: dict[str, float] = {}
        for name in names:
            number = _finite(given[name], f"{field}.{name}")
            test, wanted = cls.hyperparameter_checks.get(name, NON_NEGATIVE)
            if not test(number):
                raise _wrong(f"{field}.{name}", wanted, given[name])
            settings[name] = number
        return settings
    return check


def _matrix_optimizer(cls: type[MatrixOptimizer]) -> Check:
    return _record({
        "kind": _one_of(MATRIX_OPTIMIZER + cls.__name__),
        "hyper": _hyperparameters(cls),
        "step_count": _integer(0, MAX_STEP_COUNT),
        "buffer_names": _one_of(list(cls.buffers)),
        "buffers": _SHAPES,
    })


_MATRIX_OPTIMIZERS = {kind: _matrix_optimizer(cls) for kind, cls in _MATRIX_CLASSES.items()}


def _any_optimizer(value: object, field: str) -> dict[str, Any]:
    """A network optimizer's state or a tessaly.optim one's, told apart by the kind."""
    kind = value.get("kind") if isinstance(value, dict) else None
    if isinstance(kind, str) and kind in _MATRIX_OPTIMIZERS:
        checked: dict[str, Any] = _MATRIX_OPTIMIZERS[kind](value, field)
        return checked
    if kind is not None and kind not in _NETWORK_OPTIMIZERS:
        raise _wrong(f"{field}.kind", "the class of an optimizer of this library", kind)
    checked = _NETWORK_OPTIMIZER(value, field)
    return checked


_FIELDS = {
    FORMAT: _record({
        "format": _one_of(FORMAT),
        "optimizer": _nullable(_NETWORK_OPTIMIZER),
        "extra": _object_of(None),
    }),
    FORMAT_WITH_MODULES: _record({
        "format": _one_of(FORMAT_WITH_MODULES),
        "optimizer": _nullable(_any_optimizer),
        "extra": _object_of(None),
    }, optional={
        "model": _list_of(_row(_text, _SIZE, _SIZE), distinct_first=True),
        "scheduler": _record({"kind": _name, "state": _shallow(_STATE_DEPTH)}),
    }),
}


def read_metadata(data: bytes) -> dict[str, Any]:
    """The metadata in ``data``, every field checked; Unfit names the first field that is
    wrong."""
    try:
        meta = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise Unfit(f"its metadata is not UTF-8 text ({error})") from None
    except RecursionError:
        raise Unfit("its metadata nests too deeply to be read") from None
    except ValueError as error:  # not JSON, or an integer of more digits than Python reads
        raise Unfit(f"its metadata is not JSON this version reads ({error})") from None
    if not isinstance(meta, dict):
        raise _wrong("", "an object", meta)
    version = meta.get("format")
    if type(version) is not int or version not in _FIELDS:
        raise Unfit(f"it has format {_SHOWN.repr(version)}; this version reads "
                    f"{FORMAT} and {FORMAT_WITH_MODULES}")
    checked: dict[str, Any] = _FIELDS[version](meta, "")
    return checked
