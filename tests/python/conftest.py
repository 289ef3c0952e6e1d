"""Shared by the test files: the run's report names the documentation blocks that were not run."""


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
