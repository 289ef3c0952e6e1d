#!/usr/bin/env bash
# Sets up what is missing, installs the library and runs the main example.
source "$(dirname "$0")/setup.sh"
cd "$ROOT"
install_module
"$PY" examples/train_digits.py
