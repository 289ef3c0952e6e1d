"""Transpose, sums and means, entry-wise arithmetic and selection: values against numpy,
gradients against central differences, shared nodes and errors."""

import numpy as np
import pytest

import tessaly as ts

from helpers import central_difference

RNG = np.random.default_rng(3)
A = RNG.normal(size=(3, 4))
POSITIVE = RNG.uniform(0.5, 2.0, size=(3, 4))

# (name, step on matrices, the same on arrays, operand arrays)
STEPS = [
    ("transpose", ts.transpose, np.transpose, [A]),
    ("sum", ts.sum, np.sum, [A]),
    ("sum axis 0", lambda m: ts.sum(m, axis=0), lambda a: a.sum(axis=0, keepdims=True), [A]),
    ("sum axis -1", lambda m: ts.sum(m, axis=-1), lambda a: a.sum(axis=1, keepdims=True), [A]),
    ("mean", ts.mean, np.mean, [A]),
    ("mean axis 1", lambda m: ts.mean(m, 1), lambda a: a.mean(axis=1, keepdims=True), [A]),
    ("mean axis -2", lambda m: ts.mean(m, -2), lambda a: a.mean(axis=0, keepdims=True), [A]),
    ("multiply", ts.multiply, np.multiply, [A, POSITIVE]),
    ("multiply row", ts.multiply, np.multiply, [A, POSITIVE[:1]]),
    ("multiply column", ts.multiply, np.multiply, [A, POSITIVE[:, :1]]),
    ("multiply 1x1", ts.multiply, np.multiply, [A, POSITIVE[:1, :1]]),
    ("multiply number", lambda m: ts.multiply(m, 2.5), lambda a: a * 2.5, [A]),
    ("divide", ts.divide, np.divide, [A, POSITIVE]),
    ("divide column", ts.divide, np.divide, [A, POSITIVE[:, 1:2]]),
    ("divide number", lambda m: ts.divide(m, 4.0), lambda a: a / 4.0, [A]),
    ("add row", ts.add, np.add, [A, POSITIVE[1:2]]),
    ("subtract column", ts.subtract, np.subtract, [A, POSITIVE[:, :1]]),
    ("take rows", lambda m: ts.take(m, [2, 0, 2]), lambda a: a[[2, 0, 2]], [A]),
    ("take slice", lambda m: ts.take(m, slice(None, None, -2)), lambda a: a[::-2], [A]),
    ("take column", lambda m: ts.take(m, -1, axis=1), lambda a: a[:, -1:], [A]),
    ("take columns", lambda m: ts.take(m, np.array([3, 1]), axis=1),
     lambda a: a[:, [3, 1]], [A]),
]
IDS = [name for name, *_ in STEPS]


def as_array(result):
    return np.array([[result.val]]) if isinstance(result, ts.Var) else ts.to_numpy(result)


@pytest.mark.parametrize("name, step, oracle, operands", STEPS, ids=IDS)
def test_values_match_numpy(name, step, oracle, operands):
    result = step(*[ts.from_numpy(a) for a in operands])
    np.testing.assert_allclose(as_array(result), np.atleast_2d(oracle(*operands)), rtol=1e-12)


def weighted_total(result, weights):
    """sum(weights * result) with Var operations, so that every output gets its own weight."""
    if isinstance(result, ts.Var):
        return result * float(weights[0, 0])
    total = ts.Var(0.0, False)
    for i in range(result.rows):
        for j in range(result.cols):
            total = total + result[i, j] * float(weights[i, j])
    return total


@pytest.mark.parametrize("name, step, oracle, operands", STEPS, ids=IDS)
def test_gradients_match_central_differences(name, step, oracle, operands):
    shape = np.atleast_2d(oracle(*operands)).shape
    weights = np.random.default_rng(5).normal(size=shape)

    def loss_value(arrays):
        with ts.no_grad():
            return weighted_total(step(*[ts.from_numpy(a) for a in arrays]), weights).val

    matrices = [ts.from_numpy(a) for a in operands]
    ts.backward(weighted_total(step(*matrices), weights))
    for k, array in enumerate(operands):
        expected = np.zeros_like(array)
        for index in np.ndindex(array.shape):
            def f(x, k=k, index=index):
                arrays = [a.copy() for a in operands]
                arrays[k][index] = x
                return loss_value(arrays)
            expected[index] = central_difference(f, array[index])
        np.testing.assert_allclose(ts.to_numpy(matrices[k], grad=True), expected,
                                   rtol=1e-6, atol=1e-8)


def test_sums_add_in_row_major_order_from_zero():
    # Another order would keep the 1.0.
    m = ts.from_numpy([[1e16, 1.0], [-1e16, 1.0]])
    assert ts.sum(m).val == ((0.0 + 1e16) + 1.0) + -1e16 + 1.0 == 1.0
    assert ts.to_numpy(ts.sum(m, axis=1)).ravel().tolist() == [1e16 + 1.0, -1e16 + 1.0]


def test_empty_reductions():
    empty = ts.Matrix(0, 3)
    assert ts.sum(empty).val == 0.0
    assert np.isnan(ts.mean(empty).val)
    assert ts.to_numpy(ts.sum(empty, axis=0)).tolist() == [[0.0, 0.0, 0.0]]
    assert (ts.sum(empty, axis=1).rows, ts.sum(empty, axis=1).cols) == (0, 1)


@pytest.mark.parametrize("rearrange", [
    ts.transpose,
    lambda m: ts.take(m, [1, 1]),
    lambda m: ts.take(m, slice(0, 2), axis=1),
], ids=["transpose", "take repeated row", "take columns"])
def test_rearranging_shares_the_nodes(rearrange):
    m = ts.from_numpy([[1.0, 2.0], [3.0, 4.0]])
    view = rearrange(m)
    ts.backward(ts.sum(view))
    view[0, 0].val = 42.0
    assert 42.0 in ts.to_numpy(m)
    assert ts.to_numpy(m, grad=True).sum() == view.rows * view.cols


def test_nothing_is_recorded_under_no_grad():
    m = ts.from_numpy([[1.0, 2.0]])
    with ts.no_grad():
        total = ts.sum(ts.multiply(m, m))
    assert len(ts.graph(total)) == 1


@pytest.mark.parametrize("call, error, message", [
    (lambda: ts.multiply(ts.Matrix(1, 1), ts.Matrix(2, 2)), RuntimeError,
     "Dimension mismatch when attempting to multiply matrices - (1, 1) * (2, 2)"),
    (lambda: ts.divide(ts.Matrix(2, 3), ts.Matrix(3, 2)), RuntimeError,
     "Dimension mismatch when attempting to divide matrices - (2, 3) / (3, 2)"),
    (lambda: ts.sum(ts.Matrix(2, 2), axis=2), ValueError,
     "axis 2 is out of bounds for a Matrix, which has 2 axes"),
    (lambda: ts.mean(ts.Matrix(2, 2), axis=1.0), TypeError, None),
    (lambda: ts.take(ts.Matrix(3, 2), 3), IndexError,
     "index 3 is out of bounds for axis 0 with size 3"),
    (lambda: ts.take(ts.Matrix(3, 2), [0, -3], axis=1), IndexError,
     "index -3 is out of bounds for axis 1 with size 2"),
    (lambda: ts.take(ts.Matrix(3, 2), np.array([True, False, True])), TypeError,
     "take indices must be integers, not bool values; for a boolean mask use "
     "numpy.flatnonzero(mask)"),
    (lambda: ts.take(ts.Matrix(3, 2), [0.5]), TypeError, None),
    (lambda: ts.transpose(np.zeros((2, 2))), TypeError, "matrix must be a Matrix, not ndarray"),
    (lambda: ts.multiply([[1.0]], ts.Matrix(1, 1)), TypeError, "a must be a Matrix, not list"),
])
def test_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    if message:
        assert str(caught.value) == message
