"""Optimizers from Python: update rules, construction, lifetime and a real training run."""

import gc
import math
import random
import weakref

import pytest

from _tessaly import (
    AdagradOptimizer,
    AdamOptimizer,
    AdamWOptimizer,
    CrossEntropyLossWithLogits,
    GradientDescentOptimizer,
    Linear,
    NeuralNetwork,
    Optimizer,
    ReLU,
    RMSPropOptimizer,
    SGDOptimizer,
    Tanh,
)

from helpers import matrix, seeded_backward

OPTIMIZER_CLASSES = [
    GradientDescentOptimizer,
    SGDOptimizer,
    AdagradOptimizer,
    RMSPropOptimizer,
    AdamOptimizer,
    AdamWOptimizer,
]


def parameters(net):
    """(entry view, is_weight) for every parameter, in the order the optimizers visit them."""
    params = []
    for layer in net.layers:
        if isinstance(layer, Linear):
            for m, is_weight in ((layer.W, True), (layer.b, False)):
                for i in range(m.rows):
                    for j in range(m.cols):
                        params.append((m[i, j], is_weight))
    return params


def values(net):
    return [var.val for var, _ in parameters(net)]


def set_gradients(net, step):
    # Different gradients per step, with one entry exactly 0.0.
    for k, (var, _) in enumerate(parameters(net)):
        var.grad = 0.0 if k == 4 else math.sin(k * 7 + step) * 0.9


@pytest.fixture
def net():
    network = NeuralNetwork([Linear(2, 3), ReLU(), Linear(3, 2)])
    for k, (var, _) in enumerate(parameters(network)):
        var.val = 0.3 * k - 1.7
    set_gradients(network, 1)
    return network


# Reference rules: each takes the settings and returns update(k, theta, g, is_weight, t) with
# its state keyed by parameter index. The operations are those of the library, in its order.
def gradient_descent_rule(learning_rate):
    return lambda k, theta, g, is_weight, t: theta - g * learning_rate


def sgd_rule(learning_rate, momentum=0.0, weight_decay=0.0):
    velocity = {}

    def update(k, theta, g, is_weight, t):
        if is_weight and weight_decay != 0.0:
            g = g + theta * weight_decay
        if momentum == 0.0:
            return theta - g * learning_rate
        velocity[k] = momentum * velocity.get(k, 0.0) + g
        return theta - velocity[k] * learning_rate

    return update


def adagrad_rule(learning_rate, epsilon=1e-8):
    squares = {}

    def update(k, theta, g, is_weight, t):
        squares[k] = g * g + squares.get(k, 0.0)
        return theta - (learning_rate / (math.sqrt(squares[k]) + epsilon)) * g

    return update


def rmsprop_rule(learning_rate, decay_rate=0.9, epsilon=1e-8):
    means = {}

    def update(k, theta, g, is_weight, t):
        means[k] = ((1 - decay_rate) * g) * g + decay_rate * means.get(k, 0.0)
        return theta - (learning_rate / (math.sqrt(means[k]) + epsilon)) * g

    return update


def adamw_rule(learning_rate, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0.0):
    first, second = {}, {}

    def update(k, theta, g, is_weight, t):
        first[k] = first.get(k, 0.0) * beta1 + (1 - beta1) * g
        second[k] = ((1 - beta2) * g) * g + beta2 * second.get(k, 0.0)
        a = (first[k] / (1 - math.pow(beta1, t))) * learning_rate
        v_hat = second[k] / (1 - math.pow(beta2, t))
        step = a / (math.sqrt(v_hat) + epsilon)
        if is_weight:
            return (theta - (weight_decay * learning_rate) * theta) - step
        return theta - step

    return update


def adam_rule(learning_rate, beta1=0.9, beta2=0.999, epsilon=1e-8):
    return adamw_rule(learning_rate, beta1, beta2, epsilon, 0.0)


RULE_CASES = [
    (GradientDescentOptimizer, dict(learning_rate=0.1), gradient_descent_rule),
    (SGDOptimizer, dict(learning_rate=0.05), sgd_rule),
    (SGDOptimizer, dict(learning_rate=0.05, momentum=0.9, weight_decay=0.01), sgd_rule),
    (SGDOptimizer, dict(learning_rate=0.5, weight_decay=0.25), sgd_rule),
    (AdagradOptimizer, dict(learning_rate=0.1), adagrad_rule),
    (AdagradOptimizer, dict(learning_rate=0.1, epsilon=1e-3), adagrad_rule),
    (RMSPropOptimizer, dict(learning_rate=0.01), rmsprop_rule),
    (RMSPropOptimizer, dict(learning_rate=0.01, decay_rate=0.8, epsilon=1e-6), rmsprop_rule),
    (AdamOptimizer, dict(learning_rate=0.01), adam_rule),
    (AdamOptimizer, dict(learning_rate=0.01, beta1=0.85, beta2=0.99, epsilon=1e-7), adam_rule),
    (AdamWOptimizer, dict(learning_rate=0.01), adamw_rule),
    (AdamWOptimizer, dict(learning_rate=0.01, beta1=0.8, weight_decay=0.3), adamw_rule),
]


@pytest.mark.parametrize(
    "cls, settings, rule", RULE_CASES,
    ids=[f"{cls.__name__}-{i}" for i, (cls, _, _) in enumerate(RULE_CASES)],
)
def test_update_rule_over_two_steps(net, cls, settings, rule):
    optimizer = cls(model=net, **settings)
    update = rule(**settings)
    for t in (1, 2):
        set_gradients(net, t)
        gradients = [var.grad for var, _ in parameters(net)]
        expected = [
            update(k, var.val, var.grad, is_weight, t)
            for k, (var, is_weight) in enumerate(parameters(net))
        ]
        optimizer.optimize()
        assert values(net) == expected
        assert [var.grad for var, _ in parameters(net)] == gradients  # read, never cleared


def single_weight(value, grad):
    layer = Linear(1, 1)
    layer.W[0, 0] = value
    layer.W[0, 0].grad = grad
    return NeuralNetwork([layer]), layer.W[0, 0]


def test_gradient_descent_step():
    net, w = single_weight(1.0, 0.5)
    GradientDescentOptimizer(0.1, net).optimize()
    assert w.val == 1.0 - 0.5 * 0.1 == pytest.approx(0.95)
    assert w.grad == 0.5


def test_sgd_momentum_builds_up_and_keeps_moving_after_reset():
    net, w = single_weight(0.0, 2.0)
    optimizer = SGDOptimizer(0.1, net, momentum=0.9)
    optimizer.optimize()
    assert w.val == pytest.approx(-0.1 * 2.0)
    optimizer.optimize()
    assert w.val == pytest.approx(-0.1 * 2.0 - 0.1 * 1.9 * 2.0)
    # With the gradient cleared only the velocity moves it.
    optimizer.resetGrad()
    before = w.val
    optimizer.optimize()
    assert w.val == pytest.approx(before - 0.1 * 0.9 * 1.9 * 2.0)


@pytest.mark.parametrize(
    "make, decayed",
    [
        (
            lambda net: SGDOptimizer(1.0, net, weight_decay=0.1),
            lambda theta: theta - (0.0 + theta * 0.1) * 1.0,
        ),
        (
            lambda net: AdamWOptimizer(0.1, net, weight_decay=0.5),
            lambda theta: (theta - (0.5 * 0.1) * theta) - 0.0,
        ),
    ],
    ids=["SGD", "AdamW"],
)
def test_weight_decay_shrinks_weights_and_never_biases(net, make, decayed):
    for var, _ in parameters(net):
        var.grad = 0.0
    optimizer = make(net)
    for _ in range(2):
        expected = [decayed(v.val) if is_weight else v.val for v, is_weight in parameters(net)]
        optimizer.optimize()
        assert values(net) == expected


def test_adam_first_step_is_about_the_learning_rate_whatever_the_gradient():
    layer = Linear(1, 4)
    net = NeuralNetwork([layer])
    for j, g in enumerate([1e-4, -3.0, 250.0, 0.0]):
        layer.W[0, j] = 1.0
        layer.W[0, j].grad = g
    AdamOptimizer(0.01, net).optimize()
    moves = [layer.W[0, j].val - 1.0 for j in range(4)]
    assert moves[:3] == pytest.approx([-0.01, 0.01, -0.01], rel=1e-3)
    assert moves[3] == 0.0


def test_adamw_without_decay_matches_adam_exactly():
    first = NeuralNetwork([Linear(3, 2)])
    second = NeuralNetwork([Linear(3, 2)])
    for (a, _), (b, _) in zip(parameters(first), parameters(second)):
        b.val = a.val
    adam = AdamOptimizer(0.02, first, 0.8, 0.95, 1e-6)
    adamw = AdamWOptimizer(0.02, second, 0.8, 0.95, 1e-6, 0.0)
    for step in range(1, 4):
        set_gradients(first, step)
        set_gradients(second, step)
        adam.optimize()
        adamw.optimize()
        assert values(first) == values(second)


@pytest.mark.parametrize("cls", [AdagradOptimizer, RMSPropOptimizer])
def test_zero_epsilon_with_zero_gradient_gives_nan(cls):
    net, w = single_weight(1.0, 0.0)
    cls(0.1, net, epsilon=0.0).optimize()
    assert math.isnan(w.val)


def test_duplicated_layer_is_updated_once_per_appearance():
    layer = Linear(1, 1)
    net = NeuralNetwork([layer, layer])
    layer.W[0, 0] = 1.0
    layer.W[0, 0].grad = 0.5
    GradientDescentOptimizer(0.1, net).optimize()
    assert layer.W[0, 0].val == (1.0 - 0.5 * 0.1) - 0.5 * 0.1

    # Two independent Adam records with the same t: both make the same first step.
    layer.W[0, 0].val = 1.0
    AdamOptimizer(0.01, net).optimize()
    a = (((1 - 0.9) * 0.5) / (1 - 0.9)) * 0.01
    v_hat = (((1 - 0.999) * 0.5) * 0.5) / (1 - 0.999)
    step = a / (math.sqrt(v_hat) + 1e-8)
    assert layer.W[0, 0].val == (1.0 - step) - step


@pytest.mark.parametrize("cls", OPTIMIZER_CLASSES)
def test_layer_added_later_is_cleared_but_not_updated(cls):
    early = Linear(2, 2)
    net = NeuralNetwork([early])
    optimizer = cls(0.1, net)
    late = Linear(2, 2)
    net.addLayer(Tanh())
    net.addLayer(late)

    out = net.forward(matrix([[1.0, -2.0]], requires_grad=False))
    seeded_backward(out[0, 0] + out[0, 1])
    late_values = late.W.getValsMatrix() + late.b.getValsMatrix()
    assert late.b[0, 0].grad != 0.0

    optimizer.optimize()
    assert late.W.getValsMatrix() + late.b.getValsMatrix() == late_values
    assert early.b[0, 0].val != 0.0

    optimizer.resetGrad()
    for var, _ in parameters(net):
        assert var.grad == 0.0


@pytest.mark.parametrize("cls", OPTIMIZER_CLASSES)
def test_networks_without_linear_layers_are_accepted(cls):
    # Nothing to update or clear: the input's nodes, which the pass reached, stay as they are.
    for net in (NeuralNetwork([]), NeuralNetwork([ReLU(), Tanh()])):
        x = matrix([[-1.0, 0.5]])
        out = net.forward(x)
        seeded_backward(out[0, 0] + out[0, 1])
        before = [(x[0, j].val, x[0, j].grad) for j in range(2)]
        assert before[1][1] != 0.0
        optimizer = cls(0.1, net)
        optimizer.optimize()
        optimizer.resetGrad()
        assert [(x[0, j].val, x[0, j].grad) for j in range(2)] == before


def test_optimizer_keeps_its_network_alive():
    layer = Linear(2, 2)
    net = NeuralNetwork([layer])
    watch = weakref.ref(net)
    optimizer = SGDOptimizer(0.1, net, momentum=0.5)
    entry = layer.b[0, 1]
    del net, layer
    gc.collect()
    assert watch() is not None

    entry.grad = 1.0
    optimizer.optimize()
    assert entry.val == -0.1
    optimizer.resetGrad()
    assert entry.grad == 0.0

    del optimizer
    gc.collect()
    assert watch() is None


def test_optimizer_base_cannot_be_built_but_runs_the_concrete_rule():
    with pytest.raises(TypeError):
        Optimizer()

    class Custom(Optimizer):
        pass

    with pytest.raises(TypeError):
        Custom()

    net, w = single_weight(1.0, 0.5)
    optimizer = GradientDescentOptimizer(0.1, net)
    assert all(isinstance(cls(0.1, net), Optimizer) for cls in OPTIMIZER_CLASSES)
    Optimizer.optimize(optimizer)
    assert w.val == 1.0 - 0.5 * 0.1
    Optimizer.resetGrad(optimizer)
    assert w.grad == 0.0


def test_keywords_in_any_order_and_integer_learning_rate():
    positional, keywords, integer = (single_weight(1.0, 0.5) for _ in range(3))
    GradientDescentOptimizer(0.1, positional[0]).optimize()
    GradientDescentOptimizer(model=keywords[0], learning_rate=0.1).optimize()
    GradientDescentOptimizer(2, integer[0]).optimize()
    assert keywords[1].val == positional[1].val == 1.0 - 0.5 * 0.1
    assert integer[1].val == 0.0


DEFAULTS = [
    (SGDOptimizer, dict(momentum=0.0, weight_decay=0.0), dict(momentum=0.5, weight_decay=0.2)),
    (AdagradOptimizer, dict(epsilon=1e-08), dict(epsilon=0.3)),
    (RMSPropOptimizer, dict(decay_rate=0.9, epsilon=1e-08), dict(decay_rate=0.5, epsilon=0.3)),
    (
        AdamOptimizer,
        dict(beta1=0.9, beta2=0.999, epsilon=1e-08),
        dict(beta1=0.5, beta2=0.7, epsilon=0.3),
    ),
    (
        AdamWOptimizer,
        dict(beta1=0.9, beta2=0.999, epsilon=1e-08, weight_decay=0.0),
        dict(beta1=0.5, beta2=0.7, epsilon=0.3, weight_decay=0.2),
    ),
]


def three_steps(make):
    net, w = single_weight(1.0, 0.5)
    optimizer = make(net)
    for _ in range(3):
        optimizer.optimize()
    return w.val


@pytest.mark.parametrize("cls, defaults, custom", DEFAULTS, ids=[c.__name__ for c, _, _ in DEFAULTS])
def test_optional_arguments_defaults_names_and_order(cls, defaults, custom):
    assert three_steps(lambda net: cls(0.1, net)) == three_steps(
        lambda net: cls(learning_rate=0.1, model=net, **defaults)
    )
    assert three_steps(lambda net: cls(0.1, net, *custom.values())) == three_steps(
        lambda net: cls(0.1, net, **custom)
    )
    assert three_steps(lambda net: cls(0.1, net, **custom)) != three_steps(
        lambda net: cls(0.1, net)
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0.1,), {}),
        ((), {"model": None}),
        ((0.1, None), {}),
        ((0.1, Linear(1, 1)), {}),
        (("fast", NeuralNetwork([])), {}),
        ((0.1, NeuralNetwork([])), {"learning_rat": 0.1}),
    ],
    ids=["no model", "no rate", "None model", "layer as model", "string rate", "unknown keyword"],
)
@pytest.mark.parametrize("cls", OPTIMIZER_CLASSES)
def test_bad_arguments_raise_type_error(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


DOCS = {
    GradientDescentOptimizer: (
        "\nGradient descent optimizer for a Neural Network to update weight matrices and bias "
        "vectors.\n",
        "Intiialize the Gradient Descent optimizer with a learning rate and the Neural Network "
        "model to optimize.",
        "Gradient Descent",
    ),
    SGDOptimizer: (
        "\nStochastic gradient descent (SGD) optimizer with momentum/weight decay.\n",
        "Intiialize the Stochastic Gradient Descent (SGD) optimizer with a learning rate, the "
        "Neural Network model to optimize, momentum, and weight decay.",
        "Stochastic Gradient Descent (SGD)",
    ),
    AdagradOptimizer: (
        "\nAdagrad optimizer for a Neural Network.\n",
        "Initialize the Adagrad optimizer with a learning rate, the Neural Network model to "
        "optimize, and epsilon.",
        "Adagrad",
    ),
    RMSPropOptimizer: (
        "\nRMSProp optimizer for a Neural Network.\n",
        "Initialize the RMSProp optimizer with a learning rate, the Neural Network model to "
        "optimize, decay rate, and epsilon.",
        "RMSProp",
    ),
    AdamOptimizer: (
        "\nAdam optimizer for a Neural Network.\n",
        "Initialize the Adam optimizer with a learning rate, the Neural Network model to "
        "optimize, beta1, beta2, and epsilon.",
        "Adam",
    ),
    AdamWOptimizer: (
        "\nAdamW optimizer for a Neural Network.\n",
        "Initialize the AdamW optimizer with a learning rate, the Neural Network model to "
        "optimize, beta1, beta2, epsilon, and weight decay.",
        "AdamW",
    ),
}
RESET_DOC = (
    "Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any "
    "parent node references."
)


def method_doc(method):
    """The docstring text after the binding library's signature line."""
    signature, blank, text = method.__doc__.split("\n", 2)
    assert blank == ""
    return text.rstrip("\n")


@pytest.mark.parametrize("cls", OPTIMIZER_CLASSES)
def test_docstrings(cls):
    class_doc, init_doc, algorithm = DOCS[cls]
    assert cls.__doc__ == class_doc
    assert method_doc(cls.__init__) == init_doc
    assert method_doc(cls.optimize) == (
        "Optimize the weight matrices and bias vectors of every layer in a Neural Network using "
        f"the {algorithm} algorithm once gradients have been accumulated through backpropagation."
    )
    assert method_doc(cls.resetGrad) == RESET_DOC
    assert [name for name in vars(cls) if not name.startswith("_")] == ["optimize", "resetGrad"]


def test_base_docstrings():
    assert Optimizer.__doc__ == "\nBase class for all optimizers for a Neural Network.\n"
    assert method_doc(Optimizer.optimize) == (
        "Optimize the weight matrices and bias vectors of every layer in a Neural Network once "
        "gradients have been accumulated through backpropagation."
    )
    assert method_doc(Optimizer.resetGrad) == RESET_DOC


# End to end: two well-separated clusters classified by a small ReLU network with the logits
# loss. The data is fixed; only the weight initialisation is random, and the margin is wide.
@pytest.mark.parametrize(
    "make",
    [
        lambda net: AdamOptimizer(0.05, net),
        lambda net: SGDOptimizer(0.1, net, momentum=0.9),
        lambda net: RMSPropOptimizer(0.01, net),
    ],
    ids=["Adam", "SGD", "RMSProp"],
)
def test_training_reaches_a_low_loss(make):
    rng = random.Random(7)
    points, labels = [], []
    for label, (cx, cy) in enumerate([(-1.0, -1.0), (1.0, 1.0), (1.0, -1.0)]):
        for _ in range(6):
            points.append([cx + rng.uniform(-0.3, 0.3), cy + rng.uniform(-0.3, 0.3)])
            labels.append([float(label)])
    x = matrix(points, requires_grad=False)
    y = matrix(labels, requires_grad=False)

    net = NeuralNetwork([Linear(2, 16), ReLU(), Linear(16, 3)])
    optimizer = make(net)
    losses = []
    for _ in range(150):
        loss = CrossEntropyLossWithLogits(y, net.forward(x))
        losses.append(loss.val)
        seeded_backward(loss)
        optimizer.optimize()
        optimizer.resetGrad()
    assert losses[-1] < 0.01
    assert losses[-1] < losses[0]
