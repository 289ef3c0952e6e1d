"""Every fenced Python block of the README and of docs/ runs, so that no page shows code that no
longer works or output that it no longer prints. The conventions a page follows:

- The ```python blocks of a page run in page order in one namespace, in a temporary directory of
  the page's own. A block whose first line starts with ">>>" is a doctest.
- A ```text title="Output" block shows what the Python block just before it prints, warnings
  included (as "RuntimeWarning: message"). It is compared as doctest compares: runs of
  whitespace are equal, so long lines may wrap, and "..." stands for any text.
- A warning that no output block shows fails the block.
- The line `<!-- not run: the reason -->` just before a fence keeps that block from running; it is
  reported as a skip with its reason. Shell blocks (```sh) never run.
"""

import contextlib
import doctest
import io
import re
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path

import pytest

import tessaly as ts

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^(?P<indent> *)(?P<fence>```+)(?P<info>.*)$")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(?P<reason>.*?)\s*-->$")
OUTPUT = 'text title="Output"'
COMPARISON = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


@dataclass
class Fence:
    line: int  # the first line inside the fence, counted from 1
    info: str
    text: str
    before: str  # the line just before the opening fence


@dataclass
class Snippet:
    id: str  # page:line
    page: Path
    line: int
    code: str
    output: str | None = None
    not_run: str | None = None


def fences(page: Path) -> list[Fence]:
    lines = page.read_text().splitlines()
    found, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence = len(opening["indent"]), opening["fence"]
        body, j = [], i + 1
        while j < len(lines) and lines[j].strip() != fence:
            body.append(lines[j][indent:])
            j += 1
        found.append(Fence(i + 2, opening["info"].strip(), "\n".join(body) + "\n",
                           lines[i - 1].strip() if i else ""))
        i = j + 1
    return found


def snippets(page: Path) -> list[Snippet]:
    name = page.relative_to(ROOT) if page.is_relative_to(ROOT) else page.name
    found: list[Snippet] = []
    previous: Fence | None = None
    for fence in fences(page):
        if fence.info == OUTPUT:
            if previous is None or previous.info != "python":
                raise ValueError(f"{name}:{fence.line}: an output block follows no python block")
            found[-1].output = fence.text
        elif fence.info == "python":
            marker = NOT_RUN.match(fence.before)
            found.append(Snippet(f"{name}:{fence.line}", page, fence.line, fence.text,
                                 not_run=marker["reason"] if marker else None))
        previous = fence
    return found


SNIPPETS = [snippet for page in PAGES for snippet in snippets(page)]


class Printed(io.StringIO):
    """What a block prints; ``warned`` says whether a warning was among it."""

    warned = False


def show_warning(message, category, filename, lineno, file=None, line=None):
    # Where the page's reader sees it, in the order it happened.
    print(f"{category.__name__}: {message}")
    if isinstance(sys.stdout, Printed):
        sys.stdout.warned = True


class PageRun:
    """One page's namespace and warning filters, carried from block to block."""

    def __init__(self, blocks: list[Snippet], directory: Path):
        self.blocks = blocks
        self.directory = directory
        self.namespace: dict[str, object] = {"__name__": "__main__"}
        self.filters: list | None = None
        self.done = 0
        self.failed: Snippet | None = None

    def run_through(self, snippet: Snippet) -> None:
        """Runs every block up to and including ``snippet`` that has not run yet, in order."""
        while self.done <= self.blocks.index(snippet):
            block = self.blocks[self.done]
            self.done += 1
            if self.failed:
                pytest.fail(f"not run: the block at {self.failed.id} failed")
            if block.not_run is None:
                self.failed = block
                self.run(block)
                self.failed = None

    def run(self, block: Snippet) -> None:
        with warnings.catch_warnings():
            if self.filters is None:
                warnings.simplefilter("always")
            else:
                warnings.filters[:] = self.filters
                warnings.simplefilter("always", append=True)  # also resets the warning caches
            warnings.showwarning = show_warning
            if block.code.lstrip().startswith(">>>"):
                self.run_doctest(block)
            else:
                self.run_code(block)
            self.filters = list(warnings.filters)

    def run_code(self, block: Snippet) -> None:
        # Padded so that a traceback names the line of the page.
        code = compile("\n" * (block.line - 1) + block.code, str(block.page), "exec")
        printed = Printed()
        with contextlib.redirect_stdout(printed):
            exec(code, self.namespace)
        if block.output is None:
            if printed.warned:
                pytest.fail(f"{block.id} warned, and no output block shows it:\n"
                            + printed.getvalue())
            return
        checker = doctest.OutputChecker()
        if not checker.check_output(block.output, printed.getvalue(), COMPARISON):
            pytest.fail(f"{block.id}: the output is not the page's\n" + checker.output_difference(
                doctest.Example("", block.output), printed.getvalue(), COMPARISON))

    def run_doctest(self, block: Snippet) -> None:
        test = doctest.DocTestParser().get_doctest(
            block.code, self.namespace, block.id, str(block.page), block.line - 1)
        report: list[str] = []
        runner = doctest.DocTestRunner(optionflags=COMPARISON)
        runner.run(test, out=report.append, clear_globs=False)
        self.namespace.update(test.globs)
        if runner.failures:
            pytest.fail("".join(report))


@pytest.fixture(scope="module")
def page_runs(tmp_path_factory):
    threads = ts.get_num_threads()
    yield {page: PageRun([s for s in SNIPPETS if s.page == page], tmp_path_factory.mktemp(page.stem))
           for page in PAGES}
    # Pages set these for their examples; the tests after them expect the defaults.
    ts.set_num_threads(threads)
    ts.manual_seed(None)


@pytest.mark.parametrize("snippet", SNIPPETS, ids=lambda snippet: snippet.id)
def test_snippet(snippet, page_runs, monkeypatch):
    run = page_runs[snippet.page]
    monkeypatch.chdir(run.directory)
    run.run_through(snippet)
    if snippet.not_run is not None:
        pytest.skip(f"not run: {snippet.not_run}")


def test_the_readme_links_point_to_files():
    # The site's build checks the links of docs/; the README is not part of the site.
    targets = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", (ROOT / "README.md").read_text())
    assert targets
    assert [target for target in targets if "://" not in target and not (ROOT / target).exists()] \
        == []


OUT = '```text title="Output"\n'


@pytest.mark.parametrize("page, complaint", [
    ("```python\nprint(1 + 1)\n```\n" + OUT + "3\n```\n", "the output is not the page's"),
    ("```python\nimport warnings\nwarnings.warn('careful')\n```\n", "no output block shows it"),
    ("```python\n>>> 1 + 1\n3\n```\n", "Failed example"),
    ("```python\nx = y\n```\n\n```python\nprint(1)\n```\n", "the block at page.md:2 failed"),
    ("```python\nimport warnings\nwarnings.warn('a long\\nmessage')\nprint(2, 3.25)\n```\n\n"
     + OUT + "UserWarning: a long message\n2 ...\n```\n", None),
    ("```python\nx = 1\n```\n\n<!-- not run: needs y -->\n```python\nx = y\n```\n\n"
     "```python\n>>> print(x)\n1\n```\n", None),
], ids=["output differs", "warning not shown", "doctest differs", "after a failed block",
        "wrapped warning and ellipsis", "block not run"])
def test_a_page_fails_where_it_no_longer_says_what_its_code_does(tmp_path, page, complaint):
    (tmp_path / "page.md").write_text(page)
    *earlier, last = snippets(tmp_path / "page.md")
    run = PageRun([*earlier, last], tmp_path)
    for block in earlier:
        with contextlib.suppress(Exception):  # a failed check is not an Exception: it propagates
            run.run_through(block)
    if complaint is None:
        run.run_through(last)
    else:
        with pytest.raises(pytest.fail.Exception, match=complaint):
            run.run_through(last)


def test_an_output_block_must_follow_a_python_block(tmp_path):
    (tmp_path / "page.md").write_text("```sh\nls\n```\n\n" + OUT + "page.md\n```\n")
    with pytest.raises(ValueError, match="page.md:6: an output block follows no python block"):
        snippets(tmp_path / "page.md")
