"""subject_report and subject_bundle: one identity's grains shown or exported,
their refusals, and the rights they need."""
import gc
import hashlib
import json
import sqlite3
import struct

import pytest

import kelno


def error_of(call, *args, **kwargs):
    with pytest.raises(ValueError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


def records(data):
    """The op records of an MGB1 file: (op, hlc, hash bytes, blob)."""
    assert data[:4] == b"MGB1"
    out, at = [], 4
    while at < len(data):
        op, hlc, digest, size = struct.unpack_from("<Bq32sI", data, at)
        at += 45
        out.append((op, hlc, digest, data[at:at + size]))
        at += size
    return out


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def clinic(path):
    """pat and pat#visit1 are the identity; patricia and kim are not, but kim's
    fact names pat as its object."""
    memory = kelno.Kelno(path, ns="clinic")
    hashes = {
        "age": memory.add("fact", json.dumps(
            {"subject": "pat", "relation": "age", "object": "40", "created_at": 1700000000000})),
        "visit": memory.add_fact("pat#visit1", "note", "checked"),
        "other": memory.add_fact("patricia", "age", "50"),
        "knows": memory.add_fact("kim", "knows", "pat"),
        "gone": memory.add_fact("pat", "allergy", "none"),
    }
    hashes["older"] = hashes["age"]
    hashes["age"] = memory.supersede(hashes["age"], "fact", json.dumps(
        {"subject": "pat", "relation": "age", "object": "41", "created_at": 1700000000001}))
    memory.forget(hashes["gone"])
    return memory, hashes


def test_the_report_lists_the_identity_and_never_a_longer_name(clinic):
    memory, h = clinic
    report = json.loads(memory.subject_report("pat"))
    assert report["identity_names"][:2] == ["pat", "pat#visit1"]
    assert "patricia" not in report["identity_names"]
    listed = [g["hash"] for g in report["grains"]]
    # Every version of pat's age, the visit, and kim's fact about pat; each once,
    # in storage order.
    assert listed == [h["older"], h["visit"], h["knows"], h["age"]]
    assert {g["type"] for g in report["grains"]} == {"fact"}
    by_hash = {g["hash"]: g["fields"] for g in report["grains"]}
    assert (by_hash[h["age"]]["subject"], by_hash[h["age"]]["object"]) == ("pat", "41")
    assert by_hash[h["knows"]]["object"] == "pat"


def test_the_bundle_holds_the_selection_history_and_imports_elsewhere(clinic, tmp_path, path):
    memory, h = clinic
    target = tmp_path / "pat.mgb"
    target.write_bytes(b"an older file")
    stats = json.loads(memory.subject_bundle(str(target), "pat"))
    data = target.read_bytes()
    recs = records(data)
    assert list(stats) == ["bytes", "last_op_seq", "ops"]
    assert stats["bytes"] == len(data) and stats["ops"] == len(recs)
    for _, _, digest, blob in recs:
        assert hashlib.sha256(blob).digest() == digest
    hexes = [(op, digest.hex()) for op, _, digest, _ in recs]
    # The superseding version has its add and its supersede entries; the erased
    # grain and every tombstone stay out.
    assert hexes == [(1, h["older"]), (1, h["visit"]), (1, h["knows"]), (1, h["age"]), (2, h["age"])]
    with sqlite3.connect(path) as db:
        (last,) = db.execute("SELECT MAX(op_seq) FROM oplog WHERE op = 2").fetchone()
    assert stats["last_op_seq"] == last

    other = kelno.Kelno(str(tmp_path / "other.db"), ns="clinic")
    assert other.import_bundle(str(target)) == 5
    assert [v["hash"] for v in json.loads(other.history("pat", "age"))] == [h["age"], h["older"]]


def test_an_unknown_namespace_gives_an_empty_report_and_a_bare_bundle(clinic, tmp_path):
    memory, _ = clinic
    assert memory.subject_report("pat", ns="never") == '{"grains":[],"identity_names":[]}'
    target = tmp_path / "none.mgb"
    assert json.loads(memory.subject_bundle(str(target), "pat", ns="never")) == {
        "bytes": 4, "last_op_seq": 0, "ops": 0}
    assert target.read_bytes() == b"MGB1"


def test_refusals_write_nothing(clinic, tmp_path):
    memory, _ = clinic
    target = tmp_path / "refused.mgb"
    mentions = ("VAL-E001: validation error: text-mention erasure needs the text index on and fully built "
                "for this memory")
    for op, call in (("subject_report", memory.subject_report),
                     ("subject_bundle", lambda *a, **k: memory.subject_bundle(str(target), *a, **k))):
        cases = [
            (("  \t",), {}, f"VAL-E001: validation error: {op} needs a non-empty subject"),
            (("pat",), {"ns": "org.*"}, "VAL-E001: "),
        ]
        for args, kwargs, text in cases:
            message = error_of(call, *args, **kwargs)
            assert message.startswith(text), message
        assert op in error_of(call, "pat", ns="org.*")
    assert not target.exists()

    plain = kelno.Kelno(str(tmp_path / "plain.db"), index_text=False)
    plain.add_fact("pat", "age", "40")
    assert error_of(plain.subject_report, "pat", text_mentions=True).startswith(mentions)
    assert error_of(plain.subject_bundle, str(target), "pat", text_mentions=True).startswith(mentions)
    assert not target.exists()
    assert len(json.loads(plain.subject_report("pat"))["grains"]) == 1


def test_text_mentions_add_grains_whose_prose_names_the_subject(tmp_path):
    memory = kelno.Kelno(str(tmp_path / "memory.db"), ns="clinic")
    memory.add_fact("pat", "age", "40")
    memory.add_fact("kim", "said", "spoke with pat today")
    assert len(json.loads(memory.subject_report("pat"))["grains"]) == 1
    assert len(json.loads(memory.subject_report("pat", text_mentions=True))["grains"]) == 2


def test_stored_values_need_admin_where_egress_anonymization_applies(path, tmp_path):
    owner = kelno.Kelno(path, ns="clinic")
    owner.add_fact("pat", "email", "pat@example.com")
    owner.cal('GRANT read ON "clinic" TO "agent:reader"')
    owner.cal('GRANT read, admin ON "clinic" TO "agent:officer"')
    del owner
    gc.collect()
    reader = kelno.Kelno(path, ns="clinic", principal="agent:reader")
    assert len(json.loads(reader.subject_report("pat"))["grains"]) == 1
    assert error_of(reader.subject_report, "pat", ns="elsewhere").startswith("AUT-E001: ")
    del reader
    gc.collect()

    bundle = str(tmp_path / "pat.mgb")
    for policy in ('{"mode":"egress"}', "not json"):
        with sqlite3.connect(path) as db:
            db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('anon:clinic', ?)", (policy,))
        reader = kelno.Kelno(path, ns="clinic", principal="agent:reader")
        for call in (lambda: reader.subject_report("pat"), lambda: reader.subject_bundle(bundle, "pat")):
            message = error_of(call)
            assert message.startswith("AUT-E001: ") and "admin" in message, message
        del reader
        gc.collect()
        officer = kelno.Kelno(path, ns="clinic", principal="agent:officer")
        if policy.startswith("{"):
            report = json.loads(officer.subject_report("pat"))
            assert report["grains"][0]["fields"]["object"] == "pat@example.com"
        else:
            # The report also looks for the subject's ingress pseudonym, which
            # an unreadable policy cannot give.
            assert "anon:clinic policy row is unreadable" in error_of(officer.subject_report, "pat")
        assert json.loads(officer.subject_bundle(bundle, "pat"))["ops"] == 1
        del officer
        gc.collect()


def test_the_report_finds_grains_stored_under_the_ingress_pseudonym(path):
    # Ingress stores the subject as a placeholder; the report asks for the
    # clear name and must still find what was written under it.
    memory = kelno.Kelno(path, ns="clinic", anon_key="22" * 32)
    memory.set_anon_policy("clinic", '{"mode":"ingress","scope":"memory","vault":true}')
    stored = memory.add_fact("pat-quist", "age", "40")
    memory.add_fact("kim-ober", "age", "50")
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM meta WHERE v LIKE '%pat-quist%'").fetchone()[0] == 0
    report = json.loads(memory.subject_report("pat-quist", ns="clinic"))
    assert [g["hash"] for g in report["grains"]] == [stored]
