"""The small examples run as a user would run them, warnings turned into errors."""

import os
import subprocess
import sys

import pytest

from helpers import not_sanitized

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def run(name, *args):
    result = subprocess.run(
        [sys.executable, "-W", "error", os.path.join(EXAMPLES, name), *args],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("name", ["scalar_autodiff.py", "handwritten_model.py"])
def test_small_examples_run(name):
    assert run(name)


def test_checkpoint_example_restores_and_resumes_exactly():
    output = run("checkpoint.py")
    assert "same predictions after loading: True" in output
    assert "refused: weights file" in output
    assert "the same weights as never stopping, bit for bit: True" in output


def test_graph_picture_finds_the_stopped_node_and_draws_it(tmp_path):
    pytest.importorskip("graphviz")
    picture = tmp_path / "picture.svg"
    output = run("graph_picture.py", str(picture))
    assert "stalled" in output and "x.grad = 24" in output
    assert "#f4a6a6" in picture.read_text()


def test_numpy_regression_fits_the_curve():
    output = run("numpy_regression.py")
    worst = float(output.split("largest error on a grid of 9 points: ")[1].split()[0])
    assert worst < 0.3


def test_readme_example_runs_and_learns_xor(tmp_path):
    with open(os.path.join(EXAMPLES, "..", "README.md")) as readme:
        text = readme.read()
    code = "".join(block.split("```", 1)[0] for block in text.split("```python\n")[1:])
    output = subprocess.run([sys.executable, "-W", "error", "-c", code], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120, check=True).stdout
    assert output.splitlines()[0] == "15.0 8.0"
    assert output.splitlines()[-1] == "[0 1 1 0]"
    assert (tmp_path / "xor.bin").stat().st_size == 4 + (16 + 8 * 16 + 8 * 8) + (16 + 8 * 16 + 8 * 2)


def test_custom_model_trains_and_reloads_from_safetensors():
    output = run("custom_model.py", "--quick")
    accuracy = float(output.split("test accuracy: ")[1].split("%")[0])
    assert accuracy > 80.0
    assert "reloaded model predicts the same: True" in output


def test_compiled_training_matches_the_graph_and_learns():
    output = run("compiled_training.py", "--quick")
    graph, compiled = output.splitlines()[0].removeprefix("graph loss ").split(", compiled loss ")
    assert graph == compiled
    assert "on the compiled path" in output
    assert float(output.split("test accuracy ")[1].split("%")[0]) > 85.0


def test_the_main_job_checks_its_compiled_step_and_trains_on_it():
    output = run("train_digits.py")
    assert "loss equal to the bit" in output and "largest relative difference 0.0e+00" in output
    assert "on the compiled path" in output
    assert float(output.split("test accuracy: ")[1].split("%")[0]) > 95.0


@not_sanitized
def test_sweep_trains_a_small_grid_on_local_cores():
    output = run("sweep.py", "--quick")
    assert "4 models on" in output and "plot: " in output
