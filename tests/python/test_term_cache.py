"""An open reads none of the term dictionary: names are looked up in the
file as they are used, behind a bounded cache. What a read answers, and
what a write stores, never depends on what that cache holds:
KELNO_TERM_CACHE_ENTRIES shrinks it to a single entry here."""
import gc
import gzip
import json
import os
import shutil
import sqlite3

import pytest

import kelno

CACHES = [None, "1", "5"]


def use_cache(monkeypatch, entries):
    if entries is None:
        monkeypatch.delenv("KELNO_TERM_CACHE_ENTRIES", raising=False)
    else:
        monkeypatch.setenv("KELNO_TERM_CACHE_ENTRIES", entries)


def facts(rows):
    return json.dumps([{"grain_type": "fact", "fields": {"subject": s, "relation": r, "object": o}}
                       for s, r, o in rows])


def write_sample(memory):
    """Subjects repeated inside one batch and across batches, new relations
    of known subjects, supersessions, two namespaces under one prefix, a
    thread and a name erased and written again."""
    memory.add_batch(facts([(f"person-{i % 7}", "likes", f"tea number {i}") for i in range(40)]))
    memory.add_batch(facts([(f"person-{i % 11}", "likes" if i % 2 else "reads", f"book {i % 5}")
                            for i in range(30)]))
    # Large enough to be prepared in slices beside its own writes.
    memory.add_batch(facts([(f"person-{i % 13}", "notes", f"note {i % 700}") for i in range(2000)]))
    memory.add_batch(facts([("person-1", "lives_in", "Lisbon"), ("person-20", "lives_in", "Porto")]), ns="org.a")
    memory.add_batch(facts([("person-1", "lives_in", "Braga"), ("person-21", "likes", "green tea")]), ns="org.b")
    for i in range(3):
        memory.add("event", json.dumps({"content": f"we spoke about tea {i}", "session_id": "chat-1"}))
    memory.add_fact("eve", "likes", "black tea")
    memory.forget_subject("eve")
    memory.add_fact("eve", "likes", "mint tea")


def objects(listing):
    return sorted(g["fields"].get("object", g["fields"].get("content")) for g in json.loads(listing))


def hits(found):
    return [(h["fields"].get("object", h["fields"].get("content")), round(h["score"], 9)) for h in json.loads(found)]


def answers(memory):
    out = {}
    for subject in ["person-0", "person-1", "person-6", "person-10", "person-20", "eve", "nobody"]:
        for relation in ["likes", "reads", "lives_in", "never"]:
            latest = memory.latest(subject, relation)
            out[f"latest {subject} {relation}"] = json.loads(latest)["fields"]["object"] if latest else None
        out[f"history {subject}"] = [g["object"] for g in json.loads(memory.history(subject, "likes"))]
        out[f"recall {subject}"] = objects(memory.recall(subject=subject))
    for ns in ["org.a", "org.b", "org.*"]:
        out[f"recall person-1 in {ns}"] = objects(memory.recall(subject="person-1", ns=ns))
        out[f"search in {ns}"] = hits(memory.search("tea", ns=ns))
    for query in ["tea", "book 3", "tea Lisbon mint", "nothing matches this"]:
        out[f"search {query}"] = hits(memory.search(query))
    out["thread"] = [g["fields"]["content"] for g in json.loads(memory.thread_tail("chat-1", 5))["grains"]]
    out["stats"] = json.loads(memory.stats())
    return out


def dictionary(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT id, term FROM terms ORDER BY id").fetchall()


def test_writes_store_the_same_dictionary_and_reads_answer_the_same_whatever_the_cache(tmp_path, monkeypatch):
    # One memory written under each cache size: a batch that interns a new
    # name twice while a single entry is cached must give it one id, and a
    # name the cache dropped must be found, not interned again.
    written, searched = {}, {}
    for entries in CACHES:
        use_cache(monkeypatch, entries)
        path = str(tmp_path / f"m-{entries}.db")
        memory = kelno.Kelno(path, ns="org.a")
        write_sample(memory)
        written[entries] = answers(memory)
        del memory
        gc.collect()
        # Reopened, the handle starts cold and writes again.
        memory = kelno.Kelno(path, ns="org.a")
        memory.add_batch(facts([("person-3", "likes", "tea number 3"), ("person-50", "likes", "tea number 3"),
                                ("person-50", "likes", "coffee")]))
        # Its first search counts the text index with the batch it wrote.
        searched[entries] = hits(memory.search("tea number"))
        del memory
        gc.collect()
    stored = {entries: dictionary(str(tmp_path / f"m-{entries}.db")) for entries in CACHES}
    assert stored["1"] == stored[None] and stored["5"] == stored[None]
    assert len({term for _, term in stored[None]}) == len(stored[None])
    assert written["1"] == written[None] and written["5"] == written[None]
    assert written[None]["latest person-1 lives_in"] == "Lisbon"
    assert {"Braga", "Lisbon"} <= set(written[None]["recall person-1 in org.*"])
    assert "Braga" not in written[None]["recall person-1 in org.a"]
    assert written[None]["latest eve likes"] == "mint tea"

    # Every handle, cold, tiny or default, writing or reading, answers alike.
    path = str(tmp_path / "m-None.db")
    use_cache(monkeypatch, None)
    memory = kelno.Kelno(path, ns="org.a", read_only=True)
    expected = answers(memory)
    assert hits(memory.search("tea number")) == searched[None]
    del memory
    gc.collect()
    for entries in CACHES:
        use_cache(monkeypatch, entries)
        for read_only in (True, False):
            memory = kelno.Kelno(path, ns="org.a", read_only=read_only)
            assert answers(memory) == expected, (entries, read_only)
            # Twice: the second round meets what the first left cached.
            assert answers(memory) == expected, (entries, read_only)
            del memory
            gc.collect()


def test_an_older_memory_reads_alike_and_gains_its_clock_index_at_the_first_writing_open(tmp_path, monkeypatch):
    path = str(tmp_path / "old.db")
    here = os.path.dirname(os.path.abspath(__file__))
    with gzip.open(os.path.join(here, "data", "runs_before_parent_links.db.gz")) as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)

    def indexes():
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            return {n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}

    def reads(memory):
        runs = sorted(json.loads(memory.run_list()))
        return {"runs": runs, "verify": {r: json.loads(memory.run_verify(r))["verified"] for r in runs},
                "inspect": {r: json.loads(memory.run_inspect(r))["phase"] for r in runs},
                "grains": json.loads(memory.verify())["grains"], "stats": json.loads(memory.stats())}

    use_cache(monkeypatch, None)
    memory = kelno.Kelno(path, ns="team", read_only=True)
    expected = reads(memory)
    del memory
    gc.collect()
    assert "idx_oplog_hlc" not in indexes()
    assert len(expected["runs"]) >= 3
    for entries in CACHES:
        use_cache(monkeypatch, entries)
        memory = kelno.Kelno(path, ns="team", read_only=True)
        assert reads(memory) == expected, entries
        del memory
        gc.collect()
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        largest = db.execute("SELECT MAX(hlc) FROM oplog").fetchone()[0]
    use_cache(monkeypatch, "1")
    memory = kelno.Kelno(path, ns="team")
    assert reads(memory) == expected
    memory.add_fact("someone", "notes", "a new fact")
    del memory
    gc.collect()
    assert "idx_oplog_hlc" in indexes()
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        assert db.execute("SELECT hlc FROM oplog ORDER BY op_seq DESC LIMIT 1").fetchone()[0] > largest
