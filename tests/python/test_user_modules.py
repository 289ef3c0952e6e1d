"""Modules written in Python and Sequential: parts found from attributes, named parameters,
state, the tree as text, pickling, and Sequential against NeuralNetwork."""

import copy
import pickle

import numpy as np
import pytest

import tessaly as ts


class Block(ts.Module):
    def __init__(self, width):
        self.inner = ts.Linear(width, width)
        self.act = ts.Tanh()

    def forward(self, x):
        return x + self.act.forward(self.inner.forward(x))


class Net(ts.Module):
    def __init__(self):
        ts.manual_seed(1)
        self.inp = ts.Linear(2, 4)
        self.blocks = [Block(4), Block(4)]
        self.scale = ts.from_numpy(np.full((1, 4), 0.5))
        self.mask = ts.from_numpy(np.ones((1, 4)), requires_grad=False)
        self.head = ts.NeuralNetwork([ts.ReLU(), ts.Linear(4, 3)])
        self.note = "plain data is not a part"
        self.sizes = [2, 4]

    def forward(self, x):
        h = self.inp.forward(x)
        for block in self.blocks:
            h = block(h)
        return self.head.forward(ts.multiply(ts.multiply(h, self.scale), self.mask))


NAMES = ["inp.W", "inp.b", "blocks.0.inner.W", "blocks.0.inner.b", "blocks.1.inner.W",
         "blocks.1.inner.b", "scale", "head.1.W", "head.1.b"]


def test_parts_are_found_in_assignment_order_and_named_by_path():
    model = Net()
    assert [name for name, _ in model.named_parameters()] == NAMES
    assert list(model.state_dict()) == NAMES[:7] + ["mask"] + NAMES[7:]
    assert [name for name, _ in model.named_children()] == ["inp", "blocks.0", "blocks.1", "head"]
    assert [name for name, _ in model.named_modules()] == [
        "", "inp", "blocks.0", "blocks.0.inner", "blocks.0.act", "blocks.1", "blocks.1.inner",
        "blocks.1.act", "head", "head.0", "head.1"]
    assert model.named_parameters("net").__next__()[0] == "net.inp.W"
    assert next(model.parameters()) is model.inp.W


def test_a_part_held_twice_is_counted_once():
    model = ts.Sequential(ts.Linear(2, 2), ts.ReLU())
    model.again = model[0]
    model.net = ts.NeuralNetwork([model[0], model[0]])
    assert [name for name, _ in model.named_parameters()] == ["0.W", "0.b"]
    assert len(list(model.modules())) == 4  # itself, the Linear, the ReLU, the network


def test_calling_a_module_calls_forward():
    model = Net()
    x = ts.from_numpy(np.ones((3, 2)))
    assert ts.to_numpy(model(x)).tolist() == ts.to_numpy(model.forward(x)).tolist()
    with pytest.raises(NotImplementedError, match="Empty defines no forward"):
        type("Empty", (ts.Module,), {})()(x)


def test_zero_grad_clears_every_parameter():
    model = Net()
    ts.backward(ts.sum(model(ts.from_numpy(np.ones((3, 2))))))
    assert ts.to_numpy(model.inp.W, grad=True).any()
    model.zero_grad()
    assert not any(ts.to_numpy(m, grad=True).any() for m in model.parameters())


def test_state_dict_round_trips_into_another_model():
    source, target = Net(), Net()
    ts.manual_seed(9)
    target.inp = ts.Linear(2, 4)  # drawn differently, in the same place
    assert not np.array_equal(ts.to_numpy(target.inp.W), ts.to_numpy(source.inp.W))
    result = target.load_state_dict(source.state_dict())
    assert result.missing_keys == [] and result.unexpected_keys == []
    for a, b in zip(source.state_dict().values(), target.state_dict().values()):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("spoil, message", [
    (lambda state: state.pop("inp.b"), "missing 'inp.b'"),
    (lambda state: state.update(extra=np.zeros((1, 1))), "unexpected 'extra'"),
    (lambda state: state.update(scale=np.zeros((4, 1))), r"'scale' has shape \(1, 4\) here"),
    (lambda state: state.update(scale=[["a"] * 4]), "must hold real numbers"),
], ids=["missing", "unexpected", "shape", "text"])
def test_a_state_that_does_not_fit_changes_nothing(spoil, message):
    model = Net()
    state = {name: values + 1.0 for name, values in model.state_dict().items()}
    before = model.state_dict()
    spoil(state)
    with pytest.raises(RuntimeError, match=message):
        model.load_state_dict(state)
    for a, b in zip(before.values(), model.state_dict().values()):
        assert np.array_equal(a, b)


def test_a_loose_load_skips_names_on_one_side_only():
    model = Net()
    state = {"inp.W": np.zeros((2, 4)), "elsewhere": np.zeros(3)}
    result = model.load_state_dict(state, strict=False)
    assert result.unexpected_keys == ["elsewhere"] and "inp.W" not in result.missing_keys
    assert not ts.to_numpy(model.inp.W).any()


def test_the_repr_shows_the_tree():
    assert repr(Net()) == """\
Net(
  (inp): Linear(2, 4)
  (blocks): [
    (0): Block(
      (inner): Linear(4, 4)
      (act): Tanh()
    )
    (1): Block(
      (inner): Linear(4, 4)
      (act): Tanh()
    )
  ]
  (scale): Matrix(1, 4)
  (mask): Matrix(1, 4, constant)
  (head): NeuralNetwork(
    (0): ReLU()
    (1): Linear(4, 3)
  )
)"""


def test_summary_and_parameters_take_modules():
    model = Net()
    assert ts.parameters(model) == dict(model.named_parameters())
    text = ts.summary(model)
    assert text.splitlines()[0] == "Net"
    assert "blocks.1.inner  Linear(4, 4)" in text
    assert text.splitlines()[-1] == "total: 75 parameters, 71 trainable"


@pytest.mark.parametrize("duplicate", [lambda m: pickle.loads(pickle.dumps(m)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_a_subclass_pickles_and_copies_without_help(duplicate):
    model = Net()
    twin = duplicate(model)
    assert type(twin) is Net and twin.note == model.note
    x = ts.from_numpy(np.linspace(-1, 1, 6).reshape(3, 2))
    assert np.array_equal(ts.to_numpy(twin(x)), ts.to_numpy(model(x)))
    twin.inp.W[0, 0].val = 100.0
    assert model.inp.W[0, 0].val != 100.0


def test_sequential_of_library_layers_is_the_network_node_for_node():
    ts.manual_seed(4)
    layers = [ts.Linear(3, 5), ts.SiLU(), ts.Linear(5, 4), ts.Softmax()]
    sequential, net = ts.Sequential(*layers), ts.NeuralNetwork(layers)
    x = ts.from_numpy(np.linspace(-2, 2, 6).reshape(2, 3))
    a, b = sequential(x), net.forward(x)
    assert np.array_equal(ts.to_numpy(a), ts.to_numpy(b))
    graph_a, graph_b = ts.graph(ts.sum(a)), ts.graph(ts.sum(b))
    assert [(n.op, n.val) for n in graph_a] == [(n.op, n.val) for n in graph_b]
    assert list(ts.parameters(sequential)) == list(ts.parameters(net))
    assert len(sequential) == 4 and sequential[2] is layers[2]


def test_sequential_takes_modules_and_refuses_other_things():
    model = ts.Sequential(ts.Linear(2, 2), Block(2))
    assert ts.to_numpy(model(ts.from_numpy(np.ones((1, 2))))).shape == (1, 2)
    with pytest.raises(TypeError, match="item 1 is a int"):
        ts.Sequential(ts.ReLU(), 3)
