"""Vector recall on a PostgreSQL memory through the approximate index: on a
memory small enough, with a search breadth above its row count, the index's
answer is the exact one."""
import json
import random

import pytest

import kelno
from conftest import pg_server_url, pgvector_available, with_query


@pytest.fixture
def pg_memory():
    url = pg_server_url()
    if not url:
        pytest.skip("KELNO_TEST_PG_URL is not set (scripts/test starts a server and sets it)")
    if not pgvector_available():
        pytest.skip("the PostgreSQL server has no pgvector extension")
    import uuid
    schema = "t_" + uuid.uuid4().hex[:16]
    yield with_query(url, "schema=" + schema)
    kelno.drop_postgres_schema(url, schema)


def test_index_answer_matches_the_exact_answer_on_a_small_memory(pg_memory, tmp_path):
    rng = random.Random(7)
    vectors = [[rng.uniform(-1, 1) for _ in range(8)] for _ in range(60)]
    file_mem = kelno.Kelno(str(tmp_path / "exact.db"))
    pg_mem = kelno.Kelno(pg_memory)
    names = {}
    for mem in (file_mem, pg_mem):
        hashes = [mem.add_fact("item%d" % i, "has", "vector %d" % i) for i in range(len(vectors))]
        names.update({h: i for i, h in enumerate(hashes)})
        items = [{"hash": h, "vector": v} for h, v in zip(hashes, vectors)]
        assert json.loads(mem.add_embeddings(json.dumps(items))) == {"written": len(vectors)}
    pg_mem.ensure_vector_index(m=16, ef_construction=200, ef_search=400)
    index = json.loads(pg_mem.vector_index())
    assert index is not None
    for query in (vectors[3], [0.5] * 8, [rng.uniform(-1, 1) for _ in range(8)]):
        exact = [names[h["hash"]] for h in json.loads(file_mem.nearest_vector(query, k=10))]
        approx = [names[h["hash"]] for h in json.loads(pg_mem.nearest_vector(query, k=10))]
        assert approx == exact
    check = json.loads(pg_mem.vector_recall_check(json.dumps([vectors[0], vectors[1]]), k=5, ef_search=400))
    assert check["recall"] == 1.0 and check["queries"] == 2 and check["ef_search"] == 400
