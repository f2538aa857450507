"""Shared fixtures. `memory_path` is the address of a fresh, empty memory:
a file under the test's temporary directory, or a schema of its own on the
PostgreSQL server of the test run (KELNO_TEST_PG_URL, set by scripts/test).
`memory_paths` makes as many such addresses as a test needs, all on one
backend. Tests that take either run once per backend."""
import faulthandler
import os
import uuid

import pytest

import kelno

# Counts every run's skips by reason, and under scripts/test fails a run
# with a skip it does not allow.
pytest_plugins = ["skip_gate"]


def _route_ubsan_reports():
    """Under scripts/sanitize: UBSan's reports go to files of their own (its
    log_path option is ignored beside ASan's runtime)."""
    path = os.environ.get("KELNO_UBSAN_REPORT_PATH")
    preload = os.environ.get("KELNO_SANITIZER_PRELOAD", "")
    ubsan = [p for p in preload.split(":") if "ubsan" in p]
    if path and ubsan:
        import ctypes
        ctypes.CDLL(ubsan[0]).__sanitizer_set_report_path(path.encode())


_route_ubsan_reports()


# Under scripts/sanitize (the module built with AddressSanitizer or with
# ThreadSanitizer): what those runtimes cannot take is skipped. Each
# reserves terabytes of shadow memory, so an address-space limit fails it
# rather than the engine; and neither of GCC 12's takes a child forked from
# a process with threads that goes on using the module (see test_fork.py).
SANITIZED = bool(os.environ.get("KELNO_SANITIZER_PRELOAD"))
skip_if_sanitized = pytest.mark.skipif(SANITIZED, reason="not meaningful under the sanitizers")

# Under the sanitizers a test that hangs (a program it starts that deadlocks
# on a runtime it cannot take) would hold its worker, and the run's summary,
# for ever. Past this many seconds, set up and teardown included, the worker
# prints every thread's stack and ends: xdist names the test as crashed and
# the run goes on to its summary. The slowest test takes about seven minutes
# there on a busy machine.
SANITIZED_TEST_LIMIT_S = 900


if SANITIZED:
    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(item, nextitem):
        faulthandler.dump_traceback_later(SANITIZED_TEST_LIMIT_S, exit=True)
        try:
            yield
        finally:
            faulthandler.cancel_dump_traceback_later()


def unsanitized_env():
    """The environment for programs the tests start that are not Python
    importing the module (psql): without the sanitizers' preload."""
    env = dict(os.environ)
    if env.get("KELNO_SANITIZER_PRELOAD"):
        env.pop("LD_PRELOAD", None)
    return env


def pg_server_url():
    return os.environ.get("KELNO_TEST_PG_URL")


@pytest.fixture
def server():
    """The URL of the test PostgreSQL server."""
    url = pg_server_url()
    if not url:
        pytest.skip("KELNO_TEST_PG_URL is not set (scripts/test starts a server and sets it)")
    return url


def with_query(url, query):
    return url + ("&" if "?" in url else "?") + query


@pytest.fixture(params=["file", "postgres"])
def memory_paths(request, tmp_path):
    """A maker of addresses of fresh, empty memories on one backend:
    `memory_paths("name")` gives a new one at each call."""
    url = pg_server_url()
    if request.param == "postgres" and not url:
        pytest.skip("KELNO_TEST_PG_URL is not set (scripts/test starts a server and sets it)")
    schemas = []

    def make(name="memory"):
        if request.param == "file":
            return str(tmp_path / (name + ".db"))
        schemas.append("t_" + uuid.uuid4().hex[:16])
        return with_query(url, "schema=" + schemas[-1])

    yield make
    for schema in schemas:
        kelno.drop_postgres_schema(url, schema)


@pytest.fixture
def memory_path(memory_paths):
    return memory_paths()


def pgvector_available():
    """Whether the local test server can create the vector extension."""
    import glob
    return bool(glob.glob("/usr/share/postgresql/*/extension/vector.control"))


def is_postgres(path):
    return path.startswith(("postgres://", "postgresql://"))


def psql(sql):
    """One statement run by psql on the test server, outside the module:
    its rows, one line each, columns separated by "|"."""
    import subprocess
    out = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", pg_server_url(), "-c", sql],
                         check=True, capture_output=True, text=True, env=unsanitized_env())
    return out.stdout.strip()


def schema_of(path):
    """The `schema` parameter of a PostgreSQL memory's address."""
    return [p.split("=", 1)[1] for p in path.split("?", 1)[1].split("&") if p.startswith("schema=")][0]



class HeldLocks:
    """A transaction of its own on the test server, whose row locks hold
    the module's writers back at a chosen point, and the sessions waiting
    behind it (directly, or behind one that waits for it). `release()`
    rolls it back."""

    def __init__(self, url):
        import psycopg
        self.server = url.split("?", 1)[0]
        self.schema = schema_of(url)
        self.conn = psycopg.connect(self.server, autocommit=False)
        self.pid = self.conn.execute("SELECT pg_backend_pid()").fetchone()[0]

    def execute(self, sql, params=()):
        """`sql` with {schema} naming the memory's schema; its rows, if any."""
        cursor = self.conn.execute(sql.replace("{schema}", '"' + self.schema + '"'), params)
        return cursor.fetchall() if cursor.description else []

    def commit(self):
        """Keeps what was written so far; later statements hold anew."""
        self.conn.commit()

    def waiting(self):
        import psycopg
        with psycopg.connect(self.server, autocommit=True) as probe:
            return probe.execute(
                "WITH RECURSIVE b(pid) AS (SELECT %s::int UNION SELECT a.pid FROM pg_stat_activity a, b"
                " WHERE b.pid = ANY(pg_blocking_pids(a.pid))) SELECT count(*) - 1 FROM b", (self.pid,)).fetchone()[0]

    def until(self, done, what, timeout=30):
        import time
        deadline = time.time() + timeout
        while not done():
            assert time.time() < deadline, what
            time.sleep(0.01)

    def release(self):
        self.conn.rollback()
        self.conn.close()
