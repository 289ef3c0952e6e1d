"""Var's operators and argument-free methods make their results directly, laid out the way pybind11
lays out a returned Var (python/var_fast_paths.cpp). When the module starts it makes one object
each way and compares them; if they differ, as after a pybind11 release that changed its instance
layout, it warns and takes the library's own (slower) path. That warning fails this test."""

import subprocess
import sys


def test_direct_results_match_the_binding_library_layout():
    result = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", "import _tessaly"],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
