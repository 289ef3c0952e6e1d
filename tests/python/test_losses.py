"""Module-level matmul and the five loss functions, as Python sees them."""

import math

import pytest

import _tessaly
from _tessaly import (
    BCELoss,
    CrossEntropyLoss,
    CrossEntropyLossWithLogits,
    MAELoss,
    Matrix,
    MSELoss,
    Var,
    matmul,
)

from helpers import central_difference, grads, matrix, seeded_backward, values, with_entry


# Reference computations on Python floats, step for step in the library's order, so that the
# results can be compared exactly.


def ref_mse(y, p):
    total = 0.0
    for yr, pr in zip(y, p):
        for a, b in zip(yr, pr):
            d = a - b
            total = total + d * d
    return total / float(len(y) * len(y[0]))


def ref_mae(y, p):
    total = 0.0
    for yr, pr in zip(y, p):
        for a, b in zip(yr, pr):
            total = total + abs(a - b)
    return total / float(len(y) * len(y[0]))


def ref_bce(y, p, eps):
    total = 0.0
    for yr, pr in zip(y, p):
        for a, b in zip(yr, pr):
            l1 = math.log(eps + b)
            l2 = math.log(eps + (1.0 - b))
            total = total - (a * l1 + (1.0 - a) * l2)
    return total / float(len(y) * len(y[0]))


def ref_ce(y, p, eps):
    total = 0.0
    for (label,), row in zip(y, p):
        total = total - math.log(eps + row[int(label)])
    return total / float(len(y))


def ref_logits(y, x):
    total = 0.0
    for (label,), row in zip(y, x):
        m = row[0]
        for v in row[1:]:
            if v > m:
                m = v
        s = 0.0
        for v in row:
            s = s + math.exp(v - m)
        total = total - (row[int(label)] - (m + math.log(s)))
    return total / float(len(y))


Y = [[0.0, 1.0, 0.25], [1.0, 0.6, 0.0]]
P = [[0.15, 0.8, 0.3], [0.65, 0.45, 0.05]]
CLASSES = [[2.5], [0.0], [1.0]]
PROBS = [[0.2, 0.3, 0.5], [0.7, 0.1, 0.2], [0.3, 0.4, 0.3]]
SCORES = [[0.3, -1.2, 2.1], [4.0, 4.5, -0.5], [-2.0, 0.75, 0.1]]

CASES = [
    pytest.param(MSELoss, (), Y, P, ref_mse(Y, P), id="MSE"),
    pytest.param(MAELoss, (), Y, P, ref_mae(Y, P), id="MAE"),
    pytest.param(BCELoss, (), Y, P, ref_bce(Y, P, 1e-07), id="BCE-default"),
    pytest.param(BCELoss, (0.125,), Y, P, ref_bce(Y, P, 0.125), id="BCE-eps"),
    pytest.param(CrossEntropyLoss, (), CLASSES, PROBS, ref_ce(CLASSES, PROBS, 1e-09), id="CE"),
    pytest.param(CrossEntropyLoss, (0.01,), CLASSES, PROBS, ref_ce(CLASSES, PROBS, 0.01),
                 id="CE-eps"),
    pytest.param(CrossEntropyLossWithLogits, (), CLASSES, SCORES, ref_logits(CLASSES, SCORES),
                 id="logits"),
]


@pytest.mark.parametrize("loss, extra, y, p, expected", CASES)
def test_value_follows_the_fixed_operation_order(loss, extra, y, p, expected):
    result = loss(matrix(y), matrix(p), *extra)
    assert isinstance(result, Var)
    assert result.val == expected


@pytest.mark.parametrize("loss, extra, y, p, expected", CASES)
def test_prediction_gradients_match_central_differences(loss, extra, y, p, expected):
    preds = matrix(p)
    seeded_backward(loss(matrix(y, False), preds, *extra))
    for i in range(len(p)):
        for j in range(len(p[0])):
            numeric = central_difference(
                lambda v: loss(matrix(y, False), matrix(with_entry(p, i, j, v), False), *extra).val,
                p[i][j])
            assert preds[i, j].grad == pytest.approx(numeric, rel=1e-6, abs=1e-7)


def test_hand_computed_regression_losses():
    labels = matrix([[1, 2]], False)
    preds = matrix([[1, 4]])
    mse = seeded_backward(MSELoss(labels, preds))
    assert mse.val == 2.0
    assert grads(preds) == [[0.0, 2.0]]

    preds = matrix([[1, 4]])
    mae = seeded_backward(MAELoss(labels, preds))
    assert mae.val == 1.0
    assert grads(preds) == [[0.0, 0.5]]


def test_logits_of_two_equal_scores():
    logits = matrix([[0, 0]])
    loss = seeded_backward(CrossEntropyLossWithLogits(matrix([[0]]), logits))
    assert loss.val == math.log(2.0)
    assert grads(logits) == [[-0.5, 0.5]]


def test_logits_stay_finite_for_huge_scores():
    logits = matrix([[1000, 0], [0, 1000]])
    assert CrossEntropyLossWithLogits(matrix([[0], [0]]), logits).val == 500.0


def test_defaults_are_the_documented_epsilons():
    # With a prediction of exactly 0 or 1 the only guard is eps, so the value exposes it.
    assert BCELoss(matrix([[0]]), matrix([[1]])).val == 0.0 - (0.0 * math.log(1e-07 + 1.0)
                                                              + 1.0 * math.log(1e-07 + 0.0))
    assert BCELoss(matrix([[1]]), matrix([[1]])).val == -math.log(1e-07 + 1.0)
    assert CrossEntropyLoss(matrix([[0]]), matrix([[0.0, 1.0]])).val == -math.log(1e-09)


def test_eps_by_keyword_and_as_an_int():
    y, p = matrix([[0]]), matrix([[1]])
    assert BCELoss(y, p, eps=0.5).val == BCELoss(y, p, 0.5).val == -math.log(0.5)
    assert BCELoss(y, p, eps=1).val == -math.log(1.0)
    assert CrossEntropyLoss(matrix([[0]]), matrix([[0.25]]), eps=0.25).val == -math.log(0.5)


def test_logits_ignore_eps():
    y, x = matrix([[1]]), matrix([[0.5, -0.25, 2.0]])
    expected = CrossEntropyLossWithLogits(y, x).val
    for eps in (0.0, 0.5, -3, math.nan, math.inf):
        assert CrossEntropyLossWithLogits(y, x, eps).val == expected
        assert CrossEntropyLossWithLogits(labels=y, logits=x, eps=eps).val == expected


def test_keywords_bind_by_name_not_position():
    y, p = matrix([[1, 2]]), matrix([[1, 4]])
    assert MSELoss(preds=p, labels=y).val == MSELoss(y, p).val == 2.0
    assert MAELoss(preds=p, labels=y).val == 1.0
    with pytest.raises(RuntimeError) as error:
        MSELoss(preds=matrix([[1, 2]]), labels=matrix([[1], [2]]))
    assert str(error.value) == (
        "Dimension mismatch when attempting to compute loss - labels: (2, 1) preds: (1, 2)")


def test_labels_get_gradients_when_they_track():
    labels, preds = matrix([[0.25]]), matrix([[0.75]])
    seeded_backward(MSELoss(labels, preds))
    assert grads(labels) == [[-1.0]] and grads(preds) == [[1.0]]


SHAPE_ERRORS = [
    (MSELoss, (2, 3), (2, 2),
     "Dimension mismatch when attempting to compute loss - labels: (2, 3) preds: (2, 2)"),
    (MAELoss, (1, 2), (3, 2),
     "Dimension mismatch when attempting to compute loss - labels: (1, 2) preds: (3, 2)"),
    (BCELoss, (4, 1), (1, 4),
     "Dimension mismatch when attempting to compute loss - labels: (4, 1) preds: (1, 4)"),
    (CrossEntropyLoss, (2, 2), (3, 2),
     "Dimension mismatch in CrossEntropyLoss - labels rows: (2) preds rows: (3)"),
    (CrossEntropyLoss, (2, 2), (2, 2),
     "CrossEntropyLoss expects labels shape (N, 1) with class indices"),
    (CrossEntropyLossWithLogits, (3, 1), (0, 2),
     "Dimension mismatch in CrossEntropyLoss - labels rows: (3) logits rows: (0)"),
    (CrossEntropyLossWithLogits, (1, 3), (1, 3),
     "CrossEntropyLoss expects labels shape (N, 1) with class indices"),
]


@pytest.mark.parametrize("loss, labels_shape, preds_shape, message", SHAPE_ERRORS)
def test_shape_errors(loss, labels_shape, preds_shape, message):
    with pytest.raises(RuntimeError) as error:
        loss(Matrix(*labels_shape), Matrix(*preds_shape))
    assert str(error.value) == message


@pytest.mark.parametrize("loss", [CrossEntropyLoss, CrossEntropyLossWithLogits])
@pytest.mark.parametrize("label, k", [(1.9, 1), (1, 1), (0.999, 0), (-0.5, 0)])
def test_class_labels_truncate_toward_zero(loss, label, k):
    scores = [[0.25, 0.75], [0.5, 1.5]]
    expected = loss(matrix([[0], [k]]), matrix(scores)).val
    assert loss(matrix([[0], [label]]), matrix(scores)).val == expected


@pytest.mark.parametrize("loss", [CrossEntropyLoss, CrossEntropyLossWithLogits])
@pytest.mark.parametrize("label", [-1, 2, 2.5, math.nan, math.inf, -math.inf, 3e9, -3e9, 1e300])
def test_bad_class_labels_name_their_row(loss, label):
    with pytest.raises(RuntimeError) as error:
        loss(matrix([[0], [label]]), matrix([[0.25, 0.75], [0.5, 0.5]]))
    assert str(error.value) == "CrossEntropyLoss class index out of range at row 1"


@pytest.mark.parametrize("loss", [MSELoss, MAELoss, BCELoss])
def test_empty_matrices_give_nan(loss):
    assert math.isnan(loss(Matrix(0, 0), Matrix(0, 0)).val)


def test_matmul_is_the_matrix_product():
    a, b = matrix([[1, 2], [3, 4]]), matrix([[5], [6]])
    assert values(matmul(a, b)) == values(a.matmul(b)) == [[17.0], [39.0]]
    assert values(matmul(B=b, A=a)) == [[17.0], [39.0]]
    with pytest.raises(RuntimeError) as free_error:
        matmul(b, b)
    with pytest.raises(RuntimeError) as method_error:
        b.matmul(b)
    assert str(free_error.value) == str(method_error.value)


@pytest.mark.parametrize("call", [
    lambda: MSELoss(Matrix(1, 1)),
    lambda: MSELoss([[1.0]], [[1.0]]),
    lambda: MSELoss(Matrix(1, 1), Var(1.0)),
    lambda: BCELoss(Matrix(1, 1), Matrix(1, 1), "0.1"),
    lambda: CrossEntropyLoss(Matrix(1, 1), Matrix(1, 1), eps=None),
    lambda: CrossEntropyLossWithLogits(Matrix(1, 1), preds=Matrix(1, 1)),
    lambda: matmul(Matrix(1, 1), 2.0),
    lambda: matmul(None, None),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


DOCSTRINGS = {
    "matmul": "Matrix multiply a matrix with another matrix.",
    "MSELoss": "Compute the Mean Squared Error (MSE) Loss given a matrix of labels and a matrix of "
               "predictions.",
    "MAELoss": "Compute the Mean Absolute Error (MAE) Loss given a matrix of labels and a matrix "
               "of predictions.",
    "BCELoss": "Compute the Binary Cross-Entropy (BCE) Loss given a matrix of labels and a matrix "
               "of predictions.",
    "CrossEntropyLoss": "Compute the Cross Entropy Loss given a matrix of labels and a matrix of "
                        "predictions.",
    "CrossEntropyLossWithLogits": "Compute the Cross Entropy with Logits Loss given a matrix of "
                                  "labels and a matrix of logits.",
}


@pytest.mark.parametrize("name, doc", DOCSTRINGS.items())
def test_module_functions_and_docstrings(name, doc):
    function = getattr(_tessaly, name)
    assert doc in function.__doc__.splitlines()
    assert not hasattr(_tessaly.operations, name)
    assert not hasattr(Var, name)


def test_module_functions_come_last_but_before_operations():
    names = [n for n in vars(_tessaly) if not n.startswith("__")]
    assert names[-7:] == list(DOCSTRINGS) + ["operations"]
