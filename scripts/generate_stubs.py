"""Writes package/tessaly/_native.pyi from the built tessaly._native, with pybind11-stubgen.

    PYTHONPATH=build/dev python scripts/generate_stubs.py          # rewrite the stub
    PYTHONPATH=build/dev python scripts/generate_stubs.py --check  # fail if it is out of date

The signatures and docstrings come from the bindings (package/native/*.cpp; typed.h names the
parameter types that pybind11 alone would call Any). What the signatures cannot say is in
HAND_EDITS below, each applied exactly once: an edit that stops matching fails the run.

_tessaly's stubs (package/stubs/_tessaly-stubs/) stay corrected by hand: the generator cannot
express their positional-only operands, ABCMeta bases or the narrower integer parameters, and the
bindings they describe must not change. Compare them with a generated copy when _tessaly changes:
    python -m pybind11_stubgen _tessaly -o /tmp/stubs && diff -r /tmp/stubs/_tessaly package/stubs/_tessaly-stubs
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "package" / "tessaly" / "_native.pyi"

HEADER = (
    "# Generated from the built module by scripts/generate_stubs.py; do not edit by hand.\n"
    "# stubtest checks it against the module (scripts/test.sh).\n"
)

# (generated text, replacement, why): what a pybind11 signature cannot say.
HAND_EDITS = [
    (
        "network_optimizer: _tessaly.Optimizer, update: MatrixUpdate,",
        "network_optimizer: _tessaly.Optimizer | None, update: MatrixUpdate | None,",
        "pointer parameters that take None: pybind11 writes no '| None' for py::arg().none()",
    ),
]


def generated() -> str:
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "tessaly._native", "--exit-code",
             "-o", out],
            check=True,
        )
        text = (pathlib.Path(out) / "tessaly" / "_native.pyi").read_text()
    # The generator lists the names in __all__, which the module does not define.
    text = "".join(line for line in text.splitlines(keepends=True)
                   if not line.startswith("__all__: "))
    for old, new, why in HAND_EDITS:
        if text.count(old) != 1:
            sys.exit(f"generate_stubs: the edit for {why} no longer matches: {old!r}")
        text = text.replace(old, new)
    return HEADER + text


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="only compare with the stub in the tree; fail if they differ")
    stub = generated()
    if parser.parse_args().check:
        if STUB.read_text() != stub:
            sys.exit(f"{STUB.relative_to(ROOT)} is out of date: run scripts/generate_stubs.py")
        return
    STUB.write_text(stub)
    print(f"wrote {STUB.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
