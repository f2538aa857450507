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
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"))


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


def test_source_names_are_exact(mem):
    for source in ("JSONL", " jsonl", "csv"):
        with pytest.raises(ValueError) as caught:
            mem.migrate(source, "")
        assert str(caught.value) == (
            f"VAL-E001: validation error: unknown migrate source '{source}' \u2014 mem0, mem0-history, langgraph, "
            "letta, letta-archival, zep, jsonl (basic-memory is CLI-only: kelno migrate)")
    assert json.loads(mem.migrate("jsonl", "\n\n")) == {"added": 0, "forgotten": 0, "notes": [], "skipped": 0,
                                                        "superseded": 0}


def test_migrate_needs_write_on_the_namespace(tmp_path):
    path = str(tmp_path / "m.db")
    kelno.Kelno(path).add_fact("a", "b", "c")
    restricted = kelno.Kelno(path, principal="agent:nobody")
    with pytest.raises(ValueError) as caught:
        restricted.migrate("jsonl", json.dumps({"content": "x"}))
    assert str(caught.value).startswith("AUT-E001: ")
