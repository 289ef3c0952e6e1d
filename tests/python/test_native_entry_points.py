"""The private functions of tessaly._native, called the wrong way: each raises a clear Python
exception, none crashes. The package never calls them so; a user reaching past it may."""

import json

from test_reliability import SANITIZED, run_isolated

# name: (call, exception raised). Each call runs in one child interpreter; `m` is a 2 x 3
# matrix, `x` four rows of three inputs for `compiled`, a Linear(3, 2) in a network.
CASES = {
    "take row past the end": ("n.take(m, [2], n.Axis.ROWS)", "IndexError"),
    "take negative column": ("n.take(m, [-1], n.Axis.COLUMNS)", "IndexError"),
    "take index past 32 bits": ("n.take(m, [2**31], n.Axis.ROWS)", "TypeError"),
    "take unknown axis": ("n.take(m, [0], n.Axis(2))", "ValueError"),
    "take from None": ("n.take(None, [0], n.Axis.ROWS)", "TypeError"),
    "sum along unknown axis": ("n.sum_along(m, n.Axis(-1))", "ValueError"),
    "transpose None": ("n.transpose(None)", "TypeError"),
    "multiply mismatched": ("n.multiply(m, Matrix(3, 2))", "RuntimeError"),
    "divide by None": ("n.divide(m, None)", "TypeError"),
    "from_array 3-D": ("n.from_array(np.zeros((2, 2, 2)), True)", "ValueError"),
    "from_array strings": ("n.from_array(np.array([['1.5']]), True)", "TypeError"),
    "from_array complex": ("n.from_array(np.array([[1j]]), True)", "TypeError"),
    "from_array None": ("n.from_array(None, True)", "TypeError"),
    "from_array too wide": ("n.from_array(np.broadcast_to(0.0, (1, 2**31)), True)", "ValueError"),
    "to_array None": ("n.to_array(None, False)", "TypeError"),
    "set_values wrong shape": ("n.set_values(m, np.zeros((3, 2)))", "ValueError"),
    "set_values objects": ("n.set_values(m, np.zeros((2, 3), dtype=object))", "TypeError"),
    "set_grads into None": ("n.set_grads(None, np.zeros((2, 3)))", "TypeError"),
    "set_values half-built": ("n.set_values(Matrix.__new__(Matrix), np.zeros((2, 3)))",
                              "TypeError"),
    "mse_loss mismatched": ("n.mse_loss(m, Matrix(3, 3), n.Reduction.MEAN)", "ValueError"),
    "l1_loss unknown reduction": ("n.l1_loss(m, m, n.Reduction(2))", "ValueError"),
    "cross_entropy unknown reduction": ("n.cross_entropy(m, [0, 0], n.Reduction(-1))",
                                        "ValueError"),
    "cross_entropy class past the end": ("n.cross_entropy(m, [3, 0], n.Reduction.SUM)",
                                         "ValueError"),
    "cross_entropy too few classes": ("n.cross_entropy(m, [0], n.Reduction.SUM)", "ValueError"),
    "binary_cross_entropy None": ("n.binary_cross_entropy(m, None, n.Reduction.MEAN)",
                                  "TypeError"),
    "backward None": ("n.backward(None)", "TypeError"),
    "graph limit below -1": ("n.graph(Var(1.0), -2)", "ValueError"),
    "graph limit past 64 bits": ("n.graph(Var(1.0), 2**64)", "TypeError"),
    "alpha of a Linear": ("n.activation_alpha(Linear(1, 1))", "TypeError"),
    "state of None": ("n.optimizer_state(None)", "TypeError"),
    "share mismatched": ("n.share_entries(m, Matrix(3, 2))", "ValueError"),
    "restore nothing": ("n.restore_optimizer(adam, {}, None, [])", "ValueError"),
    "write into a missing directory": ("n.write_file_atomically('/nonexistent/w.bin', b'')",
                                       "RuntimeError"),
    "negative seed": ("n.manual_seed(-1)", "TypeError"),
    "update missing a state": ("n.MatrixUpdate('adam', [m], [[z]], [True])", "ValueError"),
    "update state transposed": ("n.MatrixUpdate('sgd', [m], [[np.zeros((3, 2)).T]], [True])",
                                "ValueError"),
    "update state float32": ("n.MatrixUpdate('sgd', [m], [[z.astype(np.float32)]], [True])",
                             "ValueError"),
    "update state read-only": ("n.MatrixUpdate('sgd', [m], [[readonly]], [True])", "ValueError"),
    "update decays mismatched": ("n.MatrixUpdate('sgd', [m], [[z]], [True, True])", "ValueError"),
    "update over None": ("n.MatrixUpdate('sgd', [None], [[z]], [True])", "TypeError"),
    "update unknown rule": ("n.MatrixUpdate('nope', [], [], [])", "ValueError"),
    "norm over None": ("n.gradient_norm([m, None], 2.0)", "TypeError"),
    "scale None": ("n.scale_gradients([None], 2.0)", "TypeError"),
    "compile None": ("n.CompiledNetwork([None])", "TypeError"),
    "output width mismatched": ("compiled.output_width(4, 5)", "RuntimeError"),
    "predict mismatched": ("compiled.predict(np.zeros((4, 5)))", "RuntimeError"),
    "predict 1-D": ("compiled.predict(np.zeros(3))", "ValueError"),
    "predict strings": ("compiled.predict(np.array([['a'] * 3]))", "TypeError"),
    "predict too many rows": ("compiled.predict(np.broadcast_to(0.0, (2**31, 3)))", "ValueError"),
    "unknown loss": ("compiled.loss_and_grad(x, 'nope', 0.0, True, None, None, True)",
                     "ValueError"),
    "labels mismatched": ("compiled.loss_and_grad(x, 'squared_error', 0.0, True, "
                          "np.zeros((3, 2)), None, True)", "RuntimeError"),
    "class past 32 bits": ("compiled.loss_and_grad(x, 'logit_cross_entropy', 0.0, True, None, "
                           "np.array([0, 0, 0, 2**32]), True)", "ValueError"),
    "fractional classes": ("compiled.loss_and_grad(x, 'logit_cross_entropy', 0.0, True, None, "
                           "np.array([0, 0, 0, 1.5]), True)", "TypeError"),
    "too few classes": ("compiled.loss_and_grad(x, 'logit_cross_entropy', 0.0, True, None, "
                        "[0, 1], True)", "ValueError"),
    "order past the rows": ("train(order=np.array([0, 1, 2, 4]))", "ValueError"),
    "order past 64 bits": ("train(order=np.array([0, 1, 2, 2**64 - 1], dtype=np.uint64))",
                           "ValueError"),
    "fractional order": ("train(order=np.array([0, 1, 2, 3.5]))", "TypeError"),
    "batch size 0": ("train(batch_size=0)", "ValueError"),
    "batches past the epoch": ("train(last_batch=3)", "ValueError"),
    "no optimizer": ("train(network_optimizer=None)", "ValueError"),
    "two optimizers": ("train(update=n.MatrixUpdate('sgd', [m], [[z]], [True]))", "ValueError"),
    "thread count 0": ("n.set_num_threads(0)", "ValueError"),
    "weights size below the data": ("n.weights_mismatch(net, bytes(8), 7)", "ValueError"),
    "weights size negative": ("n.describe_weights(b'', -1)", "TypeError"),
    "weights from text": ("n.weights_mismatch(net, 'abc', 3)", "TypeError"),
    "weights that do not fit": ("n.load_checked_weights(net, bytes(4))", "ValueError"),
    "weights of a huge record": ("n.describe_weights(b'\\1\\0\\0\\0' + b'\\xff\\xff\\xff\\x7f' "
                                 "* 3, 2**63)", "returned"),
    "weights of None": ("n.load_checked_weights(None, bytes(4))", "TypeError"),
}

SCRIPT = """
import json, resource, sys
import numpy as np
from _tessaly import AdamOptimizer, Linear, Matrix, NeuralNetwork, Var
from tessaly import _native as n

if not {sanitized}:
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 256 * 2**20,) * 2)
m = Matrix(2, 3)
z = np.zeros((2, 3))
readonly = np.zeros((2, 3))
readonly.flags.writeable = False
net = NeuralNetwork([Linear(3, 2)])
adam = AdamOptimizer(0.1, net)
compiled = n.CompiledNetwork(list(net.layers))
x = np.zeros((4, 3))

def train(**changed):
    arguments = dict(inputs=x, loss="squared_error", eps=0.0, mean=True, labels=np.zeros((4, 2)),
                     classes=None, order=np.arange(4), batch_size=2, first_batch=0, last_batch=2,
                     network_optimizer=adam, update=None, settings=[], next_step=1)
    arguments.update(changed)
    return compiled.train(**arguments)

outcomes = {{}}
for name, (call, _) in json.loads({cases!r}).items():
    print(name, file=sys.stderr, flush=True)  # the last name printed is the one that crashed
    try:
        eval(call)
        outcomes[name] = "returned"
    except Exception as error:
        outcomes[name] = type(error).__name__
print(json.dumps(outcomes))
"""


def test_every_private_entry_point_refuses_bad_arguments_with_an_exception():
    script = SCRIPT.format(sanitized=SANITIZED, cases=json.dumps(CASES))
    result = run_isolated(script, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout) == {name: raised for name, (_, raised) in CASES.items()}
