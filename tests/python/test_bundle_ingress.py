"""A bundle into a namespace that pseudonymizes what it stores: a bundle
from a memory that kept the values in the clear is refused by the
namespace's name with nothing stored; a pseudonymized memory's own bundle
restores exactly."""
import json
import os

import pytest

import kelno

from conftest import is_postgres, psql, schema_of

KEY = "ab" * 32
INGRESS = '{"mode":"ingress","scope":"memory","vault":true}'
PHONE = "+44 20 7946 0958"
EMAIL = "margarethe.quistorp@example.org"
PERSON = "Margarethe Quistorp"


def stored_anywhere(path, needle):
    """Whether `needle` is in any file of the memory, or in any table of its
    PostgreSQL schema."""
    if is_postgres(path):
        schema = schema_of(path)
        tables = psql(f"SELECT tablename FROM pg_tables WHERE schemaname = '{schema}'").split()
        return any(psql(f"SELECT count(*) FROM \"{schema}\".{t} WHERE {t}::text LIKE '%{needle}%'") != "0"
                   for t in tables)
    folder, own = os.path.split(path)
    for root, _, files in os.walk(folder):
        for name in files:
            # The memory's own files and sidecars (its blobs folder's too).
            if not os.path.join(root, name)[len(folder) + 1:].startswith(own):
                continue
            with open(os.path.join(root, name), "rb") as f:
                if needle.encode() in f.read():
                    return True
    return False


def addresses(memory):
    """The addresses of the memory's facts and events in "clinic"."""
    out = []
    for kind in ("facts", "events"):
        out += [g["hash"] for g in json.loads(memory.cal(f"RECALL {kind} LIMIT 50"))["grains"]]
    return sorted(out)


def plain_bundle(memory_paths, tmp_path):
    source = kelno.Kelno(memory_paths("source"), ns="clinic", anon_key=KEY)
    source.add_fact(PERSON, "phone", PHONE)
    source.add("event", json.dumps({"subject": PERSON, "content": f"{PERSON} wrote from {EMAIL}"}))
    out = str(tmp_path / "plain.mgb")
    source.bundle(out)
    return out


def test_a_bundle_with_clear_values_into_an_ingress_namespace_is_refused_with_nothing_stored(memory_paths,
                                                                                             tmp_path):
    bundle = plain_bundle(memory_paths, tmp_path)
    path = memory_paths("target")
    target = kelno.Kelno(path, ns="clinic", anon_key=KEY)
    target.set_anon_policy("clinic", INGRESS)
    target.add_fact(PERSON, "ward", "7")
    before = json.loads(target.stats())["grains"]
    with pytest.raises(ValueError) as refused:
        target.import_bundle(bundle)
    message = str(refused.value)
    assert message.startswith("VAL-E001") and '"clinic"' in message and "nothing was imported" in message
    assert json.loads(target.stats())["grains"] == before
    del target
    for needle in (PHONE, EMAIL, PERSON):
        assert not stored_anywhere(path, needle), needle


def test_a_pseudonymized_memorys_own_bundle_restores_exactly(memory_paths, tmp_path):
    source = kelno.Kelno(memory_paths("source"), ns="clinic", anon_key=KEY)
    source.set_anon_policy("clinic", INGRESS)
    source.add_fact(PERSON, "phone", PHONE)
    source.add("event", json.dumps({"subject": PERSON, "content": f"{PERSON} wrote from {EMAIL}"}))
    out = str(tmp_path / "own.mgb")
    source.bundle(out)
    kept = addresses(source)
    assert len(kept) == 2

    for prepared in (False, True):
        path = memory_paths("restored")
        restored = kelno.Kelno(path, ns="clinic", anon_key=KEY)
        if prepared:
            restored.set_anon_policy("clinic", INGRESS)
        restored.import_bundle(out)
        assert addresses(restored) == kept
        assert json.loads(restored.verify())["integrity"] == "ok"
        del restored
        for needle in (PHONE, EMAIL):
            assert not stored_anywhere(path, needle), needle
