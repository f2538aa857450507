"""Anonymization policies declared in the memory file, ingress and egress
through the handle's reads and writes, and the host's egress floor."""
import gc
import json
import os
import sqlite3

import pytest

import kelno

KEY = "ab" * 32
DEFAULT_LISTED = {
    "categories": {}, "custom_terms": [], "default_action": "pseudonym", "detectors": ["tier0"],
    "min_confidence": 0.5, "mode": "egress", "placeholder": "[{CATEGORY}_{ID}]", "scope": "context"}
KEY_MATERIAL = (
    'anonymization mode "{}" / scope "{}" needs key material: value-derived pseudonym tokens and the mapping '
    "vault are keyed from either anon_key (a host-supplied 32-byte key from your KMS \u2014 works on every "
    "backend, including postgres: the anon_key= keyword of Kelno(...)) or, on the file backend, the page key "
    "(open it with passphrase=)")


def meta_rows(path, like):
    with sqlite3.connect(path) as db:
        return dict(db.execute("SELECT k, v FROM meta WHERE k LIKE ? ORDER BY k", (like,)).fetchall())


def file_bytes(directory):
    out = b""
    for root, _, files in os.walk(directory):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                out += f.read()
    return out


def test_declared_rows_hold_the_written_form_and_the_listing_sorts(tmp_path):
    path = str(tmp_path / "m.db")
    memory = kelno.Kelno(path)
    assert memory.anon_policies() == "[]"
    memory.clear_anon_policy("never-declared")
    memory.set_anon_policy("team", "{}")
    memory.set_anon_policy("ops", '{"mode":"audit"}')
    memory.set_anon_policy("ops", '{"min_confidence":0.7,"categories":{"email":"mask"}}')
    memory.set_anon_policy(ns="Zed", policy_json='{"mode":"off","because":"legal"}')
    listed = memory.anon_policies()
    assert listed.startswith('[{"ns":"Zed","policy":{"because":"legal","categories":{},')
    entries = json.loads(listed)
    assert [e["ns"] for e in entries] == ["Zed", "ops", "team"]
    assert entries[2]["policy"] == DEFAULT_LISTED
    assert '"min_confidence":0.699999988079071,' in listed
    assert entries[1]["policy"]["categories"] == {"email": "mask"}
    del memory
    gc.collect()

    rows = meta_rows(path, "anon:%")
    assert rows["anon:ops"] == (
        '{"mode":"egress","categories":{"email":"mask"},"default_action":"pseudonym","custom_terms":[],'
        '"scope":"context","placeholder":"[{CATEGORY}_{ID}]","min_confidence":0.7,"detectors":["tier0"]}')
    assert rows["anon:Zed"].endswith('"detectors":["tier0"],"because":"legal"}')
    assert meta_rows(path, "min_reader_version") == {"min_reader_version": "1.12.1"}

    memory = kelno.Kelno(path)
    memory.clear_anon_policy("ops")
    assert [e["ns"] for e in json.loads(memory.anon_policies())] == ["Zed", "team"]


@pytest.mark.parametrize("args,message", [
    ((1, "{}"), "ns"),
    (("team", None), "policy_json"),
    ((" \u00a0", "not json"), "VAL-E001: validation error: anonymization policy needs a namespace"),
    (("team.*", "not json"), "VAL-E001: validation error: an anonymization policy takes an exact namespace"),
    (("team", '{"mode":"loud","scope":"memory"}'), "VAL-E001: validation error: invalid anonymization policy: "),
    (("team", '{"scope":"memory"}'), "VAL-E001: validation error: " + KEY_MATERIAL.format("egress", "memory")),
    (("team", '{"mode":"ingress"}'), "VAL-E001: validation error: " + KEY_MATERIAL.format("ingress", "context")),
    (("team", '{"scope":"session","vault":true}'),
     "VAL-E001: validation error: " + KEY_MATERIAL.format("egress", "session")),
])
def test_declare_refusals_come_in_order_and_write_nothing(tmp_path, args, message):
    path = str(tmp_path / "m.db")
    memory = kelno.Kelno(path)
    with pytest.raises((ValueError, TypeError)) as caught:
        memory.set_anon_policy(*args)
    assert str(caught.value).startswith(message) or message in str(caught.value)
    del memory
    gc.collect()
    assert meta_rows(path, "anon:%") == {}


def test_a_read_only_handle_validates_before_it_refuses(tmp_path):
    path = str(tmp_path / "m.db")
    kelno.Kelno(path)
    gc.collect()
    memory = kelno.Kelno(path, read_only=True)
    with pytest.raises(ValueError, match="^VAL-E001: validation error: invalid anonymization policy"):
        memory.set_anon_policy("team", '{"mode":"loud"}')
    with pytest.raises(ValueError, match="^STO-E004: .*cannot write a meta row"):
        memory.set_anon_policy("team", "{}")
    with pytest.raises(ValueError, match="^STO-E004: .*cannot delete a meta row"):
        memory.clear_anon_policy("team")


def test_rights_gate_declarations_and_filter_the_listing(tmp_path):
    path = str(tmp_path / "m.db")
    owner = kelno.Kelno(path)
    owner.set_anon_policy("team", "{}")
    owner.set_anon_policy("ops", "{}")
    owner.cal('GRANT read ON "team" TO "agent:r"')
    del owner
    gc.collect()
    reader = kelno.Kelno(path, principal="agent:r")
    assert [e["ns"] for e in json.loads(reader.anon_policies())] == ["team"]
    for call in (lambda: reader.set_anon_policy("team", "{}"), lambda: reader.clear_anon_policy("team")):
        with pytest.raises(ValueError, match='^AUT-E001: .*principal agent:r lacks admin on namespace "team"'):
            call()
    # Raising the floor needs no right; lowering needs admin on "*".
    reader.set_anonymize_egress_floor(True)
    assert reader.anonymize_egress_floor() is True
    with pytest.raises(ValueError, match=r'^AUT-E001: .*lacks admin on namespace "\*"'):
        reader.set_anonymize_egress_floor(False)
    assert reader.anonymize_egress_floor() is True
    with pytest.raises(TypeError):
        reader.set_anonymize_egress_floor(0)
    del reader
    gc.collect()
    owner = kelno.Kelno(path)
    assert owner.anonymize_egress_floor() is False, "the floor is never stored"
    assert [e["ns"] for e in json.loads(owner.anon_policies())] == ["ops", "team"]


def test_an_unreadable_row_fails_every_read_and_write_until_cleared(tmp_path):
    path = str(tmp_path / "m.db")
    memory = kelno.Kelno(path, ns="team")
    memory.add_fact("alice", "likes", "tea")
    del memory
    gc.collect()
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO meta(k, v) VALUES ('anon:elsewhere', 'not a policy')")
    memory = kelno.Kelno(path, ns="team")
    unreadable = r"anon:elsewhere policy row is unreadable"
    for call in (lambda: memory.latest("alice", "likes"), lambda: memory.add_fact("bob", "likes", "tea"),
                 lambda: memory.cal('RECALL facts WHERE subject = "alice"'), memory.anon_policies):
        with pytest.raises(ValueError, match="VAL-E001: validation error: " + unreadable):
            call()
    memory.clear_anon_policy("elsewhere")
    assert json.loads(memory.latest("alice", "likes"))["fields"]["object"] == "tea"
    memory.add_fact("bob", "likes", "tea")


def test_egress_tokens_in_reads_and_the_report_of_cal_results(tmp_path):
    memory = kelno.Kelno(str(tmp_path / "m.db"), ns="team")
    memory.add_fact("alice", "email", "alice@example.com")
    plain = json.loads(memory.cal('RECALL facts WHERE subject = "alice"'))
    assert "anonymized" not in plain
    memory.set_anon_policy("team", '{"scope":"session"}')
    read = json.loads(memory.latest("alice", "email"))["fields"]
    assert (read["subject"], read["object"]) == ("[PERSON_1]", "[EMAIL_1]")
    result = json.loads(memory.cal('RECALL facts WHERE subject = "alice"'))
    assert "alice" not in json.dumps(result)
    report = result["anonymized"]
    assert report["floor"] is False and report["namespaces"] == ["team"]
    assert [m["ns"] for m in report["mappings"]] == ["team"] and len(report["mappings"][0]["mapping_id"]) == 16

    memory.clear_anon_policy("team")
    assert json.loads(memory.latest("alice", "email"))["fields"]["subject"] == "alice"
    memory.set_anonymize_egress_floor(True)
    assert json.loads(memory.latest("alice", "email"))["fields"]["subject"].startswith("[PERSON_")
    assert json.loads(memory.cal("RECALL facts"))["anonymized"]["floor"] is True


def test_ingress_keeps_clear_values_out_of_the_file(tmp_path):
    path = str(tmp_path / "m.db")
    memory = kelno.Kelno(path, ns="team", anon_key=KEY)
    memory.set_anon_policy("team", '{"mode":"ingress","scope":"memory","vault":true}')
    memory.add_fact("zoe-quist", "email", "zoe.quist@example.com")
    memory.add("event", json.dumps({"content": "zoe-quist wrote from zoe.quist@example.com"}))
    memory.add_fact("kept", "note", "keep.me@example.com", ns="other")
    stored = json.loads(memory.cal('RECALL facts WHERE namespace = "team"'))["grains"][0]["fields"]
    assert stored["subject"].startswith("[PERSON_") and stored["object"].startswith("[EMAIL_")
    del memory
    gc.collect()

    data = file_bytes(str(tmp_path))
    assert b"keep.me@example.com" in data, "a namespace without ingress is stored in clear"
    assert b"zoe-quist" not in data and b"zoe.quist@example.com" not in data
    vault = meta_rows(path, "vault:team:%")
    assert {k.split(":", 2)[2].split("_")[0] for k in vault} == {"[EMAIL", "[PERSON"}
    for value in vault.values():
        row = json.loads(value)
        assert sorted(row) == ["at", "v"] and bytes.fromhex(row["v"]).startswith(b"MGB-BLOB1")

    # The same key gives the same placeholders after a reopen; without it
    # the ingress step fails and nothing is written.
    memory = kelno.Kelno(path, ns="team", anon_key=KEY)
    memory.add_fact("zoe-quist", "email", "zoe.quist@example.com")
    with sqlite3.connect(path) as db:
        subjects = db.execute("SELECT COUNT(DISTINCT s) FROM triples").fetchone()[0]
    assert subjects == 2
    del memory
    gc.collect()
    memory = kelno.Kelno(path, ns="team")
    with pytest.raises(ValueError, match='^VAL-E001: .*anonymization mode "ingress" needs an encrypted memory'):
        memory.add_fact("zoe-quist", "email", "x")


IDENTITY_SOURCES = [
    ("fact subject", "fact", {"subject": "Mirela Vantosh", "relation": "role", "object": "pilot"}),
    ("event user_id", "event", {"content": "hello", "user_id": "Mirela Vantosh"}),
    ("observation observer_id", "observation",
     {"content": "saw rain", "observer_id": "Mirela Vantosh", "observer_type": "human"}),
]


@pytest.mark.parametrize("source, kind, fields", IDENTITY_SOURCES, ids=[s[0] for s in IDENTITY_SOURCES])
@pytest.mark.parametrize("mode", ["policy", "policy, reopened", "floor raised after a reopen"])
def test_an_identity_of_any_kind_never_leaves_in_clear(memory_path, source, kind, fields, mode):
    memory = kelno.Kelno(memory_path, ns="log")
    if mode.startswith("policy"):
        memory.set_anon_policy("log", '{"mode":"egress"}')
    memory.add(kind, json.dumps(fields))
    memory.add_fact("Zorblax", "note", "Zorblax met Mirela Vantosh")
    if "reopen" in mode:
        memory = None
        gc.collect()
        memory = kelno.Kelno(memory_path, ns="log")
    if mode.startswith("floor"):
        memory.set_anonymize_egress_floor(True)
    # The mentioning grain is read before the grain the name belongs to.
    reads = [memory.latest("Zorblax", "note"), memory.cal('RECALL facts WHERE subject = "Zorblax"'),
             memory.cal("RECALL " + kind + "s")]
    for read in reads:
        assert "Mirela" not in read and "Vantosh" not in read, read
    assert "[PERSON_" in json.loads(reads[0])["fields"]["object"]


def test_a_reopened_handle_knows_identities_older_than_its_newest_records(memory_path):
    memory = kelno.Kelno(memory_path, ns="log")
    memory.set_anon_policy("log", '{"mode":"egress"}')
    memory.add("event", json.dumps({"content": "hello", "user_id": "Mirela Vantosh"}))
    filler = [{"grain_type": "event", "fields": {"content": f"tick {i}"}} for i in range(5000)]
    memory.add_batch(json.dumps(filler))
    memory.add_fact("Zorblax", "note", "Zorblax met Mirela Vantosh")
    memory = None
    gc.collect()
    memory = kelno.Kelno(memory_path, ns="log")
    read = memory.latest("Zorblax", "note")
    assert "Mirela" not in read and "Vantosh" not in read, read
    assert "[PERSON_" in json.loads(read)["fields"]["object"]
