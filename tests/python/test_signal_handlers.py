"""Signal handlers that call the library while a long operation runs: long loops run them at
their interrupt checks. Each case runs in a child process, where a crash fails only its test."""

import textwrap

import pytest

from helpers import run_isolated

# Runs `operation()` while SIGALRM fires 0.1 ms after the last handler run ended, so that a
# signal is pending at every interrupt check of the operation, and none during a handler (a
# handler run inside another would start it again from the middle). Each handler run calls
# `action()` once `under_way()` says the operation has begun, and records "ran" or the
# RuntimeError it raised.
PRELUDE = """
import signal
import tessaly as ts
from _tessaly import Matrix, SGDOptimizer, Linear, NeuralNetwork, Var
from tessaly import _native

outcomes = []

def while_alarms(operation, action, under_way=lambda: True, catch=True):
    def handler(signum, frame):
        try:
            if under_way():
                try:
                    action()
                    outcomes.append("ran")
                except RuntimeError as error:
                    outcomes.append(str(error))
                    if not catch:
                        raise
        finally:
            signal.setitimer(signal.ITIMER_REAL, 1e-4)
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 1e-4)
    try:
        return operation()
    finally:
        signal.signal(signal.SIGALRM, signal.SIG_IGN)  # a signal still pending runs nothing
        signal.setitimer(signal.ITIMER_REAL, 0)

# x, then 200,000 nodes each 1.0 times the last: a pass over them checks four times. Returns x,
# the node below the root (it gets gradient as soon as a pass starts) and the root.
def chain():
    x = Var(1.0)
    y = x
    for _ in range(199_999):
        y = y * 1.0
    return x, y, y * 1.0

PASSES = {
    "ts.backward": ts.backward,
    "Var.backward": lambda root: (setattr(root, "grad", 1.0), root.backward()),
}
"""

RUNNING = "a backward pass is already running on this thread"
CLEARING = "cannot clear gradients or history while a backward pass is running on this thread"


def run(script):
    result = run_isolated(PRELUDE + textwrap.dedent(script), timeout=60, memory=512 * 2**20)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("outer", ["ts.backward", "Var.backward"])
def test_a_backward_pass_started_from_a_handler_is_refused_and_the_running_one_completes(outer):
    lines = run(f"""
        x, below, root = chain()
        def passes_from_the_handler():
            for name, backward in PASSES.items():
                try:
                    backward(Var(2.0) * 3.0)
                except RuntimeError as error:
                    outcomes.append(f"{{name}}: {{error}}")
        while_alarms(lambda: PASSES["{outer}"](root), passes_from_the_handler)
        print(x.grad)
        print(*sorted(set(outcomes) - {{"ran"}}), sep="\\n")
    """)
    assert lines == ["1.0", f"Var.backward: {RUNNING}", f"ts.backward: {RUNNING}"]


@pytest.mark.parametrize("outer", ["ts.backward", "Var.backward"])
def test_history_cannot_be_cleared_from_a_handler_while_a_pass_runs(outer):
    lines = run(f"""
        import pickle
        x, below, root = chain()
        layer = Linear(1, 1)
        layer.W[0, 0] = below
        holder = Matrix(1, 1)
        holder[0, 0] = below
        net = NeuralNetwork([Linear(2, 1)])
        fitting = ts.optim.SGD(net, lr=0.1)  # compiled training clears gradients at each step
        mixed = Matrix(1, 2)
        mixed[0, 1] = Var(2.0, False)
        clearing = {{
            "Var.resetGradAndParents": below.resetGradAndParents, "Var.noGrad": below.noGrad,
            "Matrix.resetGradAndParents": holder.resetGradAndParents,
            "optimizer resetGrad": SGDOptimizer(0.1, NeuralNetwork([layer])).resetGrad,
            "ts.optim zero_grad": ts.optim.SGD([holder], lr=0.1).zero_grad,
            "ts.fit": lambda: ts.fit(net, [[1.0, 2.0]], [[1.0]], loss=ts.mse_loss,
                                     optimizer=fitting, epochs=1, progress=False),
        }}
        def clear_from_the_handler():
            for name, clear in clearing.items():
                try:
                    clear()
                except RuntimeError as error:
                    outcomes.append(f"{{name}}: {{error}}")
            pickle.loads(pickle.dumps(mixed))  # builds a new matrix: nothing to refuse
        while_alarms(lambda: PASSES["{outer}"](root), clear_from_the_handler,
                     under_way=lambda: below.grad != 0 and x.grad == 0)
        print(x.grad, fitting.step_count, "ran" in outcomes)
        print(*sorted(set(outcomes) - {{"ran"}}), sep="\\n")
    """)
    assert lines == ["1.0 0 True"] + sorted(f"{name}: {CLEARING}" for name in [
        "Var.resetGradAndParents", "Var.noGrad", "Matrix.resetGradAndParents",
        "optimizer resetGrad", "ts.optim zero_grad", "ts.fit"])


def test_a_handler_that_lets_the_refusal_through_stops_the_pass_and_the_next_one_runs():
    lines = run("""
        x, below, root = chain()
        try:
            while_alarms(lambda: ts.backward(root), lambda: ts.backward(Var(2.0) * 3.0),
                         under_way=lambda: root.grad != 0, catch=False)
        except RuntimeError as error:
            print(error, x.grad)
        ts.backward(root)
        print(x.grad)
    """)
    assert lines == [f"{RUNNING} 0.0", "1.0"]


def test_rewriting_an_operand_of_a_product_from_a_handler_leaves_the_product_as_it_began():
    # The product checks twice, after about 160 and 330 of its 400 rows; the handler rewrites
    # the last row of the left operand with new nodes.
    lines = run("""
        def operands():
            a, b = Matrix(400, 400), Matrix(400, 1)
            for i in range(400):
                a[i] = [((i * 7 + j * 3) % 23) / 10 for j in range(400)]
                b[i] = [(i % 5) / 4]
            return a, b

        def product_and_grads(a, b):
            c = a @ b
            ts.backward(_native.sum_all(c))
            return [c[i, 0].val for i in range(400)], [b[k, 0].grad for k in range(400)]

        expected = product_and_grads(*operands())
        a, b = operands()
        nodes_before = _native.live_nodes()
        made = []  # nodes made so far whenever the handler ran; the product makes 320,000
        def rewrite_last_row():
            made.append(_native.live_nodes() - nodes_before)
            a[399] = [9.0] * 400
        c = while_alarms(lambda: a @ b, rewrite_last_row,
                         under_way=lambda: _native.live_nodes() > nodes_before + 10_000)
        ts.backward(_native.sum_all(c))
        print(([c[i, 0].val for i in range(400)], [b[k, 0].grad for k in range(400)]) == expected)
        print(a[399, 0].val, min(made) < 320_000)
        del a, b, c
        print(_native.live_nodes() - nodes_before)
    """)
    # Every node the product made is released, and with it the operands' 160,400: they were
    # made before nodes_before was read.
    assert lines == ["True", "9.0 True", str(-160_400)]
