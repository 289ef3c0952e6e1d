"""The package's losses (prediction, target): values against the textbook formulas worked out to
60 digits, gradients, agreement with the core's losses, reductions, target forms and refusals."""

import math
import re
from decimal import Decimal, localcontext

import numpy as np
import pytest

import tessaly as ts
from tessaly import _native
from tessaly._native import live_nodes

from helpers import central_difference, grads, matrix, with_entry

ELEMENTWISE = [ts.mse_loss, ts.l1_loss, ts.binary_cross_entropy,
               ts.binary_cross_entropy_with_logits]


def exactly(formula):
    """formula() evaluated on Decimals of 60 digits, rounded once to a float."""
    with localcontext() as context:
        context.prec = 60
        return float(formula())


def bce_reference(p, y):
    def formula():
        pd, yd = Decimal(p), Decimal(y)
        floor = Decimal(-100)
        log_p = max(pd.ln(), floor) if pd > 0 else floor
        log_not_p = max((1 - pd).ln(), floor) if pd < 1 else floor
        return -(yd * log_p + (1 - yd) * log_not_p)
    return exactly(formula)


def logits_reference(x, y):
    # -(y log sigmoid(x) + (1 - y) log(1 - sigmoid(x))), with 1 - sigmoid(x) = 1 / (1 + e^x).
    def formula():
        xd, yd = Decimal(x), Decimal(y)
        return yd * (1 + (-xd).exp()).ln() + (1 - yd) * (1 + xd.exp()).ln()
    return exactly(formula)


def sigmoid_minus(x, y):
    return exactly(lambda: 1 / (1 + (-Decimal(x)).exp()) - Decimal(y))


def cross_entropy_reference(row, k):
    return exactly(lambda: sum(Decimal(v).exp() for v in row).ln() - Decimal(row[k]))


def one_entry(loss, pred, target):
    """The loss of a single tracking (pred, target) pair, summed: its term alone."""
    p, y = matrix([[pred]]), matrix([[target]])
    result = loss(p, y, reduction="sum")
    ts.backward(result)
    return result.val, p[0, 0].grad, y[0, 0].grad


# (p, y): inside, near 0 and 1 (log1p keeps the digits of log(1 - p)), at 0 and 1, and past the
# floor (log(1e-50) is about -115; log(5e-44) is about -99.7, just above it).
BCE_POINTS = [(0.3, 0.2), (0.5, 1.0), (0.999, 0.25), (1e-15, 0.0), (1e-15, 1.0),
              (1 - 1e-15, 1.0), (1 - 1e-15, 0.0), (0.0, 0.0), (0.0, 1.0), (1.0, 0.0),
              (1.0, 1.0), (0.0, 0.5), (1e-50, 1.0), (5e-44, 1.0)]
LOGIT_POINTS = [(1000.0, 1.0), (1000.0, 0.0), (-1000.0, 1.0), (-1000.0, 0.0), (1000.0, 0.25),
                (-1000.0, 0.75), (0.0, 0.5), (30.0, 1.0), (-30.0, 0.0), (30.0, 0.999999),
                (0.5, 0.3), (-2.5, 1.0), (1e-10, 0.0)]


@pytest.mark.parametrize("p, y", BCE_POINTS)
def test_binary_cross_entropy_term_and_derivatives(p, y):
    value, dp, dy = one_entry(ts.binary_cross_entropy, p, y)
    assert value == pytest.approx(bce_reference(p, y), rel=1e-12, abs=0)
    # Where a logarithm is floored it is flat: its derivative is 0.
    log_p = math.log(p) if p > 0 else -math.inf
    log_not_p = math.log1p(-p) if p < 1 else -math.inf
    d_log_p = 1 / p if log_p >= -100 else 0.0
    d_log_not_p = -1 / (1 - p) if log_not_p >= -100 else 0.0
    assert dp == pytest.approx(-(y * d_log_p + (1 - y) * d_log_not_p), rel=1e-12, abs=0)
    assert dy == pytest.approx(-(max(log_p, -100) - max(log_not_p, -100)), rel=1e-12, abs=0)


@pytest.mark.parametrize("x, y", LOGIT_POINTS)
def test_logits_term_and_derivatives(x, y):
    value, dx, dy = one_entry(ts.binary_cross_entropy_with_logits, x, y)
    assert value == pytest.approx(logits_reference(x, y), rel=1e-12, abs=0)
    assert dx == pytest.approx(sigmoid_minus(x, y), rel=1e-12, abs=0)
    assert dy == -x


def test_cross_entropy_values_and_gradients():
    rows = [[1000.0, 0.0, -1000.0], [-1000.0, -1000.0, -999.0], [0.5, -0.25, 2.0]]
    labels = [1, 2, 0]
    logits = matrix(rows)
    loss = ts.cross_entropy(logits, labels, reduction="sum")
    assert loss.val == pytest.approx(
        math.fsum(cross_entropy_reference(r, k) for r, k in zip(rows, labels)), rel=1e-12)
    ts.backward(loss)
    # d/dx_j = softmax_j - [j is the label]
    for i, (row, k) in enumerate(zip(rows, labels)):
        for j in range(3):
            softmax = exactly(lambda: Decimal(row[j]).exp() / sum(Decimal(v).exp() for v in row))
            assert logits[i, j].grad == pytest.approx(softmax - (j == k), rel=1e-12, abs=1e-300)


def loss_inputs(loss):
    """(pred rows, target, target rows for a Matrix) for each loss, values in its domain."""
    if loss is ts.cross_entropy:
        return [[0.3, -1.2, 2.1], [4.0, 4.5, -0.5]], [2, 1], None
    pred = [[0.15, 0.8, 0.3], [0.65, 0.45, 0.05]]
    target = [[0.0, 1.0, 0.25], [1.0, 0.6, 0.0]]
    return pred, target, target


@pytest.mark.parametrize("loss", ELEMENTWISE + [ts.cross_entropy])
def test_gradients_match_central_differences(loss):
    pred_rows, target, target_rows = loss_inputs(loss)
    tracked = target_rows is not None
    pred = matrix(pred_rows)
    target_arg = matrix(target_rows) if tracked else target
    ts.backward(loss(pred, target_arg, reduction="sum"))

    def value_at(p_rows, t_rows):
        return loss(matrix(p_rows, False), matrix(t_rows, False) if tracked else target,
                    reduction="sum").val

    for i, row in enumerate(pred_rows):
        for j, v in enumerate(row):
            numeric = central_difference(lambda h: value_at(with_entry(pred_rows, i, j, h),
                                                            target_rows), v)
            assert pred[i, j].grad == pytest.approx(numeric, rel=1e-6, abs=1e-7)
            if tracked:
                numeric = central_difference(lambda h: value_at(
                    pred_rows, with_entry(target_rows, i, j, h)), target_rows[i][j])
                assert target_arg[i, j].grad == pytest.approx(numeric, rel=1e-6, abs=1e-7)


def graph_of(loss):
    return [(n.op, n.val, n.parents) for n in ts.graph(loss)]


# The package's loss, the core's, and how the core takes the target.
CORE_TWINS = [
    pytest.param(ts.mse_loss, ts.MSELoss, id="mse"),
    pytest.param(ts.l1_loss, ts.MAELoss, id="l1"),
    pytest.param(ts.cross_entropy, ts.CrossEntropyLossWithLogits, id="cross_entropy"),
]


@pytest.mark.parametrize("ours, core", CORE_TWINS)
def test_mean_is_the_core_loss_bit_for_bit(ours, core):
    if ours is ts.cross_entropy:
        rows = [[0.3, -1.2, 2.1], [1000.0, 0.0, -1000.0], [-2.0, 0.75, 0.1], [0.0, 0.0, 0.0]]
        labels = [2, 1, 0, 1]
        ours_target, core_target = labels, matrix([[k] for k in labels], False)
    else:
        rows = [[0.15, -0.8, 0.3], [0.65, 0.45, 1e-3]]
        target_rows = [[0.0, 1.0, 0.25], [1.0, 0.45, -7.0]]  # one exact zero difference
        ours_target, core_target = matrix(target_rows), matrix(target_rows)
    a, b = matrix(rows), matrix(rows)
    ours_loss, core_loss = ours(a, ours_target), core(core_target, b)
    assert ours_loss.val == core_loss.val
    assert graph_of(ours_loss) == graph_of(core_loss)
    ts.backward(ours_loss)
    ts.backward(core_loss)
    assert grads(a) == grads(b)
    if isinstance(ours_target, ts.Matrix):
        assert grads(ours_target) == grads(core_target)


@pytest.mark.parametrize("loss", ELEMENTWISE + [ts.cross_entropy])
def test_mean_divides_the_sum_by_the_count_and_empty_inputs(loss):
    pred_rows, target, _ = loss_inputs(loss)
    total = loss(matrix(pred_rows), target, reduction="sum")
    count = len(pred_rows) if loss is ts.cross_entropy else len(pred_rows) * len(pred_rows[0])
    assert loss(matrix(pred_rows), target).val == total.val / count
    empty_target = [] if loss is ts.cross_entropy else np.zeros((0, 3))
    assert math.isnan(loss(ts.Matrix(0, 3), empty_target).val)
    assert loss(ts.Matrix(0, 3), empty_target, reduction="sum").val == 0.0


PRED = [[0.25, 0.5, 0.75]]


# Targets as data: each is a constant of pred's shape (or pred's transpose for the column case).
@pytest.mark.parametrize("pred_rows, target", [
    pytest.param(PRED, [[1.0, 0.0, 1.0]], id="list of lists"),
    pytest.param(PRED, np.array([[1, 0, 1]], dtype=np.int8), id="2-D int array"),
    pytest.param(PRED, np.array([True, False, True]), id="1-D bool array on a row"),
    pytest.param(PRED, [1, 0, 1], id="list on a row"),
    pytest.param([[0.25], [0.5], [0.75]], np.array([1.0, 0.0, 1.0]), id="1-D array on a column"),
    pytest.param(PRED, ts.from_numpy([[1.0, 0.0, 1.0]], requires_grad=False), id="Matrix"),
])
@pytest.mark.parametrize("loss", ELEMENTWISE)
def test_target_forms(loss, pred_rows, target):
    pred = matrix(pred_rows)
    result = loss(pred, target)
    flat = [row[0] for row in pred_rows] if len(pred_rows) > 1 else pred_rows[0]
    expected = loss(matrix([flat]), matrix([[1.0, 0.0, 1.0]], False))
    assert result.val == expected.val
    # Constant targets are not recorded: the only leaves the loss reaches are pred's entries.
    assert sum(not n.parents for n in ts.graph(result)) == 3


@pytest.mark.parametrize("targets", [
    [2, 0], (2, 0), np.array([2, 0], dtype=np.uint8), np.array([2.0, 0.0]),
    ts.from_numpy([[2.0], [0.0]]),
], ids=["list", "tuple", "uint8 array", "whole floats", "one-column Matrix"])
def test_cross_entropy_target_forms(targets):
    logits = [[0.3, -1.2, 2.1], [4.0, 4.5, -0.5]]
    expected = ts.CrossEntropyLossWithLogits(matrix([[2], [0]]), matrix(logits)).val
    loss = ts.cross_entropy(matrix(logits), targets)
    assert loss.val == expected
    if isinstance(targets, ts.Matrix):
        ts.backward(loss)
        assert grads(targets) == [[0.0], [0.0]]  # class indices take no gradient


LOGITS_4x10 = [[0.1 * j for j in range(10)] for _ in range(4)]

REFUSALS = [
    (ts.mse_loss, [[1.0]] * 4, np.zeros((3, 1)), {}, ValueError,
     "mse_loss: pred has shape (4, 1) but target has shape (3, 1)"),
    (ts.l1_loss, [[1.0, 2.0], [3.0, 4.0]], [1.0, 2.0], {}, ValueError,
     "l1_loss: pred has shape (2, 2) but target has shape (2,)"),
    (ts.mse_loss, [[1.0, 2.0, 3.0]], ts.Matrix(3, 1), {}, ValueError,
     "mse_loss: pred has shape (1, 3) but target has shape (3, 1)"),
    (ts.binary_cross_entropy_with_logits, [[1.0]], 1.0, {}, ValueError,
     "binary_cross_entropy_with_logits: logits has shape (1, 1) but target has shape ()"),
    (ts.mse_loss, [[1.0]], [[1j]], {}, TypeError, "complex128"),
    (ts.l1_loss, [[1.0]], [["a"]], {}, TypeError, "<U1"),
    (ts.mse_loss, [[1.0]], [[1.0]], {"reduction": "none"}, ValueError,
     "mse_loss: reduction must be 'mean' or 'sum', not 'none'"),
    (ts.cross_entropy, [[1.0]], [0], {"reduction": None}, ValueError,
     "cross_entropy: reduction must be 'mean' or 'sum', not None"),
    (ts.binary_cross_entropy, [[0.5, 1.5]], [[1.0, 0.0]], {}, ValueError,
     "binary_cross_entropy: probs at row 0, column 1 is 1.5, not a probability in [0, 1]"),
    (ts.binary_cross_entropy, [[0.5], [math.nan]], [1.0, 0.0], {}, ValueError,
     "binary_cross_entropy: probs at row 1, column 0 is nan, not a probability in [0, 1]"),
    (ts.binary_cross_entropy, [[-1e-300]], [0.0], {}, ValueError, "row 0, column 0 is -1e-300"),
    (ts.cross_entropy, LOGITS_4x10, [0, 1, 2, 1.5], {}, ValueError,
     "cross_entropy: target at row 3 is 1.5, not a class index"),
    (ts.cross_entropy, LOGITS_4x10, [0, math.nan, 2, 1], {}, ValueError,
     "cross_entropy: target at row 1 is nan, not a class index"),
    (ts.cross_entropy, LOGITS_4x10, [0, 1, math.inf, 1], {}, ValueError,
     "cross_entropy: target at row 2 is inf, not a class index"),
    (ts.cross_entropy, LOGITS_4x10, [0, 1, 2, 10], {}, ValueError,
     "cross_entropy: target at row 3 is 10, but logits has 10 classes (0 to 9)"),
    (ts.cross_entropy, LOGITS_4x10, np.array([-1, 1, 2, 3]), {}, ValueError,
     "cross_entropy: target at row 0 is -1, but logits has 10 classes (0 to 9)"),
    (ts.cross_entropy, LOGITS_4x10, [0, 1, 2, 2**40], {}, ValueError, "is 1099511627776, but"),
    (ts.cross_entropy, [[1.0]], [1], {}, ValueError, "is 1, but logits has 1 class (0 to 0)"),
    (ts.cross_entropy, [[]], [0], {}, ValueError, "is 0, but logits has no classes"),
    (ts.cross_entropy, LOGITS_4x10, [0, 1, 2], {}, ValueError,
     "cross_entropy: logits has shape (4, 10) but targets has shape (3,)"),
    (ts.cross_entropy, [[1.0, 2.0]] * 2, ts.Matrix(3, 1), {}, ValueError,
     "cross_entropy: logits has shape (2, 2) but targets has shape (3, 1)"),
    (ts.cross_entropy, [[1.0, 2.0]] * 2, ts.Matrix(2, 2), {}, ValueError,
     "cross_entropy: a Matrix of targets must have one column of class indices, not shape (2, 2)"),
    (ts.cross_entropy, [[1.0, 2.0]] * 2, np.zeros((2, 1)), {}, ValueError,
     "cross_entropy: targets must be a 1-D array of class indices or a one-column Matrix, "
     "not shape (2, 1)"),
    (ts.cross_entropy, [[1.0, 2.0]] * 2, [True, 1], {}, TypeError, "not booleans"),
    (ts.cross_entropy, [[1.0, 2.0]] * 2, np.array([True, False]), {}, TypeError, "not booleans"),
    (ts.cross_entropy, [[1.0, 2.0]] * 2, ["1", "0"], {}, TypeError, "not <U1 values"),
]


@pytest.mark.parametrize("loss, pred_rows, target, kwargs, error, message", REFUSALS)
def test_refusals_build_nothing(loss, pred_rows, target, kwargs, error, message):
    pred = ts.from_numpy(np.array(pred_rows).reshape(len(pred_rows), -1))
    before = live_nodes()
    with pytest.raises(error, match=re.escape(message)):
        loss(pred, target, **kwargs)
    assert live_nodes() == before
    assert all(ts.graph(pred[i, j])[0].child_count == 0
               for i in range(pred.rows) for j in range(pred.cols))


@pytest.mark.parametrize("loss", ELEMENTWISE + [ts.cross_entropy])
@pytest.mark.parametrize("pred", [[[1.0]], np.ones((1, 1)), ts.Var(1.0)])
def test_predictions_must_be_matrices(loss, pred):
    with pytest.raises(TypeError, match=f"{loss.__name__}: .* must be a Matrix, not "
                                        f"{type(pred).__name__}"):
        loss(pred, [0])


def test_hand_recorded_nodes_have_readable_names():
    probs, logits = matrix([[0.25]]), matrix([[0.5]])
    ops = {n.op for n in ts.graph(ts.binary_cross_entropy(probs, [1.0]))}
    assert {"clampedLog", "clampedLogOneMinus"} <= ops
    ops = {n.op for n in ts.graph(ts.binary_cross_entropy_with_logits(logits, [1.0]))}
    assert "binaryCrossEntropyWithLogits" in ops


def test_native_losses_refuse_what_they_cannot_index():
    # The checks above live in Python; called directly, the C++ still refuses instead of reading
    # past a matrix.
    mean = _native.Reduction.MEAN
    with pytest.raises(ValueError):
        _native.mse_loss(ts.Matrix(1, 2), ts.Matrix(2, 1), mean)
    with pytest.raises(ValueError):
        _native.cross_entropy(ts.Matrix(1, 2), [2], mean)
    with pytest.raises(ValueError):
        _native.cross_entropy(ts.Matrix(2, 2), [0], mean)
