"""The module as a whole: its namespace, docstring, class hierarchy and interpreter check."""

import glob
import os
import subprocess
import textwrap
import types

import pytest

import _tessaly

LAYERS = ["Linear", "ReLU", "LeakyReLU", "Sigmoid", "Tanh", "SiLU", "ELU", "Softmax"]
OPTIMIZERS = [
    "GradientDescentOptimizer",
    "SGDOptimizer",
    "AdagradOptimizer",
    "RMSPropOptimizer",
    "AdamOptimizer",
    "AdamWOptimizer",
]
LOSSES = ["MSELoss", "MAELoss", "BCELoss", "CrossEntropyLoss", "CrossEntropyLossWithLogits"]


def test_namespace_holds_exactly_the_library_names():
    expected = {"Var", "Matrix", "Layer", *LAYERS, "NeuralNetwork", "Optimizer", *OPTIMIZERS,
                "matmul", *LOSSES, "operations"}
    public = {name for name in dir(_tessaly) if not name.startswith("__")}
    assert public == expected
    dunders = {name for name in dir(_tessaly) if name.startswith("__")}
    assert dunders == {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert isinstance(_tessaly.operations, types.ModuleType)
    assert _tessaly.operations.__name__ == "_tessaly.operations"


def test_module_docstring():
    assert _tessaly.__doc__ == (
        "Tessaly is a fully implemented automatic differentiation engine with custom matrices, a "
        "full neural network architecture, and a training pipeline. It comes with Python bindings "
        "via PyBind11, enabling quick, easy network development in Python, backed by C++ for "
        "enhanced speed and performance."
    )


@pytest.mark.parametrize(
    "base, derived",
    [("Layer", name) for name in LAYERS] + [("Optimizer", name) for name in OPTIMIZERS],
)
def test_concrete_classes_derive_from_their_base(base, derived):
    assert issubclass(getattr(_tessaly, derived), getattr(_tessaly, base))


def test_unrelated_classes_stay_apart():
    roots = ["Var", "Matrix", "Layer", "NeuralNetwork", "Optimizer"]
    for a in roots:
        for b in roots:
            if a != b:
                assert not issubclass(getattr(_tessaly, a), getattr(_tessaly, b))
    assert all(not issubclass(getattr(_tessaly, name), _tessaly.Layer) for name in OPTIMIZERS)


def other_cpython():
    """The newest CPython on this machine that is not 3.13, if any."""
    candidates = glob.glob("/root/.pyenv/versions/3.*/bin/python3.*")
    candidates += glob.glob("/usr/bin/python3.*") + glob.glob("/usr/local/bin/python3.*")
    found = {}
    for path in candidates:
        name = os.path.basename(path)
        if not os.access(path, os.X_OK) or not name[len("python"):].replace(".", "").isdigit():
            continue
        version = tuple(int(part) for part in name[len("python"):].split("."))
        if version != (3, 13) and version >= (3, 8):
            found.setdefault(version, path)
    return found[max(found)] if found else None


def test_import_under_another_interpreter_is_refused():
    interpreter = other_cpython()
    if interpreter is None:
        pytest.skip("no CPython other than 3.13 on this machine")
    # Lazy binding lets the initialisation function run far enough to check the version
    # before any symbol missing from the older interpreter is needed.
    script = textwrap.dedent(
        """
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        path = sys.argv[1]
        loader = importlib.machinery.ExtensionFileLoader("_tessaly", path)
        module_location = importlib.util.spec_from_file_location("_tessaly", path, loader=loader)
        try:
            importlib.util.module_from_spec(module_location)
        except ImportError as error:
            print("ImportError")
            print(error)
        else:
            print("loaded")
        print(sys.version)
        """
    )
    result = subprocess.run(
        [interpreter, "-c", script, _tessaly.__file__],
        capture_output=True, text=True, timeout=60, check=True,
    )
    outcome, message, version = result.stdout.rstrip("\n").split("\n", 2)
    assert outcome == "ImportError"
    assert not version.startswith("3.13")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )



def test_import_in_a_subinterpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    interpreter = interpreters.create()
    try:
        failure = interpreters.run_string(
            interpreter, f"import sys; sys.path[:0] = {os.path.dirname(_tessaly.__file__)!r},; import _tessaly"
        )
    finally:
        interpreters.destroy(interpreter)
    assert failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg
