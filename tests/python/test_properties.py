"""Property-based tests: random expression graphs against central differences, random shapes
against the broadcasting and product rules, random index keys and arguments of wrong types
against the documented exceptions. Every failure must be one of the documented Python
exceptions; anything else (a crash above all) fails the run.

By default examples are derandomized and no example database is kept, so every run tries the
same cases. HYPOTHESIS_PROFILE=long draws fresh random examples, many more of them, for runs by
hand (docs/reliability.md).
"""

import math
import operator
import os

from hypothesis import assume, given, settings, strategies as st

import _tessaly
from _tessaly import (
    AdamOptimizer,
    CrossEntropyLoss,
    Linear,
    MSELoss,
    Matrix,
    NeuralNetwork,
    ReLU,
    SGDOptimizer,
    Var,
    matmul,
    operations,
)

from helpers import seeded_backward

# On Hypothesis's own defaults, not on the profile it picks when it detects CI, so that every
# machine runs the same examples.
settings.register_profile("fixed", settings.get_profile("default"), derandomize=True,
                          database=None, max_examples=60, deadline=None)
settings.register_profile("long", settings.get_profile("fixed"), derandomize=False,
                          max_examples=5_000, print_blob=True)
PROPERTY = settings.get_profile(os.environ.get("HYPOTHESIS_PROFILE", "fixed"))

DOCUMENTED = (RuntimeError, IndexError, ValueError, TypeError)
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


# --- Random expression graphs --------------------------------------------------------------

# Each operation: how to apply it, and where its operand must stay away from a kink or pole so
# that central differences see a smooth function (the margin is far wider than the step).
def away_from(*points, margin=0.1):
    return lambda x: all(abs(x - p) > margin for p in points)


def trig_ok(x, *, need_cos=False, need_sin=False):
    return (not need_cos or abs(math.cos(x)) > 0.1) and (not need_sin or abs(math.sin(x)) > 0.1)


UNARY = {
    "sin": (lambda v: v.sin(), None),
    "cos": (lambda v: v.cos(), None),
    "tan": (lambda v: v.tan(), lambda x: trig_ok(x, need_cos=True)),
    "sec": (lambda v: operations.sec(v), lambda x: trig_ok(x, need_cos=True)),
    "csc": (lambda v: v.csc(), lambda x: trig_ok(x, need_sin=True)),
    "cot": (lambda v: v.cot(), lambda x: trig_ok(x, need_sin=True)),
    "log": (lambda v: operations.log(v), lambda x: x > 0.1),
    "exp": (lambda v: v.exp(), lambda x: x < 5.0),
    "abs": (lambda v: v.abs(), away_from(0.0)),
    "relu": (lambda v: v.relu(), away_from(0.0)),
    "leakyRelu": (lambda v: v.leakyRelu(0.2), away_from(0.0)),
    "elu": (lambda v: v.elu(0.5), away_from(0.0)),
    "tanh": (lambda v: v.tanh(), None),
    "sigmoid": (lambda v: v.sigmoid(), None),
    "silu": (lambda v: v.silu(), None),
    "neg": (operator.neg, None),
    "square": (lambda v: v**2, None),
    "cube": (lambda v: v.pow(3), None),
    "inverse": (lambda v: v.pow(-1), away_from(0.0)),
    "scale": (lambda v: v * 1.5, None),
    "shift": (lambda v: 0.25 - v, None),
    "reciprocal": (lambda v: 2.0 / v, away_from(0.0)),
}

BINARY = {
    "add": (operator.add, None),
    "subtract": (operator.sub, None),
    "multiply": (operator.mul, None),
    "divide": (operator.truediv, away_from(0.0)),
}

OPS = sorted(UNARY) + sorted(BINARY)

step = st.tuples(st.sampled_from(OPS), st.integers(0, 2**16), st.integers(0, 2**16))


LIMIT = 1e4  # no node's value goes beyond it, so that differences keep their precision


def apply(name, a, b):
    return UNARY[name][0](a) if name in UNARY else BINARY[name][0](a, b)


def evaluate(program, inputs, constant, ran=None):
    """Runs `program` on Vars made from `inputs`; returns the leaves, every node, the result and
    the program as it ran.

    Operands are picked among all earlier nodes, so a node is often used more than once and
    the graph is a DAG, not a tree. An operation whose operand is too close to its kink or pole
    is replaced by an addition, and one whose value would not be finite or would pass LIMIT by
    the sine of its first operand. Given the program as it ran (`ran`), the same operations run
    again without those checks: moved inputs then see the same smooth function. The result adds
    up every node that nothing else used: a node with a use outside the result's history passes
    no gradient on (its child counter never reaches zero), by design.
    """
    leaves = [Var(x) for x in inputs]
    nodes = leaves + [Var(constant, False)]
    used, steps = set(), []
    for name, a, b in ran or program:
        a, b = a % len(nodes), b % len(nodes)
        if ran is None:
            smooth = (UNARY.get(name) or BINARY[name])[1]
            operand = nodes[a] if name in UNARY else nodes[b]
            if smooth is not None and not smooth(operand.val):
                name = "add"
            # Tried on detached copies: a use recorded here would hold back the gradient.
            value = apply(name, nodes[a].detach(), nodes[b].detach()).val
            if not (math.isfinite(value) and abs(value) <= LIMIT):
                name = "sin"
        used.update((a,) if name in UNARY else (a, b))
        nodes.append(apply(name, nodes[a], nodes[b]))
        steps.append((name, a, b))
    first = len(leaves) + 1
    unused = [n for k, n in enumerate(nodes[first:], first) if k not in used]
    result = unused[0]
    for n in unused[1:]:
        result = result + n
    return leaves, nodes, result, steps


@PROPERTY
@given(
    program=st.lists(step, min_size=1, max_size=12),
    inputs=st.lists(st.floats(-2.0, 2.0), min_size=3, max_size=3),
    constant=st.floats(-2.0, 2.0),
)
def test_random_graph_gradients_match_central_differences(program, inputs, constant):
    leaves, nodes, out, ran = evaluate(program, inputs, constant)
    assert all(abs(n.val) <= LIMIT for n in nodes)
    seeded_backward(out)
    assert nodes[len(leaves)].grad == 0.0  # the constant does not track

    for k, leaf in enumerate(leaves):
        def f(x):
            moved = list(inputs)
            moved[k] = x
            return evaluate(program, moved, constant, ran)[2].val

        def central(h):
            return (f(inputs[k] + h) - f(inputs[k] - h)) / (2 * h)

        # Within a step of a kink, or where the function bends too sharply for either step, the
        # differences have not converged: such a point says nothing about the gradient.
        numeric = central(1e-6)
        assume(math.isclose(central(1e-5), numeric, rel_tol=1e-5, abs_tol=1e-6))
        assert math.isclose(leaf.grad, numeric, rel_tol=1e-4, abs_tol=1e-5), (k, leaf.grad, numeric)


# --- Random shapes against broadcasting, the product and the losses --------------------------

dims = st.integers(0, 3)
values = st.floats(allow_nan=False, allow_infinity=False, min_value=-1e6, max_value=1e6)


@st.composite
def matrices(draw, rows=dims, cols=dims):
    r, c = draw(rows), draw(cols)
    m = Matrix(r, c)
    for i in range(r):
        m[i] = draw(st.lists(values, min_size=c, max_size=c))
    return m


def grid(m):
    return [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]


@PROPERTY
@given(a=matrices(), b=matrices(), subtract=st.booleans())
def test_add_and_subtract_broadcast_only_the_right_operand(a, b, subtract):
    fits = (b.rows, b.cols) in {(a.rows, a.cols), (1, 1), (1, a.cols)} or (
        b.cols == 1 and b.rows == a.rows
    )
    op = (lambda x, y: x - y) if subtract else (lambda x, y: x + y)
    if not fits:
        message = (
            f"Dimension mismatch when attempting to add matrices - ({a.rows}, {a.cols}) + "
            f"({b.rows}, {b.cols})"
        )
        try:
            op(a, b)
        except RuntimeError as e:
            assert str(e) == message
        else:
            raise AssertionError("no shape error")
        return
    r = op(a, b)
    A, B = grid(a), grid(b)
    expected = [
        [op(A[i][j], B[i if b.rows > 1 else 0][j if b.cols > 1 else 0]) for j in range(a.cols)]
        for i in range(a.rows)
    ]
    assert (r.rows, r.cols) == (a.rows, a.cols)
    assert grid(r) == expected


@PROPERTY
@given(a=matrices(), b=matrices())
def test_matmul_sums_in_the_order_of_k(a, b):
    if a.cols != b.rows:
        try:
            a @ b
        except RuntimeError as e:
            assert str(e).startswith("Dimension mismatch when attempting to matmul matrices")
        else:
            raise AssertionError("no shape error")
        return
    A, B = grid(a), grid(b)
    expected = []
    for i in range(a.rows):
        row = []
        for j in range(b.cols):
            total = 0.0
            for k in range(a.cols):
                total = total + A[i][k] * B[k][j]
            row.append(total)
        expected.append(row)
    assert grid(matmul(a, b)) == grid(a.matmul(b)) == expected


@PROPERTY
@given(labels=matrices(), preds=matrices(rows=st.integers(1, 3), cols=st.integers(1, 3)))
def test_losses_refuse_mismatched_shapes_and_bad_class_indices(labels, preds):
    same = (labels.rows, labels.cols) == (preds.rows, preds.cols)
    try:
        MSELoss(labels, preds)
    except RuntimeError:
        assert not same
    else:
        assert same

    valid = labels.rows == preds.rows and labels.cols == 1 and all(
        0 <= math.trunc(labels[i, 0].val) < preds.cols for i in range(labels.rows)
    )
    try:
        CrossEntropyLoss(labels, preds)
    except RuntimeError:
        assert not valid
    else:
        assert valid


# --- Index keys and written values -------------------------------------------------------------

index_items = st.one_of(
    st.integers(-5, 5),
    st.sampled_from([INT32_MIN, INT32_MAX, INT32_MIN - 1, INT32_MAX + 1, 2**64, -(2**70)]),
    st.booleans(),
    st.floats(allow_nan=True),
    st.text(max_size=2),
    st.none(),
)
keys = st.one_of(index_items, st.tuples(), st.lists(index_items, max_size=3).map(tuple),
                 st.lists(st.integers(-3, 3), max_size=2))


def is_int32(k):
    return isinstance(k, int) and INT32_MIN <= k <= INT32_MAX


def in_range(k, n):
    k = k + n if k < 0 else k
    return 0 <= k < n


def outcome_of_read(m, key):
    """The exception M[key] must raise, or None when it returns."""
    if isinstance(key, tuple):
        if len(key) != 2 or not all(is_int32(k) for k in key):
            return RuntimeError  # "Use M[i, j]", or the cast error of an item
        return None if in_range(key[0], m.rows) and in_range(key[1], m.cols) else IndexError
    if is_int32(key):
        return None if in_range(key, m.rows) else IndexError
    return TypeError


def raised_by(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is what is checked
        return e
    return None


@PROPERTY
@given(shape=st.tuples(dims, dims), key=keys)
def test_reading_any_key_returns_or_raises_the_documented_error(shape, key):
    m = Matrix(*shape)
    expected = outcome_of_read(m, key)
    error = raised_by(lambda: m[key])
    assert type(error) is expected if expected else error is None, (key, error)
    if isinstance(error, IndexError):
        if isinstance(key, tuple):
            assert str(error) == f"Matrix indices {int(key[0])} and {int(key[1])} out of range"
        else:
            assert str(error) == f"Matrix row index {int(key)} out of range"


small_index = st.integers(-2, 2)
row_item = st.one_of(
    st.floats(allow_nan=True),
    st.integers(-3, 3),
    st.builds(Var, st.floats(-5, 5)),
    st.sampled_from(["x", None, 2**2000, True]),
)
written = st.one_of(
    st.floats(allow_nan=True),
    st.integers(-3, 3),
    st.sampled_from([2**2000, True]),
    st.builds(Var, st.floats(-5, 5)),
    st.text(max_size=3),
    st.none(),
    st.lists(row_item, max_size=4),
)


@st.composite
def writes(draw):
    """A shape and one write into it: an element write, a row write (of the right length more
    often than not), or any key with any value."""
    rows, cols = draw(st.integers(1, 3)), draw(st.integers(1, 3))
    kind = draw(st.sampled_from(["element", "row", "anything"]))
    if kind == "element":
        key = draw(st.tuples(small_index, small_index))
        value = draw(st.one_of(st.floats(), st.integers(-3, 3), st.builds(Var, st.floats(-5, 5))))
    elif kind == "row":
        length = draw(st.one_of(st.just(cols), st.integers(0, 4)))
        key = draw(small_index)
        item = st.one_of(st.floats(-9, 9), st.floats(-9, 9), row_item)
        value = draw(st.lists(item, min_size=length, max_size=length))
    else:
        key, value = draw(keys), draw(written)
    return (rows, cols), key, value


def converts_to_float(item):
    if isinstance(item, Var):
        return True
    try:
        float(item)
    except (TypeError, ValueError, OverflowError):
        return False
    return not isinstance(item, str)


def outcome_of_write(m, key, value):
    """The exception M[key] = value must raise, or None when it succeeds."""
    is_sequence = isinstance(value, (list, tuple, str))
    if isinstance(key, tuple):
        if not (isinstance(value, Var) or (converts_to_float(value) and not is_sequence)):
            return TypeError  # no overload takes this value
        return outcome_of_read(m, key)
    if not is_int32(key) or not is_sequence:
        return TypeError
    if not in_range(key, m.rows):
        return IndexError
    if len(value) != m.cols or not all(converts_to_float(item) for item in value):
        return RuntimeError  # "Row size mismatch: ...", or the cast error of an item
    return None


@PROPERTY
@given(write=writes())
def test_writing_any_key_and_value_succeeds_or_raises_the_documented_error(write):
    shape, key, value = write
    m = Matrix(*shape)
    expected = outcome_of_write(m, key, value)
    error = raised_by(lambda: m.__setitem__(key, value))
    assert type(error) is expected if expected else error is None, (key, value, error)
    if error is None and isinstance(key, tuple):
        stored = m[key]
        assert stored.val == value.val if isinstance(value, Var) else (
            stored.val == float(value) or math.isnan(float(value))
        )


# --- Arguments of the wrong type -----------------------------------------------------------

anything = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 3),
    st.sampled_from([INT32_MAX + 1, -(2**63), 2**64]),
    st.floats(allow_nan=True),
    st.text(max_size=3),
    st.lists(st.integers(-2, 2), max_size=3),
    st.builds(dict),
    st.builds(object),
    st.builds(Var, st.floats(-2, 2)),
    st.builds(Matrix, st.integers(0, 2), st.integers(0, 2)),
    st.builds(Linear, st.integers(0, 2), st.integers(0, 2)),
    st.builds(lambda: NeuralNetwork([Linear(2, 2), ReLU()])),
)


def calls():
    """Every entry point that takes arguments, each with a name for failure reports."""
    net = NeuralNetwork([Linear(2, 2)])
    yield "Var", Var
    yield "Var.add", lambda a, b=1.0: Var(1.0).add(a)
    yield "Var ops", lambda a, b=None: (Var(1.0) * a, a - Var(2.0), Var(1.0) ** a)
    yield "Matrix", Matrix
    yield "Matrix ops", lambda a, b=None: (Matrix(2, 2) + a, Matrix(2, 2) @ a, Matrix(1, 1) * a)
    yield "Matrix.pow", lambda a, b=None: Matrix(2, 2).pow(a)
    yield "Linear", Linear
    yield "NeuralNetwork", NeuralNetwork
    yield "forward", lambda a, b=None: net.forward(a)
    yield "addLayer", lambda a, b=None: NeuralNetwork([]).addLayer(a)
    yield "loadWeights", lambda a, b=None: net.loadWeights(a) if not isinstance(a, str) else None
    yield "saveWeights", lambda a, b=None: net.saveWeights(a) if not isinstance(a, str) else None
    yield "matmul", matmul
    yield "MSELoss", MSELoss
    yield "CrossEntropyLoss", CrossEntropyLoss
    yield "operations.exp", lambda a, b=None: operations.exp(a)
    yield "SGDOptimizer", SGDOptimizer
    yield "AdamOptimizer", AdamOptimizer


CALLS = list(calls())


@PROPERTY
@given(which=st.integers(0, len(CALLS) - 1), a=anything, b=anything, two=st.booleans())
def test_wrong_arguments_raise_only_documented_exceptions(which, a, b, two):
    name, call = CALLS[which]
    error = raised_by(lambda: call(a, b) if two else call(a))
    assert error is None or isinstance(error, DOCUMENTED), (name, a, b, error)


def test_module_is_still_usable():
    """After all of the above the module still computes (nothing was left half-changed)."""
    x = Var(3.0)
    seeded_backward(x * x)
    assert x.grad == 6.0
    assert _tessaly.matmul(Matrix(1, 2), Matrix(2, 1)).rows == 1
