"""Shows a gradient stopping under Var.backward(), the graph that explains it, and its picture.

A value computed only for logging is a recorded use the loss never reaches, so the counter-driven
Var.backward() pass stops at the node it was computed from. ts.graph lists the nodes with the
stalled one marked, ts.draw writes them as a picture (stalled nodes filled red), and
ts.backward(loss) gives the true gradient.

    .venv/bin/python examples/graph_picture.py [PATH]

PATH (.svg or .png) defaults to examples/output/graph_picture.svg. The picture in
docs/gradients.md is docs/images/stopped_gradient.svg, written by this script.
"""

import argparse
import os
import warnings

import tessaly as ts

DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output",
                            "graph_picture.svg")


def describe(graph: ts.Graph) -> None:
    print(f"the graph behind loss: {len(graph)} nodes, root first")
    for node in graph:
        line = f"  #{node.index} {node.op:<9} val {node.val:<4g} grad {node.grad:g}".ljust(34)
        if node.parents:
            line += " parents " + ", ".join(f"#{parent} (d={derivative:g})"
                                            for derivative, parent in node.parents)
        if node.stalled:
            line += f"  <- stalled: {node.child_count} recorded use(s) never traversed"
        print(line.rstrip())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", nargs="?", default=DEFAULT_PATH,
                        help="where to write the picture, .svg or .png (default: %(default)s)")
    path = parser.parse_args().path
    if os.path.splitext(path)[1].lower() not in (".svg", ".png"):
        parser.error(f"the picture is written as .svg or .png, not {path!r}")

    x = ts.Var(3.0)
    y = x * 2.0
    loss = y * y
    metric = y + 1.0  # logged, never back-propagated: a use of y that loss does not reach
    print(f"x = {x.val:g}, y = 2x = {y.val:g}, loss = y*y = {loss.val:g}, "
          f"metric = y+1 = {metric.val:g}")

    loss.grad = 1.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")  # recorded here, so the output stays readable
        loss.backward()
    print(f"\nloss.backward(): x.grad = {x.grad:g}, the pass stopped short")
    for warning in caught:
        print(f"  {warning.category.__name__}: {str(warning.message).split(':')[0]}")

    print()
    describe(ts.graph(loss))

    # Drawn before ts.backward, whose gradients would add onto the stopped pass's in the picture.
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    ts.draw(loss, path)

    ts.backward(loss)
    print(f"\nts.backward(loss): x.grad = {x.grad:g}, the true d loss / d x = 8x = {8 * x.val:g}")
    print(f"picture: {os.path.relpath(path) if path == DEFAULT_PATH else path}")


if __name__ == "__main__":
    main()
