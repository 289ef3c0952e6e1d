"""The table ts.summary returns: text for print, an HTML table for notebooks."""

from __future__ import annotations

import html
from collections.abc import Sequence
from typing import Any


class SummaryTable(str):
    """A summary's text, exactly as ``print`` shows it; a notebook shows it as an HTML table.

    Being a ``str``, it compares, splits, pickles and copies as the text does.
    """

    # Set by `summary_table`; a table made from text alone has no columns and shows that text.
    _title = ""
    _header: tuple[str, ...] = ()
    _rows: tuple[tuple[str, ...], ...] = ()
    _left: frozenset[int] = frozenset()
    _footer: tuple[str, ...] = ()

    def _repr_pretty_(self, printer: Any, cycle: bool) -> None:
        # IPython's printer; without this it would show the quoted repr of a str.
        printer.text(str(self))

    def _repr_html_(self) -> str:
        if not self._header:
            return f"<pre>{html.escape(self)}</pre>"

        def cell(tag: str, column: int, text: str) -> str:
            side = "left" if column in self._left else "right"
            return f'<{tag} style="text-align: {side}">{html.escape(text)}</{tag}>'

        def row(tag: str, cells: Sequence[str]) -> str:
            return "<tr>" + "".join(cell(tag, k, text) for k, text in enumerate(cells)) + "</tr>"

        width = len(self._header)
        parts = ["<table>"]
        if self._title:
            parts.append(f'<caption style="text-align: left">{html.escape(self._title)}</caption>')
        parts.append(f"<thead>{row('th', self._header)}</thead>")
        parts.append("<tbody>" + "".join(row("td", cells) for cells in self._rows) + "</tbody>")
        if self._footer:
            parts.append("<tfoot>" + "".join(
                f'<tr><td colspan="{width}" style="text-align: left">{html.escape(line)}</td></tr>'
                for line in self._footer
            ) + "</tfoot>")
        parts.append("</table>")
        return "".join(parts)


def summary_table(header: tuple[str, ...], rows: Sequence[tuple[str, ...]], left: set[int], *,
                  title: str = "", footer: Sequence[str] = ()) -> SummaryTable:
    """The table with its columns padded to their widest cell, the columns in ``left`` aligned
    left and the others right; ``title`` above it and the ``footer`` lines below."""
    lines = [title] if title else []
    lines += _aligned(header, rows, left)
    table = SummaryTable("\n".join([*lines, *footer]))
    table._title = title
    table._header = header
    table._rows = tuple(rows)
    table._left = frozenset(left)
    table._footer = tuple(footer)
    return table


def _aligned(header: tuple[str, ...], rows: Sequence[tuple[str, ...]], left: set[int]) -> list[str]:
    table = [header, *rows]
    sizes = [max(len(row[k]) for row in table) for k in range(len(header))]
    return [
        "  ".join(
            cell.ljust(size) if k in left else cell.rjust(size)
            for k, (cell, size) in enumerate(zip(row, sizes))
        ).rstrip()
        for row in table
    ]
