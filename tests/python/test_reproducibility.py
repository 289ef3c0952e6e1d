"""Seeded initialisation, pickling and copying, and checkpoints that resume bit for bit."""

import copy
import os
import pickle
import threading

import numpy as np
import pytest

import _tessaly
import tessaly as ts
from tessaly import _native
from tessaly._pickling import optimizer_state

from helpers import NETWORK_OPTIMIZERS


def weights(net):
    return [ts.to_numpy(m).tobytes() for m in ts.parameters(net).values()]


def same_state(a, b):
    kind_a, hyper_a, steps_a, buffers_a = optimizer_state(a)
    kind_b, hyper_b, steps_b, buffers_b = optimizer_state(b)
    return ((kind_a, hyper_a, steps_a) == (kind_b, hyper_b, steps_b)
            and [x.tobytes() for x in buffers_a] == [x.tobytes() for x in buffers_b])


@pytest.fixture(autouse=True)
def unseeded():
    yield
    ts.manual_seed(None)


X = np.random.default_rng(1).normal(size=(8, 3))
LABELS = np.arange(8) % 2


def network():
    return ts.NeuralNetwork([ts.Linear(3, 5), ts.LeakyReLU(0.1), ts.Linear(5, 4), ts.ELU(0.7),
                             ts.Linear(4, 2)])


def train(net, optimizer, steps, first=0):
    for step in range(first, first + steps):
        for x, y in ts.batches(X, LABELS, batch_size=4, seed=step):
            ts.backward(ts.CrossEntropyLossWithLogits(y, net.forward(x)))
            optimizer.optimize()
            optimizer.resetGrad()


def make(name, settings):
    return lambda net: getattr(ts, name)(0.05, net, **settings)


OPTIMIZERS = [make(name, settings) for name, _, settings in NETWORK_OPTIMIZERS]
OPTIMIZER_IDS = [name for name, _, _ in NETWORK_OPTIMIZERS]


# --- seeds ----------------------------------------------------------------------------------

def test_a_seed_gives_the_same_weights_and_another_seed_others():
    def built(seed):
        ts.manual_seed(seed)
        net = network()
        m = ts.Matrix(2, 2)
        m.randomInit()
        return weights(net) + [ts.to_numpy(m).tobytes()]

    assert built(7) == built(7)
    assert built(7) != built(8)
    assert built(-1) == built(2**64 - 1)   # taken modulo 2**64
    ts.manual_seed(None)
    assert weights(network()) != weights(network())


def test_layers_built_on_threads_share_one_sequence_of_seeds():
    def first_weights(layers):
        return sorted(layer.W[0, 0].val for layer in layers)

    ts.manual_seed(3)
    serial = [ts.Linear(4, 4) for _ in range(40)]
    ts.manual_seed(3)
    built = []
    lock = threading.Lock()

    def build():
        for _ in range(10):
            layer = ts.Linear(4, 4)
            with lock:
                built.append(layer)

    threads = [threading.Thread(target=build) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert first_weights(built) == first_weights(serial)


def test_unpickling_and_copying_draw_nothing_from_the_seed_sequence():
    layer = ts.Linear(3, 3)
    saved = pickle.dumps(network())
    ts.manual_seed(11)
    expected = weights(network())
    ts.manual_seed(11)
    pickle.loads(saved)
    copy.deepcopy(layer)
    assert weights(network()) == expected


# --- pickling and copying -------------------------------------------------------------------

@pytest.mark.parametrize("duplicate", [pickle.loads, copy.deepcopy, copy.copy],
                         ids=["pickle", "deepcopy", "copy"])
def test_a_matrix_keeps_values_gradients_and_flags_but_not_history(duplicate):
    m = ts.from_numpy([[1.0, -2.0, np.nan], [np.inf, 0.5, 3.0]])
    ts.backward(ts.sum(m.pow(2)))
    m[0, 1].noGrad()
    m[1, 2] = ts.Var(9.0, False)
    product = m.multiply(2.0)              # an entry with history
    source = pickle.dumps(product) if duplicate is pickle.loads else product
    for original, twin in ((m, duplicate(pickle.dumps(m) if duplicate is pickle.loads else m)),
                           (product, duplicate(source))):
        np.testing.assert_array_equal(ts.to_numpy(twin), ts.to_numpy(original))
        np.testing.assert_array_equal(ts.to_numpy(twin, grad=True), ts.to_numpy(original, True))
        assert _native.entry_flags(twin).tolist() == _native.entry_flags(original).tolist()
        assert len(ts.graph(twin[0, 0])) == 1
        twin[0, 0].val = 100.0
        assert original[0, 0].val != 100.0
    detached = pickle.loads(pickle.dumps(m.detach()))
    assert not _native.matrix_requires_grad(detached)


def test_a_var_keeps_value_gradient_and_flag():
    v = ts.Var(2.5, False)
    v.grad = 4.0
    w = pickle.loads(pickle.dumps(v))
    assert (w.val, w.grad, _native.var_requires_grad(w)) == (2.5, 4.0, False)


@pytest.mark.parametrize("layer", [
    ts.Linear(3, 2), ts.ReLU(), ts.LeakyReLU(0.123456789), ts.Sigmoid(), ts.Tanh(), ts.SiLU(),
    ts.ELU(-1.5), ts.Softmax(),
], ids=lambda layer: layer.name)
def test_every_layer_pickles_with_equal_outputs_and_gradients(layer):
    twin = pickle.loads(pickle.dumps(layer))
    assert type(twin) is type(layer) and twin.name == layer.name
    if isinstance(layer, (ts.LeakyReLU, ts.ELU)):
        assert _native.activation_alpha(twin) == _native.activation_alpha(layer)
    outputs, grads = [], []
    for each in (layer, twin):
        x = ts.from_numpy(X[:, :3] - 0.3)
        out = each.forward(x)
        ts.backward(ts.sum(out.multiply(1.5)))
        outputs.append(ts.to_numpy(out).tobytes())
        grads.append(ts.to_numpy(x, grad=True).tobytes())
    assert outputs[0] == outputs[1] and grads[0] == grads[1]


def test_a_network_keeps_its_layers_and_a_repeated_layer_stays_one():
    shared = ts.Linear(3, 3)
    net = ts.NeuralNetwork([shared, ts.Tanh(), shared, ts.SiLU()])
    twin = copy.deepcopy(net)
    assert str(twin) == str(net)
    assert twin.layers[0] is twin.layers[2] and twin.layers[0] is not shared
    x = ts.from_numpy(X[:, :3])
    assert ts.to_numpy(twin.forward(x)).tobytes() == ts.to_numpy(net.forward(x)).tobytes()
    shared.W[0, 0].val += 1.0
    assert twin.layers[0].W[0, 0].val != shared.W[0, 0].val


@pytest.mark.parametrize("make_optimizer", OPTIMIZERS, ids=OPTIMIZER_IDS)
def test_a_pickled_run_goes_on_exactly_as_the_original(make_optimizer):
    net = network()
    optimizer = make_optimizer(net)
    train(net, optimizer, 3)
    twin_net, twin_optimizer = pickle.loads(pickle.dumps((net, optimizer)))
    assert _native.optimizer_model(twin_optimizer) is twin_net
    assert same_state(twin_optimizer, optimizer)
    train(net, optimizer, 3, first=3)
    train(twin_net, twin_optimizer, 3, first=3)
    assert weights(twin_net) == weights(net)
    assert same_state(twin_optimizer, optimizer)


# --- checkpoints ----------------------------------------------------------------------------

@pytest.mark.parametrize("make_optimizer", OPTIMIZERS, ids=OPTIMIZER_IDS)
def test_resuming_from_a_checkpoint_equals_training_straight_through(tmp_path, make_optimizer):
    ts.manual_seed(5)
    straight = network()
    straight_optimizer = make_optimizer(straight)
    train(straight, straight_optimizer, 20)

    ts.manual_seed(5)
    first = network()
    first_optimizer = make_optimizer(first)
    train(first, first_optimizer, 10)
    ts.save_checkpoint(tmp_path / "run.ckpt", first, first_optimizer, epoch=10, loss=0.5)

    ts.manual_seed(99)                     # fresh objects with other weights
    resumed = network()
    resumed_optimizer = make_optimizer(resumed)
    extra = ts.load_checkpoint(tmp_path / "run.ckpt", resumed, resumed_optimizer)
    assert extra == {"epoch": 10, "loss": 0.5}
    train(resumed, resumed_optimizer, 10, first=10)
    assert weights(resumed) == weights(straight)
    assert same_state(resumed_optimizer, straight_optimizer)


def test_a_checkpoint_starts_with_the_weights_file(tmp_path):
    net = network()
    ts.save_checkpoint(tmp_path / "run.ckpt", net, ts.AdamOptimizer(0.1, net))
    net.saveWeights(str(tmp_path / "plain.bin"))
    plain = (tmp_path / "plain.bin").read_bytes()
    assert (tmp_path / "run.ckpt").read_bytes().startswith(plain)
    other = network()
    other.loadWeights(str(tmp_path / "run.ckpt"))
    assert weights(other) == weights(net)


@pytest.fixture
def checkpoint(tmp_path):
    net = network()
    optimizer = ts.AdamOptimizer(0.01, net)
    train(net, optimizer, 1)
    path = tmp_path / "run.ckpt"
    ts.save_checkpoint(path, net, optimizer, epoch=1)
    return path


def flip_byte(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x40
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("spoil, target, message", [
    (lambda p: flip_byte(p, 40), None, "corrupt (its checksum does not match"),
    (lambda p: flip_byte(p, -60), None, "corrupt (its checksum does not match"),
    (lambda p: p.write_bytes(p.read_bytes()[:-1]), None, "not a checkpoint"),
    (lambda p: network().saveWeights(str(p)), None, "not a checkpoint"),
    (None, lambda: ts.NeuralNetwork([ts.Linear(3, 5), ts.ReLU(), ts.Linear(5, 2)]),
     "this network has 3 layers"),
    (None, lambda: ts.NeuralNetwork([ts.Linear(3, 5), ts.Tanh(), ts.Linear(5, 3), ts.ReLU(),
                                     ts.Linear(3, 2)]), "layer 2 (Linear(5, 3)) has W"),
])
def test_a_bad_checkpoint_changes_nothing(checkpoint, spoil, target, message):
    if spoil:
        spoil(checkpoint)
    net = target() if target else network()
    optimizer = ts.AdamOptimizer(0.5, net)
    train(net, optimizer, 1)
    before_weights, before_state = weights(net), copy.deepcopy(optimizer)
    with pytest.raises(RuntimeError) as caught:
        ts.load_checkpoint(checkpoint, net, optimizer)
    assert message in str(caught.value) and str(checkpoint) in str(caught.value)
    assert weights(net) == before_weights
    assert same_state(optimizer, before_state)


@pytest.mark.parametrize("saved_optimizer, given, message", [
    (lambda net: ts.AdamOptimizer(0.1, net), lambda net: ts.AdamWOptimizer(0.1, net),
     "holds the state of a AdamOptimizer, not of a AdamWOptimizer"),
    (None, lambda net: ts.SGDOptimizer(0.1, net), "holds no optimizer state"),
])
def test_the_optimizer_must_be_of_the_saved_kind(tmp_path, saved_optimizer, given, message):
    net = network()
    ts.save_checkpoint(tmp_path / "c", net, saved_optimizer(net) if saved_optimizer else None)
    fresh = network()
    before = weights(fresh)
    with pytest.raises(RuntimeError, match=message):
        ts.load_checkpoint(tmp_path / "c", fresh, given(fresh))
    assert weights(fresh) == before


def test_arguments_are_checked(tmp_path):
    net, other = network(), network()
    with pytest.raises(ValueError, match="built on another network"):
        ts.save_checkpoint(tmp_path / "c", net, ts.SGDOptimizer(0.1, other))
    with pytest.raises(TypeError, match="JSON-able"):
        ts.save_checkpoint(tmp_path / "c", net, when=object())
    assert not os.path.exists(tmp_path / "c")
    with pytest.raises(FileNotFoundError):
        ts.load_checkpoint(tmp_path / "missing", net)
    with pytest.raises(FileNotFoundError):
        ts.save_checkpoint(tmp_path / "no" / "c", net)
