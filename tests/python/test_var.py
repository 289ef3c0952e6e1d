import math

import pytest

from _tessaly import Matrix, Var

from helpers import central_difference, seeded_backward


class TestConstruction:
    def test_int_initial_value_becomes_float(self):
        v = Var(2)
        assert v.val == 2.0 and isinstance(v.val, float)

    @pytest.mark.parametrize("make", [lambda: Var(1.0, False), lambda: Var(1.0, requires_grad=False)])
    def test_requires_grad_false_by_position_or_keyword(self, make):
        v = make()
        w = v * 2.0
        seeded_backward(w)
        assert v.grad == 0.0

    def test_keyword_names(self):
        assert Var(initial=3.5).val == 3.5

    @pytest.mark.parametrize("args", [(), ("x",), (Var(1.0),)])
    def test_bad_arguments_raise_type_error(self, args):
        with pytest.raises(TypeError):
            Var(*args)


class TestOperators:
    @pytest.mark.parametrize(
        "expression, value",
        [
            (lambda v: v + 1, 3.0),
            (lambda v: 1 + v, 3.0),
            (lambda v: v - 0.5, 1.5),
            (lambda v: 3 - v, 1.0),
            (lambda v: v * 4, 8.0),
            (lambda v: 4 * v, 8.0),
            (lambda v: v / 4, 0.5),
            (lambda v: 1 / v, 0.5),
            (lambda v: -v, -2.0),
            (lambda v: v**3, 8.0),
            (lambda v: v + v, 4.0),
            (lambda v: v * v, 4.0),
            (lambda v: v - Var(1.0), 1.0),
            (lambda v: v / Var(8.0), 0.25),
        ],
    )
    def test_values(self, expression, value):
        assert expression(Var(2.0)).val == value

    @pytest.mark.parametrize(
        "expression",
        [
            lambda v: v + "a",
            lambda v: "a" + v,
            lambda v: v**2.0,
            lambda v: v ** Var(2.0),
            lambda v: 2 ** v,
            lambda v: v @ v,
            lambda v: v * None,
        ],
    )
    def test_unsupported_operands_raise_type_error(self, expression):
        with pytest.raises(TypeError):
            expression(Var(2.0))

    def test_operator_methods_return_not_implemented(self):
        assert Var(1.0).__add__("x") is NotImplemented
        assert Var(1.0).__pow__(2.0) is NotImplemented

    @pytest.mark.parametrize(
        "expression, derivative",
        [
            (lambda v: 3 - v, -1.0),
            (lambda v: -v, -1.0),
            (lambda v: 3 / v, -3 / 4),
            (lambda v: 5 + v, 1.0),
            (lambda v: 5 * v, 5.0),
        ],
    )
    def test_number_on_the_left_records_only_the_var(self, expression, derivative):
        v = Var(2.0)
        result = expression(v)
        seeded_backward(result)
        assert v.grad == derivative

    def test_negation_of_constant_does_not_track(self):
        v = Var(2.0, requires_grad=False)
        result = -v
        seeded_backward(result)
        assert v.grad == 0.0


class TestMethods:
    def test_overloads_pick_var_then_float(self):
        a, b = Var(2.0), Var(3.0)
        assert a.add(b).val == 5.0
        assert a.add(1).val == 3.0
        assert a.subtract(other=b).val == -1.0
        assert a.multiply(other=2.5).val == 5.0
        assert a.divide(b).val == 2.0 / 3.0
        assert a.pow(power=2).val == 4.0
        with pytest.raises(TypeError):
            a.pow(2.0)

    @pytest.mark.parametrize(
        "name, f, x",
        [
            ("sin", math.sin, 0.7),
            ("cos", math.cos, 0.7),
            ("tan", math.tan, 0.7),
            ("sec", lambda x: 1.0 / math.cos(x), 0.7),
            ("csc", lambda x: 1.0 / math.sin(x), 0.7),
            ("cot", lambda x: 1.0 / math.tan(x), 0.7),
            ("log", math.log, 0.7),
            ("exp", math.exp, 0.7),
            ("abs", abs, -0.7),
            ("relu", lambda x: max(x, 0.0), 0.7),
            ("tanh", math.tanh, 0.7),
            ("sigmoid", lambda x: 1.0 / (1.0 + math.exp(-x)), 0.7),
            ("silu", lambda x: x / (1.0 + math.exp(-x)), -0.7),
            ("leakyRelu", lambda x: x * 0.01, -0.7),
            ("elu", lambda x: math.exp(x) - 1, -0.7),
        ],
    )
    def test_functions_match_math_and_finite_differences(self, name, f, x):
        v = Var(x)
        result = getattr(v, name)()
        assert result.val == pytest.approx(f(x), rel=1e-15)
        seeded_backward(result)
        expected = central_difference(lambda w: getattr(Var(w), name)().val, x)
        assert v.grad == pytest.approx(expected, rel=1e-6)

    def test_alpha_defaults_and_keyword(self):
        assert Var(-1.0).leakyRelu().val == -0.01
        assert Var(-1.0).leakyRelu(alpha=0.5).val == -0.5
        assert Var(-1.0).elu().val == math.exp(-1.0) - 1
        assert Var(-1.0).elu(alpha=2.0).val == (math.exp(-1.0) - 1) * 2.0

    def test_accessors_and_properties_share_the_node(self):
        v = Var(1.0)
        v.setVal(5)
        assert v.getVal() == 5.0 and v.val == 5.0
        v.grad = 2
        assert v.getGrad() == 2.0
        v.setGrad(grad=3.0)
        assert v.grad == 3.0


class TestGraph:
    def test_gradient_of_a_composite_expression(self):
        x, y = Var(0.3), Var(-1.2)
        f = lambda a, b: (a * b + a.sin()).tanh() / (b * b + 1.0)
        out = f(x, y)
        seeded_backward(out)
        dx = central_difference(lambda a: f(Var(a), y).val, 0.3)
        assert x.grad == pytest.approx(dx, rel=1e-6)
        dy = central_difference(lambda b: f(x, Var(b)).val, -1.2)
        assert y.grad == pytest.approx(dy, rel=1e-6)

    def test_gradients_reach_nodes_shared_through_several_handles(self):
        x = Var(2.0)
        handles = [x, x * 1.0]
        out = handles[0] * handles[1] + x
        seeded_backward(out)
        assert x.grad == 5.0  # d(x*x + x)/dx

    def test_second_pass_only_reaches_direct_parents(self):
        x = Var(1.0)
        z = 2.0 * x + 1.0
        seeded_backward(z)
        with pytest.warns(RuntimeWarning, match=r"backward\(\) ran over 1 node"):
            z.backward()
        assert x.grad == 2.0

    def test_reset_no_grad_and_detach(self):
        x = Var(3.0)
        seeded_backward(x * x)
        assert x.grad == 6.0

        d = x.detach()
        assert (d.val, d.grad, x.grad) == (3.0, 0.0, 6.0)
        seeded_backward(x * d)  # d is a constant: x gets d's value once, d nothing
        assert (x.grad, d.grad) == (6.0 + 3.0, 0.0)
        d.val = 5.0
        assert x.val == 3.0

        x.resetGradAndParents()
        assert x.grad == 0.0
        x.noGrad()
        seeded_backward(x * 2.0)
        assert x.grad == 0.0

    def test_set_val_does_not_recompute(self):
        x = Var(2.0)
        y = x * 3.0
        x.val = 10.0
        assert y.val == 6.0

    def test_long_chain_is_released_without_crash(self):
        x = Var(1.0)
        y = x
        for _ in range(200_000):
            y = y + 1.0
        seeded_backward(y)
        assert x.grad == 1.0
        del y


class TestText:
    def test_repr(self):
        v = Var(-2.0)
        v.grad = 0.25
        assert repr(v) == "Var(val=-2.000000, grad=0.250000)"
        assert repr(Var(0)) == "Var(val=0.000000, grad=0.000000)"
        assert repr(Var(float("nan"))) == "Var(val=nan, grad=0.000000)"

    def test_docstrings(self):
        assert Var.__doc__ == (
            "\nA scalar value used for reverse-mode automatic differentiation.\n\n"
            "Build expressions with Var objects, then call `backward()` on the final output after "
            "setting its gradient to 1.0 to accumulate gradients.\nVar supports basic arithmetic "
            "operations, exponential operations, trigonometric functions, and activation functions.\n"
        )
        assert Var.val.__doc__ == "Current value of the variable."
        assert Var.grad.__doc__ == "Current gradient of the variable"
        assert "Perofrm backpropagation from the current variable, and accumulate gradients." in Var.backward.__doc__
        assert "Take the absolute value |x| of the current variable." in Var.abs.__doc__
        assert "Create a Var with an initial value and optional gradient tracking." in Var.__init__.__doc__

    def test_no_extra_special_methods(self):
        for name in ("__float__", "__lt__", "__eq__", "__hash__", "__rpow__", "__abs__",
                     "__rmatmul__"):
            assert name not in Var.__dict__
        v = Var(1.0)
        assert v == v and v != Var(1.0)  # identity, not value
        assert hash(v) == object.__hash__(v)


class TestOperandKinds:
    """Every kind of operand reaches the same operation: owned values, matrix entry views,
    subclass instances, ints and floats on either side."""

    class Sub(Var):
        pass

    @pytest.mark.parametrize(
        "make",
        [
            lambda x: Var(x),
            lambda x: TestOperandKinds.Sub(x),
            lambda x: TestOperandKinds.entry(x),
        ],
        ids=["var", "subclass", "matrix entry"],
    )
    @pytest.mark.parametrize(
        "expression, value, derivative",
        [
            (lambda v, w: v + w, 5.0, 1.0),
            (lambda v, w: v - w, -1.0, 1.0),
            (lambda v, w: v * w, 6.0, 3.0),
            (lambda v, w: v / w, 2.0 / 3.0, 1.0 / 3.0),
            (lambda v, w: v + 1.5, 3.5, 1.0),
            (lambda v, w: 1.5 + v, 3.5, 1.0),
            (lambda v, w: v - 1, 1.0, 1.0),
            (lambda v, w: 1 - v, -1.0, -1.0),
            (lambda v, w: 4.0 - v, 2.0, -1.0),
            (lambda v, w: v * 2, 4.0, 2.0),
            (lambda v, w: 2.0 * v, 4.0, 2.0),
            (lambda v, w: v / 4.0, 0.5, 0.25),
            (lambda v, w: 4.0 / v, 2.0, -1.0),
            (lambda v, w: 4 / v, 2.0, -1.0),
            (lambda v, w: -v, -2.0, -1.0),
            (lambda v, w: v.tanh(), math.tanh(2.0), 1 - math.tanh(2.0) ** 2),
            (lambda v, w: v.exp(), math.exp(2.0), math.exp(2.0)),
        ],
    )
    def test_same_value_and_derivative(self, make, expression, value, derivative):
        v, w = make(2.0), make(3.0)
        result = expression(v, w)
        assert type(result) is Var
        assert result.val == value
        seeded_backward(result)
        assert v.grad == derivative

    @staticmethod
    def entry(x):
        m = Matrix(1, 1)
        m[0, 0] = x
        return m[0, 0]

    @pytest.mark.parametrize("other", ["a", None, [1.0], Matrix(1, 1)])
    def test_unsupported_operands_still_raise(self, other):
        v = Var(1.0)
        for operation in (lambda: v + other, lambda: other - v, lambda: v * other, lambda: other / v):
            with pytest.raises(TypeError):
                operation()

    def test_subclass_can_override_an_operator(self):
        class Shouting(Var):
            def __add__(self, other):
                return "added"

            def __rmul__(self, other):
                return "multiplied"

        assert Shouting(1.0) + Var(1.0) == "added"
        assert Var(1.0) * Shouting(1.0) == "multiplied"  # the subclass's reflected method first

    def test_methods_keep_their_docstrings_and_refuse_arguments(self):
        assert Var.tanh.__doc__.endswith(
            "Apply the Hyperbolic Tangent (Tanh) activation function to the current variable.\n"
        )
        with pytest.raises(TypeError):
            Var(1.0).tanh(1)
        with pytest.raises(TypeError):
            Var.exp(1.0)

    def test_instance_without_constructor_raises_instead_of_crashing(self):
        with pytest.raises(TypeError):
            Var.__new__(Var).tanh()
