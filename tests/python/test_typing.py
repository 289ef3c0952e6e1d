"""The type information a user's checker sees: the stubs of _tessaly, tessaly's own annotations.

User code is checked with mypy --strict against the installed modules. What the stubs accept must
run, and what they reject must fail at run time too, so each snippet is also executed. stubtest
cannot read the signatures of pybind11 functions, so they are compared here with the ones
pybind11 writes into each docstring.
"""

import ast
import os
import re
import textwrap
import warnings

import pytest

import _tessaly
from helpers import SANITIZED, not_sanitized

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "package", "stubs",
                     "_tessaly-stubs")

CORRECT = textwrap.dedent("""\
    import asyncio
    from collections.abc import Iterator
    from typing import assert_type

    import tessaly as ts

    x = ts.Var(0.5)
    w = ts.Var(-1.5, requires_grad=True)
    y = (w * x + 2).tanh()
    assert_type(1.0 - y, ts.Var)
    assert_type(2 * y / x, ts.Var)
    assert_type(-(y ** 2), ts.Var)
    y.val = 3
    loss = (w * x - 1.0) ** 2
    ts.backward(loss)
    gradient: float = w.grad

    m = ts.Matrix(2, 3)
    m[0] = [1.0, 2, x]
    m[1, 2] = 0.5
    m[1, 1] = w
    assert_type(m[0], ts.Matrix)
    assert_type(m[1, 2], ts.Var)
    assert_type([row for row in m], list[ts.Matrix])
    assert_type(ts.operations.exp(m), ts.Matrix)
    assert_type(ts.operations.abs(var=x), ts.Var)
    assert_type(2.0 * m + 1, ts.Matrix)
    assert_type(m @ ts.Matrix(3, 1), ts.Matrix)

    net = ts.NeuralNetwork([ts.Linear(3, 4), ts.ReLU(), ts.Linear(4, 1)])
    out = m
    for layer in net.layers:
        out = layer.forward(out)
    optimizer = ts.AdamOptimizer(0.01, net, beta1=0.8)
    loss = ts.MSELoss(ts.Matrix(2, 1, requires_grad=False), net.forward(m))
    loss.grad = 1.0
    loss.backward()
    optimizer.optimize()
    optimizer.resetGrad()

    @ts.no_grad()
    def predict(inputs: ts.Matrix) -> ts.Matrix:
        return net.forward(inputs)

    @ts.no_grad()
    def predictions(batches: list[ts.Matrix]) -> Iterator[ts.Matrix]:
        for batch in batches:
            yield net.forward(batch)

    @ts.no_grad()
    async def predict_later(inputs: ts.Matrix) -> ts.Matrix:
        await asyncio.sleep(0)
        return net.forward(inputs)

    with ts.no_grad():
        assert not ts.is_grad_enabled()
    assert_type(predict(m), ts.Matrix)
    assert_type(list(predictions([m])), list[ts.Matrix])
    assert_type(asyncio.run(predict_later(m)), ts.Matrix)
    assert_type(ts.graph(loss).root, ts.GraphNode)

    class Block(ts.Module):
        def __init__(self) -> None:
            self.inner = ts.Linear(3, 3)
            self.gain = ts.Matrix(1, 3)

        def forward(self, x: ts.Matrix) -> ts.Matrix:
            return x + ts.multiply(self.inner.forward(x), self.gain)

    model = ts.Sequential(Block(), ts.Linear(3, 2))
    adamw = ts.optim.AdamW(model, lr=1e-3, weight_decay=0.01)
    schedule = ts.optim.lr_scheduler.CosineAnnealingLR(adamw, T_max=10)
    loss = ts.cross_entropy(model(m), [0, 1])
    ts.backward(loss)
    norm: float = ts.clip_grad_norm(model.parameters(), max_norm=1.0)
    adamw.step()
    adamw.zero_grad()
    schedule.step()
    adamw.lr = schedule.get_last_lr()[0]
    assert_type(dict(model.named_parameters()), dict[str, ts.Matrix])
    assert_type(ts.mse_loss(model(m), [[0.0, 1.0], [1.0, 0.0]], reduction="sum"), ts.Var)
""")

SETUP = textwrap.dedent("""\
    import pathlib

    import tessaly as ts

    v = ts.Var(1.0)
    loss = v * v
    m = ts.Matrix(2, 2)
    net = ts.NeuralNetwork([ts.Linear(2, 2)])
""")

# (a line of user code, the mypy error code it must get, the exception it raises when run)
WRONG = {
    "method-name-typo": ("loss.backwards()", "attr-defined", AttributeError),
    "string-size": ('ts.Matrix("a", 2)', "arg-type", TypeError),
    "float-size": ("ts.Matrix(2.5, 2)", "arg-type", TypeError),
    "float-power": ("v ** 0.5", "operator", TypeError),
    "Var-power": ("v ** v", "operator", TypeError),
    "read-only-shape": ("m.rows = 3", "misc", AttributeError),
    "read-only-weights": ("ts.Linear(2, 2).W = m", "misc", AttributeError),
    "Layer-has-no-constructor": ("ts.Layer()", "abstract", TypeError),
    "Optimizer-has-no-constructor": ("ts.Optimizer()", "abstract", TypeError),
    "alpha-is-required": ("ts.LeakyReLU()", "call-arg", TypeError),
    "three-indices": ("m[0, 1, 2]", "index", RuntimeError),
    "float-index": ("m[1.0, 0]", "index", RuntimeError),
    "row-of-strings": ('m[0] = ["a", "b"]', "list-item", RuntimeError),
    "entry-wise-product": ("m * m", "operator", TypeError),
    "number-minus-matrix": ("1 - m", "operator", TypeError),
    "operations-of-a-number": ("ts.operations.sin(1.0)", "call-overload", TypeError),
    "path-like-weights-file": ('net.saveWeights(pathlib.Path("w.bin"))', "arg-type", TypeError),
    "backward-of-a-matrix": ("ts.backward(m)", "arg-type", TypeError),
    "optimizer-over-a-number": ("ts.optim.Adam(3, lr=0.1)", "arg-type", TypeError),
    "reduction-typo": ('ts.mse_loss(m, m, reduction="avg")', "arg-type", ValueError),
}


# Where each wrong line lands in the program checked: after the setup, in order.
LINE_NUMBERS = {line: SETUP.count("\n") + 1 + k for k, (line, _, _) in enumerate(WRONG.values())}


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """mypy --strict over the correct program and the wrong lines: {file: {line: codes}}."""
    if SANITIZED:
        pytest.skip(not_sanitized.kwargs["reason"])
    api = pytest.importorskip("mypy.api")
    folder = tmp_path_factory.mktemp("typing")
    (folder / "correct.py").write_text(CORRECT)
    (folder / "wrong.py").write_text(SETUP + "".join(line + "\n" for line, _, _ in WRONG.values()))
    stdout, stderr, _ = api.run([
        "--strict", "--config-file=", "--cache-dir", str(folder / "cache"),
        "--no-error-summary", str(folder / "correct.py"), str(folder / "wrong.py"),
    ])
    assert not stderr
    errors = {}
    for match in re.finditer(r"^(.+):(\d+): error: .*\[([\w-]+)\]$", stdout, re.M):
        path, line, code = match.groups()
        errors.setdefault(os.path.basename(path), {}).setdefault(int(line), set()).add(code)
    # Nothing in the stubs or the package itself.
    assert set(errors) <= {"correct.py", "wrong.py"}, stdout
    return errors, stdout


def test_correct_code_passes_the_checker_and_runs(mypy_errors):
    errors, report = mypy_errors
    assert "correct.py" not in errors, report
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        exec(compile(CORRECT, "correct.py", "exec"), {})


@pytest.mark.parametrize("line, code, raised", WRONG.values(), ids=WRONG.keys())
def test_wrong_code_is_flagged_and_fails_when_run(mypy_errors, line, code, raised):
    errors, report = mypy_errors
    assert errors.get("wrong.py", {}).get(LINE_NUMBERS[line]) == {code}, report
    namespace = {}
    exec(compile(SETUP, "wrong.py", "exec"), namespace)
    with pytest.raises(raised):
        exec(compile(line, "wrong.py", "exec"), namespace)


def test_the_setup_of_the_wrong_lines_is_not_flagged(mypy_errors):
    errors, report = mypy_errors
    assert set(errors.get("wrong.py", {})) == set(LINE_NUMBERS.values()), report


# How the docstrings spell a type (with "_tessaly." dropped), where the stubs say more on purpose.
CORRECTIONS = {
    "typing.SupportsFloat | typing.SupportsIndex": "_Float",
    "typing.SupportsInt | typing.SupportsIndex": "_Int",  # no float, which has __int__
    "tuple": "_Entry",  # only a pair of integers gets through
    "collections.abc.Sequence": "Sequence[Var | _Float]",
    "collections.abc.Sequence[Layer]": "Iterable[Layer]",  # generators and sets are drained
}
NO_DEFAULT = object()


def split_parameters(text):
    """"a: T, b: list[U, V] = 1" into its parameters, commas inside brackets kept."""
    parts, depth, start = [], 0, 0
    for k, char in enumerate(text):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:k].strip())
            start = k + 1
    return parts + [text[start:].strip()] if text.strip() else parts


def documented(function, method):
    """Each overload in a pybind11 docstring as (parameters, return type), without self; each
    parameter as (name, or None if it has none, type, default)."""
    lines = function.__doc__.splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        lines = [line.split(". ", 1)[1] for line in lines if re.match(r"\d+\. \w*\(", line)]
    else:
        lines = lines[:1]
    overloads = []
    for line in lines:
        parameters, returns = re.fullmatch(r"\w*\((.*)\) -> (.+)", line).groups()
        found = []
        for parameter in split_parameters(parameters)[1 if method else 0:]:
            name, _, rest = parameter.partition(": ")
            kind, _, default = rest.partition(" = ")
            found.append((None if re.fullmatch(r"arg\d+", name) else name, spelled(kind),
                          ast.literal_eval(default) if default else NO_DEFAULT))
        overloads.append((tuple(found), spelled(returns)))
    return overloads


def spelled(kind):
    kind = kind.replace("_tessaly.", "")
    return CORRECTIONS.get(kind, kind)


def runtime_members():
    """{"Class.member" or "function": the documented overloads, or ("property", get, set)}."""
    members = {}
    for module, prefix in ((_tessaly, ""), (_tessaly.operations, "operations.")):
        for name, value in vars(module).items():
            if isinstance(value, type):
                for member, attribute in vars(value).items():
                    qualified = f"{prefix}{name}.{member}"
                    if isinstance(attribute, property):
                        [(_, read)] = documented(attribute.fget, True)
                        written = None
                        if attribute.fset:
                            [([(_, written, _)], _)] = documented(attribute.fset, True)
                        members[qualified] = ("property", read, written)
                    elif callable(attribute) and re.match(rf"{member}\(", attribute.__doc__ or ""):
                        members[qualified] = documented(attribute, True)
            elif callable(value) and not name.startswith("_"):
                members[prefix + name] = documented(value, False)
    return members


def declared(function, method):
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [NO_DEFAULT] * (len(positional) - len(arguments.defaults)) + [
        ast.literal_eval(default) for default in arguments.defaults]
    skip = 1 if method else 0  # self
    found = tuple(
        (None if argument in arguments.posonlyargs else argument.arg,
         ast.unparse(argument.annotation), default)
        for argument, default in zip(positional[skip:], defaults[skip:]))
    return found, ast.unparse(function.returns)


def stub_members():
    """The stubs in the form of runtime_members()."""
    members = {}

    def collect(body, prefix, method):
        for node in body:
            if isinstance(node, ast.ClassDef):
                collect(node.body, f"{prefix}{node.name}.", True)
            elif isinstance(node, ast.FunctionDef):
                decorators = [ast.unparse(decorator) for decorator in node.decorator_list]
                qualified = prefix + node.name
                if "property" in decorators:
                    members[qualified] = ("property", ast.unparse(node.returns), None)
                elif f"{node.name}.setter" in decorators:
                    members[qualified] = members[qualified][:2] + (
                        ast.unparse(node.args.posonlyargs[1].annotation),)
                else:
                    members.setdefault(qualified, []).append(declared(node, method))

    for name, prefix in (("__init__.pyi", ""), ("operations.pyi", "operations.")):
        with open(os.path.join(STUBS, name)) as file:
            collect(ast.parse(file.read()).body, prefix, False)
    return members


RUNTIME, STUBBED = runtime_members(), stub_members()


@pytest.mark.parametrize("name", sorted(RUNTIME))
def test_the_stubs_have_the_documented_signature(name):
    assert STUBBED.get(name) == RUNTIME[name]
