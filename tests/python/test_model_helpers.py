"""Named parameters, the summary table, and saving and loading weights through path-like paths."""

import copy
import math
import os
import pathlib
import pickle
import re
import struct
from xml.etree import ElementTree

import numpy as np
import pytest

import tessaly as ts

from helpers import notebook_display, run_unprivileged, seeded_backward


def fill(m, start):
    for i in range(m.rows):
        for j in range(m.cols):
            m[i, j].val = start + i * m.cols + j


def bits(m):
    """Every value as its binary64 bytes, so NaN payloads and -0.0 compare exactly."""
    return b"".join(struct.pack("<d", m[i, j].val) for i in range(m.rows) for j in range(m.cols))


def snapshot(net):
    return [bits(m) for m in ts.parameters(net).values()]


def model(base=1.0, middle=ts.ReLU, extra=()):
    """Linear 2 -> 3, middle(), Linear 3 -> 1, then a layer from each of `extra`, the Linear
    values counting up from `base`."""
    first, second = ts.Linear(2, 3), ts.Linear(3, 1)
    for k, m in enumerate((first.W, first.b, second.W, second.b)):
        fill(m, base + 100 * k)
    return ts.NeuralNetwork([first, middle(), second, *(make() for make in extra)])


@pytest.fixture
def saved(tmp_path):
    """A model saved by the library's own writer, and its parameter bits."""
    net = model()
    path = tmp_path / "weights.bin"
    net.saveWeights(str(path))
    return path, snapshot(net)


class TestParameters:
    def test_names_order_and_the_layers_own_matrices(self, tmp_path):
        net = model()
        first, _, second = net.layers
        params = ts.parameters(net)
        assert list(params) == ["0.W", "0.b", "2.W", "2.b"]
        assert [(m.rows, m.cols) for m in params.values()] == [(2, 3), (1, 3), (3, 1), (1, 1)]

        # The order the weights file stores them in.
        net.saveWeights(str(tmp_path / "w.bin"))
        data = (tmp_path / "w.bin").read_bytes()
        stored = [data[offset:offset + 8 * size]
                  for offset, size in [(12, 6), (68, 3), (100, 3), (132, 1)]]
        assert snapshot(net) == stored

        params["2.W"][1, 0].val = 1000.0
        params["0.b"][0, 2].val = -5.0
        assert second.W[1, 0].val == 1000.0 and first.b[0, 2].val == -5.0
        # relu([101, 102, -5]) . [201, 1000, 203] + 301
        assert net.forward(ts.Matrix(1, 2))[0, 0].val == 101 * 201 + 102 * 1000 + 301

    def test_a_layer_listed_twice_is_named_at_both_positions(self):
        shared = ts.Linear(2, 2)
        params = ts.parameters(ts.NeuralNetwork([shared, ts.Tanh(), shared]))
        assert list(params) == ["0.W", "0.b", "2.W", "2.b"]
        params["2.W"][0, 1].val = 7.0
        assert params["0.W"][0, 1].val == 7.0 == shared.W[0, 1].val

    @pytest.mark.parametrize("layers", [[], [ts.ReLU(), ts.Softmax()]],
                             ids=["empty", "activations"])
    def test_no_linear_no_parameters(self, layers):
        assert ts.parameters(ts.NeuralNetwork(layers)) == {}


class TestSummary:
    def test_table(self):
        net = ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU(), ts.Linear(3, 1), ts.Sigmoid()])
        assert ts.summary(net) == (
            "#  layer         in  out  params\n"
            "0  Linear(2, 3)   2    3       9\n"
            "1  ReLU()         3    3       0\n"
            "2  Linear(3, 1)   3    1       4\n"
            "3  Sigmoid()      1    1       0\n"
            "total: 13 parameters"
        )

    def test_unknown_widths_a_repeated_layer_and_a_misfit(self):
        shared = ts.Linear(2, 2)
        net = ts.NeuralNetwork([ts.Tanh(), shared, ts.LeakyReLU(0.01), shared, ts.Linear(3, 500)])
        assert ts.summary(net) == (
            "#  layer                      in  out  params\n"
            "0  Tanh()                      ?    ?       0\n"
            "1  Linear(2, 2)                2    2       6\n"
            "2  LeakyReLU(alpha=0.010000)   2    2       0\n"
            "3  Linear(2, 2) (same as #1)   2    2       6\n"
            "4  Linear(3, 500)              3  500   2,000\n"
            "total: 2,006 parameters (a layer listed twice counts once)\n"
            "note: #4 takes 3 inputs but #3 gives 2; forward fails there"
        )

    def test_empty_network(self):
        assert ts.summary(ts.NeuralNetwork([])).splitlines()[-1] == "total: 0 parameters"


def html_rows(table):
    """The caption and the cells of every row (head, body, foot) of a summary's HTML table."""
    root = ElementTree.fromstring(table._repr_html_())  # fails unless the markup is well formed
    caption = root.find("caption")
    rows = [[(cell.text, cell.get("style")) for cell in row] for row in root.iter("tr")]
    return (None if caption is None else caption.text), rows


class TestSummaryInNotebooks:
    def test_a_network_shows_the_same_cells_as_an_html_table(self):
        shared = ts.Linear(2, 2)
        text = ts.summary(ts.NeuralNetwork([ts.Tanh(), shared, ts.Linear(3, 500)]))
        shown = notebook_display(text)
        assert shown["text/plain"] == text  # the table itself, not its quoted repr
        caption, rows = html_rows(text)
        left, right = "text-align: left", "text-align: right"
        assert caption is None
        assert rows == [
            [("#", right), ("layer", left), ("in", right), ("out", right), ("params", right)],
            [("0", right), ("Tanh()", left), ("?", right), ("?", right), ("0", right)],
            [("1", right), ("Linear(2, 2)", left), ("2", right), ("2", right), ("6", right)],
            [("2", right), ("Linear(3, 500)", left), ("3", right), ("500", right),
             ("2,000", right)],
            [("total: 2,006 parameters", left)],
            [("note: #2 takes 3 inputs but #1 gives 2; forward fails there", left)],
        ]
        assert shown["text/html"] == text._repr_html_()

    def test_a_module_has_its_class_as_caption_and_markup_in_names_is_escaped(self):
        model = type("Pair<A&B>", (ts.Module,), {})()
        setattr(model, "w<1>", ts.from_numpy(np.ones((2, 3)), requires_grad=False))
        model.layer = ts.Linear(3, 1)
        caption, rows = html_rows(ts.summary(model))
        assert caption == "Pair<A&B>"
        assert [[text for text, _ in row] for row in rows] == [
            ["name", "part", "params"],
            ["w<1>", "Matrix(2, 3, constant)", "6"],
            ["layer", "Linear(3, 1)", "4"],
            ["total: 10 parameters, 4 trainable"],
        ]

    @pytest.mark.parametrize("duplicate", [lambda t: pickle.loads(pickle.dumps(t)),
                                           lambda t: pickle.loads(pickle.dumps(t, protocol=0)),
                                           copy.deepcopy], ids=["pickle", "pickle-0", "deepcopy"])
    def test_copies_keep_the_table(self, duplicate):
        text = ts.summary(ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU()]))
        twin = duplicate(text)
        assert isinstance(twin, str) and twin == text
        assert twin._repr_html_() == text._repr_html_()


class TestRoundTrip:
    @pytest.mark.parametrize("strict", [True, False])
    def test_bit_for_bit_in_place(self, tmp_path, strict):
        net = model()
        first, _, second = net.layers
        payload_nan = struct.unpack("<d", bytes.fromhex("2301000000f4ff7f"))[0]
        for k, value in enumerate([math.nan, math.inf, -math.inf, -0.0, 5e-324, payload_nan]):
            first.W[k // 3, k % 3].val = value
        expected = snapshot(net)
        path = tmp_path / "w.bin"
        ts.save_weights(net, path)
        net.saveWeights(str(tmp_path / "own.bin"))
        assert path.read_bytes() == (tmp_path / "own.bin").read_bytes()

        # Gradients the load must keep, and views that must see the new values.
        seeded_backward(net.forward(ts.Matrix(1, 2))[0, 0])
        grads = [second.W[i, 0].grad for i in range(3)]
        entry = first.W[0, 0]
        for m in ts.parameters(net).values():
            fill(m, -50)

        ts.load_weights(net, path, strict=strict)
        assert snapshot(net) == expected
        assert math.isnan(entry.val)
        assert [second.W[i, 0].grad for i in range(3)] == grads

    @pytest.mark.parametrize("layers", [
        lambda: [],
        lambda: [ts.Linear(0, 2), ts.ReLU()],
        lambda: [shared := ts.Linear(2, 2), ts.Tanh(), shared],
    ], ids=["empty", "no W rows", "one Linear twice"])
    def test_unusual_networks(self, tmp_path, layers):
        net = ts.NeuralNetwork(layers())
        for k, m in enumerate(ts.parameters(net).values()):
            fill(m, 10 * k)
        expected = snapshot(net)
        ts.save_weights(net, str(tmp_path / "w.bin"))
        for m in ts.parameters(net).values():
            fill(m, -1)
        ts.load_weights(net, str(tmp_path / "w.bin"))
        assert snapshot(net) == expected


def corrupt(offset, value):
    """Replaces the int32 at `offset`."""
    return lambda data: data[:offset] + struct.pack("<i", value) + data[offset + 4:]


# The file of model() is 140 bytes: count 0..4; first record 4..92 (its bias header at 60);
# second record 92..140.
@pytest.mark.parametrize("target, change, message", [
    (dict(middle=ts.Tanh, extra=[ts.Sigmoid]), None,
     "this network has 4 layers; the file was saved from 3 layers and holds 2 Linear records "
     "with W of (2, 3), (3, 1)"),
    (dict(middle=lambda: ts.Linear(3, 3)), None,
     "layer 1 (Linear(3, 3)) has W of shape (3, 3), but record 1 of the file has W of shape "
     "(3, 1)"),
    (dict(), corrupt(60, 2),
     "layer 0 (Linear(2, 3)) has b of shape (1, 3), but record 0 of the file has b of shape "
     "(2, 3)"),
    (dict(), lambda data: data[:-1],
     "the file ends 47 bytes into the record for layer 2 (Linear(3, 1)), which needs 48; "
     "the file was saved from 3 layers and holds 1 Linear record with W of (2, 3), then 47 bytes"),
    (dict(), lambda data: data[:6], "the file ends 2 bytes into the record for layer 0"),
    (dict(), lambda data: data[:3], "it is 3 bytes long, too short for the layer count"),
    (dict(), lambda data: data + b"\0" * 3, "the file has 3 bytes after the last record"),
], ids=["layer count", "second W", "bias", "truncated", "truncated header", "no count",
        "trailing bytes"])
def test_strict_refuses_before_any_change(saved, target, change, message):
    path, _ = saved
    if change:
        path.write_bytes(change(path.read_bytes()))
    net = model(-1000.0, **target)
    before = snapshot(net)
    with pytest.raises(RuntimeError, match=re.escape(f"weights file {str(path)!r} does not fit "
                                                     f"this network: {message}")):
        ts.load_weights(net, path)
    assert snapshot(net) == before


@pytest.mark.parametrize("layers, message", [
    # Shapes fit but there is one Linear too many, or too few.
    ([ts.Linear(2, 3), ts.Linear(3, 1), ts.Linear(1, 1)],
     "this network has 3 Linear layers; layer 2 (Linear(1, 1)) has no record"),
    ([ts.Linear(2, 3), ts.ReLU(), ts.Tanh()],
     "this network has only 1 Linear layer; the file was saved from 3 layers and holds 2 Linear "
     "records"),
], ids=["fewer records", "more records"])
def test_strict_counts_records(saved, layers, message):
    path, _ = saved
    net = ts.NeuralNetwork(layers)
    for m in ts.parameters(net).values():
        fill(m, -1000)
    before = snapshot(net)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ts.load_weights(net, path)
    assert snapshot(net) == before


@pytest.mark.parametrize("target, change", [
    (dict(extra=[ts.Sigmoid]), None),                # more layers than saved
    (dict(middle=lambda: ts.Linear(3, 3)), None),    # the second W does not fit
    (dict(), lambda data: data[:100]),               # ends inside the second record
    (dict(), lambda data: data + b"ignored"),
], ids=["layer count", "second W", "truncated", "trailing bytes"])
def test_not_strict_is_the_librarys_own_load(saved, target, change):
    path, _ = saved
    if change:
        path.write_bytes(change(path.read_bytes()))
    ours, theirs = model(**target), model(**target)
    for net in (ours, theirs):
        for k, m in enumerate(ts.parameters(net).values()):
            fill(m, -1000 * (k + 1))
    outcomes = []
    for load in (lambda: ts.load_weights(ours, path, strict=False),
                 lambda: theirs.loadWeights(str(path))):
        try:
            load()
            outcomes.append(None)
        except RuntimeError as error:
            outcomes.append(str(error))
    assert outcomes[0] == outcomes[1]
    assert snapshot(ours) == snapshot(theirs)


def test_not_strict_takes_the_first_records_of_a_larger_network(saved):
    path, expected = saved
    only_first = ts.NeuralNetwork([ts.Linear(2, 3)])
    ts.load_weights(only_first, path, strict=False)
    assert snapshot(only_first) == expected[:2]


def save(path):
    ts.save_weights(model(), path)


def load(path, strict=True):
    ts.load_weights(model(), path, strict=strict)


class TestPaths:
    @pytest.mark.parametrize("action, name, error", [
        (load, "missing.bin", FileNotFoundError),
        (lambda path: load(path, strict=False), "missing.bin", FileNotFoundError),
        (load, ".", IsADirectoryError),
        (lambda path: load(path, strict=False), ".", IsADirectoryError),
        (save, "missing/w.bin", FileNotFoundError),
        (save, ".", IsADirectoryError),
        (save, "new/", IsADirectoryError),
        (save, "file/w.bin", NotADirectoryError),
    ], ids=["load missing", "loose load missing", "load directory", "loose load directory",
            "save into missing directory", "save onto directory", "save with trailing slash",
            "save under a file"])
    def test_errors_name_the_path(self, tmp_path, action, name, error):
        (tmp_path / "file").write_bytes(b"")
        path = os.path.join(tmp_path, name)
        target = path if name.endswith("/") else pathlib.Path(path)  # Path drops the slash
        with pytest.raises(error) as raised:
            action(target)
        assert raised.value.filename == os.fspath(target)
        assert sorted(os.listdir(tmp_path)) == ["file"]

    @pytest.mark.parametrize("path, error", [
        ("w\0.bin", ValueError), (0, TypeError), (b"w.bin", TypeError),
    ], ids=["NUL", "descriptor", "bytes"])
    @pytest.mark.parametrize("action", [save, load])
    def test_refused_paths(self, tmp_path, monkeypatch, action, path, error):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(error):
            action(path)
        assert os.listdir(tmp_path) == []

    @pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
    def test_failed_write(self):
        with pytest.raises(OSError, match="'/dev/full'") as raised:
            save("/dev/full")
        assert str(raised.value.__cause__) == "Failed to write file"

    def test_unopenable_target(self, tmp_path):
        # A link into a missing directory passes every check and still cannot be created.
        link = tmp_path / "w.bin"
        link.symlink_to(tmp_path / "missing" / "w.bin")
        with pytest.raises(OSError, match=re.escape(repr(str(link)))) as raised:
            save(link)
        assert str(raised.value.__cause__) == "Failed to open file"

    def test_targets_without_write_permission(self, tmp_path):
        # A read-only file and a directory without write permission, as an unprivileged user.
        (tmp_path / "locked").mkdir(mode=0o555)
        targets = [tmp_path / "w.bin", tmp_path / "locked" / "w.bin"]
        save(targets[0])
        before = targets[0].read_bytes()
        targets[0].chmod(0o444)
        try:
            result = run_unprivileged("""
                import sys
                import tessaly as ts
                for path in sys.argv[1:]:
                    try:
                        ts.save_weights(ts.NeuralNetwork([ts.Linear(2, 3)]), path)
                    except PermissionError as error:
                        print(error.filename)
            """, *map(str, targets))
        finally:
            (tmp_path / "locked").chmod(0o755)
        assert result.stdout.splitlines() == [str(path) for path in targets], result.stderr
        assert targets[0].read_bytes() == before
        assert os.listdir(tmp_path / "locked") == []
