"""Author keys, attestation grains, attest/attest_all and the verification
report against a trusted-authors document, on memory files and PostgreSQL
memories."""
import gc
import hashlib
import json

import pytest

import kelno

# RFC 8032, section 7.1, test 1.
SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
KEY_ID = hashlib.sha256(bytes.fromhex(PUBLIC)).hexdigest()[:16]
# RFC 8032 test 2.
SEED2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
PUBLIC2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"


@pytest.fixture
def path(memory_path):
    return memory_path


@pytest.fixture
def file_path(tmp_path):
    return str(tmp_path / "memory.db")


def trusted(*publics, policy=None):
    doc = {"keys": {hashlib.sha256(bytes.fromhex(p)).hexdigest()[:16]: p for p in publics}}
    if policy is not None:
        doc["policy"] = policy
    return json.dumps(doc)


def attestations(mem):
    return [r for r in json.loads(mem.changes_since(ns="agent:attest", limit=10000))]


def test_key_installation_and_the_rfc_key(path):
    m = kelno.Kelno(path)
    assert m.signing_key() is None
    assert m.set_signing_key("  " + SEED.upper() + " ") == KEY_ID
    assert m.signing_key() == json.dumps({"key_id": KEY_ID, "public_key": PUBLIC}, separators=(",", ":"))
    for seed, message in [
        (SEED[:-1], "signing seed: not hex: Odd number of digits"),
        (SEED + "00", "signing seed: expected 32 bytes (64 hex characters), got 33"),
        ("zz" + SEED[2:], "signing seed: not hex: Invalid character 'z' at position 0"),
    ]:
        with pytest.raises(ValueError) as caught:
            m.set_signing_key(seed)
        assert str(caught.value) == "CRY-E004: signing key invalid: " + message
    # A refused seed keeps the installed key.
    assert json.loads(m.signing_key())["key_id"] == KEY_ID


def test_writes_are_attested_in_their_own_transaction(path):
    m = kelno.Kelno(path)
    m.set_signing_key(SEED)
    fact = m.add_fact("alice", "likes", "tea")
    m.add_fact("agent:x", "mg:permits", "read ON a", ns="agent:authz")
    rows = attestations(m)
    assert len(rows) == 1
    # The attestation's op follows its grain's at once.
    ops = json.loads(m.changes_since())
    assert [o["ns"] for o in ops][:2] == ["shared", "agent:attest"]
    # Attesting again is the same grain; a reserved namespace is refused.
    again = m.attest(fact)
    assert again == rows[0]["hash"]
    assert len(attestations(m)) == 1
    authz = json.loads(m.changes_since(ns="agent:authz"))[0]["hash"]
    with pytest.raises(ValueError, match='VAL-E001.*reserved namespace "agent:authz" are not attested'):
        m.attest(authz)
    with pytest.raises(ValueError, match='VAL-E001.*reserved namespace "agent:attest" are not attested'):
        m.attest(again)


def test_the_signature_verifies_independently(path):
    cryptography = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ed25519")
    m = kelno.Kelno(path)
    m.set_signing_key(SEED)
    fact = m.add_fact("alice", "likes", "tea")
    grains = json.loads(m.recall("sha256:" + fact, ns="agent:attest"))
    context = grains[0]["fields"]["context"]
    assert context["attests"] == "sha256:" + fact and context["key_id"] == KEY_ID and context["alg"] == "ed25519"
    # The 15-byte domain tag, a zero byte, the 32 address bytes.
    message = b"kelno-attest-v1\0" + bytes.fromhex(fact)
    key = cryptography.Ed25519PublicKey.from_public_bytes(bytes.fromhex(PUBLIC))
    key.verify(bytes.fromhex(context["sig"]), message)


def test_attest_all_counts_and_prefixes(path):
    m = kelno.Kelno(path)
    batch = [{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "r", "object": "o"}} for i in range(600)]
    m.add_batch(json.dumps(batch))
    with pytest.raises(ValueError, match="CRY-E004.*no signing key installed"):
        m.attest_all()
    m.set_signing_key(SEED)
    assert json.loads(m.attest_all()) == {"attested": 600, "skipped": 0}
    assert json.loads(m.attest_all()) == {"attested": 0, "skipped": 600}
    # Written by a handle without a key; the prefix is a byte prefix.
    del m
    gc.collect()
    other = kelno.Kelno(path)
    for ns in ("proj", "project:x", "pro"):
        other.add_fact("a", "r", ns, ns=ns)
    other.set_signing_key(SEED)
    assert json.loads(other.attest_all("proj")) == {"attested": 2, "skipped": 0}
    assert json.loads(other.attest_all()) == {"attested": 1, "skipped": 602}
    # A list this long is checked on several threads; every outcome counts.
    other.set_trusted_authors(trusted(PUBLIC))
    report = json.loads(other.verify_attestations())
    assert (report["attestations"], report["attested"], report["unattested"], report["attest_invalid"]) == (
        603, 603, 0, 0)


def test_verification_report(path):
    m = kelno.Kelno(path)
    m.set_signing_key(SEED)
    m.add_fact("alice", "likes", "tea")
    m.add_fact("bob", "likes", "coffee")
    m.set_signing_key(SEED2)
    m.add_fact("carol", "likes", "milk")
    report = json.loads(m.verify_attestations())
    assert list(report) == ["policy", "attestations", "attested", "unattested", "attest_invalid",
                            "attest_unknown_key", "attest_orphaned", "invalid"]
    assert report == {"policy": "off", "attestations": 3, "attested": 0, "unattested": 3, "attest_invalid": 0,
                      "attest_unknown_key": 3, "attest_orphaned": 0, "invalid": []}
    assert m.set_trusted_authors(trusted(PUBLIC, policy=" require ")) == 1
    report = json.loads(m.verify_attestations())
    assert (report["policy"], report["attested"], report["unattested"], report["attest_unknown_key"]) == (
        "require", 2, 1, 1)
    m.set_attest_policy("off")
    assert json.loads(m.verify_attestations())["policy"] == "off"
    m.set_trusted_authors(trusted(PUBLIC, PUBLIC2))
    report = json.loads(m.verify_attestations())
    assert (report["policy"], report["attested"], report["unattested"]) == ("verify", 3, 0)


@pytest.mark.parametrize("doc, message", [
    ('{"version": 2}', "trusted authors: unsupported version 2 (this build reads version 1)"),
    ('{"keys": []}', 'trusted authors: "keys" must be an object'),
    ('{"keys": {"%s": 5}}' % KEY_ID, f'trusted authors: key "{KEY_ID}" must be a hex string'),
    ('{"keys": {"%s": "%s"}}' % ("0" * 16, PUBLIC),
     f'trusted authors: key "{"0" * 16}" is listed under the wrong id \u2014 its public key derives id "{KEY_ID}"'),
    ('{"keys": {"k": "%s"}}' % PUBLIC[:-2], 'trusted authors key "k": expected 32 bytes (64 hex characters), got 31'),
    ('{"policy": "Require"}', 'policy must be off | verify | require, got "Require"'),
])
def test_trusted_author_refusals(path, doc, message):
    m = kelno.Kelno(path)
    assert m.set_trusted_authors(trusted(PUBLIC)) == 1
    with pytest.raises(ValueError) as caught:
        m.set_trusted_authors(doc)
    assert str(caught.value) == "CRY-E004: signing key invalid: " + message
    # The installed document stays.
    assert json.loads(m.verify_attestations())["policy"] == "verify"


def test_trusted_author_documents_that_are_read(path):
    m = kelno.Kelno(path)
    assert m.set_trusted_authors('{"keys": {}}') == 0
    assert m.set_trusted_authors('{"version": "2", "policy": 3}') == 0
    assert m.set_trusted_authors('{"version": 1.5}') == 0
    assert json.loads(m.verify_attestations())["policy"] == "verify"
    # 32 bytes that are not a point of the curve.
    bad = "02" + "00" * 30 + "80"
    bad_id = hashlib.sha256(bytes.fromhex(bad)).hexdigest()[:16]
    with pytest.raises(ValueError, match=f'key "{bad_id}": not a valid Ed25519 public key'):
        m.set_trusted_authors(json.dumps({"keys": {bad_id: bad}}))
    with pytest.raises(ValueError, match="policy must be off"):
        m.set_attest_policy("sometimes")


def test_rights_and_read_only_handles(path):
    m = kelno.Kelno(path)
    fact = m.add_fact("alice", "likes", "tea")
    m.add_fact("agent:reader", "mg:permits", "read ON *", ns="agent:authz")
    del m
    gc.collect()
    reader = kelno.Kelno(path, principal="agent:reader")
    with pytest.raises(ValueError, match="AUT-E001"):
        reader.set_signing_key(SEED)
    assert json.loads(reader.verify_attestations())["unattested"] == 1
    del reader
    gc.collect()
    ro = kelno.Kelno(path, read_only=True)
    ro.set_signing_key(SEED)
    with pytest.raises(ValueError, match="STO-E004.*attest a grain"):
        ro.attest(fact)


def test_verify_passes_then_reports_a_changed_byte(file_path):
    import sqlite3
    m = kelno.Kelno(file_path)
    batch = [{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "r", "object": f"value {i}"}}
             for i in range(5)]
    m.add_batch(json.dumps(batch))
    assert m.verify() == '{"audit_records":0,"grains":5,"integrity":"ok"}'
    del m
    gc.collect()
    with sqlite3.connect(file_path) as db:
        blob = bytearray(db.execute("SELECT blob FROM grains WHERE seq = 3").fetchone()[0])
        at = blob.find(b"value 2")
        blob[at + 6] = ord("9")  # still a well-formed record, with other bytes
        db.execute("UPDATE grains SET blob = ? WHERE seq = 3", (bytes(blob),))
    m = kelno.Kelno(file_path)
    with pytest.raises(ValueError) as caught:
        m.verify()
    assert str(caught.value) == ("STO-E001: storage error: verification failed: integrity=ok mismatches=1 "
                                 "undecodable=0")
