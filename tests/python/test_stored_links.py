"""Derived columns are believed only as far as the records agree. A version
link that a byte flip or an edit bent makes `history` (and the other link
walks) fail with STO-E001 naming the grain, where it used to cut the
history short in silence; `verify()` names every row whose link or index
columns disagree with its record. A version removed through the module
still ends a history quietly. On a memory file and on PostgreSQL."""
import gc
import json
import sqlite3
import subprocess

import pytest

import kelno
from conftest import is_postgres, pg_server_url, schema_of, unsanitized_env

VERSIONS = 30


def edit(path, sql):
    """One statement run outside the module; `X'..'` blob literals are
    written for both engines."""
    gc.collect()
    if is_postgres(path):
        import re
        sql = re.sub(r"X'([0-9a-f]*)'", r"'\\x\1'::bytea", sql)
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", pg_server_url(),
                        "-c", "SET search_path TO " + schema_of(path) + "; " + sql], check=True, capture_output=True,
                       env=unsanitized_env())
    else:
        with sqlite3.connect(path) as db:
            db.execute(sql)


def flipped(address):
    raw = bytearray.fromhex(address)
    raw[7] ^= 0x01
    return raw.hex()


def chain(path):
    """A handle on a memory where ada's city has VERSIONS versions, and
    their addresses, oldest first."""
    mem = kelno.Kelno(path, ns="team")
    versions = [mem.add_fact("ada", "city", "city-0")]
    for i in range(1, VERSIONS):
        versions.append(mem.supersede(versions[-1], "fact", json.dumps(
            {"subject": "ada", "relation": "city", "object": "city-%d" % i})))
    return mem, versions


def verify_error(mem):
    with pytest.raises(ValueError) as caught:
        mem.verify()
    return str(caught.value)


# (damage, the version whose row is edited, the statement, the column the
# refusal names, what the refusal says of it). v is the list of versions,
# oldest first.
LINK_DAMAGE = [
    ("a flipped byte in supersedes", 15,
     lambda v: "UPDATE grains SET supersedes = X'%s' WHERE hash = X'%s'" % (flipped(v[14]), v[15]),
     "supersedes", "a version its record does not replace"),
    ("supersedes naming another stored version", 15,
     lambda v: "UPDATE grains SET supersedes = X'%s' WHERE hash = X'%s'" % (v[3], v[15]),
     "supersedes", "a version its record does not replace"),
    ("supersedes holding no address", 15,
     lambda v: "UPDATE grains SET supersedes = X'00' WHERE hash = X'%s'" % v[15],
     "supersedes", "holds no address"),
    ("a flipped byte in superseded_by", 10,
     lambda v: "UPDATE grains SET superseded_by = X'%s' WHERE hash = X'%s'" % (flipped(v[11]), v[10]),
     "superseded_by", "a grain that is not stored and was never deleted"),
    ("superseded_by naming another stored version", 10,
     lambda v: "UPDATE grains SET superseded_by = X'%s' WHERE hash = X'%s'" % (v[20], v[10]),
     "superseded_by", "whose record does not replace it"),
]


@pytest.mark.parametrize("damage,at,sql,column,why", LINK_DAMAGE, ids=[d[0] for d in LINK_DAMAGE])
def test_a_damaged_version_link_is_refused_by_history_and_by_verify(memory_path, damage, at, sql, column, why):
    mem, versions = chain(memory_path)
    assert len(json.loads(mem.history("ada", "city"))) == VERSIONS
    assert json.loads(mem.verify())["grains"] == VERSIONS
    mem = None
    edit(memory_path, sql(versions))
    mem = kelno.Kelno(memory_path, ns="team")
    with pytest.raises(ValueError) as caught:
        mem.history("ada", "city")
    message = str(caught.value)
    assert message.startswith("STO-E001: storage error: damaged version link: the " + column +
                              " column of grain " + versions[at] + " "), message
    assert why in message, message
    # The grain's newest version still reads; the damage is in the links.
    assert json.loads(mem.latest("ada", "city"))["fields"]["object"] == "city-%d" % (VERSIONS - 1)
    failure = verify_error(mem)
    assert failure.startswith("STO-E001: storage error: verification failed: integrity=ok mismatches=0 "
                              "undecodable=0 column_mismatches=1 (grain " + versions[at] + ": "), failure


def test_the_as_of_walk_refuses_a_bent_link(memory_path):
    mem, versions = chain(memory_path)
    mem = None
    edit(memory_path, "UPDATE grains SET supersedes = X'%s' WHERE hash = X'%s'" % (versions[2], versions[29]))
    mem = kelno.Kelno(memory_path, ns="team")
    with pytest.raises(ValueError, match="damaged version link: the supersedes column of grain " + versions[29]):
        mem.entity_at("ada", "city", 1, axis="knowledge")


def test_a_version_removed_through_the_module_ends_the_history_quietly(memory_path):
    mem, versions = chain(memory_path)
    mem.forget(versions[14])
    history = json.loads(mem.history("ada", "city"))
    assert [e["hash"] for e in history] == versions[:14:-1]
    assert history[-1]["object"] == "city-15"
    assert json.loads(mem.verify())["grains"] == VERSIONS  # the audit record of the delete replaces the version


def two_facts(mem):
    """Two facts of different namespaces; ada's address."""
    ada = mem.add_fact("ada", "city", "Oslo", ns="team")
    mem.add("fact", json.dumps({"subject": "bob", "relation": "likes", "object": "tea", "namespace": "other",
                                "valid_from": 5}))
    return ada


# (column, the statement's SET clause; the term subqueries point a column at
# another stored text).
INDEX_DAMAGE = [
    ("ns", "ns = (SELECT id FROM terms WHERE term = 'other')"),
    ("gtype", "gtype = gtype + 1"),
    ("created_at", "created_at = created_at + 1"),
    ("s", "s = (SELECT id FROM terms WHERE term = 'bob')"),
    ("o", "o = (SELECT id FROM terms WHERE term = 'tea')"),
    ("vf", "vf = 5"),
]


@pytest.mark.parametrize("column,change", INDEX_DAMAGE, ids=[d[0] for d in INDEX_DAMAGE])
def test_verify_names_a_row_whose_index_column_disagrees_with_its_record(memory_path, column, change):
    mem = kelno.Kelno(memory_path)
    ada = two_facts(mem)
    assert json.loads(mem.verify()) == {"audit_records": 0, "grains": 2, "integrity": "ok"}
    mem = None
    edit(memory_path, "UPDATE grains SET %s WHERE hash = X'%s'" % (change, ada))
    mem = kelno.Kelno(memory_path)
    failure = verify_error(mem)
    assert ("column_mismatches=1 (grain %s: its %s column disagrees with its record)" % (ada, column)) in failure
    report = json.loads(mem.cal("DESCRIBE integrity"))["info"]
    assert report["column_mismatches"] == 1 and report["column_problems"] == [
        "grain %s: its %s column disagrees with its record" % (ada, column)], report
