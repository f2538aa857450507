"""Which skipped tests a full run may have. A test that skips because a
package is missing, a program is not installed or the machine lacks a
capability is a test that never runs, and a run that passes beside it
hides that. So scripts/test sets KELNO_TEST_ALLOWED_SKIPS_ONLY=1, and a
test skipped for a reason not listed below then fails the run; every run
ends with its skips counted by reason.

Only these kinds of reason are allowed. A reason is added here only when
it is one of them; anything else is installed by scripts/install-deps or
made by scripts/test instead:

- the test is about one backend, and the other cannot have what it tests
  (above all: a memory file has one writing process, so a race between
  writers exists only on PostgreSQL);
- the PostgreSQL server's version has no pgvector package (scripts/install-deps
  installs or builds it where it can);
- the model hub, which the pretrained-model tests fetch their models from,
  cannot be reached from this machine (CI reaches it)."""
import collections
import os

import pytest

ONE_BACKEND = (
    "a memory file has one writing process",
    "a memory file has one writing handle",
    "one writer per memory file: the race is between processes on one schema",
    "the writers meet on one schema's rows",
    "the writer and the pass meet on one schema's counter lock",
    "a file memory is kept from mounting itself by the single-writer registry",
    "reads the memory file's rows with sqlite3",
    "the file replica is the copy above",
)
SERVER_VERSION = (
    "the PostgreSQL server has no pgvector extension",
    "the PostgreSQL server has no pgvector extension: no vector column, no vector recall",
)
# Reasons that go on with what the failure said.
UNREACHABLE_PREFIXES = ("the model hub cannot be reached: ",)
ALLOWED = frozenset(ONE_BACKEND + SERVER_VERSION)
STRICT = "KELNO_TEST_ALLOWED_SKIPS_ONLY"

_skipped = []


def skip_reason(report):
    longrepr = report.longrepr
    text = longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)
    return text.removeprefix("Skipped: ")


def allowed(reason):
    return reason in ALLOWED or reason.startswith(UNREACHABLE_PREFIXES)


def _note(report):
    if report.skipped:
        _skipped.append((report.nodeid, skip_reason(report)))


def pytest_runtest_logreport(report):
    _note(report)


def pytest_collectreport(report):
    # A module that skips as a whole (an import that is not there).
    _note(report)


def _strict(config):
    return os.environ.get(STRICT) == "1" and not hasattr(config, "workerinput")


def _not_allowed():
    return [(node, reason) for node, reason in _skipped if not allowed(reason)]


def pytest_terminal_summary(terminalreporter, config):
    if not _skipped:
        return
    counts = collections.Counter(reason for _, reason in _skipped)
    terminalreporter.section("skipped tests, by reason")
    for reason, count in sorted(counts.items(), key=lambda item: (not allowed(item[0]), item[0])):
        terminalreporter.line(f"{count:5d}  {'allowed' if allowed(reason) else 'NOT ALLOWED'}: {reason}")
    if _strict(config) and _not_allowed():
        terminalreporter.line("")
        terminalreporter.line("These tests were skipped for a reason a full run does not allow (tests/python/"
                              "skip_gate.py says which are); install what they need, or make them run:")
        for node, reason in _not_allowed():
            terminalreporter.line(f"  {node}: {reason}")


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    if _strict(session.config) and _not_allowed() and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
