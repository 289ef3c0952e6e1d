"""The Var objects that operators and argument-free methods return are made directly, outside the
binding library's own path: each must be a full, independent Var that lives and dies like any
other, and the reflected forms must give the same numbers as the operations they stand for."""

import gc
import math
import struct
import weakref

import pytest

from _tessaly import Var


def bits(x):
    return struct.pack("<d", x)


RESULTS = [
    pytest.param(lambda a, b: a + b, id="var+var"),
    pytest.param(lambda a, b: a * 2.0, id="var*float"),
    pytest.param(lambda a, b: 2.0 - a, id="float-var"),
    pytest.param(lambda a, b: 3.0 / a, id="float/var"),
    pytest.param(lambda a, b: -a, id="neg"),
    pytest.param(lambda a, b: a.tanh(), id="tanh"),
]


class TestResultObjects:
    @pytest.mark.parametrize("make", RESULTS)
    def test_each_result_is_a_full_var_of_its_own(self, make):
        a, b = Var(1.5), Var(2.5)
        first, second = make(a, b), make(a, b)
        assert type(first) is Var and first is not second
        first.val = 100.0  # its own node: the other result is untouched
        assert second.val != 100.0
        assert "Var(val=" in repr(first)
        first.grad = 1.0
        first.backward()
        assert a.grad != 0.0

    @pytest.mark.parametrize("make", RESULTS)
    def test_results_die_with_their_last_reference(self, make):
        a, b = Var(1.5), Var(2.5)
        result = make(a, b)
        ref = weakref.ref(result)
        del result
        gc.collect()
        assert ref() is None

    def test_a_subclass_takes_the_bound_methods_and_gets_the_same_numbers(self):
        class Sub(Var):
            pass

        a = Sub(1.5)
        assert (a + Var(2.0)).val == 3.5
        assert (-a).val == -1.5
        assert a.tanh().val == Var(1.5).tanh().val


class TestReflectedForms:
    @pytest.mark.parametrize("x", [2.5, -0.0, 1e-310, math.inf, math.nan])
    @pytest.mark.parametrize(
        "reflected, written_out",
        [
            pytest.param(lambda v: 2.0 - v, lambda v: Var(2.0, False) - v, id="rsub"),
            pytest.param(lambda v: 3.0 / v, lambda v: Var(3.0, False) / v, id="rtruediv"),
            pytest.param(lambda v: -v, lambda v: v * Var(-1.0, False), id="neg"),
        ],
    )
    def test_values_and_gradients_match_bit_for_bit(self, x, reflected, written_out):
        a, b = Var(x), Var(x)
        ours, theirs = reflected(a), written_out(b)
        assert bits(ours.val) == bits(theirs.val)
        ours.grad = theirs.grad = 1.0
        ours.backward()
        theirs.backward()
        assert bits(a.grad) == bits(b.grad)
