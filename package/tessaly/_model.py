"""Looking at a model: its named parameters and a summary table."""

from __future__ import annotations

from _tessaly import Layer, Linear, Matrix, NeuralNetwork
from tessaly import _native
from tessaly._module import Module, layer_label, named_matrices, walk
from tessaly._summary import SummaryTable, summary_table


def parameters(model: NeuralNetwork | Module) -> dict[str, Matrix]:
    """The trainable matrices of a network or module, by name.

    For a network: the ``W`` and ``b`` of every ``Linear`` in ``net.layers``, named
    "<position>.W" and "<position>.b", in the order the optimizers update them and the weights
    file stores them. A ``Linear`` listed twice appears under both positions with the very same
    matrices, as the network optimizers step it twice and the weights file stores it twice.
    For a module: ``dict(model.named_parameters())``. The matrices are the model's own: a value
    set through them is set in the model.

    >>> net = ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU(), ts.Linear(3, 1)])
    >>> list(ts.parameters(net))
    ['0.W', '0.b', '2.W', '2.b']
    """
    if isinstance(model, Module):
        return dict(model.named_parameters())
    net = model
    named: dict[str, Matrix] = {}
    for position, layer in enumerate(net.layers):
        if isinstance(layer, Linear):
            named[f"{position}.W"] = layer.W
            named[f"{position}.b"] = layer.b
    return named


def _count(layer: Layer) -> int:
    if not isinstance(layer, Linear):
        return 0
    rows: int = layer.W.rows
    cols: int = layer.W.cols
    return rows * cols + cols


def _module_summary(module: Module) -> SummaryTable:
    rows: list[tuple[str, ...]] = []
    total = trainable = 0
    for name, part in _parts_below(module):
        if isinstance(part, Layer):
            rows.append((name, layer_label(part), f"{_count(part):,}"))
        else:
            rows.append((name, _matrix_label(part), f"{part.rows * part.cols:,}"))
    for _, matrix in named_matrices(module, trainable_only=False):
        count = matrix.rows * matrix.cols
        total += count
        if _native.matrix_requires_grad(matrix):
            trainable += count
    last = f"total: {total:,} parameters"
    if trainable != total:
        last += f", {trainable:,} trainable"
    return summary_table(("name", "part", "params"), rows, {0, 1}, title=type(module).__name__,
                         footer=[last])


def _matrix_label(matrix: Matrix) -> str:
    constant = "" if _native.matrix_requires_grad(matrix) else ", constant"
    return f"Matrix({matrix.rows}, {matrix.cols}{constant})"


def _parts_below(module: Module) -> list[tuple[str, Layer | Matrix]]:
    """The layers and matrices of a module's tree, each once, under its first name."""
    seen: set[int] = set()
    found: list[tuple[str, Layer | Matrix]] = []
    for name, part in walk(module):
        if isinstance(part, (Layer, Matrix)) and id(part) not in seen:
            seen.add(id(part))
            found.append((name, part))
    return found


def summary(model: NeuralNetwork | Module) -> str:
    """A text table of a network or module; in a notebook it shows as an HTML table.

    For a module: its class, then each layer and matrix of its tree by name with its parameter
    count, and the total. For a network: per layer its position, name, input and output widths
    and parameter count, then the total.

    A ``Linear`` knows both widths; an activation keeps the width it receives, and "?" marks
    one that nothing before it fixes. A layer listed twice counts once in the total, and a
    note follows the table where one layer's output does not fit the next ``Linear``.

    >>> print(ts.summary(ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU()])))
    #  layer         in  out  params
    0  Linear(2, 3)   2    3       9
    1  ReLU()         3    3       0
    total: 9 parameters
    """
    if isinstance(model, Module):
        return _module_summary(model)
    net = model
    rows: list[tuple[str, str, str, str, str]] = []
    notes: list[str] = []
    first_seen: dict[int, int] = {}
    total = trainable = 0
    width: int | None = None  # what the previous layer hands on
    source = -1  # the position that fixed `width`
    for position, layer in enumerate(net.layers):
        label = layer_label(layer)
        count = _count(layer)
        earlier = first_seen.setdefault(id(layer), position)
        if earlier != position:
            label += f" (same as #{earlier})"
        elif count:
            total += count
            if layer.trainable:
                trainable += count
        if isinstance(layer, Linear):
            in_dim: int = layer.W.rows
            out_dim: int = layer.W.cols
            if width is not None and width != in_dim:
                notes.append(f"note: #{position} takes {in_dim} inputs but #{source} gives "
                             f"{width}; forward fails there")
            width, source = out_dim, position
            widths = (str(in_dim), str(out_dim))
        else:
            shown = "?" if width is None else str(width)
            widths = (shown, shown)
        rows.append((str(position), label, *widths, f"{count:,}"))

    last = f"total: {total:,} parameters"
    if trainable != total:
        last += f", {trainable:,} trainable"
    if len(first_seen) != len(rows):
        last += " (a layer listed twice counts once)"
    return summary_table(("#", "layer", "in", "out", "params"), rows, {1},
                         footer=[last, *notes])
