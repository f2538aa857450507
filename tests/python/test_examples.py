"""Every program in examples/ runs as a host would start it, exits 0 and
prints the line that shows it worked."""
import os
import subprocess
import sys

import pytest

from conftest import pg_server_url

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Each example and the lines its output must hold (each as a line's start).
EXPECTED = {
    "quickstart.py": ("latest: Porto",),
    "agent_memory.py": ("nearest: peanuts",),
    "sealed_memory.py": ("reader: vault combination is 65-43-21",),
    "prompt_context.py": ("saved query: 4 facts about acme",),
    "postgres_memory.py": ("writers stored 60 facts",),
    "governed_run.py": ("the token is in the journal: False",),
    # The crontab line it prints runs, and its pass finds nothing due.
    "scheduled_trigger.py": ("pass 1: claimed 1, runs started 1, errors []",
                             "cron would run: ['trigger', 'run', '--db', ",
                             "heartbeat pass: runs started 0, errors []"),
    # What the docstring says the merge leaves: two facts of one claim.
    "loop_review.py": ("approved: approved", "current facts: 2, claims: [('Alice', 'Tea')]"),
}


def test_every_example_is_listed():
    present = sorted(name for name in os.listdir(os.path.join(ROOT, "examples")) if name.endswith(".py"))
    assert present == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_an_example_runs(name, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("KELNO_PG_URL", None)
    if name == "postgres_memory.py" and pg_server_url():
        env["KELNO_PG_URL"] = pg_server_url()
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", name)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    expected = EXPECTED[name]
    if name == "postgres_memory.py" and not pg_server_url():
        expected = ("skipped: no PostgreSQL server given",)
    for start in expected:
        assert any(line.startswith(start) for line in done.stdout.splitlines()), (start, done.stdout)
