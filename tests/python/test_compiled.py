"""The compiled path against the recorded graph: outputs, losses and gradients bit for bit, for
every layer kind, every loss and batches of 1, 7 and 64; and its refusals, the graph's own."""

import copy
import functools

import numpy as np
import pytest

import tessaly as ts

WIDTH = 6


def every_layer_network(last=None, outputs=4):
    """One network through every kind of layer, Softmax in the middle included."""
    ts.manual_seed(11)
    layers = [ts.Linear(5, WIDTH)]
    for activation in (ts.ReLU(), ts.LeakyReLU(0.1), ts.Sigmoid(), ts.Tanh(), ts.SiLU(),
                       ts.ELU(0.7), ts.Softmax()):
        layers += [activation, ts.Linear(WIDTH, WIDTH)]
    layers += [ts.Tanh(), ts.Linear(WIDTH, outputs)]
    return ts.NeuralNetwork(layers + ([last] if last else []))


def gradients(model):
    return [ts.to_numpy(m, grad=True) for m in ts.parameters(model).values()]


def clear(model):
    for matrix in ts.parameters(model).values():
        matrix.resetGradAndParents()


rng = np.random.default_rng(3)


def targets(kind, rows, outputs=4):
    if kind == "classes":
        return rng.integers(0, outputs, rows)
    if kind == "binary":
        return rng.integers(0, 2, (rows, outputs)).astype(float)
    return rng.normal(size=(rows, outputs))


# (loss, the layer after the network's last Linear, what the targets are)
LOSSES = [
    (ts.mse_loss, None, "real"),
    (ts.l1_loss, None, "real"),
    (ts.binary_cross_entropy, ts.Sigmoid(), "binary"),
    (ts.binary_cross_entropy_with_logits, None, "binary"),
    (ts.cross_entropy, None, "classes"),
    (functools.partial(ts.mse_loss, reduction="sum"), None, "real"),
    (ts.MSELoss, None, "real"),
    (ts.MAELoss, None, "real"),
    (ts.BCELoss, ts.Sigmoid(), "binary"),
    (ts.CrossEntropyLoss, ts.Softmax(), "classes"),
    (ts.CrossEntropyLossWithLogits, None, "classes"),
]
LOSS_IDS = ["mse_loss", "l1_loss", "binary_cross_entropy", "bce_with_logits", "cross_entropy",
            "mse_loss sum", "MSELoss", "MAELoss", "BCELoss", "CrossEntropyLoss",
            "CrossEntropyLossWithLogits"]


def graph_loss(loss, outputs, y):
    """The loss on the graph, with targets as each family takes them."""
    function = loss.func if isinstance(loss, functools.partial) else loss
    if function in (ts.MSELoss, ts.MAELoss, ts.BCELoss, ts.CrossEntropyLoss,
                    ts.CrossEntropyLossWithLogits):
        labels = y.reshape(-1, 1) if y.ndim == 1 else y
        return loss(ts.from_numpy(labels, requires_grad=False), outputs)
    return loss(outputs, y)


@pytest.mark.parametrize("rows", [1, 7, 64])
@pytest.mark.parametrize("loss, last, kind", LOSSES, ids=LOSS_IDS)
def test_outputs_loss_and_gradients_are_the_graphs_bit_for_bit(loss, last, kind, rows):
    net = every_layer_network(copy.copy(last))
    X = rng.normal(size=(rows, 5))
    y = targets(kind, rows)
    value = graph_loss(loss, net.forward(ts.from_numpy(X, requires_grad=False)), y)
    ts.backward(value)
    expected = gradients(net)
    clear(net)
    step = ts.compile(net, loss)
    assert step.loss_and_grad(X, y) == value.val
    for ours, theirs in zip(gradients(net), expected):
        assert np.array_equal(ours, theirs)
    with ts.no_grad():
        outputs = ts.to_numpy(net.forward(ts.from_numpy(X)))
    assert np.array_equal(step.predict(X), outputs)
    assert step.evaluate(X, y) == value.val


def test_gradients_add_onto_what_the_nodes_hold_as_a_second_backward_does():
    net = every_layer_network()
    X, y = rng.normal(size=(7, 5)), rng.integers(0, 4, 7)
    for _ in range(2):
        ts.backward(ts.cross_entropy(net.forward(ts.from_numpy(X)), y))
    expected = gradients(net)
    clear(net)
    step = ts.compile(net, ts.cross_entropy)
    step.loss_and_grad(X, y)
    step.loss_and_grad(X, y)
    for ours, theirs in zip(gradients(net), expected):
        assert np.array_equal(ours, theirs)


def test_a_linear_used_twice_gets_both_gradients():
    ts.manual_seed(2)
    shared = ts.Linear(4, 4)
    net = ts.NeuralNetwork([ts.Linear(3, 4), ts.Tanh(), shared, ts.ReLU(), shared, ts.Linear(4, 2)])
    X, y = rng.normal(size=(7, 3)), rng.normal(size=(7, 2))
    ts.backward(ts.mse_loss(net.forward(ts.from_numpy(X)), y))
    expected = gradients(net)
    clear(net)
    ts.compile(net, ts.mse_loss).loss_and_grad(X, y)
    for ours, theirs in zip(gradients(net), expected):
        assert np.array_equal(ours, theirs)


def test_a_sequential_compiles_to_the_same_numbers_as_its_network():
    net = every_layer_network()
    sequential = ts.Sequential(*net.layers)
    X = rng.normal(size=(5, 5))
    assert np.array_equal(ts.compile(sequential, ts.mse_loss).predict(X),
                          ts.compile(net, ts.mse_loss).predict(X))


def test_products_are_never_fused():
    # x1 * w1 is 1 + 2**-29 + 2**-60 exactly; rounded before the addition, it cancels the first
    # product to 0.0, which a fused multiply-add would leave as 2**-60.
    tiny = 2.0 ** -30
    net = ts.NeuralNetwork([ts.Linear(2, 9)])
    weights = np.tile([[-(1 + 2 * tiny)], [1 + tiny]], (1, 9))
    for i in range(2):
        net.layers[0].W[i] = list(weights[i])
    net.layers[0].b[0] = [0.0] * 9
    X = np.tile([1.0, 1 + tiny], (5, 1))
    out = ts.compile(net, ts.mse_loss).predict(X)
    assert not out.any()
    with ts.no_grad():
        assert not ts.to_numpy(net.forward(ts.from_numpy(X))).any()


def test_any_thread_count_gives_the_same_numbers():
    ts.manual_seed(4)
    net = ts.NeuralNetwork([ts.Linear(64, 96), ts.ReLU(), ts.Linear(96, 96), ts.Softmax(),
                            ts.Linear(96, 10)])
    X, y = rng.normal(size=(301, 64)), rng.integers(0, 10, 301)
    step = ts.compile(net, ts.cross_entropy)
    results = []
    for threads in (1, 2, 3):
        ts.set_num_threads(threads)
        try:
            clear(net)
            loss = step.loss_and_grad(X, y)
            results.append((loss, step.predict(X), gradients(net)))
        finally:
            ts.set_num_threads(1)
    for loss, outputs, grads in results[1:]:
        assert loss == results[0][0] and np.array_equal(outputs, results[0][1])
        assert all(np.array_equal(a, b) for a, b in zip(grads, results[0][2]))
    with pytest.raises(ValueError):
        ts.set_num_threads(0)


def test_training_through_it_trains_the_model_itself():
    net = every_layer_network()
    optimizer = ts.optim.Adam(net, lr=0.05)
    step = ts.compile(net, ts.cross_entropy)
    X, y = rng.normal(size=(32, 5)), rng.integers(0, 4, 32)
    first = step.evaluate(X, y)
    for _ in range(30):
        step.loss_and_grad(X, y)
        optimizer.step()
        optimizer.zero_grad()
    assert step.evaluate(X, y) < first


class Doubling(ts.Module):
    def forward(self, x):
        return x * 2.0


@pytest.mark.parametrize("model, message", [
    (ts.Sequential(ts.Linear(2, 2), Doubling()), r"layer 1 \(Doubling\) cannot be compiled"),
    (Doubling(), "takes a NeuralNetwork or a ts.Sequential"),
])
def test_what_cannot_be_compiled_is_named(model, message):
    with pytest.raises(TypeError, match=message):
        ts.compile(model, ts.mse_loss)


@pytest.mark.parametrize("loss", [lambda p, t: ts.mse_loss(p, t),
                                  functools.partial(ts.mse_loss, reduction="avg"),
                                  functools.partial(ts.MSELoss, weight=2.0)])
def test_losses_it_cannot_compile_are_refused(loss):
    with pytest.raises((TypeError, ValueError)):
        ts.compile(every_layer_network(), loss)


def graph_error(loss, net, X, y):
    with pytest.raises(Exception) as caught:
        graph_loss(loss, net.forward(ts.from_numpy(X)), y)
    return caught.type, str(caught.value)


@pytest.mark.parametrize("loss, X, y", [
    (ts.mse_loss, np.ones((3, 4)), np.ones((3, 4))),                   # the first Linear's width
    (ts.mse_loss, np.ones((3, 5)), np.ones((2, 4))),
    (ts.MSELoss, np.ones((3, 5)), np.ones((3, 3))),
    (ts.cross_entropy, np.ones((3, 5)), [0, 1.5, 2]),
    (ts.cross_entropy, np.ones((3, 5)), [0, 1, 4]),
    (ts.CrossEntropyLossWithLogits, np.ones((3, 5)), np.array([0.0, 3.0, 7.0])),
    (ts.CrossEntropyLossWithLogits, np.ones((3, 5)), np.ones((2, 1))),
], ids=["inputs", "target shape", "labels shape", "fractional class", "class out of range",
        "label out of range", "label rows"])
def test_bad_shapes_and_labels_raise_what_the_graph_raises(loss, X, y):
    net = every_layer_network()
    kind, message = graph_error(loss, net, X, np.asarray(y))
    before = gradients(net)
    with pytest.raises(kind) as caught:
        ts.compile(net, loss).loss_and_grad(X, y)
    assert str(caught.value) == message
    assert all(np.array_equal(a, b) for a, b in zip(gradients(net), before))


def test_a_probability_outside_zero_and_one_is_refused_as_the_graph_refuses_it():
    ts.manual_seed(0)
    net = ts.NeuralNetwork([ts.Linear(2, 2)])
    X = np.array([[30.0, -30.0]])
    with pytest.raises(ValueError) as graph:
        ts.binary_cross_entropy(net.forward(ts.from_numpy(X)), [[1.0, 0.0]])
    with pytest.raises(ValueError) as compiled:
        ts.compile(net, ts.binary_cross_entropy).loss_and_grad(X, [[1.0, 0.0]])
    assert str(compiled.value) == str(graph.value)
