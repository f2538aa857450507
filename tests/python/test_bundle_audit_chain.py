"""A bundle carries a memory's chained audit records but not its chain head.
The memory it is imported into keeps where each chain it brought ends, so a
faithful restore verifies (plain and sealed, on a file and on PostgreSQL),
so does a replica fed incremental bundles in order and a memory a chain was
relayed to, and a chain altered after the restore, in its imported part or
in the memory's own, is still named by verify()."""
import gc
import json

import pytest

import kelno
from conftest import is_postgres
from test_audit_chain import RECORDS, audited, records, rewrite, place, sql

PASSPHRASE = "correct horse battery staple"


def verified(mem):
    """verify()'s report; it raises when the memory fails."""
    return json.loads(mem.verify())


def erase(mem, subject, n=1):
    for i in range(n):
        mem.forget(mem.add_fact("%s-%d" % (subject, i), "says", "gone"))


def restored(memory_paths, tmp_path, name="restored"):
    """A memory that erased RECORDS grains, its full bundle imported into an
    empty memory: (source, restored memory, its address)."""
    source = audited(memory_paths("source"))
    bundle = str(tmp_path / "all.mgb")
    source.bundle(bundle, 0)
    path = memory_paths(name)
    target = kelno.Kelno(path, ns="notes")
    assert target.import_bundle(bundle) > 0
    return source, target, path


def test_a_restored_memory_verifies_and_goes_on_verifying(memory_paths, tmp_path):
    source, target, _ = restored(memory_paths, tmp_path)
    assert verified(source) == {"audit_records": RECORDS, "grains": RECORDS + 1, "integrity": "ok"}
    # The restored memory's own chain begins with its record of the import.
    assert verified(target) == {"audit_records": RECORDS + 1, "grains": RECORDS + 2, "integrity": "ok"}
    # The import again changes nothing and still verifies.
    assert target.import_bundle(str(tmp_path / "all.mgb")) == 0
    assert verified(target)["audit_records"] == RECORDS + 1
    # The restored memory's own erasures go on in its own chain beside the
    # one it was given, and a bundle of both relays both to a third memory,
    # which records the import of each.
    erase(target, "local", 2)
    assert verified(target)["audit_records"] == RECORDS + 3
    target.bundle(str(tmp_path / "relay.mgb"), 0)
    third = kelno.Kelno(memory_paths("third"), ns="notes")
    erase(third, "third")
    third.import_bundle(str(tmp_path / "relay.mgb"))
    assert verified(third)["audit_records"] == 1 + RECORDS + 3 + 2
    erase(third, "third-later")
    assert verified(third)["audit_records"] == 1 + RECORDS + 3 + 2 + 1


def test_a_sealed_memory_restores_through_a_plain_one_and_back(tmp_path):
    source = kelno.Kelno(str(tmp_path / "sealed.db"), ns="notes", passphrase=PASSPHRASE)
    source.add_fact("keep", "says", "kept")
    erase(source, "sealed", 3)
    source.bundle(str(tmp_path / "1.mgb"), 0)
    plain = kelno.Kelno(str(tmp_path / "plain.db"), ns="notes")
    plain.import_bundle(str(tmp_path / "1.mgb"))
    assert verified(plain)["audit_records"] == 3 + 1
    plain.bundle(str(tmp_path / "2.mgb"), 0)
    back = kelno.Kelno(str(tmp_path / "back.db"), ns="notes", passphrase=PASSPHRASE)
    back.import_bundle(str(tmp_path / "2.mgb"))
    # The source's chain, the plain memory's record of its import, and the
    # records of importing both here.
    assert verified(back)["audit_records"] == 3 + 1 + 2
    del source, plain, back
    gc.collect()
    # What the restore wrote holds across a reopen.
    again = kelno.Kelno(str(tmp_path / "back.db"), ns="notes", passphrase=PASSPHRASE, read_only=True)
    assert verified(again)["audit_records"] == 3 + 1 + 2


def test_a_replica_fed_incremental_bundles_in_order_verifies(memory_paths, tmp_path):
    source = kelno.Kelno(memory_paths("source"), ns="notes")
    replica = kelno.Kelno(memory_paths("replica"), ns="notes")
    erase(replica, "own")  # the replica's own chain, before any bundle
    cursor = 0
    for round_ in range(3):
        erase(source, "round-%d" % round_, 2)
        bundle = str(tmp_path / ("%d.mgb" % round_))
        cursor = source.bundle(bundle, cursor)
        assert replica.import_bundle(bundle) > 0
        # The source's records so far, the replica's erasures and its
        # record of each import.
        assert verified(replica)["audit_records"] == 2 * (round_ + 1) + 1 + round_ + (round_ + 1)
        erase(replica, "own-after-%d" % round_)
    assert verified(replica)["audit_records"] == 6 + 4 + 3
    assert verified(source)["audit_records"] == 6


def drop(path, address):
    sql(path, "DELETE FROM grains WHERE hash = X'%s'" % address.hex())


def changed(path, address, blob):
    at = blob.index(b"hash:") + 5
    rewrite(path, address, blob[:at] + (b"0" if blob[at:at + 1] != b"0" else b"1") + blob[at + 1:])


def reordered(path, rows, first):
    (a1, b1), (a2, b2) = rows[first:first + 2]
    n1, n2 = first % RECORDS + 1, first % RECORDS + 2
    rewrite(path, a1, b1.replace(place(n1), place(n2)))
    rewrite(path, a2, b2.replace(place(n2), place(n1)))


IMPORTED = "record %d of the chain imported from "
OWN = "record %d: "
# The restored memory holds the RECORDS imported records (rows 0..3, places
# 1..4) and three of its own: its record of the import (row 4, place 1) and
# two erasures (rows 5 and 6, places 2 and 3).
# (damage, how, what the failure names)
DAMAGE = [
    ("imported record dropped", lambda p, rows: drop(p, rows[1][0]), IMPORTED % 2 + "%s: no record holds the address"),
    ("imported newest dropped", lambda p, rows: drop(p, rows[3][0]), IMPORTED % 4 + "%s: no record holds the address"),
    ("imported first dropped", lambda p, rows: drop(p, rows[0][0]), IMPORTED % 1 + "%s: no record holds the address"),
    ("imported record changed", lambda p, rows: changed(p, *rows[2]), IMPORTED % 3 + "%s: no record holds the address"),
    ("imported records reordered", lambda p, rows: reordered(p, rows, 1), IMPORTED % 3 + "%s: no record holds"),
    ("imported chain's row unreadable", lambda p, rows: sql(p, "UPDATE meta SET v = '4:x' WHERE k LIKE 'audit_import:%'"),
     'the imported chain row "audit_import:1:%s" does not read'),
    ("own record dropped", lambda p, rows: drop(p, rows[5][0]), OWN % 2 + "no record holds this place"),
    ("own record of the import dropped", lambda p, rows: drop(p, rows[4][0]), OWN % 1 + "no record holds this place"),
    ("own newest changed", lambda p, rows: changed(p, *rows[6]), OWN % 3 + "the chain head names another address"),
    ("own records reordered", lambda p, rows: reordered(p, rows, 5), OWN % 2 + "it does not name the address of record 1"),
]


@pytest.mark.parametrize("damage,how,named", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_a_chain_altered_after_the_restore_is_named(memory_paths, tmp_path, damage, how, named):
    source, target, path = restored(memory_paths, tmp_path)
    erase(target, "local", 2)
    assert verified(target)["audit_records"] == RECORDS + 3
    del target
    gc.collect()
    rows = records(path)
    assert len(rows) == RECORDS + 3
    first = rows[0][0].hex()
    how(path, rows)
    target = kelno.Kelno(path, ns="notes")
    with pytest.raises(ValueError) as caught:
        target.verify()
    message = str(caught.value)
    want = named % first if "%s" in named else named
    assert " audit chain broken at " + want in message, message


def test_an_import_row_lost_is_named_at_the_record_of_the_import(memory_paths, tmp_path):
    # The import recorded the chain it brought in the memory's own chain, so
    # a lost row (a damaged file, a hand edit) leaves the imported records
    # placed by nothing, and verify() names the record of that import.
    source, target, path = restored(memory_paths, tmp_path)
    erase(target, "local", 2)
    del target
    gc.collect()
    newest_imported = records(path)[RECORDS - 1][0].hex()
    sql(path, "DELETE FROM meta WHERE k LIKE 'audit_import:%'")
    target = kelno.Kelno(path, ns="notes")
    with pytest.raises(ValueError) as caught:
        target.verify()
    assert str(caught.value).endswith(
        " audit chain broken at record 1: the chain it records as imported, whose newest record is %s, has no "
        '"audit_import:" row that places it' % newest_imported), str(caught.value)
    # Importing the bundle again gives the chain its row back.
    assert target.import_bundle(str(tmp_path / "all.mgb")) == 0
    assert verified(target)["audit_records"] == RECORDS + 4


def test_an_imported_chain_an_age_purge_erased_whole_leaves_a_memory_that_verifies(memory_paths, tmp_path):
    import time
    source = audited(memory_paths("source"))
    bundle = str(tmp_path / "all.mgb")
    source.bundle(bundle, 0)
    # The imported records keep the times they were written at: the import's
    # own record comes later on the clock.
    time.sleep(0.01)
    cutoff = int(time.time() * 1000)
    target = kelno.Kelno(memory_paths("restored"), ns="notes")
    assert target.import_bundle(bundle) > 0
    assert json.loads(target.forget_older_than(cutoff, ns="agent:authz"))["grains_erased"] == RECORDS
    # Left: the record of the import, naming a chain no longer held, and the
    # purge's own record.
    report = verified(target)
    assert report["integrity"] == "ok" and report["audit_records"] == 2, report


def unpacked(tmp_path, name, written="before_imported_chains_"):
    import gzip
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    target = tmp_path / name
    with gzip.open(os.path.join(here, "data", written + name + ".gz")) as src:
        target.write_bytes(src.read())
    return str(target)


def test_a_memory_and_a_bundle_written_before_imported_chains_still_open_import_and_verify(tmp_path):
    """Written by the previous version: a memory that erased three grains and
    parked a run, its full bundle, and a memory restored from it then (which
    that version's verify() refused: no row named its imported chain)."""
    source = kelno.Kelno(unpacked(tmp_path, "source.db"), ns="team", actor="agent:me")
    assert verified(source)["audit_records"] == 3
    bundle = unpacked(tmp_path, "source.mgb")
    fresh = kelno.Kelno(str(tmp_path / "fresh.db"), ns="team", actor="agent:me")
    assert fresh.import_bundle(bundle) > 0
    # The source's chain, and the fresh memory's record of importing it.
    plus_import = dict(verified(source), audit_records=3 + 1, grains=verified(source)["grains"] + 1)
    assert verified(fresh) == plus_import
    assert json.loads(fresh.run_verify("parked"))["verified"] is True
    assert json.loads(fresh.run_inspect("parked")) == json.loads(source.run_inspect("parked"))
    # The memory restored then: importing the same bundle again gives it
    # the row and the record of it, and nothing else changes.
    restored = kelno.Kelno(unpacked(tmp_path, "restored.db"), ns="team", actor="agent:me")
    with pytest.raises(ValueError, match="no chain head names the newest record"):
        restored.verify()
    assert restored.import_bundle(bundle) == 0
    assert verified(restored) == plus_import


def test_a_memory_restored_before_imports_were_recorded_still_verifies(tmp_path):
    """Written by the previous version: a memory that imported a chain of
    RECORDS erasures (its row, no record of the import) and then erased two
    grains of its own."""
    restored = kelno.Kelno(unpacked(tmp_path, "restored.db", "before_import_records_"), ns="notes")
    assert verified(restored)["audit_records"] == RECORDS + 2
    erase(restored, "later")
    assert verified(restored)["audit_records"] == RECORDS + 3
