"""Kelno.bundle and Kelno.import_bundle: bundle files in a temporary
directory, between memories of either backend."""
import hashlib
import json

import pytest

import kelno


def open_memory(memory_paths, name):
    return kelno.Kelno(memory_paths(name))


def fact(subject, relation, obj, created_at):
    return json.dumps({"subject": subject, "relation": relation, "object": obj, "created_at": created_at})


def test_an_empty_memory_writes_the_bare_magic(memory_paths, tmp_path):
    mem = open_memory(memory_paths, "empty")
    path = tmp_path / "empty.mgb"
    assert mem.bundle(str(path)) == 0
    assert path.read_bytes() == b"MGB1"
    assert mem.bundle(str(path), since=9) == 9
    assert open_memory(memory_paths, "other").import_bundle(str(path)) == 0


# A successor made in its parent's millisecond (this one's address sorts
# before its parent's) is still the latest where the bundle lands.
@pytest.mark.parametrize("later", [1, 0], ids=["a millisecond later", "in the same millisecond"])
def test_round_trip_with_supersession_and_erasure_then_reimport(memory_paths, tmp_path, later):
    a = open_memory(memory_paths, "a")
    old = a.add("fact", fact("ada", "city", "Oslo", 1700000000000))
    new = a.supersede(old, "fact", fact("ada", "city", "Bergen", 1700000000000 + later))
    assert json.loads(a.latest("ada", "city"))["hash"] == new
    path = tmp_path / "a.mgb"
    cursor = a.bundle(str(path))
    assert cursor > 0
    data = path.read_bytes()
    assert data[:4] == b"MGB1"
    assert data[4] == 1  # the first record adds the first version

    b = open_memory(memory_paths, "b")
    assert b.import_bundle(str(path)) == 3
    assert json.loads(b.latest("ada", "city"))["hash"] == new
    assert [v["hash"] for v in json.loads(b.history("ada", "city"))] == [new, old]
    assert b.import_bundle(str(path)) == 0
    # Nothing new after the cursor: the next bundle holds no record.
    assert a.bundle(str(tmp_path / "next.mgb"), since=cursor) == cursor
    assert (tmp_path / "next.mgb").read_bytes() == b"MGB1"


# More grains than the import writes in two transactions, with keys met
# again in every one: the restored memory verifies and writes back the
# bundle it came from, byte for byte.
def test_a_restore_of_many_chunks_verifies_and_bundles_back_the_same_bytes(memory_paths, tmp_path):
    a = open_memory(memory_paths, "a")
    n = 9000
    for first in range(0, n, 3000):
        a.add_batch(json.dumps([{"grain_type": "fact", "fields": {
            "subject": f"s{i % 97}", "relation": f"p{i % 3}", "object": f"value {i}",
            "created_at": 1700000000000 + (i * 7919) % n}} for i in range(first, first + 3000)]))
    path = tmp_path / "a.mgb"
    a.bundle(str(path))
    b = open_memory(memory_paths, "b")
    assert b.import_bundle(str(path)) == n
    report = json.loads(b.verify())
    assert (report["integrity"], report["grains"]) == ("ok", n)
    back = tmp_path / "b.mgb"
    b.bundle(str(back))
    assert back.read_bytes() == path.read_bytes()
    assert json.loads(b.search("value 8999"))[0]["fields"]["object"] == "value 8999"
    # A replica's latest value of a key is its newest grain, wherever the
    # chunks fell.
    for k in (0, 5, 96):
        for j in range(3):
            key = [i for i in range(n) if i % 97 == k and i % 3 == j]
            newest = max(key, key=lambda i: (i * 7919) % n)
            assert json.loads(b.latest(f"s{k}", f"p{j}"))["fields"]["object"] == f"value {newest}"


def test_a_damaged_bundle_is_refused_whole(memory_paths, tmp_path):
    a = open_memory(memory_paths, "a")
    a.add("fact", fact("ada", "likes", "tea", 1700000000000))
    a.add("fact", fact("bob", "likes", "coffee", 1700000000000))
    path = tmp_path / "a.mgb"
    a.bundle(str(path))
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    bad = tmp_path / "bad.mgb"
    bad.write_bytes(bytes(data))
    b = open_memory(memory_paths, "b")
    with pytest.raises(ValueError) as caught:
        b.import_bundle(str(bad))
    assert str(caught.value).startswith("FMT-E001: format error: bundle record 1 is labelled ")
    assert str(caught.value).endswith(" \u2014 refusing the whole bundle, nothing was imported")
    assert b.latest("ada", "likes") is None
    with pytest.raises(ValueError) as caught:
        b.import_bundle(str(tmp_path / "missing.mgb"))
    assert str(caught.value).startswith("STO-E001: ")


def test_bundles_need_admin_on_every_namespace(memory_paths, tmp_path):
    path = memory_paths("m")
    kelno.Kelno(path).add_fact("lee", "pet", "cat")
    restricted = kelno.Kelno(path, principal="agent:nobody")
    for call in (lambda: restricted.bundle(str(tmp_path / "x.mgb")),
                 lambda: restricted.import_bundle(str(tmp_path / "x.mgb"))):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value).startswith("AUT-E001: authorization denied: ")
    assert not (tmp_path / "x.mgb").exists()


# RFC 8032 tests 1 and 2: the first key is trusted by the receiver.
SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
SEED2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"


def receiver(memory_paths, policy):
    mem = open_memory(memory_paths, f"receiver-{policy}")
    key_id = hashlib.sha256(bytes.fromhex(PUBLIC)).hexdigest()[:16]
    mem.set_trusted_authors(json.dumps({"keys": {key_id: PUBLIC}, "policy": policy}))
    return mem


def sender_bundle(memory_paths, tmp_path, name, seed=None, grant=False):
    mem = open_memory(memory_paths, name)
    if seed:
        mem.set_signing_key(seed)
    mem.add_fact("ada", "likes", "tea")
    mem.add_fact("bo", "likes", "milk")
    if grant:
        mem.cal('GRANT read ON "private" TO "agent:z"')
    path = tmp_path / f"{name}.mgb"
    mem.bundle(str(path))
    return path


def test_require_takes_only_attested_grains_and_never_unattested_rights(memory_paths, tmp_path):
    unsigned = sender_bundle(memory_paths, tmp_path, "unsigned")
    stranger = sender_bundle(memory_paths, tmp_path, "stranger", seed=SEED2)
    signed = sender_bundle(memory_paths, tmp_path, "signed", seed=SEED, grant=True)
    mem = receiver(memory_paths, "require")
    refusals = [
        (unsigned, "2 grain(s) without a valid attestation from a trusted author (0 signed by unknown keys, "
                   "2 unsigned)"),
        (stranger, "2 grain(s) without a valid attestation from a trusted author (2 signed by unknown keys, "
                   "0 unsigned)"),
    ]
    for path, text in refusals:
        with pytest.raises(ValueError) as caught:
            mem.import_bundle(str(path))
        message = str(caught.value)
        assert message.startswith("CRY-E003: ") and text in message, message
        assert message.endswith("policy is require, refusing the whole bundle, nothing was imported")
        assert mem.latest("ada", "likes") is None

    # Two facts and their two attestations; the grant, which no author can
    # attest, stays out.
    assert mem.import_bundle(str(signed)) == 4
    assert mem.latest("ada", "likes") is not None
    assert json.loads(mem.cal('SHOW GRANTS FOR "agent:z"'))["grants"] == []

    # "verify" only counts: the unsigned bundle and the grant are taken.
    relaxed = receiver(memory_paths, "verify")
    assert relaxed.import_bundle(str(unsigned)) == 2
    assert relaxed.import_bundle(str(signed)) == 5
    assert json.loads(relaxed.cal('SHOW GRANTS FOR "agent:z"'))["grants"] != []


def test_a_handle_sees_the_queries_and_templates_an_import_wrote(memory_paths, tmp_path):
    a = open_memory(memory_paths, "a")
    a.add("fact", fact("ada", "city", "Oslo", 1700000000000))
    a.cal('DEFINE QUERY "cities" AS { RECALL facts WHERE relation = "city" }')
    a.cal('DEFINE TEMPLATE "line" AS "{{grain.subject}} lives in {{grain.object}}"')
    path = tmp_path / "a.mgb"
    a.bundle(str(path))

    b = open_memory(memory_paths, "b")
    # RUN and FORMAT before the import load b's registries.
    with pytest.raises(ValueError, match='^CAL-E051: Saved query "cities" not found$'):
        b.cal('RUN "cities"')
    with pytest.raises(ValueError):
        b.cal("RECALL facts LIMIT 1 FORMAT TEMPLATE line")
    b.import_bundle(str(path))
    ran = json.loads(b.cal('RUN "cities"'))
    assert [g["fields"]["object"] for g in ran["grains"]] == ["Oslo"]
    assert json.loads(b.cal("RECALL facts LIMIT 1 FORMAT TEMPLATE line"))["text"] == "ada lives in Oslo"
