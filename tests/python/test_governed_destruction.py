"""Governed destruction through the module: legal holds, retention floors,
overrides, identity erasure, age sweeps, their audit records, MERGE and stats."""
import gc
import json
import sqlite3
import time

import pytest

import kelno

DAY = 86_400_000
NOW = 1_700_000_000_000


def rows(path, sql, params=()):
    with sqlite3.connect(path) as db:
        return db.execute(sql, params).fetchall()


def put_meta(path, key, value):
    with sqlite3.connect(path) as db:
        db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?, ?)", (key, value))


def error_of(call, *args, **kwargs):
    with pytest.raises(ValueError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


def reopen(path, **kwargs):
    """Opens the memory again once the caller has dropped its handle."""
    gc.collect()
    return kelno.Kelno(path, **kwargs)


def audit_blobs(path):
    """The stored tier-2 records, in chain order."""
    return [bytes(b) for (b,) in rows(path, "SELECT blob FROM grains WHERE gtype = 5 ORDER BY seq")]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture(autouse=True)
def pinned_clock(monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(NOW))


def test_holds_floors_and_overrides(path):
    memory = kelno.Kelno(path, ns="team")
    pat = memory.add_fact("pat", "city", "Oslo")
    memory.add_fact("kim", "city", "Rome", ns="a")
    memory = None
    gc.collect()
    put_meta(path, "hold:team", '{"because":"lit","placed_by":"ops","at_ms":1}')
    put_meta(path, "retention_floor:a", '{"min_days":30,"because":"p"}')
    memory = reopen(path, ns="team")

    held = ("STO-E009: namespace 'team' is under a legal hold placed by ops (lit) \u2014 destruction refuses "
            "until the hold is released, or is overridden explicitly")
    cases = [
        (lambda: memory.forget_subject("pat"), held),
        (lambda: memory.cal('FORGET SUBJECT "pat" BECAUSE "gdpr"'), held),
        (lambda: memory.forget_older_than(NOW, ns=""),
         "STO-E009: a global sweep is refused while any legal hold is live (namespace 'team', placed by ops: lit) "
         "\u2014 scope the sweep to unheld namespaces"),
        (lambda: memory.forget_older_than(NOW, ns="team"),
         "STO-E009: namespace 'team' is under a legal hold placed by ops (lit) \u2014 age-based destruction "
         "refuses until the hold is released"),
        (lambda: memory.forget_older_than(NOW - 30 * DAY + 1, ns="a"),
         "VAL-E001: validation error: cutoff is younger than the 30-day retention floor on 'a' (p) \u2014 "
         "destruction refused"),
        (lambda: memory.cal(f'FORGET sha256:{pat} WITH override_hold BECAUSE "  "'),
         "VAL-E001: validation error: overriding a legal hold requires a non-empty authority and because"),
        (lambda: memory.cal('FORGET SUBJECT "pat"'), "CAL-E018: Missing BECAUSE reason clause"),
        (lambda: memory.forget(pat), held),
        (lambda: memory.forget_subject(" \t"), "VAL-E001: validation error: forget_subject needs a non-empty subject"),
    ]
    for call, message in cases:
        assert message in error_of(call), message
    # Every refusal left the memory as it was; the hold refusals of erasures
    # and deletes were recorded.
    assert rows(path, "SELECT COUNT(*) FROM grains WHERE gtype = 0") == [(2,)]
    records = audit_blobs(path)
    assert [b"erase.refused" in r for r in records] == [True, True, False]
    assert b"delete.refused" in records[2] and b"STO-E009: namespace 'team'" in records[2]

    # The floor allows a cutoff exactly at its edge (kim's fact, written now,
    # is younger still and stays).
    report = json.loads(memory.forget_older_than(NOW - 30 * DAY, ns="a"))
    assert report == {"blobs_reclaimed": 0, "grains_erased": 0, "terms_removed": 0, "vocab_removed": 0}

    # The override erases and says so in its record.
    done = json.loads(memory.cal('FORGET SUBJECT "pat" WITH override_hold BECAUSE "court order"'))
    assert done["count"] == 1
    assert memory.latest("pat", "city") is None
    override = audit_blobs(path)[-1]
    assert b"hold_overridden" in override and b"court order" in override


def test_subject_erasure_leaves_nothing_of_the_subject(path, tmp_path):
    memory = kelno.Kelno(path, ns="clinic")
    first = memory.add_fact("pat", "diagnosis", "flu")
    memory.supersede(first, "fact", json.dumps({"subject": "pat", "relation": "diagnosis", "object": "measles"}))
    memory.add_fact("pat#visit1", "room", "12")
    memory.add_fact("dr-lee", "treats", "pat")
    memory.add_fact("pat:thread-2", "note", "coughed twice")
    for neighbour in ("patricia", "Pat"):
        memory.add_fact(neighbour, "diagnosis", "flu")
    before_ops = rows(path, "SELECT COUNT(*) FROM oplog")[0][0]

    # The subject-access read shows exactly what the erasure takes.
    shown = json.loads(memory.cal('REPORT SUBJECT "pat"'))
    assert shown["identity_names"] == ["pat", "pat#visit1", "pat:thread-2"]
    shown_hashes = sorted(g["hash"] for g in shown["grains"])
    assert len(shown_hashes) == 5

    report = memory.forget_subject("pat")
    assert list(json.loads(report)) == ["blobs_reclaimed", "grains_erased", "terms_removed", "vocab_removed"]
    assert json.loads(report)["grains_erased"] == 5
    memory = None
    memory = reopen(path, ns="clinic")

    terms = {t for (t,) in rows(path, "SELECT term FROM terms")}
    for gone in ("pat", "pat#visit1", "pat:thread-2", "measles", "dr-lee", "12", "room"):
        assert gone not in terms, gone
    assert {"patricia", "Pat", "flu"} <= terms
    assert any(t.startswith("\x01erased:") for t in terms)
    vocab = {t for (t,) in rows(path, "SELECT term FROM fts_vocab")}
    assert "coughed" not in vocab and "measles" not in vocab
    # Five tombstones keep the addresses; the neighbours are untouched.
    assert rows(path, "SELECT COUNT(*) FROM oplog WHERE op = 3") == [(5,)]
    assert rows(path, "SELECT COUNT(*) FROM oplog")[0][0] == before_ops + 5 + 1
    assert json.loads(memory.latest("patricia", "diagnosis"))["fields"]["object"] == "flu"
    assert json.loads(memory.latest("Pat", "diagnosis"))["fields"]["object"] == "flu"
    assert memory.latest("pat", "diagnosis") is None

    # The audit record names the subject by fingerprint only.
    (blob,) = rows(path, "SELECT blob FROM grains WHERE gtype = 5")[0]
    assert b"pat" not in bytes(blob).replace(b"patricia", b"")
    (head,) = rows(path, "SELECT v FROM meta WHERE k = 'audit_head:tier2'")[0]
    assert head.startswith("1:") and len(head) == 66

    assert json.loads(memory.cal('REPORT SUBJECT "pat"'))["grains"] == []
    # A never-used namespace gives zeros.
    assert json.loads(memory.forget_subject("pat", ns="elsewhere"))["grains_erased"] == 0


def test_forget_by_address_is_audited_and_needs_delete(path):
    memory = kelno.Kelno(path, ns="notes")
    address = memory.add_fact("a", "b", "c")
    memory.add_fact("agent:reader", "mg:permits", "read ON notes", ns="agent:authz")
    assert error_of(memory.forget, "a" * 63).startswith("FMT-E001: ")
    memory = None
    reader = reopen(path, ns="notes", principal="agent:reader")
    assert error_of(reader.forget, address) == (
        'AUT-E001: authorization denied: principal agent:reader lacks delete on namespace "notes"')
    reader = None
    memory = reopen(path, ns="notes")
    assert memory.forget(address) is None
    assert rows(path, "SELECT COUNT(*) FROM oplog WHERE op = 3") == [(1,)]
    assert error_of(memory.forget, address).startswith("MEM-E001: ")
    records = rows(path, "SELECT COUNT(*) FROM grains WHERE gtype = 5")
    assert records == [(1,)]


def test_purge_and_sweeps(path):
    memory = kelno.Kelno(path, ns="logs")
    for i in range(3):
        memory.add("fact", json.dumps({"subject": f"line{i}", "relation": "said", "object": "x",
                                       "created_at": NOW - 10 * DAY + i}))
    memory.add("fact", json.dumps({"subject": "fresh", "relation": "said", "object": "y", "created_at": NOW}))
    # PURGE uses the system clock; ten days back is old enough either way.
    payload = json.loads(memory.cal('PURGE OLDER THAN 7d TYPE fact LIMIT 2 BECAUSE "retention"'))
    assert payload["count"] == 2
    assert [s for (s,) in rows(path, "SELECT t.term FROM grains g JOIN terms t ON t.id = g.s WHERE g.gtype = 0")] == [
        "line2", "fresh"]
    assert error_of(memory.cal, 'PURGE OLDER THAN 7d TYPE facts BECAUSE "r"') == (
        'CAL-E092: Invalid query: VAL-E001: validation error: unknown grain type for PURGE: "facts"')
    assert error_of(memory.forget_older_than, NOW, grain_type="Event") == "unknown grain type 'Event'"
    assert json.loads(memory.forget_older_than(NOW, ns="logs", grain_type="event"))["grains_erased"] == 0
    assert json.loads(memory.forget_older_than(NOW, ns="logs"))["grains_erased"] == 1
    records = audit_blobs(path)
    assert len(records) == 3
    assert b"older_than:7d ns:logs type:fact" in records[0]
    assert b"before:%dms ns:logs type:event" % NOW in records[1]
    assert b"before:%dms ns:logs\xa1" % NOW in records[2]


def test_merge_closes_an_open_fork(path):
    memory = kelno.Kelno(path, ns="team")
    first = memory.add_fact("pat", "city", "Oslo")
    payload = json.loads(memory.cal('MERGE "pat" RELATION "city" TO "Bergen" BECAUSE "one head"'))
    assert payload == {
        "message": "MERGE failed: VAL-E001: validation error: merge_heads needs an open fork; 1 head(s) present",
        "statement": "merge", "type": "unsupported"}
    second = memory.add_fact("pat", "city", "Rome")
    memory = None
    gc.collect()
    # A second head of the pair: the first fact was never superseded.
    with sqlite3.connect(path) as db:
        seq, ns, s, p, created = db.execute(
            "SELECT seq, ns, s, p, created_at FROM grains WHERE hash = ?", (bytes.fromhex(first),)).fetchone()
        db.execute("INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?,?,?,?,?,?)",
                   (ns, s, p, seq, bytes.fromhex(first), created))
    memory = reopen(path, ns="team")
    merged = json.loads(memory.cal('MERGE "pat" RELATION "city" TO "Bergen" BECAUSE "settled"'))
    assert merged["type"] == "merged"
    head = json.loads(memory.latest("pat", "city"))
    assert head["fields"]["object"] == "Bergen"
    assert head["fields"]["context"]["merge_parents"] == [second, first]
    assert rows(path, "SELECT COUNT(*) FROM heads") == [(1,)]
    ops = rows(path, "SELECT op, ns FROM oplog WHERE hash = ?", (bytes.fromhex(head["hash"]),))
    assert sorted(op for op, _ in ops) == [1, 2]
    assert len({ns for _, ns in ops}) == 1 and isinstance(ops[0][1], int)


def test_stats_and_open_warnings(path):
    memory = kelno.Kelno(path)
    address = memory.add_fact("a", "b", "c")
    memory.supersede(address, "fact", json.dumps({"subject": "a", "relation": "b", "object": "d"}))
    text = memory.stats()
    assert list(json.loads(text)) == ["current", "events_indexed", "grains", "ops", "terms", "triples"]
    stats = json.loads(text)
    assert (stats["grains"], stats["current"]) == (2, 1)
    assert json.loads(memory.open_warnings()) == json.loads(memory.open_warnings())
    memory = None
    nobody = reopen(path, principal="agent:nobody")
    assert error_of(nobody.stats).startswith("AUT-E001: ")
    assert isinstance(json.loads(nobody.open_warnings()), list)


PAT = "68d753f055b1a15b"  # the plain fingerprint: the first 16 hex digits of SHA-256("pat")
REPLY = {"adapter": {"uri": "file:///a", "sha256": "ab"}, "base_model": "m"}


def audit_contexts(memory, verb):
    listed = json.loads(memory.cal('RECALL observations WHERE namespace = "agent:authz" LIMIT 50'))["grains"]
    return [g["fields"]["context"] for g in listed if g["fields"]["context"].get("verb") == verb]


@pytest.mark.parametrize("key, ref", [
    ({"anon_key": "cd" * 32}, "hmac-sha256-64/hex"),
    ({"passphrase": "correct horse"}, "hmac-sha256-64/hex"),
    ({}, "sha256-64/hex"),
], ids=["anon_key", "passphrase", "no key"])
def test_erasure_records_name_the_subject_by_the_memory_s_fingerprint(path, key, ref):
    memory = kelno.Kelno(path, ns="clinic", **key)
    memory.add_fact("pat", "diagnosis", "flu")
    memory.add_fact("kim", "diagnosis", "flu")
    # The host names subjects by the plain fingerprint; two exports hold pat.
    with_pat = [json.loads(memory.record_corpus_export("RECALL facts", dest, None, json.dumps([PAT]), "[]"))["hash"]
                for dest in ("s3://a", "s3://b")]
    json.loads(memory.record_corpus_export("RECALL facts", "s3://c", None, '["0000000000000000"]', "[]"))
    for serves in ("helper", "triage"):
        memory.record_adapter(json.dumps(dict(REPLY, serves_as=serves)), with_pat[0], "eval-1")
    memory.forget_subject("pat")
    memory.forget_subject("kim")

    contexts = audit_contexts(memory, "erase")
    assert len(contexts) == 2
    erased_pat = next(c for c in contexts if "stale_corpora" in c)
    erased_kim = next(c for c in contexts if c is not erased_pat)
    fingerprint = erased_pat["target"].split()[0].removeprefix("subject:")
    assert len(fingerprint) == 16 and erased_pat["target"].endswith(" ns:clinic")
    assert (fingerprint == PAT) == (ref == "sha256-64/hex")
    assert erased_pat["subject_ref"] == erased_kim["subject_ref"] == ref
    # The manifests keep the memory's own form of the host's fingerprint.
    stale = erased_pat["stale_corpora"]
    assert sorted(s["manifest_hash"] for s in stale) == sorted(with_pat)
    assert all(s["subject_fingerprints"] == [fingerprint] for s in stale)
    first = next(s for s in stale if s["manifest_hash"] == with_pat[0])
    adapters = erased_pat["stale_adapters"]
    assert len(adapters) == 2 and {a["export_id"] for a in adapters} == {first["export_id"]}
    assert {a["subject"] for a in adapters} == {"model:helper", "model:triage"}
    assert "stale_corpora" not in erased_kim and "stale_adapters" not in erased_kim
    dump = json.dumps(contexts)
    assert '"pat' not in dump and "kim " not in dump


def test_an_age_sweep_lists_the_exports_drawn_from_what_it_erased(path):
    memory = kelno.Kelno(path, ns="logs")
    old = memory.add("fact", json.dumps({"subject": "line", "relation": "said", "object": "x",
                                         "created_at": NOW - 10 * DAY}))
    # PURGE reads the system clock, not the pinned one.
    fresh = memory.add("fact", json.dumps({"subject": "fresh", "relation": "said", "object": "y",
                                           "created_at": int(time.time() * 1000)}))
    drawn = json.loads(memory.record_corpus_export("RECALL facts", "s3://a", None, "[]", json.dumps([old])))["hash"]
    memory.record_corpus_export("RECALL facts", "s3://b", None, "[]", json.dumps([fresh]))
    memory.record_adapter(json.dumps(dict(REPLY, serves_as="helper")), drawn, "eval-1")
    memory.cal('PURGE OLDER THAN 7d TYPE fact BECAUSE "retention"')
    [record] = audit_contexts(memory, "erase")
    assert record["subject_ref"] == "sha256-64/hex"
    assert [s["manifest_hash"] for s in record["stale_corpora"]] == [drawn]
    assert [a["subject"] for a in record["stale_adapters"]] == ["model:helper"]
