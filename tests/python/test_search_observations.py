"""Observations in search: their text (the caller's content, kept as the
object) is indexed and embedded like any grain's, a text index rebuild
picks up observations stored without it, and a caller who names the text
twice is told so."""
import gc
import json
import sqlite3

import pytest

import kelno
from conftest import is_postgres, pgvector_available


def letters(text):
    return [float(text.count(c)) + 0.01 for c in "aeiouqkw"]


def found(mem, query, **kwargs):
    return [hit["hash"] for hit in json.loads(mem.search(query, **kwargs))]


def observe(mem, content, **fields):
    return mem.add("observation", json.dumps({"observer_id": "dr", "content": content, **fields}))


def test_an_observation_is_found_by_search_as_a_fact_is(memory_path):
    mem = kelno.Kelno(memory_path)
    seen = observe(mem, "only content here quokkaword", subject="pat2")
    fact = mem.add_fact("pat3", "saw", "another quokkaword")
    observe(mem, "nothing alike")
    assert sorted(found(mem, "quokkaword")) == sorted([seen, fact])
    assert found(mem, "only content") == [seen]
    # The subject narrows as it does for facts.
    assert found(mem, "quokkaword", subject="pat2")[0] == seen
    # The record is as before: the content is the object.
    [hit] = [h for h in json.loads(mem.search("quokkaword")) if h["hash"] == seen]
    assert hit["type"] == "observation" and hit["fields"]["object"] == "only content here quokkaword"


def test_an_observation_is_embedded_and_found_by_its_vector(memory_path):
    if is_postgres(memory_path) and not pgvector_available():
        pytest.skip("the PostgreSQL server has no pgvector extension")
    mem = kelno.Kelno(memory_path, index_text=False)
    mem.set_embedder(letters)
    seen = observe(mem, "quokka quokka kiwi")
    mem.add_fact("ana", "says", "aaaa aaaa")
    assert found(mem, "qqqq kkkk")[0] == seen
    assert json.loads(mem.nearest("qqqq kkkk", k=1))[0]["hash"] == seen


@pytest.mark.parametrize("fields, refused", [
    ({"object": "only content quokkaword"}, False),  # the same text twice
    ({"object": "weather"}, True),
    ({"object": ""}, True),
])
def test_object_and_content_are_one_text(memory_path, fields, refused):
    mem = kelno.Kelno(memory_path)
    if not refused:
        seen = observe(mem, "only content quokkaword", **fields)
        assert found(mem, "quokkaword") == [seen]
        return
    with pytest.raises(ValueError) as caught:
        observe(mem, "only content quokkaword", **fields)
    assert str(caught.value) == (
        "VAL-E001: validation error: observation takes its text as 'content' or as 'object', not two different "
        "texts: the object would replace the content")
    assert json.loads(mem.stats())["grains"] == 0


def test_a_text_index_rebuild_takes_in_observations_stored_without_text(tmp_path):
    path = str(tmp_path / "older.db")
    mem = kelno.Kelno(path)
    seen = observe(mem, "an older quokkaword", subject="pat2")
    fact = mem.add_fact("pat3", "saw", "a fact quokkaword")
    del mem
    gc.collect()
    # What a build that projected no observation text left behind: no text,
    # no postings, no document length.
    with sqlite3.connect(path) as db:
        [(seq,)] = db.execute("SELECT seq FROM grains WHERE hash = ?", (bytes.fromhex(seen),)).fetchall()
        db.execute("UPDATE grains SET text = NULL WHERE seq = ?", (seq,))
        db.execute("DELETE FROM fts_post WHERE seq = ?", (seq,))
        db.execute("DELETE FROM fts_doc WHERE seq = ?", (seq,))
    db.close()
    older = kelno.Kelno(path)
    assert found(older, "quokkaword") == [fact]
    older.reindex_text()
    assert sorted(found(older, "quokkaword")) == sorted([seen, fact])
    assert json.loads(older.verify())["grains"] == 2
