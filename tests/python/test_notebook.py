"""examples/notebook.ipynb: stored without outputs, and run cell by cell in a real kernel."""

import os
import pathlib
import shutil

import nbclient
import nbformat

import _tessaly
import tessaly

NOTEBOOK = pathlib.Path(__file__).parents[2] / "examples" / "notebook.ipynb"
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def code_cells(notebook):
    return [cell for cell in notebook.cells if cell.cell_type == "code"]


def test_stored_without_outputs():
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(notebook)
    cells = code_cells(notebook)
    assert cells
    assert [(cell.outputs, cell.execution_count) for cell in cells] == [([], None)] * len(cells)


def test_every_cell_runs_and_shows_its_graph_table_and_plot(tmp_path, monkeypatch):
    # The kernel is this interpreter (jupyter_client starts the "python3" kernel with
    # sys.executable) in another folder: a relative PYTHONPATH would give it another tessaly.
    folders = [os.path.dirname(os.path.dirname(os.path.abspath(tessaly.__file__))),
               os.path.dirname(os.path.abspath(_tessaly.__file__))]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([*folders, os.environ.get("PYTHONPATH", "")]))
    if SANITIZED:
        # The kernel runs under the preloaded sanitizers too, so a memory error or undefined
        # behaviour kills it and fails this test. Its leak scan is off: at exit its own daemon
        # threads still hold interpreter objects, which a kernel that only prints 1 + 1 reports
        # as well, and nothing reads a kernel's exit status. Every tessaly call the notebook
        # makes is leak-checked in this process by the other tests.
        monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    notebook.cells.append(nbformat.v4.new_code_cell(
        "import os, _tessaly\n"
        "print(ts.__file__, _tessaly.__file__, os.environ.get('LD_PRELOAD', ''), sep='\\n')"))
    client = nbclient.NotebookClient(notebook, kernel_name="python3", timeout=120,
                                     resources={"metadata": {"path": str(tmp_path)}})
    client.execute()  # raises CellExecutionError at the first cell that fails
    cells = code_cells(notebook)
    assert [cell.execution_count for cell in cells] == list(range(1, len(cells) + 1))
    assert cells.pop().outputs[0].text.splitlines() == [
        tessaly.__file__, _tessaly.__file__, os.environ.get("LD_PRELOAD", "")]

    def shown(start):
        """The data of every rich output of the cell whose code starts with `start`."""
        cell, = (cell for cell in cells if cell.source.startswith(start))
        return [output.data for output in cell.outputs if "data" in output]

    graph, = shown("ts.graph(f)")
    assert graph["text/plain"].startswith("Graph(7 nodes, root add")
    if shutil.which("dot"):
        assert graph["image/svg+xml"].count('class="node"') == 7
    else:
        assert "image/svg+xml" not in graph and "no picture" in graph["text/plain"]
    table, = shown("rng = ")
    assert table["text/html"].startswith("<table>") and "Linear(2, 16)" in table["text/plain"]
    too_big, = shown("inputs, targets")
    assert list(too_big) == ["text/plain"] and "\nno picture: " in too_big["text/plain"]
    plot, = shown("fig, ax")
    assert "image/png" in plot
