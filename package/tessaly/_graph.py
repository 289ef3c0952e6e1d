"""The recorded graph behind a value, as data and as a picture."""

import dataclasses
import importlib.util
import os
import shutil
from collections.abc import Iterable, Iterator
from typing import Any, SupportsIndex, overload

from _tessaly import Var
from tessaly import _native

DRAW_MAX_NODES = 300
_FORMATS = {".svg": "svg", ".png": "png"}


@dataclasses.dataclass(frozen=True)
class GraphNode:
    """One node of a recorded graph.

    ``op`` names the operation that made it ("multiply", "tanh"; "leaf" for values built
    directly). ``child_count`` is its count of uses not yet traversed by ``Var.backward()``.
    ``stalled`` is true where a ``Var.backward()`` pass stopped: the node received gradient but
    passed none on, and no pass has carried it on since. ``parents`` holds one
    (local derivative, index of the parent) pair per recorded operand, in recording order.
    """

    index: int
    op: str
    val: float
    grad: float
    requires_grad: bool
    child_count: int
    stalled: bool
    parents: tuple[tuple[float, int], ...]


class Graph:
    """The nodes a value reaches through its recorded parents, the value itself first.

    A notebook shows it as the picture ``draw`` makes, for up to ``DRAW_MAX_NODES`` nodes and
    where Graphviz is installed; otherwise as text saying why there is no picture.
    """

    def __init__(self, nodes: Iterable[GraphNode]) -> None:
        self.nodes: tuple[GraphNode, ...] = tuple(nodes)

    @property
    def root(self) -> GraphNode:
        return self.nodes[0]

    def __len__(self) -> int:
        return len(self.nodes)

    def __iter__(self) -> Iterator[GraphNode]:
        return iter(self.nodes)

    @overload
    def __getitem__(self, index: SupportsIndex) -> GraphNode: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[GraphNode, ...]: ...
    def __getitem__(self, index: SupportsIndex | slice) -> GraphNode | tuple[GraphNode, ...]:
        return self.nodes[index]

    def __repr__(self) -> str:
        stalled = sum(node.stalled for node in self.nodes)
        return f"Graph({len(self.nodes)} nodes, root {self.root.op}, {stalled} stalled)"

    def _repr_svg_(self) -> str | None:
        """The picture ``ts.draw`` writes, for notebooks; None where there is none, so that
        they show the text form, which says why."""
        if _why_no_picture(self) is not None:
            return None
        svg: bytes = _to_dot(self).pipe(format="svg")
        return svg.decode("utf-8")

    def _repr_pretty_(self, printer: Any, cycle: bool) -> None:
        # IPython's text form: the repr, and why a notebook shows no picture when it does not.
        reason = _why_no_picture(self)
        printer.text(repr(self) if reason is None else f"{self!r}\n{reason}")


def graph(root: Var, *, max_nodes: int | None = None) -> Graph:
    """The graph behind ``root``: every node it reaches, each once, ``root`` first.

    Raises ValueError if there are more than ``max_nodes`` (no limit by default).
    """
    if max_nodes is not None and max_nodes < 0:
        raise ValueError(f"max_nodes must be None or at least 0, not {max_nodes}")
    try:
        records = _native.graph(root, -1 if max_nodes is None else max_nodes)
    except ValueError:
        raise ValueError(
            f"the graph behind this value has more than {max_nodes} nodes (max_nodes={max_nodes})"
        ) from None
    return Graph(
        GraphNode(index, op, val, grad, requires_grad, child_count, stalled, tuple(parents))
        for index, (op, val, grad, requires_grad, child_count, stalled, parents)
        in enumerate(records)
    )


def draw(root: Var, path: str | os.PathLike[str], *,
         max_nodes: int = DRAW_MAX_NODES) -> str | os.PathLike[str]:
    """Write a picture of the graph behind ``root`` to ``path``, SVG or PNG by its suffix.

    Each node shows its operation, value and gradient; edges carry the local derivatives. Nodes
    where a ``Var.backward()`` pass stopped are filled red, values that do not track are dashed.
    A graph of more than ``max_nodes`` nodes raises ValueError: such a picture is unreadable.
    Needs Graphviz: its ``dot`` program and the ``graphviz`` Python package. Returns ``path``.
    """
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    if suffix not in _FORMATS:
        named = repr(suffix) if suffix else "a name without suffix"
        raise ValueError(f"draw writes .svg or .png files, not {named}")
    try:
        nodes = graph(root, max_nodes=max_nodes)
    except ValueError:
        raise ValueError(
            f"the graph behind this value has more than {max_nodes} nodes, too many to draw "
            f"readably; draw a smaller expression, or pass max_nodes= to draw it anyway"
        ) from None
    picture = _to_dot(nodes).pipe(format=_FORMATS[suffix])
    with open(path, "wb") as file:
        file.write(picture)
    return path


def _why_no_picture(nodes: Graph) -> str | None:
    """Why a notebook cannot show ``nodes`` as ``draw`` would, or None when it can."""
    if len(nodes) > DRAW_MAX_NODES:
        return (f"no picture: {len(nodes):,} nodes are more than the {DRAW_MAX_NODES} drawn "
                f"readably; ts.draw(root, path, max_nodes={len(nodes)}) draws them to a file")
    if importlib.util.find_spec("graphviz") is None:
        return "no picture: it needs the graphviz Python package (pip install graphviz)"
    if shutil.which("dot") is None:
        return "no picture: it needs Graphviz's dot program (Debian: apt install graphviz)"
    return None


def _number(value: float) -> str:
    return format(value, ".4g")


def _to_dot(nodes: Graph) -> Any:  # a graphviz.Digraph; graphviz has no type information
    try:
        import graphviz
    except ImportError:
        raise ImportError(
            "draw needs the graphviz Python package (pip install graphviz) and Graphviz's dot "
            "program (Debian: apt install graphviz)"
        ) from None
    dot = graphviz.Digraph(graph_attr={"rankdir": "LR"}, node_attr={"fontname": "Helvetica"},
                           edge_attr={"fontname": "Helvetica", "fontsize": "10"})
    for node in nodes:
        lines = [node.op, f"val {_number(node.val)}", f"grad {_number(node.grad)}"]
        attributes: dict[str, str] = {"shape": "ellipse" if node.op == "leaf" else "box"}
        if node.stalled:
            left = node.child_count
            lines.append(f"stopped: {left} use{'s' if left > 1 else ''} left" if left > 0
                         else "stopped: uses consumed earlier")
            attributes.update(style="filled", fillcolor="#f4a6a6")
        if not node.requires_grad:
            attributes.update(style="dashed", color="gray40", fontcolor="gray40")
        if node.index == 0:
            attributes["penwidth"] = "2"
        dot.node(f"n{node.index}", "\n".join(lines), **attributes)
        for derivative, parent in node.parents:
            dot.edge(f"n{parent}", f"n{node.index}", label=_number(derivative))
    return dot
