"""Kelno.migrate with the JSON-lines importer."""
import json

import pytest

import kelno

EXPORT = "\n".join([
    "",
    "{not json",
    json.dumps({"subject": "alice", "relation": "likes", "object": "tea",
                "content": "Alice said she likes tea", "created_at": 1.7e9, "tags": ["a", 5, "b"]}),
    json.dumps({"subject": "bob", "relation": "age", "object": 40, "text": "Bob is forty",
                "created_at": "2024-01-01", "confidence": 0.2}),
    json.dumps({"content": "   "}),
    json.dumps([1, 2]),
    json.dumps({"content": 5, "text": " x ", "created_at": 1.7e12, "session_id": "s1"}),
    "",
]) + "\r\n"


@pytest.fixture
def mem(memory_path):
    return kelno.Kelno(memory_path)


def test_jsonl_report_and_second_run(mem):
    first = mem.migrate("jsonl", EXPORT, ns="imp")
    assert first == ('{"added":3,"forgotten":0,"notes":["line 2: not valid JSON",'
                     '"line 5: needs subject+relation+object or content",'
                     '"line 6: needs subject+relation+object or content"],"skipped":3,"superseded":0}')
    again = json.loads(mem.migrate("jsonl", EXPORT, ns="imp"))
    assert (again["added"], again["skipped"]) == (0, 6)

    fields = json.loads(mem.latest("alice", "likes", ns="imp"))["fields"]
    assert fields["object"] == "tea"
    assert fields["context"] == {"content": "Alice said she likes tea"}
    assert fields["embedding_text"] == "alice likes tea Alice said she likes tea"
    assert fields["created_at"] == 1700000000000
    assert fields["structural_tags"] == ["a", "b"]
    assert fields["source_type"] == "import"
    # Found by text once the deferred index was rebuilt.
    assert any(h["fields"].get("content") == " x " for h in json.loads(mem.search("x", ns="imp")))


def test_jsonl_counts_repeats_across_write_chunks(mem):
    # Longer than one write chunk, with a line repeated far from its first
    # occurrence: each distinct line is stored once and counted once.
    lines = [json.dumps({"content": f"note {i}", "created_at": 1700000000000 + i}) for i in range(1200)]
    lines.insert(900, lines[3])
    first = json.loads(mem.migrate("jsonl", "\n".join(lines), ns="bulk"))
    assert (first["added"], first["skipped"]) == (1200, 1)
    again = json.loads(mem.migrate("jsonl", "\n".join(lines), ns="bulk"))
    assert (again["added"], again["skipped"]) == (0, 1201)
    assert json.loads(mem.stats())["grains"] == 1200


def test_source_names_are_exact(mem):
    for source in ("JSONL", " jsonl", "csv"):
        with pytest.raises(ValueError) as caught:
            mem.migrate(source, "")
        assert str(caught.value) == (
            f"VAL-E001: validation error: unknown migrate source '{source}' \u2014 mem0, mem0-history, langgraph, "
            "letta, letta-archival, zep, jsonl (basic-memory is CLI-only: kelno migrate)")
    assert json.loads(mem.migrate("jsonl", "\n\n")) == {"added": 0, "forgotten": 0, "notes": [], "skipped": 0,
                                                        "superseded": 0}


def test_migrate_needs_write_on_the_namespace(memory_path):
    path = memory_path
    kelno.Kelno(path).add_fact("a", "b", "c")
    restricted = kelno.Kelno(path, principal="agent:nobody")
    with pytest.raises(ValueError) as caught:
        restricted.migrate("jsonl", json.dumps({"content": "x"}))
    assert str(caught.value).startswith("AUT-E001: ")


MEM0_HISTORY = json.dumps([
    {"memory_id": "m1", "event": "UPDATE", "new_memory": "likes green tea", "created_at": 1700000200},
    {"memory_id": "m1", "event": "add", "new_memory": "likes tea", "created_at": 1700000100},
    {"memory_id": "m2", "event": "ADD", "new_memory": "owns a bike", "created_at": 1700000100},
    {"memory_id": "m2", "event": "DELETE", "created_at": 1700000300},
    {"memory_id": "m2", "event": "ADD", "new_memory": "owns a car", "created_at": 1700000400},
    {"memory_id": "m3", "event": "UPDATE", "created_at": 1700000100},
    {"memory_id": "m3", "event": "NONE", "created_at": 1700000101},
    {"event": "ADD", "new_memory": "orphan"},
])
MEM0_MEMORIES = json.dumps({"results": [
    {"id": "m1", "memory": "ignored: the history covers m1"},
    {"memory": "prefers mornings", "user_id": "ada", "categories": ["habit", 3], "created_at": 1.7e9},
    {"id": "m9"},
]})


def test_mem0_history_then_memories_and_a_second_run(mem):
    report = json.loads(mem.migrate("mem0", MEM0_MEMORIES, history=MEM0_HISTORY))
    assert report == {"added": 4, "forgotten": 1, "superseded": 1, "skipped": 4, "notes": [
        "history event without memory_id",
        "UPDATE event for m3 without new text",
        "unknown mem0 history event 'NONE' for m3",
        "export item without memory text"]}
    versions = json.loads(mem.history("mem0/m1", "mem0_memory"))
    assert len(versions) == 2 and versions[0]["object"].startswith("v:")
    head = json.loads(mem.latest("mem0/m1", "mem0_memory"))["fields"]
    assert head["context"]["content"] == "likes green tea"
    assert head["context"]["import"] == {"event": "UPDATE", "id": "m1", "source": "mem0"}
    assert json.loads(mem.latest("mem0/m2", "mem0_memory"))["fields"]["context"]["content"] == "owns a car"
    again = json.loads(mem.migrate("mem0", MEM0_MEMORIES, history=MEM0_HISTORY))
    assert (again["added"], again["superseded"], again["forgotten"]) == (0, 0, 0)
    assert "mem0 m1: already imported \u2014 skipped" in again["notes"]


def test_mem0_history_that_deletes_needs_delete(memory_path):
    path = memory_path
    owner = kelno.Kelno(path)
    owner.add_fact("agent:writer", "mg:permits", "write ON shared", ns="agent:authz")
    del owner
    writer = kelno.Kelno(path, principal="agent:writer")
    with pytest.raises(ValueError) as caught:
        writer.migrate("mem0-history", MEM0_HISTORY)
    assert str(caught.value) == ('AUT-E001: authorization denied: principal agent:writer lacks delete on '
                                 'namespace "shared"')
    adds_only = json.dumps([{"memory_id": "m1", "event": "ADD", "new_memory": "x"}])
    assert json.loads(writer.migrate("mem0-history", adds_only))["added"] == 1


LANGGRAPH = "\n".join([
    json.dumps({"prefix": ["p", 7, "q"], "key": "k", "value": {"content": "likes tea", "kind": "pref"},
                "created_at": 1e9}),
    json.dumps({"key": "n", "value": 3, "created_at": "not a date", "updated_at": 1e12}),
    json.dumps({"prefix": "notes", "key": "e", "value": {"a": 1}, "created_at": 1e9}),
    json.dumps([1]),
    json.dumps({"key": "v"}),
    "{",
])


def test_langgraph_items_and_a_second_run(mem):
    report = json.loads(mem.migrate("langmem", LANGGRAPH))
    assert report == {"added": 3, "forgotten": 0, "skipped": 3, "superseded": 0, "notes": [
        "line 4: missing key", "line 5: missing value", "line 6: not valid JSON"]}
    first = json.loads(mem.latest("langgraph/p/q/k", "langgraph_item"))["fields"]
    assert first["context"] == {"content": "likes tea", "import": {"key": "k", "prefix": "p/q", "source": "langgraph"},
                                "value": {"content": "likes tea", "kind": "pref"}}
    assert first["created_at"] == 1000000000000
    number = json.loads(mem.latest("langgraph/n", "langgraph_item"))["fields"]
    assert (number["context"]["content"], number["created_at"]) == ("3", 1000000000000)
    assert json.loads(mem.latest("langgraph/notes/e", "langgraph_item"))["fields"]["context"]["content"] == '{"a":1}'
    again = json.loads(mem.migrate("langgraph", LANGGRAPH))
    assert (again["added"], again["skipped"]) == (0, 6)


ZEP = json.dumps({
    "edges": [
        {"fact": " Ada likes tea ", "uuid": "e1", "source_node_uuid": "ada", "name": "LIKES",
         "target_node_uuid": "tea", "created_at": "not a date", "valid_at": 1e9, "invalid_at": "x",
         "expired_at": 2e9},
        {"fact": "  ", "uuid": "e2"},
        {"fact": "floating fact", "name": "", "created_at": 1e12},
    ],
    "episodes": [
        {"content": "hello", "thread_id": 5, "session_id": "s1", "role": "User", "uuid": "ep1",
         "created_at": "2024-01-01"},
        {"text": "   "},
    ],
})


def test_zep_edges_and_episodes(mem):
    report = json.loads(mem.migrate("graphiti", ZEP))
    assert report == {"added": 3, "forgotten": 0, "skipped": 2, "superseded": 0,
                      "notes": ["edge without fact text", "episode without content"]}
    edge = json.loads(mem.latest("zep/ada", "LIKES"))["fields"]
    assert edge["context"] == {"content": " Ada likes tea ",
                               "import": {"source": "zep", "target_node_uuid": "tea", "uuid": "e1"}}
    assert (edge["created_at"], edge["valid_from"], edge["valid_to"]) == (10 ** 12, 10 ** 12, 2 * 10 ** 12)
    assert json.loads(mem.latest("zep/graph", "zep_fact"))["fields"]["context"]["content"] == "floating fact"
    assert json.loads(mem.migrate("zep", ZEP))["added"] == 0
    for empty in ("[]", "{}", '{"edges": [], "episodes": []}', '"text"'):
        with pytest.raises(ValueError) as caught:
            mem.migrate("zep", empty)
        assert str(caught.value) == "VAL-E001: validation error: zep import: no edges or episodes found in payload"
    with pytest.raises(ValueError) as caught:
        mem.migrate("zep", "{nope")
    assert str(caught.value).startswith("VAL-E001: validation error: bad JSON payload: ")


LETTA = json.dumps({"agents": [
    {"id": "helper", "created_at": 1e9,
     "memory": {"blocks": [{"label": "persona", "value": "I am helpful"}, {"label": "human", "value": ""},
                           {"value": "no label"}]},
     "messages": [
         {"role": "user", "content": [{"text": "a"}, {"kind": "image"}, {"text": "b"}], "created_at": 1e9},
         {"role": "system", "content": "ignored"},
         {"role": "assistant", "content": [], "text": "passed over"},
     ]},
]})


def test_letta_blocks_become_memory_files(mem):
    report = json.loads(mem.migrate("letta", LETTA))
    assert (report["added"], report["skipped"], report["notes"]) == (3, 1, [])
    view = mem.memory_tool(json.dumps({"command": "view", "path": "/memories/letta/helper/persona"}))
    assert "I am helpful" in view
    again = json.loads(mem.migrate("letta", LETTA))
    assert (again["added"], again["skipped"]) == (0, 4)
    archival = "\n".join(["", json.dumps({"text": "", "tags": ["x", 1, "y"], "id": "p1", "created_at": 1e9}),
                          "{bad", json.dumps(5)])
    assert json.loads(mem.migrate("letta-archival", archival)) == {
        "added": 1, "forgotten": 0, "skipped": 2, "superseded": 0,
        "notes": ["line 3: not valid JSON", "line 4: no passage text"]}
