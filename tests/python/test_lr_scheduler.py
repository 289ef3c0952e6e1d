"""Learning-rate schedules: their rates epoch by epoch, the plateau rule, refused arguments and
states, and resuming from a saved state."""

import copy
import json
from functools import partial

import pytest

import tessaly as ts
from tessaly.optim._lr import get_lr
from tessaly.optim.lr_scheduler import (
    CosineAnnealingLR,
    ExponentialLR,
    LambdaLR,
    LinearLR,
    MultiStepLR,
    ReduceLROnPlateau,
    SequentialLR,
    StepLR,
)


class PlainOptimizer:
    """Any object with a float lr, as the package's optimizers are."""

    def __init__(self, lr):
        self.lr = lr


@pytest.fixture(params=["contract", "plain"])
def optimizer(request):
    """An optimizer whose lr is 1.0, of either kind."""
    if request.param == "contract":
        return ts.SGDOptimizer(1.0, ts.NeuralNetwork([ts.Linear(2, 1)]))
    return PlainOptimizer(1.0)


def warm_then_lambda(opt):
    return SequentialLR(opt, [LinearLR(opt, 0.5, total_iters=2),
                              LambdaLR(opt, lambda epoch: 0.5 ** (epoch + 2))], milestones=[2])


# Rates from epoch 0, with the optimizer's lr at 1.0; every one is exact in binary.
CLOSED_FORMS = [
    (partial(StepLR, step_size=2, gamma=0.5), [1.0, 1.0, 0.5, 0.5, 0.25, 0.25, 0.125]),
    (partial(MultiStepLR, milestones=[2, 5], gamma=0.5), [1.0, 1.0, 0.5, 0.5, 0.5, 0.25, 0.25]),
    (partial(ExponentialLR, gamma=0.5), [1.0, 0.5, 0.25, 0.125]),
    (partial(CosineAnnealingLR, T_max=2, eta_min=0.5), [1.0, 0.75, 0.5]),
    (partial(LinearLR, start_factor=0.5, total_iters=4), [0.5, 0.625, 0.75, 0.875, 1.0, 1.0]),
    (partial(LinearLR, start_factor=1.0, end_factor=0.0, total_iters=2), [1.0, 0.5, 0.0, 0.0]),
    (partial(LambdaLR, lr_lambda=lambda epoch: 1 / (epoch + 1)), [1.0, 0.5, 1 / 3, 0.25]),
    (warm_then_lambda, [0.5, 0.75, 0.25, 0.125, 0.0625]),
]


@pytest.mark.parametrize("make, rates", CLOSED_FORMS)
def test_rates_epoch_by_epoch(optimizer, make, rates):
    scheduler = make(optimizer)
    assert (scheduler.base_lr, scheduler.last_epoch) == (1.0, 0)
    seen = [get_lr(optimizer)]
    assert scheduler.get_last_lr() == seen
    for epoch in range(1, len(rates)):
        scheduler.step()
        seen.append(get_lr(optimizer))
        assert scheduler.get_last_lr() == [seen[-1]]
        assert scheduler.last_epoch == epoch
    assert seen == rates


def test_warm_up_then_cosine():
    opt = PlainOptimizer(0.5)
    scheduler = SequentialLR(opt, [LinearLR(opt, 0.5, total_iters=4),
                                   CosineAnnealingLR(opt, T_max=2, eta_min=0.25)], milestones=[4])
    rates = [opt.lr]
    for _ in range(7):
        scheduler.step()
        rates.append(opt.lr)
    # The warm-up never reaches its end: the cosine takes over at epoch 4, from the full rate.
    assert rates == [0.25, 0.3125, 0.375, 0.4375, 0.5, 0.375, 0.25, 0.375]


def test_sequential_starts_from_the_lr_before_its_schedulers_whatever_their_order():
    # Each inner constructor sets its own epoch 0, so the one made last read a changed lr.
    opt = PlainOptimizer(1.0)
    tail = LambdaLR(opt, lambda epoch: 0.5 ** (epoch + 2))
    warm = LinearLR(opt, 0.5, total_iters=2)
    assert (tail.base_lr, warm.base_lr) == (1.0, 0.25)
    scheduler = SequentialLR(opt, [warm, tail], milestones=[2])
    rates = [opt.lr]
    for _ in range(3):
        scheduler.step()
        rates.append(opt.lr)
    assert scheduler.base_lr == 1.0
    assert rates == [0.5, 0.75, 0.25, 0.125]



def test_nested_sequential_starts_from_the_lr_before_all_its_schedulers():
    opt = PlainOptimizer(1.0)
    tail = LinearLR(opt, 0.25, total_iters=1)  # made first, listed last
    inner = warm_then_lambda(opt)
    assert inner.base_lr == 0.25
    outer = SequentialLR(opt, [inner, tail], milestones=[4])
    assert (outer.base_lr, opt.lr) == (1.0, 0.5)


# Metrics, one per step, and the lr after each, from 1.0.
PLATEAUS = [
    pytest.param(dict(patience=2, factor=0.5), [1.0] * 7, [1, 1, 1, 0.5, 0.5, 0.5, 0.25],
                 id="patience"),
    pytest.param(dict(patience=0, factor=0.5, cooldown=2), [1.0] * 6, [1, 0.5, 0.5, 0.5, 0.25, 0.25],
                 id="cooldown"),
    pytest.param(dict(patience=0, factor=0.5, threshold=0.1), [10.0, 9.5, 9.05], [1, 0.5, 0.25],
                 id="relative threshold"),
    pytest.param(dict(patience=0, factor=0.5, threshold=0.1, threshold_mode="abs"),
                 [10.0, 9.5, 9.05], [1, 1, 1], id="absolute threshold"),
    pytest.param(dict(patience=0, factor=0.5, threshold=0.0, mode="max"), [1.0, 2.0, 2.0, 3.0, 2.5],
                 [1, 1, 0.5, 0.5, 0.25], id="max"),
    pytest.param(dict(patience=0, factor=0.1, min_lr=0.05), [1.0] * 4, [1, 0.1, 0.05, 0.05],
                 id="min_lr"),
    pytest.param(dict(patience=0, factor=0.5, eps=0.25), [1.0] * 4, [1, 0.5, 0.5, 0.5], id="eps"),
]


@pytest.mark.parametrize("settings, metrics, rates", PLATEAUS)
def test_plateau(optimizer, settings, metrics, rates):
    scheduler = ReduceLROnPlateau(optimizer, **settings)
    assert get_lr(optimizer) == 1.0
    seen = []
    for metric in metrics:
        scheduler.step(metric)
        seen.append(get_lr(optimizer))
        assert scheduler.get_last_lr() == [seen[-1]]
    assert seen == rates
    assert scheduler.last_epoch == len(metrics)


def test_plateau_counts_bad_epochs_from_the_best():
    scheduler = ReduceLROnPlateau(PlainOptimizer(1.0), patience=5)
    for metric in [3.0, 2.0, 2.5, 2.0, 4.0]:
        scheduler.step(metric)
    assert (scheduler.best, scheduler.num_bad_epochs) == (2.0, 3)


def other_optimizer(opt):
    return PlainOptimizer(1.0)


REFUSED_ARGUMENTS = [
    (lambda opt: partial(StepLR, opt, 0), "step_size must be at least 1"),
    (lambda opt: partial(StepLR, opt, 2.0), "step_size must be an integer"),
    (lambda opt: partial(StepLR, opt, True), "step_size must be an integer"),
    (lambda opt: partial(StepLR, opt, 1, gamma=0.0), "gamma must be greater than 0"),
    (lambda opt: partial(ExponentialLR, opt, float("nan")), "gamma must be a finite number"),
    (lambda opt: partial(ExponentialLR, opt, "0.5"), "gamma must be a finite number"),
    (lambda opt: partial(MultiStepLR, opt, [5, 3]), "strictly increasing"),
    (lambda opt: partial(MultiStepLR, opt, [2, 2]), "strictly increasing"),
    (lambda opt: partial(MultiStepLR, opt, [2, 3.5]), "each of milestones must be an integer"),
    (lambda opt: partial(MultiStepLR, opt, [0, 3]), "each of milestones must be at least 1"),
    (lambda opt: partial(MultiStepLR, opt, 3), "milestones must be a list"),
    (lambda opt: partial(CosineAnnealingLR, opt, 0), "T_max must be at least 1"),
    (lambda opt: partial(CosineAnnealingLR, opt, 5, eta_min=-0.1), "eta_min must be at least 0"),
    (lambda opt: partial(LinearLR, opt, start_factor=0.0), "start_factor must be greater than 0"),
    (lambda opt: partial(LinearLR, opt, start_factor=1.5), "start_factor must be at most 1"),
    (lambda opt: partial(LinearLR, opt, end_factor=-0.5), "end_factor must be at least 0"),
    (lambda opt: partial(LinearLR, opt, end_factor=2.0), "end_factor must be at most 1"),
    (lambda opt: partial(LinearLR, opt, total_iters=0), "total_iters must be at least 1"),
    (lambda opt: partial(LambdaLR, opt, 0.5), "lr_lambda must be callable"),
    (lambda opt: partial(ReduceLROnPlateau, opt, mode="lowest"), "mode must be 'min' or 'max'"),
    (lambda opt: partial(ReduceLROnPlateau, opt, threshold_mode="relative"),
     "threshold_mode must be 'rel' or 'abs'"),
    (lambda opt: partial(ReduceLROnPlateau, opt, factor=1.0), "factor must be less than 1"),
    (lambda opt: partial(ReduceLROnPlateau, opt, factor=0.0), "factor must be greater than 0"),
    (lambda opt: partial(ReduceLROnPlateau, opt, patience=-1), "patience must be at least 0"),
    (lambda opt: partial(ReduceLROnPlateau, opt, cooldown=1.5), "cooldown must be an integer"),
    (lambda opt: partial(ReduceLROnPlateau, opt, min_lr=-1.0), "min_lr must be at least 0"),
    (lambda opt: partial(SequentialLR, opt, [], []), "non-empty list"),
    (lambda opt: partial(SequentialLR, opt, [StepLR(opt, 1), StepLR(opt, 2)], []),
     "2 schedulers take 1 milestones, got 0"),
    (lambda opt: partial(SequentialLR, opt, [StepLR(opt, 1)] * 3, [4, 2]), "strictly increasing"),
    (lambda opt: partial(SequentialLR, opt, [StepLR(other_optimizer(opt), 1)], []),
     "for the optimizer given to SequentialLR"),
]


@pytest.mark.parametrize("prepare, message", REFUSED_ARGUMENTS)
def test_refused_arguments_leave_the_lr(prepare, message):
    opt = PlainOptimizer(1.0)
    make = prepare(opt)  # inner schedulers may set the lr; the refused call must not
    before = opt.lr
    with pytest.raises(ValueError, match=message):
        make()
    assert opt.lr == before


class NamedLr:
    lr = "0.1"


@pytest.mark.parametrize("make", [
    lambda: StepLR(object(), 1),
    lambda: ExponentialLR(NamedLr(), 0.5),
    lambda: ExponentialLR(PlainOptimizer(True), 0.5),
    lambda: ReduceLROnPlateau(None),
    lambda: SequentialLR("optimizer", [], []),
])
def test_not_an_optimizer(make):
    with pytest.raises(TypeError, match="expected an optimizer"):
        make()


def test_sequential_runs_only_epoch_schedules():
    opt = PlainOptimizer(1.0)
    with pytest.raises(TypeError, match="got ReduceLROnPlateau"):
        SequentialLR(opt, [StepLR(opt, 1), ReduceLROnPlateau(opt)], [2])


@pytest.mark.parametrize("make, error, message", [
    (partial(LambdaLR, lr_lambda=lambda epoch: 1e200 if epoch < 2 else "half"), TypeError,
     r"lr_lambda\(2\) returned 'half', not a number"),
    (partial(LambdaLR, lr_lambda=lambda epoch: 1e200 ** epoch), ValueError,
     "LambdaLR gives lr = inf at epoch 2"),
    (partial(ExponentialLR, gamma=1e200), ValueError, "ExponentialLR gives lr = inf at epoch 2"),
])
def test_a_rate_that_is_not_a_finite_number_changes_nothing(make, error, message):
    opt = PlainOptimizer(1.0)
    scheduler = make(opt)
    scheduler.step()
    with pytest.raises(error, match=message):
        scheduler.step()
    assert (opt.lr, scheduler.last_epoch, scheduler.get_last_lr()) == (1e200, 1, [1e200])


@pytest.mark.parametrize("metric, error", [("0.5", TypeError), (None, TypeError),
                                           (float("nan"), ValueError), (float("inf"), ValueError)])
def test_plateau_refuses_a_metric_that_is_not_a_finite_number(metric, error):
    scheduler = ReduceLROnPlateau(PlainOptimizer(1.0), patience=0)
    scheduler.step(1.0)
    before = scheduler.state_dict()
    with pytest.raises(error, match="metric must be"):
        scheduler.step(metric)
    assert scheduler.state_dict() == before


def advance(scheduler, epoch):
    if isinstance(scheduler, ReduceLROnPlateau):
        scheduler.step([3.0, 2.0, 2.0, 2.5, 2.0, 1.0, 1.0, 1.0, 1.0, 0.5][epoch])
    else:
        scheduler.step()


def warm_then_cosine(opt):
    return SequentialLR(opt, [LinearLR(opt, 0.1, total_iters=3),
                              CosineAnnealingLR(opt, T_max=5, eta_min=0.01)], milestones=[3])


RESUMABLE = [
    partial(StepLR, step_size=3, gamma=0.3),
    partial(MultiStepLR, milestones=[2, 6], gamma=0.7),
    partial(ExponentialLR, gamma=0.9),
    partial(CosineAnnealingLR, T_max=7, eta_min=0.001),
    partial(LinearLR, start_factor=0.2, total_iters=6),
    partial(LambdaLR, lr_lambda=lambda epoch: 0.97 ** epoch),
    warm_then_cosine,
    partial(ReduceLROnPlateau, patience=1, cooldown=1, factor=0.3),
]


@pytest.mark.parametrize("make", RESUMABLE)
@pytest.mark.parametrize("saved_at", [0, 4])
def test_resumed_schedule_continues_like_an_unbroken_one(make, saved_at):
    unbroken_opt = PlainOptimizer(0.3)
    unbroken = make(unbroken_opt)
    rates = []
    for epoch in range(10):
        advance(unbroken, epoch)
        rates.append(unbroken_opt.lr)

    first_opt = PlainOptimizer(0.3)
    first = make(first_opt)
    for epoch in range(saved_at):
        advance(first, epoch)
    state = json.loads(json.dumps(first.state_dict(), allow_nan=False))

    opt = PlainOptimizer(0.3)
    resumed = make(opt)
    opt.lr = 123.0  # as the optimizer's own state would have restored it
    resumed.load_state_dict(state)
    assert opt.lr == 123.0
    assert resumed.state_dict() == state
    opt.lr = first_opt.lr
    for epoch in range(saved_at, 10):
        advance(resumed, epoch)
        assert opt.lr == rates[epoch]


def test_loading_restores_the_hyperparameters():
    source = StepLR(PlainOptimizer(1.0), step_size=2, gamma=0.5)
    target = StepLR(PlainOptimizer(1.0), step_size=7)
    target.load_state_dict(source.state_dict())
    assert (target.step_size, target.gamma) == (2, 0.5)


def edited(make, **changes):
    """A saved state of `make`'s scheduler with keys changed (a value of ... removes the key)."""
    def state():
        saved = make(PlainOptimizer(1.0)).state_dict()
        for key, value in changes.items():
            if value is ...:
                del saved[key]
            else:
                saved[key] = value
        return saved
    return state


def with_inner(index, **changes):
    def state():
        saved = warm_then_cosine(PlainOptimizer(1.0)).state_dict()
        saved["schedulers"][index].update(changes)
        return saved
    return state


step_lr = partial(StepLR, step_size=2)
plateau = ReduceLROnPlateau

REFUSED_STATES = [
    (step_lr, lambda: [("last_epoch", 3)], "must be a dict"),
    (step_lr, edited(step_lr, gamma=...), r"missing keys \['gamma'\]"),
    (step_lr, edited(step_lr, momentum=0.9), r"unexpected keys \['momentum'\]"),
    (step_lr, edited(partial(ExponentialLR, gamma=0.5), step_size=2),
     "saved by a 'ExponentialLR', not by a StepLR"),
    (step_lr, edited(step_lr, last_epoch=-1), "last_epoch must be at least 0"),
    (step_lr, edited(step_lr, last_epoch=2.0), "last_epoch must be an integer"),
    (step_lr, edited(step_lr, base_lr="0.1"), "base_lr must be a finite number"),
    (step_lr, edited(step_lr, step_size=0), "step_size must be at least 1"),
    (partial(LambdaLR, lr_lambda=lambda epoch: 1.0), edited(step_lr, kind="LambdaLR"),
     r"unexpected keys \['gamma', 'step_size'\]"),
    (warm_then_cosine, edited(warm_then_cosine, milestones=[3, 5]), "take 1 milestones, got 2"),
    (warm_then_cosine, edited(warm_then_cosine, schedulers=[]), "list of 2 states"),
    (warm_then_cosine, with_inner(1, T_max=0), "T_max must be at least 1"),
    (warm_then_cosine, with_inner(1, kind="LinearLR"),
     "saved by a 'LinearLR', not by a CosineAnnealingLR"),
    (plateau, edited(plateau, best="2.0"), "best must be a finite number"),
    (plateau, edited(plateau, mode="avg"), "mode must be"),
    (plateau, edited(plateau, num_bad_epochs=-2), "num_bad_epochs must be at least 0"),
]


@pytest.mark.parametrize("make, bad_state, message", REFUSED_STATES)
def test_refused_state_changes_nothing(make, bad_state, message):
    opt = PlainOptimizer(1.0)
    scheduler = make(opt)
    for epoch in range(2):
        advance(scheduler, epoch)
    before, lr = copy.deepcopy(scheduler.state_dict()), opt.lr
    with pytest.raises(ValueError, match=message):
        scheduler.load_state_dict(bad_state())
    assert (scheduler.state_dict(), opt.lr) == (before, lr)
