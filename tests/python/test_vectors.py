"""Caller-supplied vectors: add_embedding(s) with their width checks, the
declared embedding they stamp, nearest_vector's order and scores over a
small hand-written fixture, and the index and recall-check methods of a
memory file."""
import gc
import json

import pytest

import kelno


def refusal(call, *args, **kwargs):
    with pytest.raises(ValueError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def mem(path):
    return kelno.Kelno(path)


# name -> vector; directions chosen so the order below is unambiguous.
FIXTURE = {
    "east": [1.0, 0.0, 0.0],
    "north-east": [1.0, 1.0, 0.0],
    "north": [0.0, 2.0, 0.0],
    "west": [-3.0, 0.0, 0.0],
    "up": [0.0, 0.0, 0.5],
}


def stored(mem, ns=None):
    """One fact per fixture vector, vectors installed in one batch; name -> hash."""
    hashes = {name: mem.add_fact(name, "is", "a direction", ns=ns) for name in FIXTURE}
    items = [{"hash": hashes[n], "vector": v} for n, v in FIXTURE.items()]
    assert json.loads(mem.add_embeddings(json.dumps(items))) == {"written": len(items)}
    return hashes


def test_nearest_order_and_scores(mem):
    hashes = stored(mem)
    by_hash = {h: n for n, h in hashes.items()}
    hits = json.loads(mem.nearest_vector([2.0, 0.0, 0.0], k=10))
    assert [by_hash[h["hash"]] for h in hits] == ["east", "north-east", "north", "up", "west"]
    assert [set(h) for h in hits] == [{"hash", "similarity"}] * 5
    sims = [h["similarity"] for h in hits]
    assert sims[0] == 1.0 and sims[-1] == -1.0
    assert sims[1] == pytest.approx(0.7071067, abs=1e-6)
    assert sims[2] == pytest.approx(0.0, abs=1e-7) and sims[3] == pytest.approx(0.0, abs=1e-7)
    assert len(json.loads(mem.nearest_vector([2.0, 0.0, 0.0]))) == 5  # k defaults to 5
    assert json.loads(mem.nearest_vector([1.0, 0.0, 0.0], k=0)) == []
    # Subject and relation narrow the scan; names never seen give nothing.
    assert [h["hash"] for h in json.loads(mem.nearest_vector([0, 1, 0], subject="north"))] == [hashes["north"]]
    assert json.loads(mem.nearest_vector([0, 1, 0], relation="is", k=1))[0]["hash"] == hashes["north"]
    for kwargs in ({"subject": "nobody"}, {"relation": "never"}, {"ns": "elsewhere"}):
        assert json.loads(mem.nearest_vector([1, 0, 0], **kwargs)) == []


def test_nearest_skips_superseded_and_replaced_vectors_win(mem):
    hashes = stored(mem)
    newer = mem.supersede(hashes["east"], "fact", json.dumps({"subject": "east", "relation": "is", "object": "moved"}))
    top = json.loads(mem.nearest_vector([1.0, 0.0, 0.0], k=1))[0]
    assert top["hash"] == hashes["north-east"]
    # A superseded grain still receives its vector; a current one can be moved.
    assert mem.add_embedding(hashes["east"], [0.0, 1.0, 0.0]) == hashes["east"]
    assert mem.add_embedding(newer.upper(), [1.0, 0.0, 0.0]) == newer.upper()
    assert json.loads(mem.nearest_vector([1.0, 0.0, 0.0], k=1))[0]["hash"] == newer


def test_prefix_scopes_span_namespaces(mem):
    a = mem.add_fact("x", "is", "1", ns="org.a")
    b = mem.add_fact("y", "is", "2", ns="org.b")
    mem.add_embeddings(json.dumps([[a, [1, 0]], [b, [0.9, 0.1]]]))
    assert [h["hash"] for h in json.loads(mem.nearest_vector([1, 0], ns="org.*"))] == [a, b]
    assert [h["hash"] for h in json.loads(mem.nearest_vector([1, 0], ns="org.b"))] == [b]


def test_batches_and_declared_width(mem):
    assert mem.declared_embedding() == "null"
    assert json.loads(mem.add_embeddings("[]")) == {"written": 0}
    assert mem.declared_embedding() == "null"
    h1 = mem.add_fact("a", "is", "1")
    h2 = mem.add_fact("b", "is", "2")
    # Two items for one grain: one row, holding the second vector.
    assert json.loads(mem.add_embeddings(json.dumps([[h1, [0, 0, 1]], {"hash": h1, "vector": [1, 0, 0], "x": 1}]))) == {
        "written": 1}
    assert json.loads(mem.declared_embedding()) == {"dim": 3, "model": "external"}
    assert mem.declared_embedding() == '{"dim":3,"model":"external"}'
    assert json.loads(mem.nearest_vector([1, 0, 0], k=1))[0]["similarity"] == 1.0

    mismatch = "VAL-E001: validation error: embedding dimension mismatch: file declares external@3, caller supplied a {}-dimensional vector"
    cases = [
        (mem.add_embeddings, (json.dumps([[h1, [1, 0]]]),), mismatch.format(2)),
        (mem.add_embedding, (h2, [1, 0, 0, 0]), mismatch.format(4)),
        (mem.nearest_vector, ([1, 0],), mismatch.format(2)),
        (mem.nearest_vector, ([],), "VAL-E001: validation error: embedding vector must be non-empty"),
        (mem.add_embedding, (h2, []), "VAL-E001: validation error: embedding vector must be non-empty"),
        (mem.add_embedding, ("ab" * 32, [1, 0, 0]), "MEM-E001: grain not found: " + "ab" * 32),
        (mem.add_embedding, ("a" * 63, [1, 0, 0]), "FMT-E001: format error: invalid hex hash: Odd number of digits"),
        (mem.add_embedding, ("a" * 62, [1, 0, 0]), "FMT-E001: format error: hash must be 32 bytes, got 31"),
    ]
    for call, args, message in cases:
        assert refusal(call, *args) == message, (call, args)


def test_width_refusals_within_one_batch(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "wide.db"))
    h1 = mem.add_fact("a", "is", "1")
    h2 = mem.add_fact("b", "is", "2")
    missing = "cd" * 32
    batch = [[h1, [0.5] * 384], [h2, [0.5] * 383], [missing, [0.5] * 384]]
    assert refusal(mem.add_embeddings, json.dumps(batch)) == (
        f"VAL-E001: validation error: embedding for {h2} has 383 dimensions; this batch is 384-dimensional")
    assert refusal(mem.add_embeddings, json.dumps([[h1, [1]], [missing, [1]]])) == (
        "MEM-E001: grain not found: " + missing)
    # Nothing was written by the refused batches.
    assert mem.declared_embedding() == "null"
    assert json.loads(mem.nearest_vector([1])) == []
    ten = [[mem.add_fact(f"s{i}", "is", "x"), [float(i), 1.0]] for i in range(10)]
    bad = ten[:5] + [[ten[5][0], [1.0]]] + ten[6:]
    assert "has 1 dimensions; this batch is 2-dimensional" in refusal(mem.add_embeddings, json.dumps(bad))
    assert json.loads(mem.add_embeddings(json.dumps(ten))) == {"written": 10}


def test_items_json_refusals(mem):
    prefix = 'VAL-E001: validation error: items must be a JSON array of {"hash", "vector"} objects: '
    h = "ab" * 32
    cases = [
        ('{"hash": 1}', prefix + "invalid type: map, expected a sequence at line 1 column 0"),
        (json.dumps([{"hash": h}]), prefix + "missing field `vector`"),
        (json.dumps([{"vector": [1]}]), prefix + "missing field `hash`"),
        ("[", prefix + "EOF while parsing a list"),
        ("[1]", prefix + "invalid type: integer `1`, expected struct EmbeddingItemRaw"),
        (json.dumps([{"hash": "a" * 62, "vector": [1]}]),
         "VAL-E001: validation error: item 0: FMT-E001: format error: hash must be 32 bytes, got 31"),
        (json.dumps([[h, [1]], {"hash": "zz", "vector": [1]}]),
         "VAL-E001: validation error: item 1: FMT-E001: format error: invalid hex hash: Invalid character 'z' at position 0"),
    ]
    for text, message in cases:
        assert refusal(mem.add_embeddings, text).startswith(message), text


def test_index_methods_on_a_memory_file(mem):
    assert mem.vector_index() == '{"index":null}'
    assert mem.drop_vector_index() == '{"index":null}'
    assert refusal(mem.ensure_vector_index).startswith("STO-E007: no approximate vector index on this backend: ")
    assert mem.vector_recall_check("[[1, 0]]") == '{"index":null,"ef_search":null,"k":10,"queries":0,"recall":1.0}'
    assert refusal(mem.vector_recall_check, "[[1]]", k=0) == "VAL-E001: validation error: recall@k needs k >= 1"
    assert refusal(mem.vector_recall_check, "[]") == (
        "VAL-E001: validation error: recall@k needs at least one query vector")
    assert refusal(mem.vector_recall_check, "[[]]") == "VAL-E001: validation error: embedding vector must be non-empty"
    assert refusal(mem.vector_recall_check, "[[1]]", ef_search=10) == (
        "STO-E007: no approximate vector index on this backend: no ANN index on this backend to tune")
    assert refusal(mem.vector_recall_check, "[1]") == (
        "queries must be a JSON array of number arrays: invalid type: integer `1`, expected a sequence at line 1 column 2")


def test_nearest_with_and_without_an_embedder(mem):
    assert refusal(mem.nearest, "anything") == (
        "VAL-E001: validation error: nearest() requires an embedder; install one with set_embedder(fn) or "
        "set_embedder_command(cmd)")
    mem.set_embedder(lambda text: [float(text.count("a")) + 0.1, float(text.count("b")) + 0.1])
    mem.add_fact("x", "says", "aaaa")
    mem.add_fact("y", "says", "bbbb")
    hits = json.loads(mem.nearest("aaaaaa", k=1))
    assert len(hits) == 1 and hits[0]["similarity"] > 0.99


def test_rights_and_read_only(path):
    mem = kelno.Kelno(path)
    h = mem.add_fact("a", "is", "1")
    mem.add_embedding(h, [1.0, 0.0])
    mem.add_fact("agent:reader", "mg:permits", "read ON shared", ns="agent:authz")
    del mem
    gc.collect()
    reader = kelno.Kelno(path, principal="agent:reader")
    assert json.loads(reader.nearest_vector([1, 0]))[0]["hash"] == h
    for name, args in [("add_embedding", (h, [1, 0])), ("add_embeddings", ("[]",)),
                       ("ensure_vector_index", ()), ("drop_vector_index", ())]:
        assert refusal(getattr(reader, name), *args).startswith(
            "AUT-E001: authorization denied: principal agent:reader lacks admin"), name
    assert refusal(reader.nearest_vector, [1, 0], ns="other").startswith("AUT-E001")
    del reader
    gc.collect()
    ro = kelno.Kelno(path, read_only=True)
    suffix = " \u2014 this memory handle was opened with read_only: true"
    assert refusal(ro.add_embedding, h, [0, 1]) == (
        "STO-E004: refusing write on a read-only memory: cannot write embeddings" + suffix)
    assert refusal(ro.drop_vector_index) == (
        "STO-E004: refusing write on a read-only memory: cannot drop a vector index" + suffix)
    assert json.loads(ro.declared_embedding()) == {"dim": 2, "model": "external"}
