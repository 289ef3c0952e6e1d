"""Weights as safetensors files: round trips, what other readers see, and refusals that change
nothing."""

import json
import struct

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import tessaly as ts


class Model(ts.Module):
    def __init__(self, seed):
        ts.manual_seed(seed)
        self.encoder = ts.Linear(3, 4)
        self.gain = ts.from_numpy(np.arange(4.0).reshape(1, 4) + seed)
        self.mask = ts.from_numpy(np.ones((1, 4)) * seed, requires_grad=False)


def state(model):
    return {name: values.tolist() for name, values in model.state_dict().items()}


def test_a_module_round_trips_and_the_file_is_plain_safetensors(tmp_path):
    path = tmp_path / "model.safetensors"
    ts.save_state(Model(1), path)
    target = Model(2)
    ts.load_state(target, path)
    assert state(target) == state(Model(1))
    # The format's own layout: a little-endian header length, a JSON header, the raw data.
    data = path.read_bytes()
    (length,) = struct.unpack_from("<Q", data)
    header = json.loads(data[8:8 + length])
    assert header["encoder.W"]["dtype"] == "F64" and header["encoder.W"]["shape"] == [3, 4]
    assert header["__metadata__"] == {"library": "tessaly"}
    assert {name: values.tolist() for name, values in load_file(path).items()} == state(Model(1))


def test_a_network_is_keyed_as_ts_parameters_names_it(tmp_path):
    ts.manual_seed(0)
    net = ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU(), ts.Linear(3, 1)])
    ts.save_state(net, tmp_path / "net.safetensors")
    assert sorted(load_file(tmp_path / "net.safetensors")) == ["0.W", "0.b", "2.W", "2.b"]
    ts.manual_seed(1)
    other = ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU(), ts.Linear(3, 1)])
    ts.load_state(other, tmp_path / "net.safetensors")
    assert ts.to_numpy(other.layers[2].W).tolist() == ts.to_numpy(net.layers[2].W).tolist()


def test_float32_tensors_from_elsewhere_load(tmp_path):
    values = {name: np.asarray(array, dtype=np.float32) for name, array in
              Model(3).state_dict().items()}
    save_file(values, tmp_path / "f32.safetensors")
    model = Model(4)
    ts.load_state(model, tmp_path / "f32.safetensors")
    assert ts.to_numpy(model.gain).tolist() == values["gain"].astype(float).tolist()


@pytest.mark.parametrize("tensors, message", [
    (lambda s: {k: v for k, v in s.items() if k != "gain"}, "lacks 'gain'"),
    (lambda s: {**s, "extra": np.zeros((1, 1))}, "has 'extra', which this model lacks"),
    (lambda s: {**s, "gain": np.zeros((4, 1))}, r"'gain' has shape \(4, 1\) in the file"),
    (lambda s: {**s, "gain": np.zeros((1, 4), dtype=np.int64)}, "holds I64 values"),
], ids=["missing", "unexpected", "shape", "integers"])
def test_a_file_that_does_not_fit_changes_nothing(tmp_path, tensors, message):
    path = tmp_path / "bad.safetensors"
    save_file(tensors(Model(5).state_dict()), path)
    model = Model(6)
    before = state(model)
    with pytest.raises(RuntimeError, match=message):
        ts.load_state(model, path)
    assert state(model) == before


def test_a_loose_load_takes_what_fits_by_name(tmp_path):
    save_file({"gain": np.zeros((1, 4)), "other": np.ones((2, 2))}, tmp_path / "part.safetensors")
    model = Model(7)
    ts.load_state(model, tmp_path / "part.safetensors", strict=False)
    assert state(model)["gain"] == [[0.0] * 4]


def test_files_that_are_not_safetensors_are_refused(tmp_path):
    (tmp_path / "junk").write_bytes(b"\x10\x00\x00\x00\x00\x00\x00\x00not json at all!")
    with pytest.raises(RuntimeError, match="cannot be loaded"):
        ts.load_state(Model(1), tmp_path / "junk")
    with pytest.raises(FileNotFoundError):
        ts.load_state(Model(1), tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        ts.save_state(Model(1), tmp_path)
