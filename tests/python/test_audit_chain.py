"""The tier-2 audit chain is checked by verify(): it recomputes the chain
from its root and reports the first record that breaks it, with its place,
whether a record was altered (with or without its row re-addressed),
removed, reordered, or the head that names the newest one was dropped. A
sound memory's report only gains the count of chained records. On a
memory file and on PostgreSQL."""
import gc
import hashlib
import json
import sqlite3
import subprocess

import pytest

import kelno
from conftest import is_postgres, pg_server_url, schema_of, unsanitized_env

RECORDS = 4
AUDIT_ROWS = "FROM grains WHERE ns = (SELECT id FROM terms WHERE term = 'agent:authz')"


def sql(path, statement):
    """Runs one statement outside the module; the rows, blobs as bytes."""
    gc.collect()
    if not is_postgres(path):
        with sqlite3.connect(path) as db:
            return [tuple(bytes(v) if isinstance(v, (bytes, memoryview)) else v for v in row)
                    for row in db.execute(statement).fetchall()]
    import re
    statement = re.sub(r"X'([0-9a-f]*)'", r"'\\x\1'::bytea", statement)
    statement = statement.replace("SELECT hash, blob", "SELECT encode(hash, 'hex'), encode(blob, 'hex')")
    out = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", pg_server_url(),
                          "-c", "SET search_path TO " + schema_of(path) + "; " + statement],
                         check=True, capture_output=True, text=True, env=unsanitized_env()).stdout
    return [tuple(bytes.fromhex(v) for v in line.split("|")) for line in out.splitlines() if line.strip()]


def audited(path):
    """A memory whose chain holds RECORDS deletes; its facts and records."""
    mem = kelno.Kelno(path, ns="notes")
    for i in range(RECORDS + 1):
        mem.add_fact("note-%d" % i, "says", "text %d" % i)
    for i in range(RECORDS):
        mem.forget(json.loads(mem.latest("note-%d" % i, "says"))["hash"])
    return mem


def records(path):
    """(address, record bytes) of the chained records, in chain order."""
    return sql(path, "SELECT hash, blob " + AUDIT_ROWS + " ORDER BY seq")


def rewrite(path, address, blob, readdress=True):
    new = hashlib.sha256(blob).hexdigest() if readdress else address.hex()
    sql(path, "UPDATE grains SET blob = X'%s', hash = X'%s' WHERE hash = X'%s'" % (blob.hex(), new, address.hex()))


def place(n):
    # The record's place as its context stores it: the key, then the number.
    return b"\xa3seq" + bytes([n])


def alter(path, readdress=True):
    address, blob = records(path)[1]
    at = blob.index(b"hash:") + 5  # the first digit of the deleted grain's address
    rewrite(path, address, blob[:at] + (b"0" if blob[at:at + 1] != b"0" else b"1") + blob[at + 1:], readdress)


def duplicate(path):
    """A second record at place 2: the second record altered, stored as a
    row of its own beside the original."""
    address, blob = records(path)[1]
    at = blob.index(b"hash:") + 5
    copy = blob[:at] + (b"0" if blob[at:at + 1] != b"0" else b"1") + blob[at + 1:]
    sql(path, "INSERT INTO grains(seq, hash, ns, gtype, created_at, s, p, o, blob) SELECT "
              "(SELECT MAX(seq) + 1 FROM grains), X'%s', ns, gtype, created_at, s, p, o, X'%s' FROM grains "
              "WHERE hash = X'%s'" % (hashlib.sha256(copy).hexdigest(), copy.hex(), address.hex()))


def swap_places(path):
    (a2, b2), (a3, b3) = records(path)[1:3]
    assert b2.count(place(2)) == 1 and b3.count(place(3)) == 1
    rewrite(path, a2, b2.replace(place(2), place(3)))
    rewrite(path, a3, b3.replace(place(3), place(2)))


def remove(path, index):
    address, _ = records(path)[index]
    sql(path, "DELETE FROM grains WHERE hash = X'%s'" % address.hex())


# (damage, how, where the chain breaks, why, other counts in the failure).
DAMAGE = [
    ("altered and re-addressed", lambda p: alter(p), 3, "it does not name the address of record 2", "mismatches=0"),
    ("altered in place", lambda p: alter(p, readdress=False), 3, "it does not name the address of record 2",
     "mismatches=1"),
    ("removed", lambda p: remove(p, 1), 2, "no record holds this place", "mismatches=0"),
    ("newest removed", lambda p: remove(p, RECORDS - 1), RECORDS, "no record holds this place", "mismatches=0"),
    ("reordered", swap_places, 2, "it does not name the address of record 1", "mismatches=0"),
    ("head dropped", lambda p: sql(p, "DELETE FROM meta WHERE k = 'audit_head:tier2'"), RECORDS,
     "no chain head names the newest record", "mismatches=0"),
]


@pytest.mark.parametrize("damage,how,at,why,counts", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_verify_reports_the_first_record_that_breaks_the_chain(memory_path, damage, how, at, why, counts):
    mem = audited(memory_path)
    assert json.loads(mem.verify()) == {"audit_records": RECORDS, "grains": RECORDS + 1, "integrity": "ok"}
    mem = None
    how(memory_path)
    mem = kelno.Kelno(memory_path, ns="notes")
    with pytest.raises(ValueError) as caught:
        mem.verify()
    message = str(caught.value)
    # (A server's own check also counts the index rows a removed row left.)
    assert message.startswith("STO-E001: storage error: verification failed: integrity="), message
    assert (" " + counts + " ") in message, message
    assert message.endswith(" audit chain broken at record %d: %s" % (at, why)) or \
        (" audit chain broken at record %d: %s (" % (at, why)) in message, message
    assert json.loads(mem.cal("DESCRIBE integrity"))["info"]["audit_chain_break"].startswith("record %d: " % at)


def test_a_copy_the_chain_does_not_place_is_no_record_of_it(memory_path):
    mem = audited(memory_path)
    mem = None
    duplicate(memory_path)
    copy = records(memory_path)[-1][0].hex()
    mem = kelno.Kelno(memory_path, ns="notes")
    assert json.loads(mem.verify())["audit_records"] == RECORDS
    mem.forget(copy)
    assert json.loads(mem.verify())["audit_records"] == RECORDS + 1


def test_a_chain_grows_with_every_audited_action_and_stays_sound(memory_path):
    mem = audited(memory_path)
    mem.add_fact("pat", "city", "Oslo")
    mem.forget_subject("pat")
    report = json.loads(mem.verify())
    assert report["audit_records"] == RECORDS + 1
    mem = None
    assert records(memory_path)[-1][1].count(place(RECORDS + 1)) == 1
