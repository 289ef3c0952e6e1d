"""Helpers shared by the test files: matrices from nested lists, their values and gradients read
back as nested lists, backward passes, central differences, scripts run in a child process
(isolated and limited, or without privileges) and what a notebook shows for a value.

Importable as `helpers` because pytest's default import mode puts each test file's directory
(it has no __init__.py) on sys.path.
"""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from _tessaly import Matrix, Var


# Every optimizer of _tessaly: its name, the ts.optim class that steps by the same rule (None for
# none), and settings other than its defaults, in the order of its arguments after the model.
# A new optimizer adds its row here (test_optim.py checks that every one has a row).
NETWORK_OPTIMIZERS = [
    ("GradientDescentOptimizer", "GradientDescent", {}),
    ("SGDOptimizer", "SGD", {"momentum": 0.9, "weight_decay": 0.05}),
    ("AdagradOptimizer", "Adagrad", {"epsilon": 1e-6}),
    ("RMSPropOptimizer", "RMSprop", {"decay_rate": 0.8, "epsilon": 1e-6}),
    ("AdamOptimizer", "Adam", {"beta1": 0.8, "beta2": 0.99, "epsilon": 1e-6}),
    ("AdamWOptimizer", "AdamW",
     {"beta1": 0.8, "beta2": 0.99, "epsilon": 1e-6, "weight_decay": 0.3}),
]


def matrix(rows, requires_grad=True):
    """A Matrix holding `rows`, a list of equally long lists of numbers."""
    m = Matrix(len(rows), len(rows[0]) if rows else 0, requires_grad)
    for i, row in enumerate(rows):
        m[i] = row
    return m


def values(m):
    return [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]


def grads(m):
    return [[m[i, j].grad for j in range(m.cols)] for i in range(m.rows)]


def total(m):
    """Every entry of `m` added row by row into one Var; the untracked start records nothing."""
    result = Var(0.0, False)
    for i in range(m.rows):
        for j in range(m.cols):
            result = result + m[i, j]
    return result


def seeded_backward(root):
    """Seeds `root` with gradient 1.0 and runs backward from it; returns `root`."""
    root.grad = 1.0
    root.backward()
    return root


def backward_from_sum(m):
    """Runs backward from the sum of every entry, so each entry receives d(sum)/d(entry)."""
    return seeded_backward(total(m))


def central_difference(f, x, h=1e-6):
    """The derivative of `f` at `x` estimated from f(x + h) and then f(x - h)."""
    return (f(x + h) - f(x - h)) / (2 * h)


def with_entry(rows, i, j, value):
    """A copy of the nested list `rows` whose entry (i, j) is `value`."""
    copy = [list(row) for row in rows]
    copy[i][j] = value
    return copy


def metric_example():
    """x, y = 2x, loss = y*y, and a logged metric = y + 1: a use of y that the loss does not reach.

    Returns (x, y, loss, metric).
    """
    x = Var(3.0)
    y = x * 2.0
    loss = y * y
    metric = y + 1.0
    return x, y, loss, metric


def run_unprivileged(script, *args, timeout=60):
    """Runs `script` (with `args` in sys.argv) in a fresh interpreter that the file permissions
    bind, and returns the finished process.

    As root the interpreter starts with every capability dropped (setpriv): still the owner of
    what the test made, but refused where its permission bits say no, as any user is. The
    interpreter is not run as another user because it may live where only root can read
    (a CPython under /root). Skips when running as root without setpriv.
    """
    command = [sys.executable, "-c", textwrap.dedent(script), *args]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("root writes anywhere, and setpriv is missing to drop that")
        command = [setpriv, "--inh-caps=-all", "--bounding-set=-all", "--", *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout)


def notebook_display(value):
    """What a notebook receives for `value` as a cell's result: its data by MIME type."""
    from IPython.core.formatters import DisplayFormatter
    data, _ = DisplayFormatter().format(value)
    return data


SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# For tests whose work is done in other interpreters (worker processes, a type checker) and takes
# no path through the library that the rest of the suite does not take in-process: under the
# sanitizer each of those interpreters costs half a minute, and the normal stage runs them.
not_sanitized = pytest.mark.skipif(
    SANITIZED, reason="other interpreters only: the normal stage runs it, the sanitized one "
    "covers its library paths in-process")

# Set in the child once the library is loaded: `memory` more bytes of address space at most.
_MEMORY_LIMIT = """
import resource as _resource
import tessaly as _tessaly
with open("/proc/self/status") as _status:
    _size = next(int(l.split()[1]) * 1024 for l in _status if l.startswith("VmSize:"))
_resource.setrlimit(_resource.RLIMIT_AS, (_size + {memory}, _size + {memory}))
"""


def run_isolated(script, timeout=120, memory=None):
    """Runs `script` in a fresh interpreter, so that a crash fails the test, not the whole run.

    With `memory` (bytes) the child may map that much more than it holds once the library is
    loaded, unless under AddressSanitizer, whose shadow memory needs terabytes of address space.
    """
    code = textwrap.dedent(script)
    if memory is not None and not SANITIZED:
        code = _MEMORY_LIMIT.format(memory=memory) + code
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)
