"""The checkpoint file's layout: a weights file, then a trailer.

    arrays: float64, little-endian, one after another (a module's matrices, then the
            optimizer's buffers)
    metadata: UTF-8 JSON (see _checkpoint_meta)
    array bytes and metadata bytes: two little-endian uint64
    SHA-256 of everything before it: 32 bytes
    b"TSLYCKPT"

A file is read only when its size fits what the loader expects: the weights and arrays of the
model and optimizer given, and metadata of at most ``METADATA_LIMIT`` bytes.
"""

from __future__ import annotations

import dataclasses
import hashlib
import struct

from tessaly._files import RegularFile, Unfit, regular_file

MAGIC = b"TSLYCKPT"
_LENGTHS = struct.Struct("<QQ")
_DIGEST = 32
_TRAILER = _LENGTHS.size + _DIGEST + len(MAGIC)
_SMALLEST_WEIGHTS = 4  # a layer count
# Far more than the names, shapes and settings of any model, optimizer and schedule, and small
# enough that parsing the most wasteful JSON of this size takes tens of MB and a fraction of a
# second.
METADATA_LIMIT = 1 << 20


@dataclasses.dataclass
class Parts:
    weights: bytes
    arrays: bytes
    metadata: bytes


def contents(weights: bytes, arrays: bytes, metadata: bytes) -> bytes:
    body = weights + arrays + metadata + _LENGTHS.pack(len(arrays), len(metadata))
    return body + hashlib.sha256(body).digest() + MAGIC


_NOT_A_CHECKPOINT = "it is not a checkpoint (no checkpoint trailer at its end)"


def _split(data: bytes) -> Parts:
    if len(data) < _TRAILER or data[-len(MAGIC):] != MAGIC:
        raise Unfit(_NOT_A_CHECKPOINT)
    digest = data[-len(MAGIC) - _DIGEST:-len(MAGIC)]
    body = data[:-len(MAGIC) - _DIGEST]
    if hashlib.sha256(body).digest() != digest:
        raise Unfit("it is corrupt (its checksum does not match its contents)")
    array_bytes, meta_bytes = _LENGTHS.unpack_from(body, len(body) - _LENGTHS.size)
    weights_end = len(body) - _LENGTHS.size - meta_bytes - array_bytes
    if weights_end < _SMALLEST_WEIGHTS:
        raise Unfit("it is corrupt (its lengths do not add up)")
    if meta_bytes > METADATA_LIMIT:
        raise Unfit(f"its metadata takes {meta_bytes} bytes, more than the {METADATA_LIMIT} "
                    "a checkpoint's metadata may take")
    metadata_start = weights_end + array_bytes
    return Parts(body[:weights_end], body[weights_end:metadata_start],
                 body[metadata_start:len(body) - _LENGTHS.size])


def _too_large(file: RegularFile, limit: int, weights: int, arrays: int) -> Unfit:
    """Why a file longer than ``limit`` cannot be a checkpoint of what the loader was given,
    from its trailer alone."""
    trailer = file.read(file.size - _TRAILER, _TRAILER)
    if len(trailer) != _TRAILER or trailer[-len(MAGIC):] != MAGIC:
        return Unfit(_NOT_A_CHECKPOINT)
    array_bytes, meta_bytes = _LENGTHS.unpack_from(trailer)
    weights_bytes = file.size - _TRAILER - array_bytes - meta_bytes
    held = (f"it holds {weights_bytes} bytes of weights, {array_bytes} of arrays and "
            f"{meta_bytes} of metadata" if weights_bytes >= _SMALLEST_WEIGHTS
            else "its lengths do not add up")
    return Unfit(f"it is {file.size} bytes long, more than the {limit} a checkpoint of this "
                 f"model can take: {weights} bytes of weights, at most {arrays} of arrays and "
                 f"at most {METADATA_LIMIT} of metadata; {held}")


def read(path: str, weights: int, arrays: int) -> Parts:
    """The parts of the checkpoint at ``path``, whose weights take ``weights`` bytes and arrays
    at most ``arrays`` bytes, once its checksum and lengths are checked; its metadata is read
    as bytes."""
    limit = weights + arrays + METADATA_LIMIT + _TRAILER
    with regular_file(path) as file:
        if file.size > limit:
            raise _too_large(file, limit, weights, arrays)
        data = file.read(0, file.size)  # once: what is checked is what is loaded
    return _split(data)
