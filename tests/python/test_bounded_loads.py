"""Strict loads read only a regular file, and only as much as the model can take: a device, a
pipe, a huge sparse file or a file of endless records is refused at once, in little memory."""

import os
import struct

import pytest

import tessaly as ts
from test_reliability import SANITIZED, run_isolated

# Loads every file in a child that must finish within the time limit, under an address-space
# limit of 64 MiB beyond what the interpreter holds after import (not under AddressSanitizer,
# whose shadow memory makes such a limit meaningless). Prints how each load ended, then
# whether the network kept its values.
CHILD = """
    import resource
    import tessaly as ts

    net = ts.NeuralNetwork([ts.Linear(2, 2)])  # 6 parameters
    before = [ts.to_numpy(m).tobytes() for m in ts.parameters(net).values()]
    load = {{
        "weights": lambda path: ts.load_weights(net, path),
        "checkpoint": lambda path: ts.load_checkpoint(path, net),
        "state": lambda path: ts.load_state(net, path),
        "loose state": lambda path: ts.load_state(net, path, strict=False),
    }}[{loader!r}]
    if not {sanitized}:
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, size + 64 * 2**20))
    for path in {paths!r}:
        try:
            load(path)
            print("loaded")
        except Exception as error:
            print(type(error).__name__, str(error).partition(": ")[2])
    print([ts.to_numpy(m).tobytes() for m in ts.parameters(net).values()] == before)
"""

# A Linear record with no values: W of shape (0, 0), then its bias of shape (1, 0).
EMPTY_RECORD = struct.pack("<iiii", 0, 0, 1, 0)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Files that no strict load into a 6-parameter network can use."""
    folder = tmp_path_factory.mktemp("unusable")
    (folder / "zero").symlink_to("/dev/zero")
    os.mkfifo(folder / "fifo")
    with open(folder / "sparse", "wb") as sparse:  # 4 GiB that take no room on disk
        sparse.truncate(4 * 2**30)
    with open(folder / "sparse.ckpt", "wb") as sparse:  # the same, ending as a checkpoint does
        sparse.truncate(4 * 2**30 - 8)
        sparse.seek(0, os.SEEK_END)
        sparse.write(b"TSLYCKPT")
    (folder / "records").write_bytes(struct.pack("<i", 1) + EMPTY_RECORD * 2_000_000)
    return folder


NOT_REGULAR = [("zero", "it is a character device, not a regular file"),
               ("fifo", "it is a pipe (FIFO), not a regular file")]


@pytest.mark.parametrize("loader, expected", [
    ("weights", NOT_REGULAR + [
        ("sparse", "this network has 1 layer; the file is 4294967296 bytes long, was saved "
                   "from 0 layers and starts with 0 Linear records"),
        ("records", "layer 0 (Linear(2, 2)) has W of shape (2, 2), but record 0 of the file has "
                    "W of shape (0, 0); the file is 32000004 bytes long, was saved from 1 layer "
                    "and starts with 4100 Linear records with W of (0, 0), (0, 0)"),
    ]),
    ("checkpoint", NOT_REGULAR + [
        ("sparse.ckpt", "it is 4294967296 bytes long, more than the 1048796 a checkpoint of "
                        "this model can take: 68 bytes of weights, at most 96 of arrays and at "
                        "most 1048576 of metadata; it holds 4294967240 bytes of weights"),
        ("records", "it is not a checkpoint"),
    ]),
    ("state", NOT_REGULAR + [
        ("sparse", "it is 4294967296 bytes long, more than the 1049150 that this model's "
                   "tensors can take"),
        ("records", "it is 32000004 bytes long, more than the 1049150"),
    ]),
    ("loose state", NOT_REGULAR),
])
def test_a_file_that_cannot_fit_is_refused_unread(files, loader, expected):
    names = [name for name, _ in expected]
    result = run_isolated(CHILD.format(loader=loader, sanitized=SANITIZED,
                                       paths=[str(files / name) for name in names]), timeout=30)
    assert result.returncode == 0, result.stderr
    *lines, unchanged = result.stdout.splitlines()
    assert len(lines) == len(expected), result.stdout
    for line, (name, message) in zip(lines, expected):
        assert line.startswith(f"RuntimeError {message}"), (name, line)
    assert unchanged == "True"


def test_a_directory_is_still_a_directory(tmp_path):
    net = ts.NeuralNetwork([ts.Linear(2, 2)])
    for load in (lambda: ts.load_weights(net, tmp_path), lambda: ts.load_checkpoint(tmp_path, net),
                 lambda: ts.load_state(net, tmp_path)):
        with pytest.raises(IsADirectoryError) as raised:
            load()
        assert raised.value.filename == str(tmp_path)
