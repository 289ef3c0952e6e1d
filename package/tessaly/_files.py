"""Files opened to be read: only a regular file is opened, and its size is known before a byte
is read, so a loader can refuse a device, a pipe or a file far larger than it can use without
reading it."""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import os
import stat
from collections.abc import Callable, Iterator


class Unfit(Exception):
    """Why a file is refused; the loader that raises it names the file."""


_KINDS: tuple[tuple[Callable[[int], bool], str], ...] = (
    (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a pipe (FIFO)"), (stat.S_ISSOCK, "a socket"))


def _require_regular(mode: int, path: str) -> None:
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in _KINDS if test(mode)), "a special file")
        raise Unfit(f"it is {kind}, not a regular file")


@dataclasses.dataclass(frozen=True)
class RegularFile:
    descriptor: int
    size: int

    def read(self, offset: int, count: int) -> bytes:
        """``count`` bytes from ``offset``, fewer only where the file ends."""
        parts: list[bytes] = []
        while count > 0:
            chunk = os.pread(self.descriptor, count, offset)
            if not chunk:
                break
            parts.append(chunk)
            offset += len(chunk)
            count -= len(chunk)
        return parts[0] if len(parts) == 1 else b"".join(parts)


@contextlib.contextmanager
def regular_file(path: str) -> Iterator[RegularFile]:
    """``path`` opened for reading, once it is known to be a regular file.

    A missing path raises FileNotFoundError and a directory IsADirectoryError, as ``open``
    does; anything else that is not a regular file raises Unfit.
    """
    # Looked at before it is opened: opening a pipe waits for a writer, and opening a device
    # can act on it.
    _require_regular(os.stat(path).st_mode, path)
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        info = os.fstat(descriptor)
        _require_regular(info.st_mode, path)  # the path may have been replaced meanwhile
        yield RegularFile(descriptor, info.st_size)
    finally:
        os.close(descriptor)
