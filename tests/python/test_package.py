"""The tessaly package: the extension's names as the same objects, over one shared core."""

import os
import re

import _tessaly
import tessaly as ts
from tessaly import _native

ADDITIONS = {
    "backward", "no_grad", "is_grad_enabled", "graph", "draw", "Graph", "GraphNode",
    "from_numpy", "to_numpy", "batches",
    "transpose", "sum", "mean", "add", "subtract", "multiply", "divide", "take",
    "parameters", "summary", "save_weights", "load_weights",
    "manual_seed", "save_checkpoint", "load_checkpoint",
    "cross_entropy", "mse_loss", "l1_loss", "binary_cross_entropy",
    "binary_cross_entropy_with_logits", "optim",
    "Module", "Sequential", "clip_grad_norm", "clip_grad_value", "save_state", "load_state",
    "compile", "CompiledStep", "set_num_threads", "get_num_threads", "fit", "History",
}


def test_every_name_of_the_extension_is_the_same_object():
    names = {name for name in dir(_tessaly) if not name.startswith("_")}
    for name in names:
        assert getattr(ts, name) is getattr(_tessaly, name), name
    assert set(ts.__all__) == names | ADDITIONS
    assert ts.operations.sin is _tessaly.operations.sin


def test_one_core_library_serves_both_modules():
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if "libtessaly_core" in line}
    assert len(mapped) == 1
    (core,) = mapped
    assert os.path.dirname(core) == os.path.dirname(_native.__file__)
    with open(core, "rb") as library:
        assert b"Weight shape mismatch" in library.read()
    # Neither module carries a copy of the core (and with it a node pool of its own).
    for module in (_tessaly, _native):
        with open(module.__file__, "rb") as binary:
            contents = binary.read()
        assert b"libtessaly_core.so" in contents
        assert b"Weight shape mismatch" not in contents


def test_nodes_cross_between_the_modules():
    # Made by _tessaly, switched and walked by _native, freed wherever the last handle goes.
    x = ts.Var(2.0)
    with ts.no_grad():
        constant = x * 3.0
    y = x * 3.0
    walked = ts.graph(y)
    del x, y
    assert [node.op for node in walked] == ["multiply", "leaf"]
    assert len(ts.graph(constant)) == 1


def test_the_api_reference_has_a_generated_entry_for_every_public_name():
    reference = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "api.md")
    with open(reference) as f:
        entries = re.findall(r"^::: tessaly\.(\w+)$", f.read(), re.MULTILINE)
    # Each once, and no top-level entry for a name that is not public.
    assert sorted(entries) == sorted(ts.__all__)


def test_the_version_is_the_installed_distributions():
    from importlib.metadata import PackageNotFoundError, version

    try:
        installed = version("tessaly")
    except PackageNotFoundError:  # a build tree on PYTHONPATH
        installed = "0+unknown"
    assert ts.__version__ == installed
    assert "__version__" not in ts.__all__
