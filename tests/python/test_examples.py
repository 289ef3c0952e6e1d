"""The small examples run as a user would run them, warnings turned into errors."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def run(name, *args):
    return subprocess.run(
        [sys.executable, "-W", "error", os.path.join(EXAMPLES, name), *args],
        capture_output=True, text=True, timeout=120, check=True,
    ).stdout


@pytest.mark.parametrize("name", ["scalar_autodiff.py", "handwritten_model.py"])
def test_small_examples_run(name):
    assert run(name)


def test_graph_picture_finds_the_stopped_node_and_draws_it(tmp_path):
    pytest.importorskip("graphviz")
    picture = tmp_path / "picture.svg"
    output = run("graph_picture.py", str(picture))
    assert "stalled" in output and "x.grad = 24" in output
    assert "#f4a6a6" in picture.read_text()
