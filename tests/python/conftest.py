"""The test command installs every optional package the tests import (requirements-dev.txt) and
sets TESSALY_REQUIRE_OPTIONAL=1: there a test skipped by ``pytest.importorskip`` fails instead,
so that a package gone missing cannot quietly switch its tests off. Elsewhere such tests skip."""

import os

import pytest

REQUIRED = os.environ.get("TESSALY_REQUIRE_OPTIONAL") == "1"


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
