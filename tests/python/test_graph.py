"""The recorded graph as data (ts.graph) and as a picture (ts.draw)."""

import shutil
import sys
import warnings

import pytest

import tessaly as ts
from helpers import metric_example, notebook_display, seeded_backward


class TestGraph:
    def test_each_node_once_root_first_with_its_parents_and_derivatives(self):
        x = ts.Var(2.0)
        frozen = ts.Var(5.0, requires_grad=False)
        f = (x * x + frozen).tanh()
        graph = ts.graph(f)
        assert [(n.index, n.op, n.val) for n in graph] == [
            (0, "tanh", f.val), (1, "add", 9.0), (2, "multiply", 4.0), (3, "leaf", 2.0),
        ]
        tanh, add, square, leaf = graph
        assert tanh.parents == ((1.0 - f.val * f.val, 1),)
        assert add.parents == ((1.0, 2),)  # the constant is never recorded
        assert square.parents == ((2.0, 3), (2.0, 3))
        assert (leaf.child_count, leaf.requires_grad, leaf.parents) == (2, True, ())
        assert graph.root is tanh and len(graph) == 4

    def test_values_gradients_and_the_node_where_a_pass_stopped(self):
        x, y, loss, metric = metric_example()
        assert not any(node.stalled for node in ts.graph(loss))  # nothing ran yet
        with pytest.warns(RuntimeWarning):
            seeded_backward(loss)
        stalled = [(n.op, n.val, n.grad, n.child_count) for n in ts.graph(loss) if n.stalled]
        assert stalled == [("multiply", 6.0, 12.0, 1)]
        seeded_backward(metric)  # the other use completes the flow
        assert not any(node.stalled for node in ts.graph(loss))

    def test_a_noGrad_parent_still_shows_in_the_graph(self):
        x = ts.Var(2.0)
        y = x * 3.0
        x.noGrad()
        nodes = [(n.op, n.requires_grad) for n in ts.graph(y)]
        assert nodes == [("multiply", True), ("leaf", False)]

    def test_walks_a_long_chain_without_recursion(self):
        y = ts.Var(0.0)
        for _ in range(100_000):
            y = y + 1.0
        graph = ts.graph(y)
        assert len(graph) == 100_001 and graph[-1].op == "leaf"

    def test_a_size_limit_raises_value_error(self):
        x = ts.Var(1.0)
        y = x * 2.0 + 1.0
        assert len(ts.graph(y, max_nodes=3)) == 3
        with pytest.raises(ValueError, match="more than 2 nodes"):
            ts.graph(y, max_nodes=2)
        with pytest.raises(ValueError, match="at least 0"):
            ts.graph(y, max_nodes=-1)


def stalled_loss():
    """The metric example's loss after a pass that stalls at the metric (its warning silenced)."""
    _, _, loss, _ = metric_example()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        seeded_backward(loss)
    return loss


needs_dot = pytest.mark.skipif(shutil.which("dot") is None, reason="no Graphviz dot program")


@needs_dot
class TestDraw:
    def test_svg_shows_operations_values_gradients_and_the_stalled_node(self, tmp_path):
        pytest.importorskip("graphviz")
        loss = stalled_loss()
        path = tmp_path / "graph.svg"
        assert ts.draw(loss, path) == path
        svg = path.read_text()
        assert svg.startswith("<?xml") and "<svg" in svg
        for text in ("multiply", "leaf", "val 36", "grad 12", "stopped: 1 use left", "#f4a6a6"):
            assert text in svg
        assert svg.count("#f4a6a6") == 1

    def test_png_by_suffix(self, tmp_path):
        pytest.importorskip("graphviz")
        path = tmp_path / "graph.PNG"
        ts.draw(ts.Var(1.0) * 2.0, str(path))
        assert path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")

    @pytest.mark.parametrize("name", ["graph.pdf", "graph"])
    def test_other_suffixes_are_refused_before_anything_is_written(self, tmp_path, name):
        with pytest.raises(ValueError, match=r"\.svg or \.png"):
            ts.draw(ts.Var(1.0), tmp_path / name)
        assert list(tmp_path.iterdir()) == []

    def test_too_big_a_graph_is_refused_with_the_keyword_to_raise(self, tmp_path):
        y = ts.Var(0.0)
        for _ in range(400):
            y = y + 1.0
        with pytest.raises(ValueError, match="more than 300 nodes.*max_nodes="):
            ts.draw(y, tmp_path / "big.svg")
        pytest.importorskip("graphviz")
        ts.draw(y, tmp_path / "big.svg", max_nodes=500)
        assert (tmp_path / "big.svg").exists()


def chain(length):
    y = ts.Var(0.0)
    for _ in range(length - 1):
        y = y + 1.0
    return y


class TestNotebookDisplay:
    @needs_dot
    def test_the_picture_is_the_one_draw_writes(self, tmp_path):
        pytest.importorskip("graphviz")
        loss = stalled_loss()
        ts.draw(loss, tmp_path / "graph.svg")
        graph = ts.graph(loss)
        assert notebook_display(graph) == {
            "text/plain": "Graph(3 nodes, root multiply, 1 stalled)",
            "image/svg+xml": (tmp_path / "graph.svg").read_text(encoding="utf-8"),
        }

    def test_past_the_drawing_limit_the_text_says_why(self):
        from IPython.lib.pretty import pretty
        at_limit = ts.graph(chain(300))
        assert pretty(at_limit) == repr(at_limit)  # it has a picture: nothing to explain
        past = ts.graph(chain(301))
        shown = notebook_display(past)
        assert list(shown) == ["text/plain"]
        first, second = shown["text/plain"].splitlines()
        assert first == repr(past) == "Graph(301 nodes, root add, 0 stalled)"
        assert second.startswith("no picture: 301 nodes") and "max_nodes=301" in second

    @pytest.mark.parametrize("missing, hint", [("dot", "apt install graphviz"),
                                               ("package", "pip install graphviz")])
    def test_without_graphviz_the_text_says_what_to_install(self, monkeypatch, tmp_path,
                                                           missing, hint):
        if missing == "dot":
            monkeypatch.setenv("PATH", str(tmp_path))  # a folder without the dot program
        else:
            monkeypatch.setitem(sys.modules, "graphviz", None)  # import graphviz fails
        graph = ts.graph(ts.Var(1.0) * 2.0)
        shown = notebook_display(graph)
        assert list(shown) == ["text/plain"]
        assert shown["text/plain"].startswith(repr(graph) + "\nno picture: ")
        assert hint in shown["text/plain"]
