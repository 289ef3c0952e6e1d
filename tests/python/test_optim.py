"""tessaly.optim: optimizers over any matrices, stepped by the network optimizers' own rules."""

import copy
import math
import pickle

import numpy as np
import pytest

import _tessaly
import tessaly as ts
from tessaly import _native

from helpers import NETWORK_OPTIMIZERS

# (network optimizer, its arguments after the network, ts.optim class, the same as keywords)
PAIRS = [(getattr(ts, name), tuple(settings.values()), getattr(ts.optim, twin), settings)
         for name, twin, settings in NETWORK_OPTIMIZERS if twin is not None]
IDS = [pair[2].__name__ for pair in PAIRS]


def test_the_optimizer_table_has_every_network_optimizer():
    bound = [name for name, value in vars(_tessaly).items()
             if isinstance(value, type) and issubclass(value, _tessaly.Optimizer)
             and value is not _tessaly.Optimizer]
    assert sorted(name for name, _, _ in NETWORK_OPTIMIZERS) == sorted(bound)


X = ts.from_numpy(np.linspace(-1.0, 1.0, 10).reshape(5, 2), requires_grad=False)
Y = ts.from_numpy(np.linspace(0.5, -0.5, 10).reshape(5, 2), requires_grad=False)


def network():
    """A network whose middle Linear stands twice, so it is stepped twice with two states."""
    ts.manual_seed(5)
    shared = ts.Linear(3, 3)
    return ts.NeuralNetwork([ts.Linear(2, 3), ts.Tanh(), shared, ts.ReLU(), shared,
                             ts.Linear(3, 2)])


def weights(model):
    return [ts.to_numpy(m) for m in ts.parameters(model).values()]


def train(model, step, clear, steps):
    for _ in range(steps):
        ts.backward(ts.MSELoss(Y, model.forward(X)))
        step()
        clear()


@pytest.mark.parametrize("network_class, args, optim_class, kwargs", PAIRS, ids=IDS)
@pytest.mark.parametrize("given", [lambda net: net, lambda net: ts.parameters(net)],
                         ids=["network", "named parameters"])
def test_each_optimizer_steps_a_network_bit_for_bit_as_the_network_optimizer(
        network_class, args, optim_class, kwargs, given):
    net = network()
    twin = copy.deepcopy(net)
    theirs = network_class(0.05, net, *args)
    ours = optim_class(given(twin), lr=0.05, **kwargs)
    train(net, theirs.optimize, theirs.resetGrad, 6)
    train(twin, ours.step, ours.zero_grad, 6)
    for a, b in zip(weights(net), weights(twin)):
        assert np.array_equal(a, b)
    assert weights(net)[0].tolist() != weights(network())[0].tolist()  # it did train


@pytest.mark.parametrize("network_class, args, optim_class, kwargs", PAIRS, ids=IDS)
def test_the_defaults_are_the_network_optimizers(network_class, args, optim_class, kwargs):
    net = ts.NeuralNetwork([ts.Linear(1, 1)])
    _, theirs, _, _ = _native.optimizer_state(network_class(0.5, net))
    theirs["lr"] = theirs.pop("learning_rate")
    assert optim_class(net, lr=0.5).hyperparameters == theirs


def test_lr_is_read_and_set_between_steps():
    w = ts.from_numpy([[1.0]])
    optimizer = ts.optim.GradientDescent([w], lr=0.1)
    w[0, 0].grad = 0.5
    optimizer.step()
    assert optimizer.lr == 0.1 and w[0, 0].val == 1.0 - 0.5 * 0.1
    optimizer.lr = 0.2
    optimizer.step()
    assert w[0, 0].val == (1.0 - 0.5 * 0.1) - 0.5 * 0.2


class Affine(ts.Module):
    def __init__(self):
        self.W = ts.from_numpy([[2.0, -1.0]])
        self.b = ts.from_numpy([[3.0, 4.0]])
        self.layer = ts.Linear(2, 2)


def test_weight_decay_spares_biases_only_where_they_have_names():
    # lr 1, no gradient: each decayed entry becomes θ − θ × 0.5.
    model = Affine()
    ts.optim.SGD(model, lr=1.0, weight_decay=0.5).step()
    assert ts.to_numpy(model.W).tolist() == [[1.0, -0.5]]
    assert ts.to_numpy(model.b).tolist() == [[3.0, 4.0]]
    bias = ts.to_numpy(model.layer.b)
    ts.optim.SGD(model.parameters(), lr=1.0, weight_decay=0.5).step()
    assert ts.to_numpy(model.layer.b).tolist() == (bias * 0.5).tolist()
    assert ts.to_numpy(model.b).tolist() == [[1.5, 2.0]]


def test_parameters_come_from_any_holder():
    model = Affine()
    expected = list(model.parameters())  # held, so that the layer's matrices keep their objects
    for given in (model, list(model.parameters()), model.named_parameters(),
                  ts.parameters(model)):
        params = ts.optim.SGD(given, lr=0.1).params
        assert len(params) == 4 and all(a is b for a, b in zip(params, expected))
    assert len(ts.optim.Adam(model.W, lr=0.1).params) == 1


@pytest.mark.parametrize("given, error", [
    (3, TypeError), ([ts.Matrix(1, 1), "W"], TypeError), ([], ValueError), (iter(()), ValueError),
])
def test_what_is_not_parameters_is_refused(given, error):
    with pytest.raises(error):
        ts.optim.SGD(given, lr=0.1)


@pytest.mark.parametrize("cls, settings", [
    (ts.optim.SGD, {"lr": -0.1}), (ts.optim.SGD, {"lr": math.nan}),
    (ts.optim.SGD, {"lr": 0.1, "momentum": -1.0}), (ts.optim.Adam, {"lr": 0.1, "beta1": 1.0}),
    (ts.optim.Adam, {"lr": 0.1, "epsilon": -1e-8}), (ts.optim.RMSprop, {"lr": 0.1, "decay_rate": 2}),
    (ts.optim.AdamW, {"lr": 0.1, "weight_decay": math.inf}),
])
def test_settings_that_would_break_the_weights_are_refused(cls, settings):
    with pytest.raises(ValueError, match=next(name for name in reversed(settings))):
        cls([ts.Matrix(1, 1)], **settings)
    optimizer = cls([ts.Matrix(1, 1)], lr=0.1)
    with pytest.raises((TypeError, ValueError)):
        optimizer.lr = "fast"
    assert optimizer.lr == 0.1


def adam_run():
    net = network()
    optimizer = ts.optim.AdamW(net, lr=0.05, weight_decay=0.1)
    train(net, optimizer.step, optimizer.zero_grad, 3)
    return net, optimizer


def test_state_dict_resumes_bit_for_bit():
    net, optimizer = adam_run()
    saved = optimizer.state_dict()
    resumed = copy.deepcopy(net)
    train(net, optimizer.step, optimizer.zero_grad, 3)
    again = ts.optim.AdamW(resumed, lr=1.0)
    again.load_state_dict(saved)
    assert again.lr == 0.05 and again.step_count == 3
    train(resumed, again.step, again.zero_grad, 3)
    for a, b in zip(weights(net), weights(resumed)):
        assert np.array_equal(a, b)


def broken(change):
    def make(state):
        state = copy.deepcopy(state)
        change(state)
        return state
    return make


@pytest.mark.parametrize("spoil", [
    broken(lambda s: s.update(kind="Adam")),
    broken(lambda s: s.pop("step_count")),
    broken(lambda s: s.update(step_count=-1)),
    broken(lambda s: s.update(step_count=1.5)),
    broken(lambda s: s.update(step_count=2**63 - 1)),  # the next step's number would not fit
    broken(lambda s: s["hyperparameters"].update(beta1=1.0)),
    broken(lambda s: s["hyperparameters"].pop("epsilon")),
    broken(lambda s: s["state"].pop()),
    broken(lambda s: s["state"][-1].update(first_moment=np.zeros((9, 9)))),
    broken(lambda s: s["state"][0].pop("second_moment")),
    broken(lambda s: s["state"][0].update(first_moment=np.full((3, 2), "x"))),
], ids=["kind", "no step count", "negative step count", "fractional step count",
        "step count past 64 bits", "bad setting", "missing setting", "one state short", "wrong shape", "missing buffer",
        "text buffer"])
def test_a_state_that_does_not_fit_is_refused_and_changes_nothing(spoil):
    _, optimizer = adam_run()
    before = optimizer.state_dict()
    with pytest.raises((TypeError, ValueError)):
        optimizer.load_state_dict(spoil(before))
    after = optimizer.state_dict()
    assert after["hyperparameters"] == before["hyperparameters"]
    assert after["step_count"] == before["step_count"]
    for a, b in zip(after["state"], before["state"]):
        assert all(np.array_equal(a[name], b[name]) for name in a)


def test_zero_grad_clears_gradients_and_history():
    model = Affine()
    optimizer = ts.optim.Adam(model, lr=0.1)
    ts.backward(ts.sum(model.layer.forward(model.W)))
    optimizer.zero_grad()
    for matrix in model.parameters():
        assert not ts.to_numpy(matrix, grad=True).any()
        assert all(len(ts.graph(matrix[i, j])) == 1
                   for i in range(matrix.rows) for j in range(matrix.cols))


class Small(ts.Module):
    def __init__(self):
        ts.manual_seed(2)
        self.hidden = ts.Linear(2, 3)
        self.scale = ts.from_numpy([[1.0, 0.5, 2.0]])
        self.out = ts.Linear(3, 2)

    def forward(self, x):
        return self.out.forward(ts.multiply(self.hidden.forward(x).tanh(), self.scale))


@pytest.mark.parametrize("duplicate", [lambda pair: pickle.loads(pickle.dumps(pair)),
                                       copy.deepcopy], ids=["pickle", "deepcopy"])
def test_a_model_and_its_optimizer_come_back_bound_and_resume_exactly(duplicate):
    model = Small()
    optimizer = ts.optim.Adam(model.parameters(), lr=0.05)
    train(model, optimizer.step, optimizer.zero_grad, 2)
    twin, twin_optimizer = duplicate((model, optimizer))
    train(model, optimizer.step, optimizer.zero_grad, 3)
    train(twin, twin_optimizer.step, twin_optimizer.zero_grad, 3)
    for a, b in zip(model.state_dict().values(), twin.state_dict().values()):
        assert np.array_equal(a, b)


# --- schedules and checkpoints ----------------------------------------------------------------

def warm_then_cosine(optimizer):
    lr_scheduler = ts.optim.lr_scheduler
    return lr_scheduler.SequentialLR(optimizer, [
        lr_scheduler.LinearLR(optimizer, start_factor=0.5, total_iters=2),
        lr_scheduler.CosineAnnealingLR(optimizer, T_max=4)], milestones=[2])


def run(model, optimizer, schedule, epochs):
    for _ in range(epochs):
        train(model, optimizer.step, optimizer.zero_grad, 2)
        schedule.step()


def test_a_schedule_sets_the_lr_each_step_uses():
    optimizer = ts.optim.SGD(Small(), lr=0.2)
    schedule = warm_then_cosine(optimizer)
    rates = [optimizer.lr]
    for _ in range(4):
        schedule.step()
        rates.append(optimizer.lr)
    assert rates[:3] == [0.1, 0.2 * 0.75, 0.2]
    assert rates[3] == pytest.approx(0.2 * (1 + math.cos(math.pi / 4)) / 2, rel=1e-15)


def test_a_checkpoint_of_a_module_optimizer_and_schedule_resumes_bit_for_bit(tmp_path):
    straight = Small()
    straight_optimizer = ts.optim.AdamW(straight, lr=0.05, weight_decay=0.1)
    straight_schedule = warm_then_cosine(straight_optimizer)
    run(straight, straight_optimizer, straight_schedule, 5)

    first = Small()
    first_optimizer = ts.optim.AdamW(first, lr=0.05, weight_decay=0.1)
    first_schedule = warm_then_cosine(first_optimizer)
    run(first, first_optimizer, first_schedule, 3)
    ts.save_checkpoint(tmp_path / "run.ckpt", first, first_optimizer, scheduler=first_schedule,
                       epoch=3)

    ts.manual_seed(8)
    resumed = Small()
    resumed.hidden = ts.Linear(2, 3)  # other weights, to be overwritten
    resumed_optimizer = ts.optim.AdamW(resumed, lr=1.0)
    resumed_schedule = warm_then_cosine(resumed_optimizer)
    extra = ts.load_checkpoint(tmp_path / "run.ckpt", resumed, resumed_optimizer,
                               scheduler=resumed_schedule)
    assert extra == {"epoch": 3} and resumed_optimizer.lr == first_optimizer.lr
    run(resumed, resumed_optimizer, resumed_schedule, 2)
    for a, b in zip(straight.state_dict().values(), resumed.state_dict().values()):
        assert np.array_equal(a, b)
    assert resumed_optimizer.lr == straight_optimizer.lr


@pytest.mark.parametrize("given, message", [
    (lambda m: (ts.optim.Adam(m, lr=0.1), None), "not of a tessaly.optim.Adam"),
    (lambda m: (ts.optim.AdamW(list(m.parameters())[:2], lr=0.1), None), "10 optimizer buffers"),
    (lambda m: (None, ts.optim.lr_scheduler.StepLR(ts.optim.SGD(m, lr=0.1), 2)),
     "not of a StepLR"),
    (lambda m: (None, None), None),
], ids=["optimizer class", "parameter count", "schedule class", "network into module"])
def test_a_checkpoint_that_does_not_fit_changes_nothing(tmp_path, given, message):
    model = Small()
    optimizer = ts.optim.AdamW(model, lr=0.05)
    run(model, optimizer, warm_then_cosine(optimizer), 1)
    ts.save_checkpoint(tmp_path / "c", model, optimizer, scheduler=warm_then_cosine(optimizer))
    fresh = Small()
    fresh.hidden = ts.Linear(2, 3)
    target_optimizer, schedule = given(fresh)
    if message is None:  # a network's checkpoint offered to a module
        ts.save_checkpoint(tmp_path / "c", ts.NeuralNetwork([ts.Linear(2, 3)]))
        message = "holds a network's weights, not a module's"
    before = fresh.state_dict()
    with pytest.raises(RuntimeError, match=message):
        ts.load_checkpoint(tmp_path / "c", fresh, target_optimizer, scheduler=schedule)
    for a, b in zip(before.values(), fresh.state_dict().values()):
        assert np.array_equal(a, b)
