"""How grains connect: related, thread_tail, provenance, step_actions and
changes_since, over one fixture memory with a small graph, a thread, a
supersession chain and a derived grain (fixed created_at)."""
import gc
import json

import pytest

import kelno
from conftest import is_postgres, pgvector_available


def add(mem, kind, ns=None, **fields):
    return mem.add(kind, json.dumps(fields), ns=ns)


@pytest.fixture
def path(memory_path):
    return memory_path


@pytest.fixture
def mem(path):
    m = kelno.Kelno(path)
    for i, (s, o) in enumerate([("alice", "bob"), ("bob", "carol"), ("bob", "alice"), ("carol", "dave")]):
        add(m, "fact", subject=s, relation="knows", object=o, created_at=1000 + i)
    add(m, "fact", subject="alice", relation="knows", object="erin", created_at=1100, namespace="team")
    # Conversation turns; any grain with a session_id belongs to the thread.
    for n in range(1, 6):
        add(m, "fact", subject="user", relation="said", object=f"turn {n}", session_id="s1", created_at=2000 + n)
    return m


def reached(text):
    return json.loads(text)["reached"]


@pytest.mark.parametrize("kwargs, want", [
    (dict(), ["bob", "carol"]),
    (dict(depth=10), ["bob", "carol", "dave"]),
    (dict(depth=0), []),
    (dict(direction=" IN ", depth=4), ["bob"]),
    (dict(relations="knows, knows"), ["bob", "carol"]),
    (dict(ns="shared, team", depth=1), ["bob", "erin"]),
    (dict(ns="team"), ["erin"]),
])
def test_related_walks(mem, kwargs, want):
    args = dict(relations="knows")
    args.update(kwargs)
    assert reached(mem.related("alice", **args)) == want


def test_related_result_shape_and_reverse_walk(mem):
    assert mem.related("dave", "knows", direction="in", depth=1) == '{"reached":["carol"],"start":"dave"}'


@pytest.mark.parametrize("relations, direction, message", [
    (" , ,", "out", "relations must name at least one relation"),
    ("knows,", "out", "relations must name at least one relation"),
    ("knows,,likes", "out", "relations must name at least one relation"),
    ("knows", "sideways", "direction must be one of: out, in, both"),
])
def test_related_refuses_bad_arguments(mem, relations, direction, message):
    with pytest.raises(ValueError) as caught:
        mem.related("alice", relations, direction=direction)
    assert str(caught.value) == message


def test_related_limit_is_capped(path):
    m = kelno.Kelno(path)
    batch = []
    for c in range(64):
        batch.append({"grain_type": "fact", "fields": {"subject": "root", "relation": "knows", "object": f"c{c}"}})
        for g in range(10):
            batch.append({"grain_type": "fact",
                          "fields": {"subject": f"c{c}", "relation": "knows", "object": f"g{c}-{g}"}})
    m.add_batch(json.dumps(batch))
    assert len(reached(m.related("root", "knows", depth=3, limit=5000))) == 512


def test_thread_tail(mem):
    tail = json.loads(mem.thread_tail("s1", 3))
    assert list(tail) == ["grains", "ns", "session"]
    assert [g["fields"]["object"] for g in tail["grains"]] == ["turn 3", "turn 4", "turn 5"]
    assert (tail["ns"], tail["session"]) == ("shared", "s1")
    assert json.loads(mem.thread_tail("s1", 0))["grains"] == []
    assert json.loads(mem.thread_tail("unknown"))["grains"] == []
    with pytest.raises(ValueError, match="VAL-E001.*thread_tail"):
        mem.thread_tail("s1", ns="org.*")


def test_history_of_a_chain(mem):
    first = mem.add_fact("alice", "city", "paris")
    second = mem.supersede(first, "fact", json.dumps(dict(subject="alice", relation="city", object="rome")))
    third = mem.supersede(second, "fact", json.dumps(dict(subject="alice", relation="city", object="oslo")))
    versions = json.loads(mem.history("alice", "city"))
    assert [v["hash"] for v in versions] == [third, second, first]
    assert [v["superseded_by"] for v in versions] == [None, third, second]
    # The superseded versions' facts are not walked.
    assert reached(mem.related("alice", "city")) == ["oslo"]


def test_provenance(path):
    m = kelno.Kelno(path)
    source = m.add_fact("alice", "city", "paris")
    add(m, "fact", subject="alice", relation="summary", object="one", derived_from=source, namespace="a")
    two = add(m, "fact", subject="alice", relation="summary", object="two", derived_from=source, namespace="b")
    rows = json.loads(m.provenance("sha256:" + source))
    assert [r["object"] for r in rows] == ["two", "one"]
    assert list(rows[0]) == ["hash", "object", "relation", "subject", "type"]
    assert rows[0]["hash"] == two and rows[0]["type"] == "fact"
    assert m.provenance(m.add_fact("x", "y", "z")) == "[]"
    with pytest.raises(ValueError, match="FMT-E001"):
        m.provenance("abc")
    m.add_fact("agent:b-reader", "mg:permits", "read ON b", ns="agent:authz")
    del m
    gc.collect()
    reader = kelno.Kelno(path, principal="agent:b-reader")
    assert [r["object"] for r in json.loads(reader.provenance(source))] == ["two"]


def test_step_actions(mem):
    workflow = "ab" * 32
    assert json.loads(mem.step_actions(workflow.upper())) == {"steps": [], "workflow": workflow}
    with pytest.raises(ValueError, match="FMT-E001"):
        mem.step_actions("not-hex")


def test_changes_since_pages_and_filters(path):
    m = kelno.Kelno(path)
    for i in range(3):
        m.add_fact(f"s{i}", "p", "o", ns="a")
        m.add_fact(f"s{i}", "p", "o", ns="b")
    rows, cursor = [], 0
    while True:
        page = json.loads(m.changes_since(cursor, 2))
        if not page:
            break
        rows += page
        cursor = page[-1]["op_seq"]
    assert [r["op_seq"] for r in rows] == list(range(1, 7))
    assert list(rows[0]) == ["hash", "hlc", "ns", "op", "op_seq"]
    assert rows[0]["op"] == 1
    assert [r["ns"] for r in json.loads(m.changes_since(ns="b"))] == ["b"] * 3
    assert len(json.loads(m.changes_since(limit=0))) == 1
    assert json.loads(m.changes_since(ns="never-seen")) == []
    with pytest.raises(ValueError, match="changes_since takes an exact namespace, not a pattern"):
        m.changes_since(ns="a*")

    # A reader of "b" alone gets full pages of "b" from the start of the log,
    # not pages thinned out by rows it may not see.
    m.add_fact("agent:b-reader", "mg:permits", "read ON b", ns="agent:authz")
    del m
    gc.collect()
    reader = kelno.Kelno(path, principal="agent:b-reader")
    first = json.loads(reader.changes_since(0, 2))
    assert [r["ns"] for r in first] == ["b", "b"]
    rest = json.loads(reader.changes_since(first[-1]["op_seq"], 2))
    assert [r["ns"] for r in rest] == ["b"]
    with pytest.raises(ValueError, match="AUT-E001"):
        reader.changes_since(ns="a")


def test_cal_graph_statements(mem):
    out = json.loads(mem.cal('RELATED "alice" VIA "knows"'))
    assert out == {"entities": ["bob", "carol"], "start": "alice", "type": "related_entities"}
    assert mem.cal("SHOW FORKS") == '{"forks":[],"type":"forks"}'
    trace = json.loads(mem.cal('RUN TRACE "r1"'))
    assert trace["trace"] == {"produced": [], "recorded": []}


def test_cal_novelty(path):
    if is_postgres(path) and not pgvector_available():
        pytest.skip("the PostgreSQL server has no pgvector extension: no vector column, no vector recall")
    m = kelno.Kelno(path)
    refused = json.loads(m.cal('NOVELTY "tea"'))
    assert refused["type"] == "unsupported"
    assert refused["message"].startswith("NOVELTY failed: VAL-E001")
    m.set_embedder(lambda text: [1.0, float(len(text)), 0.5])
    near = m.add_fact("alice", "likes", "green tea")
    m.add_fact("alice", "likes", "a much longer drink name")
    m.add_fact("bob", "likes", "green tea")
    out = json.loads(m.cal('NOVELTY "green tea" SUBJECT "alice" LIMIT 1'))
    assert out["type"] == "novelty_matches"
    assert [x["hash"] for x in out["matches"]] == [near]
    assert 0.9 < out["matches"][0]["similarity"] <= 1.0
