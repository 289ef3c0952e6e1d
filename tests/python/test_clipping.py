"""Gradient clipping: one factor for every gradient, or a clamp of each."""

import math

import numpy as np
import pytest

import tessaly as ts


def with_grads(*arrays):
    matrices = []
    for array in arrays:
        matrix = ts.from_numpy(np.zeros_like(array))
        for (i, j), g in np.ndenumerate(np.asarray(array, dtype=float)):
            matrix[i, j].grad = g
        matrices.append(matrix)
    return matrices


def grads(matrices):
    return [ts.to_numpy(m, grad=True) for m in matrices]


def test_clip_grad_norm_scales_every_gradient_by_one_factor():
    matrices = with_grads([[3.0, 0.0]], [[0.0], [4.0]])  # joint norm 5
    assert ts.clip_grad_norm(matrices, 1.0) == 5.0
    factor = 1.0 / (5.0 + 1e-6)
    assert grads(matrices)[0].tolist() == [[3.0 * factor, 0.0]]
    assert grads(matrices)[1].tolist() == [[0.0], [4.0 * factor]]


def test_a_norm_within_the_limit_changes_nothing_and_a_repeated_matrix_counts_once():
    (matrix,) = with_grads([[3.0, -4.0]])
    assert ts.clip_grad_norm([matrix, matrix], 6.0) == 5.0
    assert grads([matrix])[0].tolist() == [[3.0, -4.0]]


@pytest.mark.parametrize("norm_type, expected", [(1.0, 7.0), (math.inf, 4.0), (3.0, 91 ** (1 / 3))])
def test_other_norms(norm_type, expected):
    assert ts.clip_grad_norm(with_grads([[3.0, -4.0]]), 100.0, norm_type) == pytest.approx(
        expected, rel=1e-15)


def test_a_non_finite_norm_scales_nothing_and_can_be_an_error():
    matrices = with_grads([[math.nan, 1.0]])
    assert math.isnan(ts.clip_grad_norm(matrices, 1.0))
    assert grads(matrices)[0][0, 1] == 1.0
    with pytest.raises(RuntimeError, match="cannot be clipped"):
        ts.clip_grad_norm(matrices, 1.0, error_if_nonfinite=True)


def test_clipping_a_module_reaches_the_gradients_of_its_parameters():
    ts.manual_seed(0)
    model = ts.Sequential(ts.Linear(2, 3), ts.Tanh(), ts.Linear(3, 1))
    ts.backward(ts.sum(model(ts.from_numpy([[0.4, -0.3]])).pow(2)))
    norm = ts.clip_grad_norm(model, math.inf)  # measured, nothing scaled
    assert ts.clip_grad_norm(model, norm / 2) == norm
    after = math.sqrt(sum((g ** 2).sum() for g in grads(model.parameters())))
    assert after == pytest.approx(norm / 2, rel=1e-5)


def test_clip_grad_value_clamps_each_entry():
    (matrix,) = with_grads([[-3.0, 0.25, 2.0, math.nan]])
    ts.clip_grad_value(matrix, 1.0)
    assert np.array_equal(grads([matrix])[0], [[-1.0, 0.25, 1.0, math.nan]], equal_nan=True)


@pytest.mark.parametrize("call", [lambda m: ts.clip_grad_norm(m, -1.0),
                                  lambda m: ts.clip_grad_norm(m, 1.0, norm_type=0.0),
                                  lambda m: ts.clip_grad_value(m, math.nan)])
def test_impossible_limits_are_refused(call):
    with pytest.raises(ValueError):
        call(with_grads([[1.0]]))
