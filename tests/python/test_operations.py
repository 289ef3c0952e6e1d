"""The `operations` submodule: the elementary functions for Var and for Matrix."""

import importlib
import math
import sys

import pytest

import _tessaly
from _tessaly import Matrix, Var, operations

from helpers import matrix, seeded_backward, values

NAMES = ["sin", "cos", "tan", "sec", "csc", "cot", "log", "exp", "abs"]

DOCSTRINGS = {
    "sin": ("Take the sine of a variable.", "Take the sine of each variable in a matrix."),
    "cos": ("Take the cosine of a variable.", "Take the cosine of each variable in a matrix."),
    "tan": ("Take the tangent of a variable.", "Take the tangent of each variable in a matrix."),
    "sec": ("Take the secant of a variable.", "Take the secant of each variable in a matrix."),
    "csc": ("Take the cosecant of a variable.",
            "Take the cosecant of each variable in a matrix."),
    "cot": ("Take the cotangent of a variable.",
            "Take the cotangent of each variable in a matrix."),
    "log": ("Take the natural logarithm ln(x) of a variable.",
            "Take the natural logarithm ln(x) of each variable in a matrix."),
    "exp": ("Get the exponential value exp(var) of a variable.",
            "Get the exponential value exp(var) of each variable in a matrix."),
    "abs": ("Take the absolute value |x| of a variable.",
            "Take the absolute value |x| of each variable in a matrix."),
}

PLAIN = {
    "sin": math.sin,
    "cos": math.cos,
    "tan": math.tan,
    "sec": lambda x: 1.0 / math.cos(x),
    "csc": lambda x: 1.0 / math.sin(x),
    "cot": lambda x: 1.0 / math.tan(x),
    "log": math.log,
    "exp": math.exp,
    "abs": math.fabs,
}


def test_submodule_identity():
    assert operations.__name__ == "_tessaly.operations"
    assert sys.modules["_tessaly.operations"] is operations
    assert operations.__file__ == _tessaly.__file__
    assert operations.__doc__ is None


def test_submodule_imports_by_dotted_name():
    module = importlib.import_module("_tessaly.operations")
    assert module is _tessaly.operations
    from _tessaly.operations import sin  # noqa: F401  (the import itself is the test)


def test_submodule_holds_exactly_the_elementary_functions():
    assert sorted(n for n in vars(operations) if not n.startswith("__")) == sorted(NAMES)
    assert [n for n in vars(operations) if not n.startswith("__")] == NAMES
    assert hasattr(_tessaly, "matmul") and hasattr(Matrix, "matmul")
    assert not hasattr(operations, "matmul")


@pytest.mark.parametrize("name", NAMES)
def test_var_overload(name):
    x = Var(0.7)
    result = getattr(operations, name)(x)
    assert isinstance(result, Var)
    assert result.val == getattr(x, name)().val == PLAIN[name](0.7)
    seeded_backward(result)
    reference = Var(0.7)
    seeded_backward(getattr(reference, name)())
    assert x.grad == reference.grad != 0.0


@pytest.mark.parametrize("name", NAMES)
def test_matrix_overload(name):
    rows = [[0.7, -1.3, 2.0], [0.25, -0.5, 3.0]]
    m = matrix(rows)
    result = getattr(operations, name)(m)
    assert isinstance(result, Matrix)
    assert (result.rows, result.cols) == (2, 3)
    expected = [[PLAIN[name](v) if name != "log" or v > 0 else None for v in row] for row in rows]
    for i in range(2):
        for j in range(3):
            if expected[i][j] is None:
                assert math.isnan(result[i, j].val)  # log of a negative: NaN, no exception
            else:
                assert result[i, j].val == expected[i][j]
    assert values(m) == rows


@pytest.mark.parametrize("name", NAMES)
def test_overload_chosen_by_keyword(name):
    function = getattr(operations, name)
    assert isinstance(function(var=Var(0.5)), Var)
    assert isinstance(function(matrix=Matrix(1, 2)), Matrix)
    with pytest.raises(TypeError):
        function(var=Matrix(1, 2))
    with pytest.raises(TypeError):
        function(matrix=Var(0.5))
    with pytest.raises(TypeError):
        function(x=Var(0.5))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("argument", [0.5, 2, None, "1.0", [[1.0]], (Var(1.0),)])
def test_other_arguments_raise_type_error(name, argument):
    with pytest.raises(TypeError):
        getattr(operations, name)(argument)


def test_missing_or_extra_arguments_raise_type_error():
    with pytest.raises(TypeError):
        operations.sin()
    with pytest.raises(TypeError):
        operations.sin(Var(1.0), Var(2.0))


@pytest.mark.parametrize("name", NAMES)
def test_docstrings_in_overload_order(name):
    lines = getattr(operations, name).__doc__.splitlines()
    var_doc, matrix_doc = DOCSTRINGS[name]
    assert var_doc in lines and matrix_doc in lines
    assert lines.index(var_doc) < lines.index(matrix_doc)
