"""Weights in the safetensors format, which other frameworks read: one float64 tensor per
matrix, keyed by the names ``named_parameters()`` and ``ts.parameters`` give."""

from __future__ import annotations

import os

import numpy as np
import numpy.typing as npt

from _tessaly import Matrix, NeuralNetwork
from tessaly import _native
from tessaly._files import RegularFile, Unfit, regular_file
from tessaly._model import parameters
from tessaly._module import Module, named_matrices
from tessaly._weights import _save_problem, _text_path

# Tensor types read; each converts to float64 without loss.
_FLOAT_TYPES = {"F64", "F32", "F16"}
# Room in a file's JSON header: for each tensor its name and about 130 bytes of dtype, shape
# and offsets, and beyond that for the file's own metadata and padding.
_HEADER_PER_TENSOR = 256
_HEADER_ROOM = 1 << 20


def _named(model: Module | NeuralNetwork) -> dict[str, Matrix]:
    if isinstance(model, Module):
        return dict(named_matrices(model, trainable_only=False))
    if isinstance(model, NeuralNetwork):
        return parameters(model)
    raise TypeError(f"model must be a Module or a NeuralNetwork, not {type(model).__name__}")


def save_state(model: Module | NeuralNetwork, path: str | os.PathLike[str]) -> None:
    """Save every matrix of ``model`` to a safetensors file: float64 tensors named as
    ``model.state_dict()`` (for a network, ``ts.parameters(net)``) names them. The old file is
    replaced only once the new one is complete; failures are OSErrors naming the path.

    >>> ts.save_state(model, "model.safetensors")
    """
    from safetensors.numpy import save

    text = _text_path(path)
    tensors = {name: _native.to_array(matrix, False) for name, matrix in _named(model).items()}
    problem = _save_problem(text)
    if problem is not None:
        raise problem
    data = save(tensors, metadata={"library": "tessaly"})
    try:
        _native.write_file_atomically(text, data)
    except RuntimeError as failure:
        raise OSError(f"cannot write the safetensors file {text!r}: {failure}") from failure


def load_state(model: Module | NeuralNetwork, path: str | os.PathLike[str],
               strict: bool = True) -> None:
    """Load a safetensors file into the matrices of ``model`` with the same names.

    Tensors of float64, float32 or float16 are taken. Everything is checked before any value
    changes: with ``strict`` the file must hold exactly the model's names, and every tensor
    taken must have its matrix's shape; otherwise RuntimeError names the path and what does not
    fit. Without ``strict``, names on one side only are skipped. Only a regular file is read
    (anything else raises RuntimeError), and with ``strict`` only one whose size could hold
    the model's tensors.

    >>> ts.load_state(model, "model.safetensors")
    """
    from safetensors import SafetensorError, safe_open

    text = _text_path(path)
    own = _named(model)

    def refuse(reason: str) -> RuntimeError:
        return RuntimeError(f"safetensors file {text!r} cannot be loaded: {reason}")

    try:
        with regular_file(text) as file:
            limit = _largest_file(own)
            if strict and file.size > limit:
                raise refuse(f"it is {file.size} bytes long, more than the {limit} that this "
                             "model's tensors can take")
            with safe_open(_reopened(file, text), framework="np") as tensors:
                names = list(tensors.keys())
                problems = _mismatches(own, names, strict)
                wanted = [name for name in names if name in own]
                for name in wanted:
                    tensor = tensors.get_slice(name)
                    dtype = tensor.get_dtype()
                    if dtype not in _FLOAT_TYPES:
                        problems.append(f"{name!r} holds {dtype} values, not floating point")
                    shape = tuple(tensor.get_shape())
                    matrix = own[name]
                    if shape != (matrix.rows, matrix.cols):
                        problems.append(f"{name!r} has shape {shape} in the file and "
                                        f"({matrix.rows}, {matrix.cols}) here")
                if problems:
                    raise refuse("; ".join(problems))
                values: dict[str, npt.NDArray[np.float64]] = {
                    name: np.asarray(tensors.get_tensor(name), dtype=np.float64)
                    for name in wanted}
    except (Unfit, SafetensorError) as error:
        raise refuse(str(error)) from None
    for name, array in values.items():
        _native.set_values(own[name], array)


def _largest_file(own: dict[str, Matrix]) -> int:
    """The size of the largest safetensors file of exactly these matrices: float64 values."""
    header = _HEADER_ROOM + sum(len(name.encode()) + _HEADER_PER_TENSOR for name in own)
    return 8 + header + sum(8 * matrix.rows * matrix.cols for matrix in own.values())


def _reopened(file: RegularFile, path: str) -> str:
    """A path to the very file checked, where the system gives one."""
    through_descriptor = f"/proc/self/fd/{file.descriptor}"
    return through_descriptor if os.path.exists(through_descriptor) else path


def _mismatches(own: dict[str, Matrix], names: list[str], strict: bool) -> list[str]:
    if not strict:
        return []
    missing = [name for name in own if name not in names]
    unexpected = [name for name in names if name not in own]
    return ([f"it lacks {name!r}" for name in missing]
            + [f"it has {name!r}, which this model lacks" for name in unexpected])
