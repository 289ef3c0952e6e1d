"""Layers and NeuralNetwork from Python: values, gradients, initialisation, sharing and lifetime."""

import gc
import math
import re
import statistics
import weakref

import pytest

from _tessaly import (
    ELU,
    Layer,
    LeakyReLU,
    Linear,
    Matrix,
    NeuralNetwork,
    ReLU,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
)

from helpers import (
    backward_from_sum,
    central_difference,
    grads,
    matrix,
    seeded_backward,
    total,
    values,
)


def set_values(m, rows):
    for i, row in enumerate(rows):
        for j, value in enumerate(row):
            m[i, j] = value  # replaces the entry of the layer's own matrix


def matmul_mismatch(shapes):
    return "^" + re.escape("Dimension mismatch when attempting to matmul matrices - " + shapes) + "$"


def doc_text(member):
    """The docstring pybind11 stores after the rendered signature."""
    return member.__doc__.split("\n\n", 1)[1].rstrip("\n")


class TestLinear:
    def test_attributes(self):
        layer = Linear(2, 3)
        assert layer.name == "Linear(2, 3)"
        assert layer.trainable is True
        assert (layer.W.rows, layer.W.cols) == (2, 3)
        assert (layer.b.rows, layer.b.cols) == (1, 3)
        assert values(layer.b) == [[0.0, 0.0, 0.0]]

    @pytest.mark.parametrize("attribute", ["W", "b", "name", "trainable"])
    def test_attributes_are_read_only(self, attribute):
        layer = Linear(2, 3)
        with pytest.raises(AttributeError):
            setattr(layer, attribute, getattr(layer, attribute))

    @pytest.mark.parametrize(
        "args, kwargs", [((2, 3, "xavier"), {}), ((), dict(in_dim=2, out_dim=3, init="glorot"))]
    )
    def test_arguments_by_position_or_keyword(self, args, kwargs):
        assert Linear(*args, **kwargs).name == "Linear(2, 3)"

    @pytest.mark.parametrize(
        "args, error",
        [
            ((-1, 3), ValueError),
            ((3, -1), ValueError),
            ((2.0, 3), TypeError),
            ((2, 3, 1), TypeError),
            ((2**31, 1), TypeError),
            ((2,), TypeError),
        ],
    )
    def test_bad_arguments(self, args, error):
        with pytest.raises(error):
            Linear(*args)

    @pytest.mark.parametrize(
        "init, fan",
        [(None, 200), ("kaiming", 200), ("xavier", 300), ("glorot", 300), ("Xavier", 200),
         ("", 200), ("he", 200), (b"xavier", 300)],
    )
    def test_initial_weight_statistics(self, init, fan):
        layer = Linear(200, 100) if init is None else Linear(200, 100, init=init)
        weights = [w for row in values(layer.W) for w in row]
        sigma = math.sqrt(2.0 / fan)
        # About seven and ten standard errors; the two scales are 18% apart.
        assert abs(statistics.fmean(weights)) < 0.05 * sigma
        assert statistics.pstdev(weights) == pytest.approx(sigma, rel=0.05)

    def test_two_layers_draw_different_weights(self):
        first, second = Linear(3, 3), Linear(3, 3)
        pairs = zip(sum(values(first.W), []), sum(values(second.W), []))
        assert all(a != b for a, b in pairs)

    def test_zero_input_width(self):
        layer = Linear(0, 5)
        assert (layer.W.rows, layer.b.cols) == (0, 5)
        assert values(layer.forward(Matrix(2, 0))) == [[0.0] * 5] * 2


@pytest.fixture
def hand_layer():
    layer = Linear(3, 2)
    set_values(layer.W, [[1.0, 2.0], [3.0, -1.0], [0.5, 4.0]])
    layer.b[0, 0].val = 10.0  # through an element view
    layer.b[0, 1].val = -20.0
    return layer


class TestLinearForward:
    def test_values_by_hand(self, hand_layer):
        out = hand_layer.forward(matrix([[1, 2, 3], [-1, 0, 2]]))
        assert values(out) == [
            [1 + 6 + 1.5 + 10, 2 - 2 + 12 - 20],
            [-1 + 0 + 1 + 10, -2 + 0 + 8 - 20],
        ]

    def test_forward_sees_weights_changed_through_a_view(self, hand_layer):
        x = matrix([[1, 0, 0]])
        hand_layer.W[0, 1].val = 7.0
        assert values(hand_layer.forward(x)) == [[11.0, -13.0]]

    def test_wrong_input_width(self, hand_layer):
        with pytest.raises(RuntimeError, match=matmul_mismatch("(2, 4) @ (3, 2)")):
            hand_layer.forward(Matrix(2, 4))

    def test_gradients_match_central_differences(self, hand_layer):
        x = matrix([[0.3, -1.2, 2.0], [1.5, 0.7, -0.4]])

        def loss():
            return total(hand_layer.forward(x).tanh())

        seeded_backward(loss())
        matrices = {"W": hand_layer.W, "b": hand_layer.b, "x": x}
        analytic = {name: grads(m) for name, m in matrices.items()}

        def loss_with(entry, value):
            entry.val = value
            return loss().val

        for name, m in matrices.items():
            for i in range(m.rows):
                for j in range(m.cols):
                    entry = m[i, j]
                    start = entry.val
                    numeric = central_difference(lambda v: loss_with(entry, v), start)
                    entry.val = start
                    assert analytic[name][i][j] == pytest.approx(numeric, abs=1e-6), (name, i, j)

    def test_reset_grad_clears_gradients_and_keeps_values(self, hand_layer):
        backward_from_sum(hand_layer.forward(matrix([[1, 2, 3]])))
        assert grads(hand_layer.W) == [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]]
        hand_layer.resetGrad()
        assert grads(hand_layer.W) == [[0.0, 0.0]] * 3
        assert grads(hand_layer.b) == [[0.0, 0.0]]
        assert values(hand_layer.W) == [[1.0, 2.0], [3.0, -1.0], [0.5, 4.0]]


ACTIVATIONS = [
    (ReLU, (), "ReLU()", lambda m: m.relu()),
    (LeakyReLU, (0.01,), "LeakyReLU(alpha=0.010000)", lambda m: m.leakyRelu(0.01)),
    (Sigmoid, (), "Sigmoid()", lambda m: m.sigmoid()),
    (Tanh, (), "Tanh()", lambda m: m.tanh()),
    (SiLU, (), "SiLU()", lambda m: m.silu()),
    (ELU, (-1.5,), "ELU(alpha=-1.500000)", lambda m: m.elu(-1.5)),
    (Softmax, (), "Softmax()", lambda m: m.softmax()),
]


class TestActivations:
    @pytest.mark.parametrize("cls, args, name, function", ACTIVATIONS, ids=[a[2] for a in ACTIVATIONS])
    def test_name_and_forward(self, cls, args, name, function):
        layer = cls(*args)
        assert layer.name == name
        assert layer.trainable is False
        x = matrix([[-2.0, -0.5, 0.0], [0.25, 1.0, 3.0]])
        out = layer.forward(input=x)
        assert out is not x
        assert values(out) == values(function(x))
        assert not hasattr(layer, "resetGrad")

    @pytest.mark.parametrize("cls", [LeakyReLU, ELU])
    def test_alpha_is_required_and_may_be_a_keyword(self, cls):
        assert cls(alpha=2).name == f"{cls.__name__}(alpha=2.000000)"
        with pytest.raises(TypeError):
            cls()

    def test_resetgrad_is_not_offered(self):
        with pytest.raises(AttributeError):
            ReLU().resetGrad()


class TestLayerBase:
    def test_layer_cannot_be_built(self):
        with pytest.raises(TypeError):
            Layer()

        class Custom(Layer):
            pass

        with pytest.raises(TypeError):
            Custom()

    @pytest.mark.parametrize("cls", [Linear, ReLU, LeakyReLU, Sigmoid, Tanh, SiLU, ELU, Softmax])
    def test_every_layer_is_a_layer_without_its_own_repr(self, cls):
        assert cls.__bases__ == (Layer,)
        assert "__repr__" not in cls.__dict__ and "__repr__" not in Layer.__dict__

    def test_python_subclass_runs_the_library_forward(self):
        class Doubled(Linear):
            def forward(self, input):
                raise AssertionError("the network calls the library forward")

        layer = Doubled(1, 1)
        layer.W[0, 0] = 2.0
        assert values(NeuralNetwork([layer]).forward(matrix([[3.0]]))) == [[6.0]]


class TestNetwork:
    def test_empty_network(self):
        network = NeuralNetwork([])
        assert network.getNetworkArchitecture() == "[]"
        assert repr(network) == "NeuralNetwork =\n[]"
        x = matrix([[1.0, 2.0]])
        out = network.forward(x)
        out[0, 0].val = 5.0  # the same nodes as the input
        assert x[0, 0].val == 5.0

    def test_architecture_and_repr(self):
        network = NeuralNetwork([Linear(2, 3), ReLU(), Linear(3, 1), Sigmoid()])
        lines = "Linear(2, 3)\nReLU()\nLinear(3, 1)\nSigmoid()\n"
        assert network.getNetworkArchitecture() == lines
        assert repr(network) == "NeuralNetwork =\n" + lines

    @pytest.mark.parametrize(
        "make",
        [
            list,
            tuple,
            lambda layers: (layer for layer in layers),
            set,
            frozenset,
            lambda layers: dict.fromkeys(layers).keys(),
            lambda layers: dict(enumerate(layers)).values(),
            lambda layers: map(lambda layer: layer, layers),
        ],
        ids=["list", "tuple", "generator", "set", "frozenset", "keys", "values", "map"],
    )
    def test_accepted_layer_collections(self, make):
        relu = ReLU()
        assert NeuralNetwork(make([relu])).layers[0] is relu

    def test_iterables_are_drained_in_order(self):
        layers = [ReLU(), Tanh(), Sigmoid()]
        network = NeuralNetwork(layer for layer in layers)
        assert network.getNetworkArchitecture() == "ReLU()\nTanh()\nSigmoid()\n"

    @pytest.mark.parametrize(
        "argument",
        [
            "ReLU",
            b"ReLU",
            bytearray(b"R"),
            [ReLU(), "ReLU"],
            [None],
            [ReLU(), None],
            [Matrix(1, 1)],
            None,
            3,
            iter([ReLU()]),  # a plain iterator is not one of the accepted iterables
            zip([ReLU()]),  # accepted as a collection, but its items are tuples
            dict(enumerate([ReLU()])).items(),
        ],
    )
    def test_refused_layer_lists(self, argument):
        with pytest.raises(TypeError):
            NeuralNetwork(argument)

    def test_constructor_needs_a_list(self):
        with pytest.raises(TypeError):
            NeuralNetwork()

    def test_layers_are_the_same_python_objects(self):
        first, relu = Linear(2, 3), ReLU()
        network = NeuralNetwork(layers=(first, relu))
        assert network.getLayers()[0] is first
        assert network.layers[1] is relu
        assert type(network.layers[1]) is ReLU
        assert network.layers is not network.layers

    def test_returned_list_is_a_copy(self):
        network = NeuralNetwork([ReLU()])
        network.layers.append(Tanh())
        network.getLayers().clear()
        assert len(network.getLayers()) == 1
        relu = network.layers[0]
        network.addLayer(relu)
        network.addLayer(layer=Tanh())
        assert [l.name for l in network.layers] == ["ReLU()", "ReLU()", "Tanh()"]
        assert network.layers[1] is relu

    @pytest.mark.parametrize("argument", [None, "ReLU", [ReLU()], Matrix(1, 1)])
    def test_add_layer_refuses_non_layers(self, argument):
        network = NeuralNetwork([])
        with pytest.raises(TypeError):
            network.addLayer(argument)
        assert network.layers == []

    def test_layer_dropped_by_python_lives_in_the_network(self):
        layer = Linear(2, 1)
        set_values(layer.W, [[2.0], [3.0]])
        network = NeuralNetwork([layer])
        alive = weakref.ref(layer)
        del layer
        gc.collect()
        assert alive() is None
        kept = network.layers[0]
        assert type(kept) is Linear and values(kept.W) == [[2.0], [3.0]]
        assert values(network.forward(matrix([[1.0, 1.0]]))) == [[5.0]]

    def test_network_dropped_by_python_leaves_the_layer(self):
        layer = ReLU()
        network = NeuralNetwork([layer])
        del network
        gc.collect()
        assert values(layer.forward(matrix([[-1.0, 1.0]]))) == [[0.0, 1.0]]

    def test_weight_view_keeps_the_layer_alive(self):
        layer = Linear(2, 2)
        alive = weakref.ref(layer)
        view = layer.W
        before = values(view)
        del layer
        gc.collect()
        assert alive() is not None
        assert values(view) == before
        del view
        gc.collect()
        assert alive() is None

    def test_views_write_into_the_network_layer(self):
        network = NeuralNetwork([Linear(1, 1)])
        network.layers[0].W[0, 0] = 4.0
        network.layers[0].b[0, 0].val = 1.0
        assert values(network.forward(matrix([[2.0]]))) == [[9.0]]

    def test_mismatched_neighbours_fail_in_forward(self):
        network = NeuralNetwork([Linear(2, 3), Linear(4, 1)])
        with pytest.raises(RuntimeError, match=matmul_mismatch("(5, 3) @ (4, 1)")):
            network.forward(Matrix(5, 2))

    def test_relu_network_forward_and_gradients(self):
        linear = Linear(2, 3)
        set_values(linear.W, [[0.5, -1.0, 2.0], [1.0, 0.25, -0.5]])
        network = NeuralNetwork([linear, ReLU()])
        x = matrix([[1, 2], [-1, 3], [0.5, 0.5], [2, -1], [-2, -2]])
        out = network.forward(x)
        assert (out.rows, out.cols) == (5, 3)
        assert all(v >= 0.0 for row in values(out) for v in row)
        backward_from_sum(out)
        # Each unit passes the gradient for the rows where it is positive.
        pre = values(linear.forward(x))
        for j in range(3):
            active = [i for i in range(5) if pre[i][j] > 0]
            assert linear.b[0, j].grad == len(active)
            for k in range(2):
                assert linear.W[k, j].grad == sum(x[i, k].val for i in active)
        assert any(g != 0.0 for row in grads(linear.W) for g in row)


DOCSTRINGS = [
    (Layer, "\nBase class for all layers that can be added to a Neural Network.\n"),
    (Linear, "\nFully-connected Linear layer that can be added to a Neural Network.\n"),
    (NeuralNetwork, "\nA simple feed-forward neural network built from Matrix layers.\n"),
    (Layer.name, "Name of the current layer."),
    (Layer.trainable, "Is the current layer trainable."),
    (Linear.W, "Weight matrix."),
    (Linear.b, "Bias vector."),
    (NeuralNetwork.layers, "Neural network layers to use in the forward pass and to optimize."),
]

METHOD_DOCSTRINGS = [
    (
        Linear.__init__,
        "Intitialize the weight matrix and bias vector of the current Linear layer with an "
        "initialization method for use in a Neural Network.",
    ),
    (Linear.forward, "Perform a single forward pass through the current Linear layer."),
    (
        Linear.resetGrad,
        "Set all gradients in the weight matrix and bias vector to 0.0 and clear any parent node "
        "references.",
    ),
    (NeuralNetwork.__init__, "Initialize the Neural Network with a list of Layers."),
    (NeuralNetwork.addLayer, "Add a layer to the end of the Neural Network."),
    (
        NeuralNetwork.forward,
        "Perform a forward pass through the entire Neural Network, through each Layer.",
    ),
    (
        NeuralNetwork.getNetworkArchitecture,
        "Get the full architecture of the Neural Network with each Layer specified.",
    ),
    (
        NeuralNetwork.saveWeights,
        "Save the weight matrices and bias vectors of every Linear layer in the Neural Network to "
        "a .bin file.",
    ),
    (
        NeuralNetwork.loadWeights,
        "Load the weight matrices and bias vectors of every Linear layer into the Neural Network "
        "from a .bin file.",
    ),
]
for _cls, _label in [
    (ReLU, "ReLU"),
    (LeakyReLU, "Leaky ReLU"),
    (Sigmoid, "Sigmoid"),
    (Tanh, "Tanh"),
    (SiLU, "SiLU"),
    (ELU, "ELU"),
    (Softmax, "Softmax"),
]:
    METHOD_DOCSTRINGS += [
        (_cls.__init__, f"Initialize the {_label} activation function for use in a Neural Network."),
        (_cls.forward, f"Perform a single forward pass through the {_label} activation function."),
    ]


class TestSurface:
    @pytest.mark.parametrize("owner, text", DOCSTRINGS)
    def test_class_and_property_docstrings(self, owner, text):
        assert owner.__doc__ == text

    @pytest.mark.parametrize(
        "method, text", METHOD_DOCSTRINGS, ids=[m.__qualname__ for m, _ in METHOD_DOCSTRINGS]
    )
    def test_method_docstrings(self, method, text):
        assert doc_text(method) == text

    @pytest.mark.parametrize("cls", [ReLU, LeakyReLU, Sigmoid, Tanh, SiLU, ELU, Softmax])
    def test_activations_have_no_class_docstring(self, cls):
        assert cls.__doc__ is None

    def test_undocumented_members(self):
        assert NeuralNetwork.getLayers.__doc__.rstrip("\n").endswith("]")
        assert "\n\n" not in NeuralNetwork.__repr__.__doc__.rstrip("\n")

    def test_keyword_names(self):
        x = matrix([[1.0, 2.0]])
        assert values(NeuralNetwork(layers=[]).forward(input=x)) == [[1.0, 2.0]]
        layer = Linear(in_dim=2, out_dim=1, init="x")
        assert (layer.W.rows, layer.W.cols) == (2, 1)
        set_values(layer.W, [[3.0], [-1.0]])
        assert values(layer.forward(input=x)) == [[3.0 - 2.0]]
