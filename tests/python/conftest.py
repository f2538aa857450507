"""Shared fixtures. `memory_path` is the address of a fresh, empty memory:
a file under the test's temporary directory, or a schema of its own on the
PostgreSQL server of the test run (KELNO_TEST_PG_URL, set by scripts/test).
Tests that take it run once per backend."""
import os
import uuid

import pytest

import kelno


def pg_server_url():
    return os.environ.get("KELNO_TEST_PG_URL")


def with_query(url, query):
    return url + ("&" if "?" in url else "?") + query


@pytest.fixture(params=["file", "postgres"])
def memory_path(request, tmp_path):
    if request.param == "file":
        yield str(tmp_path / "memory.db")
        return
    url = pg_server_url()
    if not url:
        pytest.skip("KELNO_TEST_PG_URL is not set (scripts/test starts a server and sets it)")
    schema = "t_" + uuid.uuid4().hex[:16]
    yield with_query(url, "schema=" + schema)
    kelno.drop_postgres_schema(url, schema)


def pgvector_available():
    """Whether the local test server can create the vector extension."""
    import glob
    return bool(glob.glob("/usr/share/postgresql/*/extension/vector.control"))


def is_postgres(path):
    return path.startswith(("postgres://", "postgresql://"))
