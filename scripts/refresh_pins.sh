#!/usr/bin/env bash
# Resolves requirements-dev.txt (requirements.txt included) afresh from PyPI in a throwaway
# virtualenv and writes every version installed there into constraints.txt, the lock that every
# install of the scripts uses. Run the test command afterwards: the pins are what it passed with.
source "$(dirname "$0")/setup.sh"
cd "$ROOT"

fresh="$(mktemp -d)"
trap 'rm -rf "$fresh"' EXIT
"$PY" -m venv "$fresh"
"$fresh/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
{
    echo "# The exact versions the test command passed with: requirements-dev.txt, requirements.txt"
    echo "# and everything they pull in. Written by scripts/refresh_pins.sh; do not edit by hand."
    # jsonschema's metaschema data package is left to the bound jsonschema's own pin sets.
    "$fresh/bin/python" -m pip freeze --disable-pip-version-check | grep -v '^jsonschema-s'
} >constraints.txt
echo "==> constraints.txt: $(grep -c '==' constraints.txt) pinned packages"
