"""Shared by the test files.

- The test command installs every optional package the tests import (requirements-dev.txt) and
  sets TESSALY_REQUIRE_OPTIONAL=1: there a test skipped by ``pytest.importorskip`` fails instead,
  so that a package gone missing cannot quietly switch its tests off. Elsewhere such tests skip.
- The test command runs the suite against the wheel, installed alone in a fresh virtualenv, and
  sets TESSALY_INSTALLED_WHEEL=1: there the run stops at once unless both modules are the
  installed wheel's.
- The run's report names the documentation blocks that were not run.
"""

import os
import sysconfig
from importlib import metadata

import pytest

REQUIRED = os.environ.get("TESSALY_REQUIRE_OPTIONAL") == "1"
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def pytest_sessionstart(session):
    if os.environ.get("TESSALY_INSTALLED_WHEEL") != "1":
        return
    import _tessaly
    import tessaly

    site = os.path.realpath(sysconfig.get_paths()["platlib"])
    for module in (_tessaly, tessaly):
        where = os.path.realpath(module.__file__)
        if not where.startswith(site + os.sep) or where.startswith(SOURCE_TREE + os.sep):
            raise pytest.UsageError(f"TESSALY_INSTALLED_WHEEL=1, but {module.__name__} is "
                                    f"{where}, not the wheel's in {site}")
    tags = metadata.distribution("tessaly").read_text("WHEEL") or ""
    if "manylinux" not in tags:
        raise pytest.UsageError(f"TESSALY_INSTALLED_WHEEL=1, but tessaly was not installed "
                                f"from a manylinux wheel:\n{tags}")


def _fail_a_missing_import(report: pytest.CollectReport | pytest.TestReport) -> None:
    if not (REQUIRED and report.skipped and isinstance(report.longrepr, tuple)):
        return
    reason = report.longrepr[2]
    if "could not import " in reason:  # pytest.importorskip's words
        report.outcome = "failed"
        report.longrepr = (f"{reason}\nTESSALY_REQUIRE_OPTIONAL=1: the test command installs "
                           "every package of requirements-dev.txt, so this one must import")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    _fail_a_missing_import(report)
    return report


@pytest.hookimpl(wrapper=True)
def pytest_make_collect_report(collector):
    report = yield
    _fail_a_missing_import(report)
    return report


def pytest_terminal_summary(terminalreporter):
    skipped = [report for report in terminalreporter.stats.get("skipped", [])
               if "test_docs.py::test_snippet[" in report.nodeid]
    if not skipped:
        return
    terminalreporter.write_sep("-", f"documentation blocks not run: {len(skipped)}")
    for report in skipped:
        block = report.nodeid.partition("[")[2].rstrip("]")
        reason = report.longrepr[2].removeprefix("Skipped: not run: ")
        terminalreporter.write_line(f"{block}: {reason}")
