import gc
import math
import sys
from fractions import Fraction

import pytest

from _tessaly import Matrix, Var

from helpers import (
    backward_from_sum,
    central_difference,
    grads,
    matrix,
    seeded_backward,
    values,
    with_entry,
)


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


CAST_ERROR = "Unable to cast Python instance of type"
ADD_MISMATCH = "Dimension mismatch when attempting to add matrices - "
MATMUL_MISMATCH = "Dimension mismatch when attempting to matmul matrices - "


class TestConstruction:
    @pytest.mark.parametrize(
        "make, tracks",
        [
            (lambda: Matrix(2, 3), True),
            (lambda: Matrix(2, 3, False), False),
            (lambda: Matrix(rows=2, cols=3, requires_grad=False), False),
            (lambda: Matrix(2, cols=3, requires_grad=True), True),
        ],
    )
    def test_zeros_with_the_requested_tracking(self, make, tracks):
        m = make()
        assert (m.rows, m.cols) == (2, 3)
        assert values(m) == [[0.0] * 3] * 2
        backward_from_sum(m * 2.0)
        assert grads(m) == [[2.0 if tracks else 0.0] * 3] * 2

    def test_entries_are_distinct_nodes(self):
        m = Matrix(1, 2)
        m[0, 0].val = 5.0
        assert m[0, 1].val == 0.0

    @pytest.mark.parametrize("rows, cols", [(-1, 2), (2, -1), (-(2**31), 0)])
    def test_negative_dimensions_raise_value_error(self, rows, cols):
        with pytest.raises(ValueError):
            Matrix(rows, cols)

    def test_shape_beyond_memory_raises_memory_error(self):
        with pytest.raises(MemoryError):
            Matrix(2**31 - 1, 2**31 - 1)

    @pytest.mark.parametrize("args", [(2.0, 3), ("2", 3), (2**31, 1), (2,), (1, 1, "x")])
    def test_bad_arguments_raise_type_error(self, args):
        with pytest.raises(TypeError):
            Matrix(*args)

    @pytest.mark.parametrize("name", ["rows", "cols"])
    def test_shape_is_read_only(self, name):
        m = Matrix(2, 3)
        with pytest.raises(AttributeError):
            setattr(m, name, 5)
        assert (m.rows, m.cols) == (2, 3)


class TestRowAccess:
    def test_row_read_shares_nodes(self):
        m = matrix([[1, 2, 3], [4, 5, 6]])
        row = m[1]
        assert isinstance(row, Matrix) and (row.rows, row.cols) == (1, 3)
        row[0, 2].val = 7.0
        assert m[1, 2].val == 7.0
        assert values(m[-1]) == [[4.0, 5.0, 7.0]]
        assert values(m[-2]) == [[1.0, 2.0, 3.0]]

    def test_row_then_column_is_not_an_element(self):
        m = matrix([[1, 2], [3, 4]])
        with pytest.raises(IndexError, match="^Matrix row index 1 out of range$"):
            m[0][1]

    @pytest.mark.parametrize("index", [3, -4])
    def test_row_index_out_of_range(self, index):
        m = Matrix(3, 2)
        with pytest.raises(IndexError) as error:
            m[index]
        assert str(error.value) == f"Matrix row index {index} out of range"
        with pytest.raises(IndexError) as error:
            m[index] = [1, 2]
        assert str(error.value) == f"Matrix row index {index} out of range"

    def test_row_write_with_numbers_and_vars(self):
        m = Matrix(1, 3)
        w = Var(3.0)
        m[0] = (1, 2.5, w)
        assert values(m) == [[1.0, 2.5, 3.0]]
        w.val = 9.0
        assert m[0, 2].val == 9.0  # the entry is w's node

    def test_row_write_of_its_own_views_swaps(self):
        m = matrix([[1, 2, 3]])
        w = Var(3.0)
        m[0, 2] = w
        m[0] = [m[0, 2], m[0, 1], m[0, 0]]
        assert values(m) == [[3.0, 2.0, 1.0]]
        w.val = 10.0  # w's node moved to the front
        assert values(m) == [[10.0, 2.0, 1.0]]

    @pytest.mark.parametrize(
        "sequence, expected",
        [
            (range(3), [0.0, 1.0, 2.0]),
            ([True, Fraction(1, 4), -7], [1.0, 0.25, -7.0]),
            (b"abc", [97.0, 98.0, 99.0]),
        ],
    )
    def test_row_write_takes_any_sequence_of_numbers(self, sequence, expected):
        m = Matrix(1, 3)
        m[0] = sequence
        assert values(m) == [expected]

    def test_row_write_keeps_each_replaced_nodes_tracking(self):
        for tracks in (True, False):
            m = Matrix(1, 2, tracks)
            m[0] = [1.5, 2.5]
            backward_from_sum(m * 3.0)
            assert grads(m) == [[3.0 if tracks else 0.0] * 2]

    def test_row_size_mismatch_changes_nothing(self):
        m = matrix([[1, 2, 3]])
        with pytest.raises(RuntimeError) as error:
            m[0] = [7, 8]
        assert str(error.value) == "Row size mismatch: 2 is not equal to 3"
        assert values(m) == [[1.0, 2.0, 3.0]]

    def test_row_index_is_checked_before_length(self):
        with pytest.raises(IndexError, match="^Matrix row index 5 out of range$"):
            Matrix(2, 3)[5] = [1]

    @pytest.mark.parametrize("bad", ["x", None, [1.0], Matrix(1, 1)])
    def test_failed_row_write_is_not_rolled_back(self, bad):
        m = matrix([[1, 2, 3]])
        with pytest.raises(RuntimeError, match=CAST_ERROR):
            m[0] = [10, bad, 30]
        assert values(m) == [[10.0, 2.0, 3.0]]

    @pytest.mark.parametrize("value", [5, 2.0, Var(1.0), None])
    def test_int_key_with_non_sequence_raises_type_error(self, value):
        with pytest.raises(TypeError):
            Matrix(1, 1)[0] = value

    def test_tuple_key_with_list_raises_type_error(self):
        with pytest.raises(TypeError):
            Matrix(2, 2)[0, 0] = [1, 2]

    def test_iteration_yields_rows(self):
        m = matrix([[1, 2], [3, 4], [5, 6]])
        rows = list(m)
        assert len(rows) == 3
        assert all(isinstance(r, Matrix) and (r.rows, r.cols) == (1, 2) for r in rows)
        assert [values(r) for r in rows] == [[[1.0, 2.0]], [[3.0, 4.0]], [[5.0, 6.0]]]
        assert list(Matrix(0, 4)) == []


class TestElementAccess:
    def test_negative_indices_count_from_the_end(self):
        m = matrix([[1, 2, 3], [4, 5, 6]])
        assert m[0, -1].val == 3.0
        assert m[-1, -3].val == 4.0
        m[-2, -2] = 8.0
        assert m[0, 1].val == 8.0

    @pytest.mark.parametrize("i, j", [(5, 0), (0, 2), (-3, 0), (0, -3), (2, 2)])
    def test_out_of_range_quotes_the_indices_given(self, i, j):
        m = Matrix(2, 2)
        message = f"Matrix indices {i} and {j} out of range"
        for action in (lambda: m[i, j], lambda: m.__setitem__((i, j), 1.0),
                       lambda: m.__setitem__((i, j), Var(1.0))):
            with pytest.raises(IndexError) as error:
                action()
            assert str(error.value) == message
        assert values(m) == [[0.0, 0.0], [0.0, 0.0]]

    @pytest.mark.parametrize("key", [(0, 1, 2), (1,), (), (1.0,), ("a", "b", "c")])
    def test_tuple_of_wrong_length(self, key):
        m = Matrix(2, 2)
        for action in (lambda: m[key], lambda: m.__setitem__(key, 1.0),
                       lambda: m.__setitem__(key, Var(1.0))):
            with pytest.raises(RuntimeError) as error:
                action()
            assert str(error.value) == "Use M[i, j]"

    @pytest.mark.parametrize("key", [(1.0, 0), (0, "1"), (0, 2**31), (-(2**31) - 1, 0), (9, 0.0)])
    def test_unconvertible_index_is_a_cast_error(self, key):
        m = Matrix(2, 2)
        for action in (lambda: m[key], lambda: m.__setitem__(key, 1.0)):
            with pytest.raises(RuntimeError, match=CAST_ERROR):
                action()

    @pytest.mark.parametrize("key", [1.5, "a", None, [0, 0]])
    def test_other_keys_raise_type_error(self, key):
        m = Matrix(2, 2)
        with pytest.raises(TypeError):
            m[key]

    def test_view_identity_and_lifetime(self):
        m = matrix([[1.5, 2.5]])
        before = sys.getrefcount(m)
        view = m[0, 0]
        assert sys.getrefcount(m) == before + 1  # the view holds its matrix
        assert m[0, 0] is view
        view.val = 4.0
        assert m[0, 0].val == 4.0
        del m
        gc.collect()
        assert view.val == 4.0
        view.grad = 1.0
        assert repr(view) == "Var(val=4.000000, grad=1.000000)"

    def test_view_keeps_a_temporary_matrix_alive(self):
        view = matrix([[6.0]])[0, 0]
        gc.collect()
        assert view.val == 6.0

    def test_view_follows_its_position(self):
        m = Matrix(1, 1)
        view = m[0, 0]
        m[0, 0] = 3.0
        assert view.val == 3.0
        w = Var(-1.0)
        m[0, 0] = w
        assert view.val == -1.0

    def test_var_write_shares_the_node(self):
        m = Matrix(1, 2)
        w = Var(2.0)
        m[0, 1] = w
        w.val = 4.0
        assert m[0, 1].val == 4.0
        backward_from_sum(m * 5.0)
        assert w.grad == 5.0

    @pytest.mark.parametrize("value", [3.0, 3, True, Fraction(3, 1)])
    def test_number_write_converts(self, value):
        m = Matrix(1, 1)
        m[0, 0] = value
        assert m[0, 0].val == float(value)

    @pytest.mark.parametrize("tracks", [True, False])
    def test_number_write_keeps_the_replaced_nodes_tracking(self, tracks):
        m = Matrix(1, 1, tracks)
        old = m[0, 0]
        m[0, 0] = 3.0
        backward_from_sum(m * 2.0)
        assert m[0, 0].grad == (2.0 if tracks else 0.0)
        assert old.val == 3.0  # the view shows the new node

    @pytest.mark.parametrize("value", ["3", None, [1.0], Matrix(1, 1)])
    def test_unusable_entry_value_raises_type_error(self, value):
        with pytest.raises(TypeError):
            Matrix(1, 1)[0, 0] = value


class TestArithmetic:
    def test_number_operators_and_their_reflections(self):
        m = matrix([[1, -2], [0.5, 4]])
        assert values(m + 1) == values(1 + m) == [[2.0, -1.0], [1.5, 5.0]]
        assert values(m * 2) == values(2 * m) == values(m.multiply(other=2))
        assert values(m * 2) == [[2.0, -4.0], [1.0, 8.0]]
        assert values(m - 1) == values(m.subtract(other=1.0)) == [[0.0, -3.0], [-0.5, 3.0]]
        assert values(m / 2) == values(m.divide(other=2)) == [[0.5, -1.0], [0.25, 2.0]]
        assert values(m**2) == values(m.pow(power=2)) == [[1.0, 4.0], [0.25, 16.0]]
        assert values(m) == [[1.0, -2.0], [0.5, 4.0]]  # operands untouched

    def test_matrix_operators_broadcast_the_right_operand(self):
        m = matrix([[1, 2, 3], [4, 5, 6]])
        row = matrix([[10, 20, 30]])
        column = matrix([[100], [200]])
        assert values(m + row) == values(m.add(other=row)) == [[11, 22, 33], [14, 25, 36]]
        assert values(m - column) == values(m.subtract(column))
        assert values(m - column) == [[-99, -98, -97], [-196, -195, -194]]
        assert values(m + matrix([[1]])) == [[2, 3, 4], [5, 6, 7]]

    def test_division_by_zero_gives_ieee_values(self):
        q = matrix([[1, -1, 0]]) / 0.0
        assert q[0, 0].val == math.inf and q[0, 1].val == -math.inf and math.isnan(q[0, 2].val)

    @pytest.mark.parametrize(
        "expression, message",
        [
            (lambda: Matrix(1, 1) + Matrix(2, 2), f"{ADD_MISMATCH}(1, 1) + (2, 2)"),
            (lambda: Matrix(2, 3) - Matrix(3, 2), f"{ADD_MISMATCH}(2, 3) + (3, 2)"),
            (lambda: Matrix(2, 3) @ Matrix(2, 3), f"{MATMUL_MISMATCH}(2, 3) @ (2, 3)"),
            (lambda: Matrix(2, 3).matmul(other=Matrix(1, 3)), f"{MATMUL_MISMATCH}(2, 3) @ (1, 3)"),
        ],
    )
    def test_shape_mismatch_messages(self, expression, message):
        with pytest.raises(RuntimeError) as error:
            expression()
        assert str(error.value) == message

    @pytest.mark.parametrize(
        "expression",
        [
            lambda m: 1 - m,
            lambda m: 2 / m,
            lambda m: -m,
            lambda m: m * m,
            lambda m: m / m,
            lambda m: m**0.5,
            lambda m: m @ 2,
            lambda m: 2 @ m,
            lambda m: m + "a",
            lambda m: m + Var(1.0),
            lambda m: Var(1.0) * m,
            lambda m: abs(m),
            lambda m: len(m),
        ],
    )
    def test_unsupported_operations_raise_type_error(self, expression):
        with pytest.raises(TypeError):
            expression(Matrix(2, 2))

    def test_operator_methods_return_not_implemented(self):
        m = Matrix(2, 2)
        assert m.__mul__(m) is NotImplemented
        assert m.__add__("a") is NotImplemented
        assert m.__pow__(0.5) is NotImplemented
        assert m.__radd__(m) is NotImplemented

    def test_named_methods_raise_type_error_for_bad_operands(self):
        with pytest.raises(TypeError):
            Matrix(1, 1).multiply(Matrix(1, 1))

    def test_absent_special_methods(self):
        for name in ("__rsub__", "__rtruediv__", "__neg__", "__rmatmul__", "__len__", "__iter__",
                     "__rpow__", "__abs__", "__float__"):
            assert name not in vars(Matrix), name

    def test_matmul_values_and_empty_inner_dimension(self):
        assert values(matrix([[1, 2]]) @ matrix([[3], [4]])) == [[11.0]]
        c = Matrix(2, 0) @ Matrix(0, 3)
        assert values(c) == [[0.0] * 3] * 2


class TestFunctions:
    NAMES = ["sin", "cos", "tan", "sec", "csc", "cot", "log", "exp", "abs", "relu", "leakyRelu",
             "tanh", "sigmoid", "silu", "elu"]

    @pytest.mark.parametrize("name", NAMES)
    def test_each_entry_equals_the_var_method(self, name):
        data = [[-1.3, 0.0, 0.7], [2.0, -0.2, 5.0]]
        m = matrix(data)
        result = getattr(m, name)()
        backward_from_sum(result)
        for i, row in enumerate(data):
            for j, x in enumerate(row):
                twin_input = Var(x)
                twin = seeded_backward(getattr(twin_input, name)())
                assert same(result[i, j].val, twin.val)
                assert same(m[i, j].grad, twin_input.grad)

    def test_activation_defaults(self):
        m = matrix([[-1.0, 2.0]])
        assert values(m.leakyRelu()) == values(m.leakyRelu(alpha=0.01)) == [[-0.01, 2.0]]
        assert values(m.elu()) == values(m.elu(alpha=1.0)) == [[math.exp(-1.0) - 1, 2.0]]

    def test_softmax_rows(self):
        s = matrix([[1, 2, 3], [0, 0, 0]]).softmax()
        total = math.exp(-2) + math.exp(-1) + 1
        expected = [math.exp(-2) / total, math.exp(-1) / total, 1 / total]
        assert values(s)[0] == pytest.approx(expected)
        assert values(s)[1] == [1 / 3] * 3
        assert values(matrix([[1000, 1000]]).softmax()) == [[0.5, 0.5]]
        empty = Matrix(2, 0).softmax()
        assert (empty.rows, empty.cols) == (2, 0)


class TestGraphMaintenance:
    def test_detach_makes_an_independent_copy(self):
        m = matrix([[1, 2]])
        d = m.detach()
        d[0, 0].val = 9.0
        assert values(m) == [[1.0, 2.0]]
        backward_from_sum(d * 3.0)
        assert grads(m) == [[0.0, 0.0]] and grads(d) == [[0.0, 0.0]]
        empty = Matrix(0, 5).detach()
        assert (empty.rows, empty.cols) == (0, 5)

    def test_no_grad_stops_tracking(self):
        m = matrix([[1, 2]])
        m.noGrad()
        backward_from_sum(m * 2.0)
        assert grads(m) == [[0.0, 0.0]]

    def test_reset_clears_gradients_and_history(self):
        x = matrix([[1, 2]])
        y = x * 2.0
        backward_from_sum(y)
        assert grads(x) == [[2.0, 2.0]]
        y.resetGradAndParents()
        x.resetGradAndParents()
        assert grads(y) == [[0.0, 0.0]] and grads(x) == [[0.0, 0.0]]
        backward_from_sum(y)  # y no longer leads back to x
        assert grads(x) == [[0.0, 0.0]] and values(y) == [[2.0, 4.0]]

    def test_random_init_range(self):
        m = Matrix(8, 8)
        m.randomInit()
        flat = [v for row in values(m) for v in row]
        assert all(-0.01 <= v < 0.01 for v in flat)
        assert len(set(flat)) > 32


class TestText:
    def test_repr_and_value_text(self):
        assert repr(Matrix(2, 2)) == "Matrix(2, 2) = \n0.000000 0.000000 \n0.000000 0.000000 \n"
        assert repr(Matrix(0, 5)) == "Matrix(0, 5) = \n"
        assert Matrix(0, 5).getValsMatrix() == ""
        assert Matrix(2, 0).getValsMatrix() == "\n\n"
        assert matrix([[1, -0.5]]).getValsMatrix() == "1.000000 -0.500000 \n"

    def test_gradient_text(self):
        x = matrix([[1, 2], [3, 4]])
        backward_from_sum(x * -1.5)
        assert x.getGradsMatrix() == "-1.500000 -1.500000 \n-1.500000 -1.500000 \n"


class TestGradientFlow:
    def test_small_network_expression_matches_finite_differences(self):
        x_data = [[0.5, -1.0], [2.0, 0.25]]
        w_data = [[0.3], [-0.7]]

        def loss(w_values):
            x = matrix(x_data)
            w = matrix(w_values)
            out = ((x @ w) + 0.1).sigmoid().pow(2)
            return backward_from_sum(out), w

        total, w = loss(w_data)
        for k in range(2):
            numeric = central_difference(lambda v: loss(with_entry(w_data, k, 0, v))[0].val,
                                         w_data[k][0])
            assert w[k, 0].grad == pytest.approx(numeric, rel=1e-6)


class TestDocstrings:
    @staticmethod
    def text(function):
        # pybind11 puts the signature first; the docstring proper is the last paragraph.
        return function.__doc__.rstrip("\n").split("\n\n")[-1]

    def test_class_and_properties(self):
        assert Matrix.__doc__ == (
            "\nA 2D Matrix of Var objects.\n\nMatrices support all the same operations as Var "
            "objects and accumulate gradients on all variables in the matrix.\n"
        )
        assert Matrix.rows.__doc__ == "Number of rows in the current 2D matrix."
        assert Matrix.cols.__doc__ == "Number of columns in the current 2D matrix."

    @pytest.mark.parametrize(
        "function, doc",
        [
            (Matrix.__init__, "Create a 2D Matrix of size (rows x cols) filled with 0s and "
                              "optional gradient tracking."),
            (Matrix.divide, "Divide a double from each variable in teh current matrix."),
            (Matrix.abs, "Take the absolute value |x| of each variable in the current matrix."),
            (Matrix.leakyRelu, "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) "
                               "activation function to each value in the current matrix."),
            (Matrix.softmax, "Apply the Softmax activation function to the current matrix."),
            (Matrix.subtract, "Subtract a double from each variable in the current matrix."),
            (Matrix.__setitem__, "Set an item from the Matrix to a new variable."),
        ],
    )
    def test_method_docstrings(self, function, doc):
        assert self.text(function) == doc

    def test_indexing_overload_order(self):
        doc = Matrix.__getitem__.__doc__
        assert doc.index("Get a row from the Matrix.") < doc.index("Get an item from the Matrix.")
        doc = Matrix.__setitem__.__doc__
        order = ["Set a row in the Matrix.", "Set an item in the Matrix to a new double.",
                 "Set an item from the Matrix to a new variable."]
        assert [doc.index(d) for d in order] == sorted(doc.index(d) for d in order)
        assert "index: tuple, value: _tessaly.Var" in doc
