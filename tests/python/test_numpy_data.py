"""numpy arrays in and out of matrices, and mini-batches."""

import numpy as np
import pytest

import tessaly as ts
from test_reliability import SANITIZED, run_isolated


def tracks(m):
    """Whether each entry's node tracks gradients, row-major."""
    return [ts.graph(m[i, j]).root.requires_grad for i in range(m.rows) for j in range(m.cols)]


@pytest.mark.parametrize("array", [
    np.array([[1.5, -2.0, np.inf], [np.nan, 0.0, -0.0]]),
    np.array([[True, False], [False, True]]),
    np.array([[-128, 127]], dtype=np.int8),
    np.array([[2**53, 7]], dtype=np.uint64),
    np.array([[0.1, 3.25]], dtype=np.float32),
    np.array([[0.1, 3.25]], dtype=np.float16),
    np.array([[1.0, 2.0], [3.0, 4.0]], dtype=">f8"),                 # big-endian
    np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    np.arange(30.0).reshape(5, 6)[::2, ::-3],                        # strided, reversed
    np.broadcast_to(np.array([1.0, 2.0]), (3, 2)),                   # zero stride
    np.zeros((0, 3)), np.zeros((3, 0)),
], ids=lambda a: f"{a.dtype}{a.shape}")
def test_round_trip_gives_the_float64_values_bit_for_bit(array):
    m = ts.from_numpy(array)
    out = ts.to_numpy(m)
    assert (m.rows, m.cols) == array.shape
    assert out.dtype == np.float64 and out.shape == array.shape
    np.testing.assert_array_equal(out.view(np.int64), array.astype(np.float64).view(np.int64))


@pytest.mark.parametrize("values, shape", [
    ([[1, 2, 3], [4, 5, 6]], (2, 3)),     # nested lists
    ([1.0, 2.0, 3.0], (1, 3)),            # 1-D: one row
    (np.array([], dtype=float), (1, 0)),
    ((1, 2), (1, 2)),
])
def test_array_likes_and_one_dimensional_arrays(values, shape):
    m = ts.from_numpy(values)
    assert (m.rows, m.cols) == shape
    np.testing.assert_array_equal(ts.to_numpy(m).ravel(), np.ravel(values))


@pytest.mark.parametrize("requires_grad", [True, False])
def test_every_entry_is_a_fresh_node_with_the_given_flag(requires_grad):
    source = np.broadcast_to(np.array([[5.0]]), (2, 2))   # one memory cell behind four entries
    m = ts.from_numpy(source, requires_grad=requires_grad)
    m[0, 0].val = 9.0
    assert ts.to_numpy(m).tolist() == [[9.0, 5.0], [5.0, 5.0]]
    assert tracks(m) == [requires_grad] * 4
    assert all(m[i, j].grad == 0.0 for i in range(2) for j in range(2))


def test_to_numpy_reads_gradients_and_returns_a_copy():
    x = ts.from_numpy([[1.0, 2.0], [3.0, 4.0]])
    ts.backward(ts.sum(x.pow(2)))
    np.testing.assert_array_equal(ts.to_numpy(x, grad=True), [[2.0, 4.0], [6.0, 8.0]])
    out = ts.to_numpy(x)
    out[0, 0] = 100.0
    assert x[0, 0].val == 1.0


@pytest.mark.parametrize("values, error, words", [
    (np.array([[1 + 2j]]), TypeError, "complex128"),
    (np.array([[object()]]), TypeError, "object"),
    (np.array([["a"]]), TypeError, "<U1"),
    (np.array(3.0), ValueError, "0-D"),
    (np.zeros((2, 2, 2)), ValueError, "3-D array of shape (2, 2, 2)"),
    ([[1.0, 2.0], [3.0]], ValueError, "inhomogeneous"),
])
def test_from_numpy_refuses_what_is_not_a_real_matrix(values, error, words):
    with pytest.raises(error, match=None) as caught:
        ts.from_numpy(values)
    assert words in str(caught.value)


def test_to_numpy_refuses_what_is_not_a_matrix():
    with pytest.raises(TypeError, match="to_numpy takes a Matrix, not ndarray"):
        ts.to_numpy(np.zeros((2, 2)))


# --- batches ---------------------------------------------------------------------------------

@pytest.fixture
def dataset():
    """Ten samples whose first feature is their index, so pairing can be checked."""
    X = np.column_stack([np.arange(10.0), np.arange(10.0) * 10])
    y = np.arange(10) % 3
    return X, y


def gathered(pairs):
    xs = np.vstack([ts.to_numpy(x) for x, _ in pairs])
    ys = np.vstack([ts.to_numpy(t) for _, t in pairs])
    return xs, ys


@pytest.mark.parametrize("shuffle, drop_last, sizes", [
    (False, False, [4, 4, 2]),
    (False, True, [4, 4]),
    (True, False, [4, 4, 2]),
    (True, True, [4, 4]),
])
def test_batches_cover_the_samples_once_with_pairs_kept(dataset, shuffle, drop_last, sizes):
    X, y = dataset
    pairs = list(ts.batches(X, y, batch_size=4, shuffle=shuffle, drop_last=drop_last))
    assert [x.rows for x, _ in pairs] == sizes
    xs, ys = gathered(pairs)
    order = xs[:, 0].astype(int)
    assert len(set(order)) == len(order)
    if not shuffle:
        assert order.tolist() == list(range(len(order)))
    np.testing.assert_array_equal(xs, X[order])
    np.testing.assert_array_equal(ys, y[order].reshape(-1, 1))   # labels as an (N, 1) column


def test_inputs_and_targets_do_not_track(dataset):
    x, t = next(ts.batches(*dataset))
    assert not any(tracks(x) + tracks(t))


def test_seeds_repeat_an_order_and_a_generator_moves_on(dataset):
    def order(seed):
        return gathered(list(ts.batches(*dataset, seed=seed)))[0][:, 0].tolist()

    assert order(7) == order(7)
    rng = np.random.default_rng(0)
    assert order(rng) != order(rng)


def test_two_dimensional_targets_stay_as_they_are(dataset):
    X, _ = dataset
    onehot = np.eye(10)
    _, t = next(ts.batches(X, onehot, batch_size=10, shuffle=False))
    np.testing.assert_array_equal(ts.to_numpy(t), onehot)


@pytest.mark.parametrize("X, y, kwargs, error, words", [
    (np.zeros((4, 2)), np.zeros(3), {}, ValueError, "X has 4 samples but y has 3"),
    (np.zeros(4), np.zeros(4), {}, ValueError, "X.reshape(-1, 1)"),
    (np.zeros((4, 2)), np.zeros((4, 1, 1)), {}, ValueError, "y must be 1-D"),
    (np.zeros((4, 2)), np.zeros(4), {"batch_size": 0}, ValueError, "at least 1"),
    (np.zeros((4, 2)), np.zeros(4), {"batch_size": 2.5}, TypeError, "integer"),
    (np.zeros((4, 2), complex), np.zeros(4), {}, TypeError, "X must hold real numbers"),
])
def test_batches_check_their_arguments_when_called(X, y, kwargs, error, words):
    with pytest.raises(error) as caught:
        ts.batches(X, y, **kwargs)   # not iterated: the check must not wait for the first batch
    assert words in str(caught.value)


TOO_LARGE = "does not fit a Matrix, which has at most 2147483647 rows and columns"


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator does not run out as malloc does")
def test_arrays_too_large_for_a_matrix_or_for_memory_are_refused_by_name():
    # Broadcast arrays own no memory, however large their shape: only a conversion needs it.
    result = run_isolated("""
        import resource
        import numpy as np
        import tessaly as ts
        from tessaly import _native

        wide = np.broadcast_to(np.uint8(0), (1, 2**31))       # 16 GiB as float64
        large = np.broadcast_to(np.uint8(0), (2**15, 2**15))  # 8 GiB as float64
        step = ts.compile(ts.NeuralNetwork([ts.Linear(3, 1)]), ts.mse_loss)
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        limit = size + 64 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        calls = {
            "from_numpy wide": lambda: ts.from_numpy(wide),
            "from_numpy long": lambda: ts.from_numpy(wide.T),
            "from_numpy 1-D": lambda: ts.from_numpy(wide[0]),
            "compiled inputs": lambda: step.predict(wide),
            "batches": lambda: ts.batches(wide, [0]),
            "from_numpy large": lambda: ts.from_numpy(large),
            "private from_array": lambda: _native.from_array(large, True),
        }
        for name, call in calls.items():
            try:
                call()
                print(f"{name}: returned")
            except Exception as error:
                print(f"{name}: {type(error).__name__}: {str(error).splitlines()[0]}")
        print("after:", ts.from_numpy([[1.5]])[0, 0].val)
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    outcomes = dict(line.split(": ", 1) for line in result.stdout.splitlines())
    assert outcomes.pop("after") == "1.5"
    for name in ("from_numpy large", "private from_array"):  # numpy's message: the copy failed
        assert outcomes.pop(name).startswith("MemoryError: Unable to allocate 8.00 GiB"), name
    assert outcomes == {
        "from_numpy wide": "ValueError: array of shape (1, 2147483648) " + TOO_LARGE,
        "from_numpy long": "ValueError: array of shape (2147483648, 1) " + TOO_LARGE,
        "from_numpy 1-D": "ValueError: array of shape (2147483648,) " + TOO_LARGE,
        "compiled inputs": "ValueError: inputs of shape (1, 2147483648) " + TOO_LARGE,
        "batches": "ValueError: a batch of X of shape (1, 2147483648) " + TOO_LARGE,
    }
