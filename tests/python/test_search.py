"""Free-text search and the recall deadline."""
import json
import subprocess
import sys

import pytest

import kelno

NO_LEG = (
    "search() needs a text or vector leg: this file has the BM25 index off (index_text=False) and no embedder "
    "installed \u2014 reopen with index_text=True and then call reindex_text() to index the grains written "
    "while it was off, or call set_embedder()/set_embedder_command()"
)


@pytest.fixture
def mem(memory_path):
    m = kelno.Kelno(memory_path)
    m.add_fact("alice", "drinks", "green tea in the morning")
    m.add_fact("alice", "lives_in", "a small flat in Lisbon")
    m.add_fact("bob", "drinks", "black coffee without sugar")
    m.add_fact("carol", "reads", "novels about tea plantations")
    return m


def test_search_without_any_leg_is_refused_before_rights(tmp_path):
    assert len(NO_LEG.encode()) == 267
    path = str(tmp_path / "plain.db")
    kelno.Kelno(path, index_text=False).add_fact("a", "b", "c")
    for kwargs in ({}, {"principal": "agent:nobody"}):
        mem = kelno.Kelno(path, index_text=False, **kwargs)
        with pytest.raises(ValueError) as caught:
            mem.search("anything")
        assert str(caught.value) == NO_LEG
        del mem


def test_bm25_hits_are_scored_rows_best_first(mem):
    text = mem.search("tea")
    assert " " not in text.replace("green tea in the morning", "").replace("novels about tea plantations", "")
    hits = json.loads(text)
    objects = {h["fields"]["object"] for h in hits}
    assert objects == {"green tea in the morning", "novels about tea plantations"}
    assert all(list(h) == ["fields", "hash", "score", "type"] for h in hits)
    assert hits[0]["score"] == 1.0 and '"score":1.0' in text
    assert all(0.0 <= h["score"] <= 1.0 for h in hits)
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)


def test_search_edges(mem):
    assert mem.search("tea", k=0) == "[]"
    assert mem.search("zebra") == "[]"
    assert len(json.loads(mem.search("tea", k=1))) == 1
    # A relation without a subject adds no leg.
    assert mem.search("tea", relation="drinks") == mem.search("tea")
    # A subject adds its grains even when the text does not match them.
    anchored = {h["fields"]["object"] for h in json.loads(mem.search("tea", subject="alice"))}
    assert "a small flat in Lisbon" in anchored
    with pytest.raises(OverflowError):
        mem.search("tea", k=-1)
    with pytest.raises(TypeError):
        mem.search(b"tea")


def test_search_reads_the_namespaces_a_pattern_covers(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "m.db"))
    mem.add_fact("x", "note", "quarterly report draft", ns="org.sales")
    mem.add_fact("y", "note", "quarterly report final", ns="org.legal")
    mem.add_fact("z", "note", "quarterly report elsewhere", ns="private")
    found = {h["fields"]["namespace"] for h in json.loads(mem.search("quarterly report", ns="org.*"))}
    assert found == {"org.sales", "org.legal"}


def test_search_needs_read_on_the_namespace(tmp_path):
    path = str(tmp_path / "m.db")
    kelno.Kelno(path).add_fact("a", "b", "searchable words")
    restricted = kelno.Kelno(path, principal="agent:nobody")
    with pytest.raises(ValueError) as caught:
        restricted.search("searchable")
    assert str(caught.value).startswith("AUT-E001: authorization denied: ")


def test_recall_deadline_round_trip(mem):
    assert mem.recall_deadline_ms() is None
    mem.set_recall_deadline_ms(1500)
    assert mem.recall_deadline_ms() == 1500
    # A short deadline never turns into an error.
    mem.set_recall_deadline_ms(1)
    assert isinstance(json.loads(mem.search("tea")), list)
    for cleared in (0, None):
        mem.set_recall_deadline_ms(1500)
        mem.set_recall_deadline_ms(cleared)
        assert mem.recall_deadline_ms() is None
    with pytest.raises(OverflowError):
        mem.set_recall_deadline_ms(-5)
    with pytest.raises(TypeError):
        mem.set_recall_deadline_ms()


def _index_root_page(path):
    import sqlite3

    con = sqlite3.connect(path)
    try:
        # Search reads the postings from their index alone.
        return con.execute("SELECT rootpage FROM sqlite_master WHERE name = 'idx_fts_post'").fetchone()[0]
    finally:
        con.close()


@pytest.mark.parametrize("passphrase", [None, "correct horse"])
def test_a_damaged_text_index_fails_search_instead_of_answering_empty(tmp_path, passphrase):
    # The plain twin is written the same way, so its schema tells where the
    # postings table starts in the sealed file too.
    twin = str(tmp_path / "twin.db")
    path = str(tmp_path / "memory.db")
    for target, secret in ((twin, None), (path, passphrase)):
        mem = kelno.Kelno(target, passphrase=secret)
        for i in range(5):
            mem.add_fact(f"user:{i}", "drinks", f"green tea number {i}")
        assert len(json.loads(mem.search("green tea"))) == 5
        del mem
    page = _index_root_page(twin)
    with open(path, "r+b") as f:
        f.seek((page - 1) * 4096)
        f.write(b"\xff" * 16)

    mem = kelno.Kelno(path, passphrase=passphrase)
    assert json.loads(mem.latest("user:1", "drinks"))["fields"]["object"] == "green tea number 1"
    expected = "page %d failed authentication" % page if passphrase else "database disk image is malformed"
    for run in (lambda: mem.search("green tea"), lambda: mem.cal('RECALL facts ABOUT "green tea" LIMIT 5')):
        with pytest.raises(ValueError) as caught:
            run()
        # CAL wraps the store's error in its own code; the text stays.
        assert "STO-E001: storage error: " in str(caught.value)
        assert expected in str(caught.value)


def test_search_refuses_a_query_over_the_statement_cap(mem):
    with pytest.raises(ValueError) as caught:
        mem.search("tea " * 16384 + "x")
    assert str(caught.value) == (
        "VAL-E001: validation error: the search query is 65537 bytes long; at most 65536 bytes are accepted "
        "\u2014 shorten the query"
    )
    # At the cap the query runs, many distinct words and all.
    words = " ".join(f"w{i}" for i in range(11000))
    query = ("tea " + words)[:65536]
    assert json.loads(mem.search(query))


def test_a_search_leaves_the_file_free_for_the_next_writer(tmp_path):
    # A search reads in one snapshot of the file; once it answers, nothing
    # of it is held: another process takes the file whole at once.
    path = str(tmp_path / "memory.db")
    mem = kelno.Kelno(path)
    for i in range(3000):
        mem.add_fact(f"user:{i}", "drinks", f"tea number {i}" if i % 3 else "coffee")
    take_whole = (
        "import sqlite3, sys\n"
        "con = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
        "con.execute('BEGIN EXCLUSIVE')\n"
        "con.execute('ROLLBACK')\n"
    )
    # Hits, no hits, and a word common enough to be read in ranges.
    for query in ("tea number 7", "zzyzx", "tea"):
        assert isinstance(json.loads(mem.search(query)), list)
        subprocess.run([sys.executable, "-c", take_whole, path], check=True)
        mem.add_fact("erin", "drinks", f"{query} again")


def test_a_text_only_search_shows_the_current_records_of_its_first_matches(memory_path):
    # The best-ranked matches are superseded grains: the answer must skip
    # them, show each current match's own record, and at every k be the
    # first k of a deeper answer.
    mem = kelno.Kelno(memory_path)
    for i in range(12):
        old = mem.add_fact(f"user:{i}", "note", "tea tea tea tea old note")
        if i % 3:
            mem.supersede(old, "fact", json.dumps({"subject": f"user:{i}", "relation": "note",
                                                   "object": f"tea now, revision {i}"}))
    for i in range(12, 30):
        mem.add_fact(f"user:{i}", "note", f"a cup of tea and a long note number {i} about other things")
    deep = json.loads(mem.search("tea", k=100))
    assert len(deep) == 30
    for hit in deep:
        current = json.loads(mem.latest(hit["fields"]["subject"], "note"))
        assert (hit["hash"], hit["fields"]) == (current["hash"], current["fields"])
    for k in (1, 2, 5, 10, 29):
        assert json.loads(mem.search("tea", k=k)) == deep[:k]


def test_an_answer_written_from_the_stored_records_is_the_decoded_answer(memory_path):
    # While no egress policy is engaged, search writes its rows straight from
    # the stored records; a policy on another namespace makes it decode each
    # grain instead, and leaves these grains as they are: both texts match.
    mem = kelno.Kelno(memory_path)
    tricky = {"subject": "a", "relation": "r", "object": "tea with keys out of order", "~": 1, "Zed": "cap",
              "\u00e9clair": 2.5, "\u00e0": "x", "A b": [{"b": 2, "a": 1}],
              "meta": {"zeta": 1, "Alpha": [1, 2], "\u00e9": "x", "_": None}}
    mem.add("fact", json.dumps(tricky))
    mem.add("event", json.dumps({"content": "tea at noon, \"quoted\" and \\ escaped\n", "session_id": "s1"}))
    for i in range(40):
        mem.add_fact(f"user:{i}", "note", f"tea note {i} " + "tea " * (i % 5))
    queries = [("tea", {"k": 100}), ("tea", {"k": 3}), ("tea note 7", {"k": 50}), ("keys order", {}), ("tea", {"subject": "a"})]
    from_records = [mem.search(q, **kw) for q, kw in queries]
    mem.set_anon_policy("elsewhere", '{"mode":"audit"}')
    decoded = [mem.search(q, **kw) for q, kw in queries]
    assert from_records == decoded
    rows = json.loads(from_records[0])
    assert {r["type"] for r in rows} == {"fact", "event"}
    assert from_records[0] == json.dumps(rows, sort_keys=True, separators=(",", ":"), ensure_ascii=False)



def test_an_older_postings_index_is_rebuilt_on_open_and_answers_alike(tmp_path):
    """Files of older builds index postings by (term, ns) alone; a writing
    open rebuilds the index to hold each posting's seq and tf. The answers
    are the same on either index, read-only and after the rebuild."""
    import gc
    import random
    import sqlite3
    path = str(tmp_path / "older.db")
    rng = random.Random(5)
    words = [f"w{i}" for i in range(40)]
    mem = kelno.Kelno(path)
    mem.add_batch(json.dumps([{"grain_type": "fact", "fields": {
        "subject": f"d{i}", "relation": "text", "object": " ".join(rng.choice(words) for _ in range(1 + i % 9))}}
        for i in range(3000)]))
    queries = ["w1", "w2 w3", "w4 w5 w6 w7", "w0 w0", "absent", "w9 absent"]
    expected = {q: mem.search(q, k=20) for q in queries}
    del mem
    gc.collect()

    def index_columns():
        with sqlite3.connect(path) as db:
            return [r[2] for r in db.execute("SELECT * FROM pragma_index_info('idx_fts_post')")]

    assert index_columns() == ["term", "ns", "seq", "tf"]
    with sqlite3.connect(path) as db:
        db.execute("DROP INDEX idx_fts_post")
        db.execute("CREATE INDEX idx_fts_post ON fts_post(term, ns)")
    reader = kelno.Kelno(path, read_only=True)
    assert {q: reader.search(q, k=20) for q in queries} == expected
    del reader
    gc.collect()
    writer = kelno.Kelno(path)
    assert index_columns() == ["term", "ns", "seq", "tf"]
    assert {q: writer.search(q, k=20) for q in queries} == expected
    json.loads(writer.verify())
