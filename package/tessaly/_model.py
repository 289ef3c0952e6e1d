"""Looking at a network: its named parameters and a summary table."""

from __future__ import annotations

from _tessaly import Layer, Linear, Matrix, NeuralNetwork


def parameters(net: NeuralNetwork) -> dict[str, Matrix]:
    """The ``W`` and ``b`` matrices of every ``Linear`` in ``net.layers``, by position.

    Named "<position>.W" and "<position>.b", in the order the optimizers update them and the
    weights file stores them. The matrices are the layers' own: a value set through them is
    set in the network. A ``Linear`` listed twice appears under both positions with the very
    same matrices, as the optimizers step it twice and the weights file stores it twice.

    >>> net = ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU(), ts.Linear(3, 1)])
    >>> list(ts.parameters(net))
    ['0.W', '0.b', '2.W', '2.b']
    """
    named: dict[str, Matrix] = {}
    for position, layer in enumerate(net.layers):
        if isinstance(layer, Linear):
            named[f"{position}.W"] = layer.W
            named[f"{position}.b"] = layer.b
    return named


def _label(layer: Layer) -> str:
    name: str = layer.name
    kind = type(layer).__name__
    # A subclass keeps its base's name; say which class it is.
    return name if name.startswith(kind + "(") else f"{name} [{kind}]"


def _count(layer: Layer) -> int:
    if not isinstance(layer, Linear):
        return 0
    rows: int = layer.W.rows
    cols: int = layer.W.cols
    return rows * cols + cols


def summary(net: NeuralNetwork) -> str:
    """A text table of ``net``: per layer its position, name, input and output widths and
    parameter count, then the total.

    A ``Linear`` knows both widths; an activation keeps the width it receives, and "?" marks
    one that nothing before it fixes. A layer listed twice counts once in the total, and a
    note follows the table where one layer's output does not fit the next ``Linear``.

    >>> print(ts.summary(ts.NeuralNetwork([ts.Linear(2, 3), ts.ReLU()])))
    #  layer         in  out  params
    0  Linear(2, 3)   2    3       9
    1  ReLU()         3    3       0
    total: 9 parameters
    """
    rows: list[tuple[str, str, str, str, str]] = []
    notes: list[str] = []
    first_seen: dict[int, int] = {}
    total = trainable = 0
    width: int | None = None  # what the previous layer hands on
    source = -1  # the position that fixed `width`
    for position, layer in enumerate(net.layers):
        label = _label(layer)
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

    header = ("#", "layer", "in", "out", "params")
    table = [header, *rows]
    sizes = [max(len(row[k]) for row in table) for k in range(len(header))]
    lines = [
        "  ".join(
            cell.ljust(size) if k == 1 else cell.rjust(size)
            for k, (cell, size) in enumerate(zip(row, sizes))
        ).rstrip()
        for row in table
    ]
    last = f"total: {total:,} parameters"
    if trainable != total:
        last += f", {trainable:,} trainable"
    if len(first_seen) != len(rows):
        last += " (a layer listed twice counts once)"
    return "\n".join([*lines, last, *notes])
