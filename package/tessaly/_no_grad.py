"""ts.no_grad: a block, or every run of a function, in which operations record no history."""

import functools
import inspect
import types
from collections.abc import AsyncGenerator, Callable, Coroutine, Generator
from types import TracebackType
from typing import Any, cast

from tessaly import _native


class no_grad:
    """Inside the block, operations record no history: every result is a constant node.

    Whatever its operands' ``requires_grad``, each result has ``requires_grad`` False and no
    parents, so nothing it came from is kept alive and nothing is counted as a use. The setting
    is per thread; blocks nest, and leaving one (by an exception too) restores what was before.

    Also a decorator, ``@ts.no_grad()``. On a generator function, an ``async def`` function or
    an async generator function, the body runs with recording off each time it resumes, and the
    caller's setting is back whenever it yields or awaits, and when it returns or raises.
    """

    def __init__(self) -> None:
        self._previous: list[bool] = []  # one per `with` of this object still open

    def __enter__(self) -> None:
        self._previous.append(_native.set_recording(False))

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        _native.set_recording(self._previous.pop())

    def __call__[F: Callable[..., Any]](self, function: F) -> F:
        if inspect.isasyncgenfunction(function):
            wrapper: Callable[..., Any] = _async_generator(function)
        elif inspect.iscoroutinefunction(function):
            wrapper = _coroutine(function)
        elif inspect.isgeneratorfunction(function):
            wrapper = _generator(function)
        else:
            wrapper = _plain(function)
        return cast(F, functools.wraps(function)(wrapper))


def _plain(function: Callable[..., Any]) -> Callable[..., Any]:
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        previous = _native.set_recording(False)
        try:
            return function(*args, **kwargs)
        finally:
            _native.set_recording(previous)
    return wrapper


def _resumed_without_recording(
        inner: Generator[Any, Any, Any] | Coroutine[Any, Any, Any]) -> Generator[Any, Any, Any]:
    """Runs ``inner`` to its end, passing on what it yields and what is sent or thrown into it.
    Each of its resumptions runs with recording off; between them the setting is the caller's.
    """
    sent: Any = None
    thrown: BaseException | None = None
    while True:
        previous = _native.set_recording(False)
        try:
            if thrown is None:
                value = inner.send(sent)
            else:
                error, thrown = thrown, None
                value = inner.throw(error)
        except StopIteration as stop:
            return stop.value
        finally:
            _native.set_recording(previous)
        try:
            sent = yield value
        except GeneratorExit:
            previous = _native.set_recording(False)
            try:
                inner.close()
            finally:
                _native.set_recording(previous)
            raise
        except BaseException as error:
            thrown = error


@types.coroutine
def _awaited_without_recording(
        inner: Coroutine[Any, Any, Any]) -> Generator[Any, Any, Any]:
    """The same, awaitable: a coroutine resumes each time what it awaits is done."""
    return (yield from _resumed_without_recording(inner))


def _generator(function: Callable[..., Generator[Any, Any, Any]]) -> Callable[..., Any]:
    def wrapper(*args: Any, **kwargs: Any) -> Generator[Any, Any, Any]:
        return (yield from _resumed_without_recording(function(*args, **kwargs)))
    return wrapper


def _coroutine(function: Callable[..., Coroutine[Any, Any, Any]]) -> Callable[..., Any]:
    async def wrapper(*args: Any, **kwargs: Any) -> Any:
        return await _awaited_without_recording(function(*args, **kwargs))
    return wrapper


def _async_generator(function: Callable[..., AsyncGenerator[Any, Any]]) -> Callable[..., Any]:
    async def wrapper(*args: Any, **kwargs: Any) -> AsyncGenerator[Any, Any]:
        inner = function(*args, **kwargs)
        sent: Any = None
        thrown: BaseException | None = None
        while True:
            step = inner.asend(sent) if thrown is None else inner.athrow(thrown)
            thrown = None
            try:
                value = await _awaited_without_recording(step)
            except StopAsyncIteration:
                return
            try:
                sent = yield value
            except GeneratorExit:
                await _awaited_without_recording(inner.aclose())
                raise
            except BaseException as error:
                thrown = error
    return wrapper
