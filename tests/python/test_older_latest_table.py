"""A memory file whose latest-entity table an older build wrote (a rowid
table beside an index of its key): a read-only open reads it as it is, and
the first read-write open rebuilds it keyed by the key alone, with every
head read answering as before and later writes landing as they would on a
file made by this build."""
import contextlib
import gc
import json
import shutil
import sqlite3

import kelno

OLDER_TABLE = ("CREATE TABLE entity_latest(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, "
               "hash BLOB, PRIMARY KEY(ns,s,p))")
AT = 1_700_000_000_000
RELATIONS = ("likes", "lives_in")
KEYS = [(f"s{i}", RELATIONS[i % 2], ns) for i in range(24) for ns in ("team", "other")] + [
    ("absent", "likes", "team"), ("s0", "absent", "team")]


def fact(subject, relation, obj, at):
    return {"subject": subject, "relation": relation, "object": obj, "created_at": at}


def fill(path, tmp_path):
    """Versions, a second namespace, and a fork: another memory's version of
    s2's key imported beside this one's."""
    mem = kelno.Kelno(path, ns="team")
    mem.add_batch(json.dumps([{"grain_type": "fact", "fields": fact(f"s{i}", RELATIONS[i % 2], f"o{i}", AT + i)}
                              for i in range(24)]))
    for i in range(0, 24, 3):
        old = json.loads(mem.latest(f"s{i}", RELATIONS[i % 2]))["hash"]
        mem.supersede(old, "fact", json.dumps(fact(f"s{i}", RELATIONS[i % 2], f"o{i}, then more", AT + 100 + i)))
    mem.add("fact", json.dumps(fact("s1", "likes", "in another namespace", AT + 200)), ns="other")
    elsewhere = kelno.Kelno(str(tmp_path / "elsewhere.db"), ns="team")
    elsewhere.add("fact", json.dumps(fact("s2", "likes", "from elsewhere, later", AT + 300)))
    elsewhere.add("fact", json.dumps(fact("s4", "likes", "from elsewhere, earlier", AT - 300)))
    bundle = str(tmp_path / "elsewhere.bundle")
    elsewhere.bundle(bundle)
    assert mem.import_bundle(bundle) > 0
    del mem, elsewhere
    gc.collect()


# A row no read can find (its key holds a null, and every read matches the
# key by equality), which the rebuild leaves behind rather than failing the
# open on it.
UNREACHABLE_ROW = (None, 1, 1, 1, 1, b"\0")


def as_an_older_build_left_it(path):
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as db:
        db.executescript(f"""
            BEGIN;
            CREATE TEMP TABLE kept AS SELECT * FROM entity_latest;
            DROP TABLE entity_latest;
            {OLDER_TABLE};
            INSERT INTO entity_latest SELECT * FROM temp.kept;
            INSERT INTO entity_latest VALUES (NULL, 1, 1, 1, 1, x'00');
            COMMIT;""")


def latest_table(path):
    """Whether the table has a rowid, and its rows."""
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
        rowid = db.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_autoindex_entity_latest_1'"
                           ).fetchone()[0] == 1
        return rowid, db.execute("SELECT * FROM entity_latest ORDER BY ns, s, p").fetchall()


def head_reads(mem):
    out = {}
    for s, p, ns in KEYS:
        out[s, p, ns] = (mem.latest(s, p, ns=ns), mem.history(s, p, ns=ns),
                         mem.entity_at(s, p, AT + 1000, ns=ns), mem.entity_at(s, p, AT + 1000, "knowledge", ns=ns),
                         mem.recall(s, p, ns=ns))
    return out


def later_writes(mem):
    """A new version, a supersede, an idempotent add of the head's own
    value, and the erasure of a forked key's head (its other head takes
    over), each read back."""
    mem.add("fact", json.dumps(fact("s10", "likes", "a later version", AT + 500)))
    old = json.loads(mem.latest("s6", "likes"))["hash"]
    mem.supersede(old, "fact", json.dumps(fact("s6", "likes", "superseded again", AT + 501)))
    current = json.loads(mem.latest("s8", "likes"))
    assert mem.add_fact("s8", "likes", current["fields"]["object"], idempotent=True) == current["hash"]
    mem.forget(json.loads(mem.latest("s2", "likes"))["hash"])
    return head_reads(mem)


def test_an_older_latest_table_reads_as_before_and_is_rebuilt_at_the_first_read_write_open(tmp_path):
    path, twin = str(tmp_path / "older.db"), str(tmp_path / "current.db")
    fill(path, tmp_path)
    rowid, rows = latest_table(path)
    assert not rowid and rows
    shutil.copyfile(path, twin)
    mem = kelno.Kelno(twin, read_only=True)
    expected = head_reads(mem)
    del mem
    gc.collect()
    # The fork's head is the later version, whichever memory stored it.
    assert json.loads(expected["s2", "likes", "team"][0])["fields"]["object"] == "from elsewhere, later"
    assert json.loads(expected["s4", "likes", "team"][0])["fields"]["object"] == "o4"

    as_an_older_build_left_it(path)
    assert latest_table(path) == (True, [UNREACHABLE_ROW] + rows)
    reader = kelno.Kelno(path, read_only=True)
    assert head_reads(reader) == expected
    del reader
    gc.collect()
    assert latest_table(path) == (True, [UNREACHABLE_ROW] + rows)

    writer = kelno.Kelno(path, ns="team")
    assert latest_table(path) == (False, rows)
    assert head_reads(writer) == expected
    assert json.loads(writer.verify())["integrity"] == "ok"
    assert later_writes(writer) == later_writes(kelno.Kelno(twin, ns="team"))
    del writer
    gc.collect()
    # Rebuilt once: a later open finds the table as it left it.
    reopened = kelno.Kelno(path, ns="team")
    assert not latest_table(path)[0]
    assert json.loads(reopened.latest("s10", "likes"))["fields"]["object"] == "a later version"
