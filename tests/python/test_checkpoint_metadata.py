"""A checkpoint's metadata from anywhere: every field of real checkpoints spoiled, with the
checksum recomputed so that it passes, raises RuntimeError naming the file and the field, and
nothing changes; random spoils raise nothing else."""

import hashlib
import json
import pickle
import random
import struct

import numpy as np
import pytest

import tessaly as ts
from tessaly import _native
from tessaly._pickling import optimizer_state

LR = ts.optim.lr_scheduler
X = ts.from_numpy(np.linspace(-1.0, 1.0, 8).reshape(4, 2), requires_grad=False)
Y = ts.from_numpy(np.linspace(0.5, -0.5, 4).reshape(4, 1), requires_grad=False)


class Small(ts.Module):
    def __init__(self):
        self.hidden = ts.Linear(2, 3)
        self.scale = ts.from_numpy([[1.0, 0.5, 2.0]], requires_grad=False)
        self.out = ts.Linear(3, 1)

    def forward(self, x):
        return self.out.forward(ts.multiply(self.hidden.forward(x).tanh(), self.scale))


def network_run(seed):
    """A network with a network optimizer: format 1, as every version wrote it."""
    ts.manual_seed(seed)
    net = ts.NeuralNetwork([ts.Linear(2, 3), ts.Tanh(), ts.Linear(3, 1)])
    return net, ts.AdamOptimizer(0.01 * seed, net), None


def module_run(seed):
    """A module with a tessaly.optim optimizer and a schedule: format 2."""
    ts.manual_seed(seed)
    model = Small()
    optimizer = ts.optim.AdamW(model, lr=0.01 * seed, weight_decay=0.1)
    schedule = LR.SequentialLR(optimizer, [LR.LinearLR(optimizer, 0.5, total_iters=2),
                                           LR.CosineAnnealingLR(optimizer, T_max=4)],
                               milestones=[2])
    return model, optimizer, schedule


def saved(path, make_run):
    """A checkpoint of a run after one step, so that every buffer holds values."""
    model, optimizer, schedule = make_run(1)
    forward = model.forward if isinstance(model, ts.NeuralNetwork) else model
    ts.backward(ts.MSELoss(Y, forward(X)))
    if schedule is None:
        optimizer.optimize()
    else:
        optimizer.step()
        schedule.step()
    ts.save_checkpoint(path, model, optimizer, scheduler=schedule, epoch=1)
    return path


def load(path, model, optimizer, schedule):
    return ts.load_checkpoint(path, model, optimizer, scheduler=schedule)


def snapshot(model, optimizer, schedule):
    if isinstance(model, ts.NeuralNetwork):
        values = [ts.to_numpy(m) for m in ts.parameters(model).values()]
        state = optimizer_state(optimizer)
    else:
        values, state = list(model.state_dict().values()), optimizer.state_dict()
    return pickle.dumps((values, state, schedule and schedule.state_dict()))


def with_metadata(path, change):
    """Gives the checkpoint at ``path`` the metadata ``change(metadata)`` (a JSON value, or bytes
    taken as they are) and the checksum that matches."""
    data = path.read_bytes()
    body = data[:-40]
    arrays, length = struct.unpack_from("<QQ", body, len(body) - 16)
    start = len(body) - 16 - length
    new = change(json.loads(body[start:len(body) - 16]))
    raw = new if isinstance(new, bytes) else json.dumps(new).encode()
    body = body[:start] + raw + struct.pack("<QQ", arrays, len(raw))
    path.write_bytes(body + hashlib.sha256(body).digest() + b"TSLYCKPT")


DELETE = object()


def put(*where):
    """Sets the field at the path ``where[:-1]`` to ``where[-1]`` (DELETE removes it)."""
    *keys, value = where

    def change(meta):
        if not keys:
            return value
        holder = meta
        for key in keys[:-1]:
            holder = holder[key]
        if value is DELETE:
            del holder[keys[-1]]
        elif isinstance(holder, list) and keys[-1] == len(holder):
            holder.append(value)
        else:
            holder[keys[-1]] = value
        return meta
    return change


def raw(data):
    return lambda meta: data


DEEP = json.loads("[" * 40 + "]" * 40)

# (run, change, what the message must name)
CASES = [
    (network_run, put("format", 3), "it has format 3"),
    (network_run, put("format", "1"), "it has format '1'"),
    (network_run, put("format", True), "it has format True"),
    (network_run, put("optimizer", []), "field optimizer must be an object"),
    (network_run, put("optimizer", "kind", "Adam"), "field optimizer.kind"),
    (network_run, put("optimizer", "kind", DELETE), "lacks the field optimizer.kind"),
    (network_run, put("optimizer", "hyper", []), "field optimizer.hyper must be an object"),
    (network_run, put("optimizer", "hyper", "learning_rate", float("nan")),
     "field optimizer.hyper.learning_rate must be a finite number"),
    (network_run, put("optimizer", "hyper", "beta1", "0.9"), "field optimizer.hyper.beta1"),
    (network_run, put("optimizer", "hyper", "beta2", 10**400), "field optimizer.hyper.beta2"),
    (network_run, put("optimizer", "hyper", "epsilon", DELETE),
     "field optimizer.hyper must hold beta1, beta2, epsilon, learning_rate"),
    (network_run, put("optimizer", "hyper", "momentum", 0.9), "field optimizer.hyper must hold"),
    (network_run, put("optimizer", "step_count", -1), "field optimizer.step_count must be an "
                                                      "integer from 0 to 2147483647, not -1"),
    (network_run, put("optimizer", "step_count", 2**31), "field optimizer.step_count"),
    (network_run, put("optimizer", "step_count", 1.0), "field optimizer.step_count"),
    (network_run, put("optimizer", "step_count", None), "field optimizer.step_count must be an "
                                                        "integer for a AdamOptimizer"),
    (network_run, put("optimizer", "buffers", {}), "field optimizer.buffers must be a list"),
    (network_run, put("optimizer", "buffers", 0, [3, 2]), "field optimizer.buffers[0] is (3, 2)"),
    (network_run, put("optimizer", "buffers", 0, 1, -3), "field optimizer.buffers[0][1]"),
    (network_run, put("optimizer", "buffers", 0, [2**31, 0]), "field optimizer.buffers[0][0]"),
    (network_run, put("optimizer", "buffers", 0, [1, 2, 3]), "field optimizer.buffers[0] must"),
    (network_run, put("optimizer", "buffers", 8, [0, 0]), "optimizer.buffers holds 9"),
    (network_run, put("optimizer", "buffers", 8, [1, 1]), "fields model and optimizer.buffers"),
    (network_run, put("optimizer", "zzz", 1), "unknown field optimizer.zzz"),
    (network_run, put("extra", [1]), "field extra must be an object"),
    (network_run, put("extra", DELETE), "lacks the field extra"),
    (network_run, put("model", []), "unknown field model"),
    (network_run, put([]), "its metadata must be an object"),
    (network_run, raw(b'{"format": 1, "extra": {}, "optimizer": null}\xff'), "not UTF-8"),
    (network_run, raw('{"format": 1}'.encode("utf-16")), "not UTF-8"),
    (network_run, raw(b'{"format": 1, "extra": {'), "not JSON"),
    (network_run, raw(b'{"format": 1' + b"0" * 5000 + b"}"), "not JSON"),
    (network_run, raw(b'{"format": 1, "extra": ' + b"[" * 100_000), "nests too deeply"),
    (module_run, put("format", 1), "unknown field model"),
    (module_run, put("optimizer", "kind", "tessaly.optim.Lion"), "field optimizer.kind"),
    (module_run, put("optimizer", "kind", "tessaly.optim.Adam"),
     "field optimizer.hyper must hold lr, beta1, beta2, epsilon"),
    (module_run, put("optimizer", "hyper", "lr", -0.1), "field optimizer.hyper.lr must be a "
                                                        "finite number >= 0, not -0.1"),
    (module_run, put("optimizer", "hyper", "beta2", 1.0), "field optimizer.hyper.beta2 must be "
                                                          "in [0, 1)"),
    (module_run, put("optimizer", "hyper", "weight_decay", float("inf")),
     "field optimizer.hyper.weight_decay"),
    (module_run, put("optimizer", "step_count", -1), "field optimizer.step_count"),
    (module_run, put("optimizer", "step_count", 2**63 - 1), "field optimizer.step_count"),
    (module_run, put("optimizer", "buffer_names", ["second_moment", "first_moment"]),
     "field optimizer.buffer_names"),
    (module_run, put("optimizer", "buffer_names", DELETE), "lacks the field optimizer.buffer_names"),
    (module_run, put("optimizer", "buffers", 1, [3, 2]), "field optimizer.buffers[1] is (3, 2)"),
    (module_run, put("model", {}), "field model must be a list"),
    (module_run, put("model", 0, ["hidden.W", 2]), "field model[0] must be a list of 3 items"),
    (module_run, put("model", 0, 0, 7), "field model[0][0] must be a string"),
    (module_run, put("model", 0, 0, "hidden.V"), "field model does not fit"),
    (module_run, put("model", 0, 2, -3), "field model[0][2]"),
    (module_run, put("model", 0, 1, 3), "fields model and optimizer.buffers"),
    (module_run, put("model", 0, ["hidden.W", 3, 2]), "field model does not fit"),
    (module_run, put("model", 5, ["hidden.W", 0, 0]), "field model[5] repeats the name"),
    (module_run, put("model", DELETE), "fields model and optimizer.buffers describe 208 bytes"),
    (module_run, put("scheduler", 3), "field scheduler must be an object"),
    (module_run, put("scheduler", "kind", "Step LR"), "field scheduler.kind"),
    (module_run, put("scheduler", "kind", "StepLR"), "the state of a StepLR"),
    (module_run, put("scheduler", "state", []), "field scheduler.state must be an object"),
    (module_run, put("scheduler", "state", "last_epoch", -1), "field scheduler.state"),
    (module_run, put("scheduler", "state", "base_lr", 10**400), "field scheduler.state"),
    (module_run, put("scheduler", "state", "milestones", DEEP), "field scheduler.state nests"),
    (module_run, put("scheduler", "state", "schedulers", 1, "T_max", 0), "field scheduler.state"),
    (module_run, put("scheduler", DELETE), "it holds no schedule"),
]


def case_id(case):
    run, change, message = case
    return f"{run.__name__.split('_')[0]}: {message[:60]}"


@pytest.mark.parametrize("make_run, change, message", CASES, ids=map(case_id, CASES))
def test_every_field_is_checked_before_anything_changes(tmp_path, make_run, change, message):
    path = saved(tmp_path / "run.ckpt", make_run)
    with_metadata(path, change)
    target = make_run(2)
    before = snapshot(*target)
    with pytest.raises(RuntimeError) as raised:
        load(path, *target)
    assert str(raised.value).startswith(f"checkpoint {str(path)!r} cannot be loaded: ")
    assert message in str(raised.value)
    assert snapshot(*target) == before


@pytest.mark.parametrize("make_run", [network_run, module_run])
def test_a_checkpoint_whose_metadata_is_rewritten_unchanged_loads(tmp_path, make_run):
    original = saved(tmp_path / "run.ckpt", make_run)
    rewritten = tmp_path / "rewritten.ckpt"
    rewritten.write_bytes(original.read_bytes())
    with_metadata(rewritten, lambda meta: meta)
    targets = [make_run(2), make_run(3)]
    assert load(original, *targets[0]) == load(rewritten, *targets[1]) == {"epoch": 1}
    assert snapshot(*targets[0]) == snapshot(*targets[1])


def test_a_format_1_file_as_the_first_version_wrote_it_loads(tmp_path):
    # The layout written by hand: weights file, buffers, metadata, lengths, SHA-256, magic.
    net = ts.NeuralNetwork([ts.Linear(1, 2)])
    for k, m in enumerate(ts.parameters(net).values()):
        _native.set_values(m, np.full((m.rows, m.cols), k + 0.5))
    buffers = np.array([0.25, -0.25, 0.125, -0.125])
    metadata = (b'{"format": 1, "optimizer": {"kind": "SGDOptimizer", "hyper": {"learning_rate": '
                b'0.1, "momentum": 0.9, "weight_decay": 0.0}, "step_count": null, "buffers": '
                b'[[1, 2], [1, 2]]}, "extra": {"epoch": 7}}')
    body = (_native.weights_bytes(net) + buffers.astype("<f8").tobytes() + metadata
            + struct.pack("<QQ", 32, len(metadata)))
    (tmp_path / "old.ckpt").write_bytes(body + hashlib.sha256(body).digest() + b"TSLYCKPT")

    fresh = ts.NeuralNetwork([ts.Linear(1, 2)])
    optimizer = ts.SGDOptimizer(0.5, fresh)
    assert ts.load_checkpoint(tmp_path / "old.ckpt", fresh, optimizer) == {"epoch": 7}
    assert [ts.to_numpy(m).tolist() for m in ts.parameters(fresh).values()] == [
        [[0.5, 0.5]], [[1.5, 1.5]]]
    _, hyper, steps, state = optimizer_state(optimizer)
    assert (hyper, steps) == ({"learning_rate": 0.1, "momentum": 0.9, "weight_decay": 0.0}, None)
    assert [a.tolist() for a in state] == [[[0.25, -0.25]], [[0.125, -0.125]]]


def test_metadata_past_its_limit_is_neither_written_nor_read(tmp_path):
    net, optimizer, _ = network_run(1)
    with pytest.raises(ValueError, match="metadata would take"):
        ts.save_checkpoint(tmp_path / "big.ckpt", net, optimizer, notes="x" * 2**20)
    assert not (tmp_path / "big.ckpt").exists()
    path = saved(tmp_path / "run.ckpt", network_run)
    with_metadata(path, put("extra", "notes", "x" * 2**20))
    with pytest.raises(RuntimeError, match="more than the 1048980 a checkpoint of this model"):
        ts.load_checkpoint(path, net, optimizer)
    larger = ts.NeuralNetwork([ts.Linear(100, 100)])  # room enough for the file to be read
    with pytest.raises(RuntimeError, match=r"its metadata takes \d+ bytes, more than the 1048576"):
        ts.load_checkpoint(path, larger)


# Values a spoiled field may take: wrong kinds, ends of ranges, nesting.
ODD_VALUES = [-1, 0, 1, 2**31 - 1, 2**31, 2**63, -2**80, 0.5, -0.0, float("nan"),
              float("inf"), 1e308, "", "x", "AdamOptimizer", "tessaly.optim.Adam", True, None,
              [], {}, [0], [0, 0], [1, 1], [[1, 1]], {"kind": "StepLR"}, DEEP]


def fields(node, path=()):
    yield path
    children = node.items() if isinstance(node, dict) else enumerate(node) \
        if isinstance(node, list) else ()
    for key, child in children:
        yield from fields(child, path + (key,))


def spoil(meta, rng):
    """``meta`` with one to three fields replaced, removed or added, or its bytes changed."""
    if rng.random() < 0.2:
        data = bytearray(json.dumps(meta).encode())
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        return bytes(data)
    for _ in range(rng.randint(1, 3)):
        where = rng.choice(list(fields(meta)))
        value = json.loads(json.dumps(rng.choice(ODD_VALUES)))  # a fresh copy
        if not where:
            return value
        holder = meta
        for key in where[:-1]:
            holder = holder[key]
        if isinstance(holder, dict) and rng.random() < 0.3:
            del holder[where[-1]]
        elif isinstance(holder, dict) and rng.random() < 0.2:
            holder[rng.choice(["zzz", "kind", "state", "model", "scheduler"])] = value
        else:
            holder[where[-1]] = value
    return meta


def test_random_spoils_raise_runtime_error_or_load(tmp_path):
    rng = random.Random(23)
    originals = {run: saved(tmp_path / f"{run.__name__}.ckpt", run).read_bytes()
                 for run in (network_run, module_run)}
    path = tmp_path / "spoiled.ckpt"
    refused = 0
    for _ in range(300):
        make_run = rng.choice(list(originals))
        path.write_bytes(originals[make_run])
        with_metadata(path, lambda meta: spoil(meta, rng))
        target = make_run(2)
        before = snapshot(*target)
        try:
            load(path, *target)
        except RuntimeError:
            refused += 1
            assert snapshot(*target) == before
    assert refused > 200  # most spoils are caught, not loaded
