"""The weights file from Python: its exact bytes, round trips, and every way a load can fail."""

import math
import os
import pathlib
import struct

import pytest

from _tessaly import ELU, Linear, Matrix, NeuralNetwork, ReLU, Softmax, Tanh

from helpers import run_unprivileged, seeded_backward


def fill(m, start):
    for i in range(m.rows):
        for j in range(m.cols):
            m[i, j].val = start + i * m.cols + j


def bits(m):
    """Every value as its binary64 bytes, so NaN payloads and -0.0 compare exactly."""
    return [struct.pack("<d", m[i, j].val) for i in range(m.rows) for j in range(m.cols)]


def model(base):
    """Linear 2 -> 3, ReLU, Linear 3 -> 1 with recognisable values."""
    first, second = Linear(2, 3), Linear(3, 1)
    fill(first.W, base)
    fill(first.b, base + 100)
    fill(second.W, base + 200)
    fill(second.b, base + 300)
    return NeuralNetwork([first, ReLU(), second]), first, second


def snapshot(*layers):
    return [bits(m) for layer in layers for m in (layer.W, layer.b)]


@pytest.fixture
def saved(tmp_path):
    network, first, second = model(1.0)
    path = tmp_path / "weights.bin"
    network.saveWeights(str(path))
    return path, snapshot(first, second)


def test_layout_field_by_field(saved):
    path, _ = saved
    network, first, second = model(1.0)
    data = path.read_bytes()
    assert len(data) == 4 + (16 + 48 + 24) + (16 + 24 + 8) == 140
    assert struct.unpack_from("<i", data, 0) == (3,)
    offset = 4
    for m in (first.W, first.b, second.W, second.b):
        assert struct.unpack_from("<ii", data, offset) == (m.rows, m.cols)
        offset += 8
        count = m.rows * m.cols
        stored = struct.unpack_from(f"<{count}d", data, offset)
        assert list(stored) == [m[i, j].val for i in range(m.rows) for j in range(m.cols)]
        offset += 8 * count
    assert offset == len(data)


@pytest.mark.parametrize(
    "layers, size",
    [([], 4), ([ReLU(), Softmax()], 4), ([Linear(0, 2)], 4 + 16 + 16), ([Linear(1, 1)] * 2, 4 + 2 * 32)],
    ids=["empty", "activations only", "no W rows", "one Linear twice"],
)
def test_file_sizes(tmp_path, layers, size):
    path = tmp_path / "w.bin"
    NeuralNetwork(layers).saveWeights(str(path))
    data = path.read_bytes()
    assert len(data) == size
    assert struct.unpack_from("<i", data) == (len(layers),)


def test_round_trip_bit_for_bit_in_place(tmp_path):
    network, first, second = model(1.0)
    payload_nan = struct.unpack("<d", bytes.fromhex("2301000000f4ff7f"))[0]
    specials = [math.nan, math.inf, -math.inf, -0.0, 5e-324, payload_nan]
    for k, value in enumerate(specials):
        first.W[k // 3, k % 3].val = value
    first.b[0, 1].val = -1.7976931348623157e308
    expected = snapshot(first, second)
    path = str(tmp_path / "w.bin")
    network.saveWeights(path)

    # Gradients and history the load must leave alone; views that must see the new values.
    x = Matrix(1, 2)
    out = network.forward(x)
    seeded_backward(out[0, 0])
    grads = [second.W[i, 0].grad for i in range(3)]
    view = first.W
    entry = first.W[0, 0]
    for layer in (first, second):
        fill(layer.W, -50)
        fill(layer.b, -60)

    network.loadWeights(path)
    assert snapshot(first, second) == expected
    assert bits(view) == expected[0]
    assert math.isnan(entry.val)
    assert [second.W[i, 0].grad for i in range(3)] == grads


def test_saving_truncates_an_existing_file(tmp_path):
    path = tmp_path / "w.bin"
    path.write_bytes(b"\xff" * 1000)
    NeuralNetwork([]).saveWeights(str(path))
    assert path.read_bytes() == b"\0\0\0\0"


def test_records_fit_networks_with_the_same_linear_shapes(saved):
    path, expected = saved
    data = path.read_bytes()
    path.write_bytes(data + b"trailing bytes are ignored")

    other_activations = NeuralNetwork([Linear(2, 3), Tanh(), Linear(3, 1), ELU(1.0)])
    other_activations.loadWeights(str(path))
    first, _, second, _ = other_activations.layers
    assert snapshot(first, second) == expected

    only_first = Linear(2, 3)
    NeuralNetwork([only_first]).loadWeights(str(path))
    assert snapshot(only_first) == expected[:2]

    no_linear = NeuralNetwork([ReLU()])
    no_linear.loadWeights(str(path))  # reads the count, takes no record


def craft(shapes, bias_rows=1):
    """A file of Linear records of the given W shapes whose values count 0, 1, 2, ... in order."""
    data = struct.pack("<i", len(shapes))
    value = 0.0
    for rows, cols in shapes:
        for shape in ((rows, cols), (bias_rows, cols)):
            data += struct.pack("<ii", *shape)
            for _ in range(shape[0] * shape[1]):
                data += struct.pack("<d", value)
                value += 1
    return data


def counting(sizes):
    """The binary64 bytes of consecutive matrices filled 0, 1, 2, ... as craft() stores them."""
    start, result = 0, []
    for size in sizes:
        result.append([struct.pack("<d", float(v)) for v in range(start, start + size)])
        start += size
    return result


@pytest.mark.parametrize(
    "data, target, message, loaded",
    [
        # The first W does not fit: nothing changes.
        (craft([(2, 3), (3, 1)]), [(2, 4), (4, 1)], "Weight shape mismatch", 0),
        # The second W does not fit: the first layer is already loaded.
        (craft([(2, 3), (3, 1)]), [(2, 3), (4, 1)], "Weight shape mismatch", 2),
        # A bias record of two rows: its layer's W is already loaded.
        (craft([(2, 3), (3, 1)], bias_rows=2), [(2, 3), (3, 1)], "Bias shape mismatch", 1),
        # Stored shapes are compared before anything is read or allocated from them.
        (struct.pack("<iii", 1, 2**31 - 1, 2**31 - 1), [(2, 3)], "Weight shape mismatch", 0),
        (struct.pack("<iii", 1, -2, -3), [(2, 3)], "Weight shape mismatch", 0),
        (struct.pack("<iii", 1, 3, 2), [(2, 3)], "Weight shape mismatch", 0),
    ],
    ids=["first W", "second W", "bias", "huge", "negative", "transposed"],
)
def test_shape_mismatch_keeps_what_was_loaded(tmp_path, data, target, message, loaded):
    path = tmp_path / "w.bin"
    path.write_bytes(data)
    layers = [Linear(*shape) for shape in target]
    for k, layer in enumerate(layers):
        fill(layer.W, -1000 * (k + 1))
    before = snapshot(*layers)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        NeuralNetwork([layers[0], ReLU(), *layers[1:]]).loadWeights(str(path))
    sizes = [r * c for rows, cols in target for r, c in ((rows, cols), (1, cols))]
    assert snapshot(*layers) == counting(sizes)[:loaded] + before[loaded:]


# Offsets in the 140-byte file of model(): count 0..4; first record header 4..12, W 12..60,
# bias header 60..68, b 68..92; second record header 92..100, W 100..124, bias header
# 124..132, b 132..140. `loaded` counts the whole matrices (W1, b1, W2, b2) read before the end.
@pytest.mark.parametrize(
    "length, loaded",
    [
        (0, 0), (3, 0), (4, 0), (11, 0), (12, 0), (59, 0), (60, 1),
        (67, 1), (91, 1), (92, 2), (100, 2), (123, 2), (124, 3), (139, 3),
    ],
)
def test_short_file_fails_keeping_whole_matrices_read(saved, length, loaded):
    path, expected = saved
    path.write_bytes(path.read_bytes()[:length])
    network, first, second = model(-1000.0)
    before = snapshot(first, second)
    with pytest.raises(RuntimeError, match="^Unexpected end of file$"):
        network.loadWeights(str(path))
    assert snapshot(first, second) == expected[:loaded] + before[loaded:]


def test_more_linear_layers_than_records(saved):
    path, expected = saved
    first, second, extra = Linear(2, 3), Linear(3, 1), Linear(1, 1)
    extra_before = snapshot(extra)
    with pytest.raises(RuntimeError, match="^Unexpected end of file$"):
        NeuralNetwork([first, second, extra]).loadWeights(str(path))
    assert snapshot(first, second) == expected
    assert snapshot(extra) == extra_before


def test_empty_file_into_an_empty_network(tmp_path):
    path = tmp_path / "w.bin"
    path.write_bytes(b"")
    with pytest.raises(RuntimeError, match="^Unexpected end of file$"):
        NeuralNetwork([]).loadWeights(str(path))


class TestPaths:
    def test_bytes_and_bytearray_paths(self, tmp_path):
        network, first, second = model(1.0)
        path = os.fsencode(tmp_path / "w.bin")
        network.saveWeights(path)
        fill(first.W, 0)
        network.loadWeights(bytearray(path))
        assert snapshot(first, second) == snapshot(*model(1.0)[1:])

    @pytest.mark.parametrize("method", ["saveWeights", "loadWeights"])
    def test_path_like_objects_are_refused(self, tmp_path, method):
        with pytest.raises(TypeError):
            getattr(NeuralNetwork([]), method)(tmp_path / "w.bin")
        with pytest.raises(TypeError):
            getattr(NeuralNetwork([]), method)(path=None)

    @pytest.mark.parametrize(
        "method, name",
        [("saveWeights", "missing/dir/w.bin"), ("loadWeights", "missing.bin"), ("saveWeights", ".")],
    )
    def test_unopenable_paths(self, tmp_path, method, name):
        with pytest.raises(RuntimeError, match="^Failed to open file$"):
            getattr(NeuralNetwork([]), method)(str(tmp_path / name))

    @pytest.mark.parametrize("method", ["saveWeights", "loadWeights"])
    def test_embedded_nul_never_opens_a_shorter_name(self, tmp_path, method):
        target = tmp_path / "w.bin"
        NeuralNetwork([]).saveWeights(str(target))
        before = target.read_bytes()
        network, *_ = model(1.0)
        with pytest.raises(RuntimeError, match="^Failed to open file$"):
            getattr(network, method)(str(target) + "\0.tmp")
        assert target.read_bytes() == before

    def test_targets_without_write_permission_are_refused_before_writing(self, tmp_path):
        # A read-only file, and a new or an existing file in a directory without write
        # permission. Run without privileges: root writes anywhere.
        (tmp_path / "locked").mkdir()
        paths = [tmp_path / "w.bin", tmp_path / "locked" / "w.bin"]
        network = NeuralNetwork([Linear(1, 1)])
        for path in paths:
            network.saveWeights(str(path))
        before = paths[0].read_bytes()
        paths[0].chmod(0o444)
        (tmp_path / "locked").chmod(0o555)
        try:
            result = run_unprivileged("""
                import sys
                from _tessaly import Linear, NeuralNetwork
                for path in sys.argv[1:]:
                    try:
                        NeuralNetwork([Linear(2, 2)]).saveWeights(path)
                    except RuntimeError as error:
                        print(error)
            """, *map(str, paths), str(tmp_path / "locked" / "new.bin"))
        finally:
            (tmp_path / "locked").chmod(0o755)
        assert result.stdout == "Failed to open file\n" * 3, result.stderr
        assert [path.read_bytes() for path in paths] == [before] * 2
        assert os.listdir(tmp_path / "locked") == ["w.bin"]

    def test_reading_a_directory(self, tmp_path):
        with pytest.raises(RuntimeError, match="^Failed to read file$"):
            NeuralNetwork([]).loadWeights(str(tmp_path))

    @pytest.mark.skipif(not pathlib.Path("/dev/full").exists(), reason="needs /dev/full")
    @pytest.mark.parametrize("layers", [[], [Linear(20, 20)]])
    def test_failed_write_is_reported(self, layers):
        with pytest.raises(RuntimeError, match="^Failed to write file$"):
            NeuralNetwork(layers).saveWeights("/dev/full")
