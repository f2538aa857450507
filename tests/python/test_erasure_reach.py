"""How far an erasure reaches: the blobs an erased grain referred to, a
replica that applies the erasure, an older bundle brought back afterwards,
pseudonymized namespaces on later handles and in telemetry, and namespaces
spelled in another Unicode form."""
import gc
import gzip
import json
import os
import shutil
import sqlite3
import time
import unicodedata

import pytest

import kelno
from conftest import is_postgres, psql, schema_of

PERSON = "Zyxwa Qorvath"
NEEDLES = (b"zyxwa", b"qorvath")
NOW = int(time.time() * 1000)
DAY = 86_400_000


def error_of(call, *args, **kwargs):
    with pytest.raises(ValueError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


def files_naming(folder, needles=NEEDLES):
    """Every file under `folder` whose bytes hold one of the needles, in any
    letter case."""
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            where = os.path.join(root, name)
            with open(where, "rb") as f:
                data = f.read().lower()
            found += [(where, n) for n in needles if n in data]
    return found


def blob_gone(memory, uri):
    return error_of(memory.get_blob, uri) == "STO-E001: storage error: blob missing: " + uri


FACT = json.dumps({"subject": PERSON, "relation": "city", "object": "Tromsø", "created_at": 1_700_000_000_000})


def write_person(memory, letter_uri, shared_uri):
    """The person's grains: a letter's observation (its blob referenced by it
    alone), a fact, a thread message and a run's note; and another person's
    grain that shares one blob with the letter."""
    memory.add("observation", json.dumps({
        "observer_id": "desk", "observer_type": "human", "subject": PERSON,
        "content": f"letter from {PERSON}",
        "content_refs": [{"uri": letter_uri, "modality": "text"}, {"uri": shared_uri}]}))
    memory.add("fact", FACT)
    memory.add("event", json.dumps({"content": f"{PERSON} called", "session_id": f"thread-{PERSON}",
                                    "role": "user"}))
    memory.add("observation", json.dumps({"observer_id": "desk", "observer_type": "human",
                                          "subject": PERSON, "content": "run note",
                                          "run_id": f"run-{PERSON.replace(' ', '-')}"}))
    return memory.add("observation", json.dumps({
        "observer_id": "desk", "observer_type": "human", "subject": "Other Person",
        "content": "another letter", "content_refs": [{"uri": shared_uri}]}))


# A memory an earlier build wrote: one observation of PERSON whose host
# references that build kept inside its context ("cr"), naming this blob.
LEGACY_BLOB = f"older scan of {PERSON}".encode()
LEGACY_GRAIN = "2c8d1b81f72bfbb2b7281329a9d569469dfe5c2ecfbf675a0a98b41432cd1dcd"


def legacy_memory(target):
    with gzip.open(os.path.join(os.path.dirname(__file__), "data", "before_content_refs_field.db.gz")) as src:
        with open(target, "wb") as dst:
            shutil.copyfileobj(src, dst)


@pytest.mark.parametrize("verb", ["forget_subject", "cal", "forget"])
def test_an_erasure_reclaims_the_blobs_only_the_erased_grains_referenced(tmp_path, memory_path, verb):
    if is_postgres(memory_path):
        memory = kelno.Kelno(memory_path, ns="letters")
    else:
        legacy_memory(memory_path)
        memory = kelno.Kelno(memory_path, ns="letters")
        assert json.loads(memory.verify())["grains"] == 1
        legacy_blob = memory.put_blob(LEGACY_BLOB)
        assert json.loads(memory.subject_report(PERSON))["grains"][0]["fields"]["context"] == {
            "cr": [{"modality": "text", "uri": legacy_blob}]}
    letter = memory.put_blob(f"Dear desk, this is {PERSON}.".encode())
    shared = memory.put_blob(b"a form both people signed")
    other = write_person(memory, letter, shared)
    grains = json.loads(memory.subject_report(PERSON))["grains"]
    letter_grain = next(g for g in grains if g["fields"].get("object") == f"letter from {PERSON}")
    # The references are the grain's own field, not a context entry.
    assert letter_grain["fields"]["content_refs"] == [{"uri": letter, "modality": "text"}, {"uri": shared}]
    assert "context" not in letter_grain["fields"]

    if verb == "forget_subject":
        report = json.loads(memory.forget_subject(PERSON, text_mentions=True))
        assert report["blobs_reclaimed"] == (1 if is_postgres(memory_path) else 2)
    elif verb == "cal":
        memory.cal(f'FORGET SUBJECT "{PERSON}" BECAUSE "erasure request"')
    else:
        for g in grains:
            memory.forget(g["hash"])
    assert blob_gone(memory, letter)
    # The other person's grain still refers to the shared form.
    assert memory.get_blob(shared) == b"a form both people signed"
    others = json.loads(memory.subject_report("Other Person"))["grains"]
    assert [g["hash"] for g in others] == [other]
    assert others[0]["fields"]["content_refs"] == [{"uri": shared}]
    if not is_postgres(memory_path):
        assert blob_gone(memory, legacy_blob)
        del memory
        gc.collect()
        assert files_naming(memory_path + ".blobs") == []


@pytest.mark.parametrize("refs, message", [
    ("nope", "'content_refs' must be an array"),
    ([7], "'content_refs[0]' must be an object with a 'uri', or a URI"),
    ([" "], "'content_refs[0]' requires a non-empty string 'uri'"),
    ([{"modality": "text"}], "'content_refs[0]' requires a non-empty string 'uri'"),
    ([{"uri": "u", "size": 3}], "'content_refs[0]' has unknown key 'size'"),
    ([{"uri": "u", "size_bytes": -1}], "'content_refs[0].size_bytes' must be a non-negative integer"),
    ([{"uri": 7}], "'content_refs[0].uri' must be a string"),
])
def test_malformed_content_refs_are_refused(tmp_path, refs, message):
    memory = kelno.Kelno(str(tmp_path / "m.db"))
    text = error_of(memory.add, "event", json.dumps({"content": "x", "content_refs": refs}))
    assert text.startswith("VAL-E001: ") and message in text, text


def copy_memory(source, target):
    """A copy of a closed memory file and every file beside it."""
    folder = os.path.dirname(source)
    for name in os.listdir(folder):
        if name.startswith(os.path.basename(source)):
            src = os.path.join(folder, name)
            dst = os.path.join(os.path.dirname(target), os.path.basename(target) + name[len(os.path.basename(source)):])
            (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, dst)


def test_a_replica_applying_the_erasure_keeps_no_byte_of_the_person(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a_path, b_path = str(tmp_path / "a" / "m.db"), str(tmp_path / "b" / "m.db")
    a = kelno.Kelno(a_path, ns="letters", telemetry="full")
    write_person(a, a.put_blob(f"letter of {PERSON}".encode()), a.put_blob(b"shared form"))
    a.search(PERSON)
    a.recall(PERSON)
    cursor = a.bundle(str(tmp_path / "full.mgb"))
    del a
    gc.collect()
    copy_memory(a_path, b_path)
    assert files_naming(str(tmp_path / "b")), "the copy names the person before the erasure"

    a = kelno.Kelno(a_path, ns="letters", telemetry="full")
    a.forget_subject(PERSON, text_mentions=True)
    a.bundle(str(tmp_path / "erasure.mgb"), since=cursor)
    del a
    gc.collect()
    assert files_naming(str(tmp_path / "a")) == []

    b = kelno.Kelno(b_path, ns="letters", telemetry="full")
    report = json.loads(b.import_bundle(str(tmp_path / "erasure.mgb"), report=True))
    assert report["applied"] == 5 and report["held_tombstones"] == 0
    assert json.loads(b.subject_report(PERSON))["grains"] == []
    json.loads(b.verify())
    del b
    gc.collect()
    assert files_naming(str(tmp_path / "b")) == []


def test_a_postgres_replica_applying_the_erasure_keeps_nothing_of_the_person(memory_paths, tmp_path):
    source_path, replica_path = memory_paths("a"), memory_paths("b")
    if not is_postgres(replica_path):
        pytest.skip("the file replica is the copy above")
    source = kelno.Kelno(source_path, ns="letters")
    write_person(source, source.put_blob(f"letter of {PERSON}".encode()), source.put_blob(b"shared form"))
    cursor = source.bundle(str(tmp_path / "full.mgb"))
    replica = kelno.Kelno(replica_path, ns="letters", telemetry="full")
    replica.import_bundle(str(tmp_path / "full.mgb"))
    replica.search(PERSON)
    replica.recall(PERSON)
    source.forget_subject(PERSON, text_mentions=True)
    source.bundle(str(tmp_path / "erasure.mgb"), since=cursor)
    replica.import_bundle(str(tmp_path / "erasure.mgb"))
    del replica
    gc.collect()
    schema = schema_of(replica_path)
    tables = ["terms", "fts_vocab", "telem_query_stat", "telem_recall_log"]
    naming = {t: psql(f"SELECT count(*) FROM {schema}.{t} t WHERE lower(t::text) LIKE '%zyxwa%' "
                      f"OR lower(t::text) LIKE '%qorvath%'") for t in tables}
    assert naming == {t: "0" for t in tables}
    assert psql(f"SELECT count(*) FROM {schema}.blobs WHERE position('Zyxwa'::bytea in body) > 0") == "0"


def test_an_older_bundle_brings_no_erased_grain_back(memory_paths, tmp_path):
    path = memory_paths("m")
    memory = kelno.Kelno(path, ns="letters")
    write_person(memory, memory.put_blob(b"letter"), memory.put_blob(b"form"))
    kept = memory.add_fact("Other Person", "city", "Bergen")
    memory.bundle(str(tmp_path / "full.mgb"))
    memory.subject_bundle(str(tmp_path / "subject.mgb"), PERSON)
    erased = json.loads(memory.forget_subject(PERSON))["grains_erased"]
    assert erased == 3

    for bundle in ("full.mgb", "subject.mgb"):
        report = json.loads(memory.import_bundle(str(tmp_path / bundle), report=True))
        assert report["erased_here"] == erased, (bundle, report)
        assert report["applied"] == 0, (bundle, report)
    assert json.loads(memory.subject_report(PERSON))["grains"] == []
    assert json.loads(memory.latest("Other Person", "city"))["hash"] == kept

    # Another memory never erased them: the same bundle restores them there.
    other = kelno.Kelno(memory_paths("other"), ns="letters")
    report = json.loads(other.import_bundle(str(tmp_path / "subject.mgb"), report=True))
    assert report["erased_here"] == 0 and len(json.loads(other.subject_report(PERSON))["grains"]) == 3
    # A grain erased and then written again here is no longer erased.
    memory.add("fact", FACT)
    report = json.loads(memory.import_bundle(str(tmp_path / "subject.mgb"), report=True))
    assert report["erased_here"] == erased - 1


def test_run_grains_passes_the_egress_gate(path):
    owner = kelno.Kelno(path, ns="clinic")
    owner.add("observation", json.dumps({
        "observer_id": "desk", "observer_type": "human", "subject": "Margarethe Quistorp",
        "content": "mail from margarethe@example.com", "run_id": "run-1"}))
    owner.cal('GRANT read ON "clinic" TO "agent:reader"')
    owner.set_anon_policy("clinic", '{"mode":"egress"}')
    del owner
    gc.collect()
    reader = kelno.Kelno(path, ns="clinic", principal="agent:reader")
    page = reader.run_grains("run-1", ns="clinic")
    assert json.loads(page)["entries"], page
    assert "Margarethe" not in page and "margarethe@example.com" not in page
    trace = reader.run_trace("run-1", ns="clinic")
    assert "Margarethe" not in trace


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")


BOTH = '{"mode":"both","scope":"memory","vault":true}'
KEY = "33" * 32
MARGARETHE = "Margarethe Quistorp"
EMAIL = "margarethe@example.com"


def test_a_later_handle_keeps_pseudonymizing_an_identity_it_learns_from_the_vault(path):
    first = kelno.Kelno(path, ns="clinic", anon_key=KEY)
    first.set_anon_policy("clinic", BOTH)
    first.add_fact(MARGARETHE, "phone", "+47 912 34 567")
    first.add("event", json.dumps({"content": f"called by {MARGARETHE}"}))
    del first
    gc.collect()
    second = kelno.Kelno(path, ns="clinic", anon_key=KEY)
    second.add("event", json.dumps({"content": f"called again by {MARGARETHE}"}))
    del second
    gc.collect()
    assert files_naming(os.path.dirname(path), (b"margarethe", b"quistorp")) == []


def test_a_first_grain_naming_its_own_subject_stores_no_clear_mention(path):
    seen = []

    def embed(text):
        seen.append(text)
        return [1.0, float(len(text))]

    memory = kelno.Kelno(path, ns="clinic", anon_key=KEY, telemetry="full")
    memory.set_anon_policy("clinic", BOTH)
    memory.set_embedder(embed)
    memory.add_fact(MARGARETHE, "note", f"{MARGARETHE} wrote from {EMAIL}")
    assert seen and [t for t in seen if "margarethe" in t.lower() or "quistorp" in t.lower()] == []
    # The telemetry file notes each search under its namespace or list of
    # namespaces: a list or a pattern that takes in a pseudonymized one keeps
    # its texts out.
    for ns in (None, "clinic,other", "other,clinic", "clinic.*"):
        memory.search(EMAIL, ns=ns)
        memory.search(f"letters of {MARGARETHE}", subject=MARGARETHE, ns=ns)
    del memory
    gc.collect()
    needles = (b"margarethe", b"quistorp")
    assert files_naming(os.path.dirname(path), needles) == []
    with sqlite3.connect(path + ".telemetry.db") as db:
        noted = {ns for (ns,) in db.execute("SELECT ns FROM telem_recall_log")}
    assert noted == {"clinic", "clinic,other", "other,clinic", "clinic.*"}


NFC = unicodedata.normalize("NFC", "café")
NFD = unicodedata.normalize("NFD", "café")


def put_meta(path, key, value):
    with sqlite3.connect(path) as db:
        db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?, ?)", (key, value))


def test_a_namespace_spelled_in_another_unicode_form_is_the_same_namespace(path, tmp_path):
    assert NFC != NFD
    memory = kelno.Kelno(path, ns=NFD)
    held = memory.add_fact("pat", "city", "Oslo")
    memory.add(
        "fact", json.dumps({"subject": "kim", "relation": "city", "object": "Rome", "created_at": NOW - 10 * DAY}))
    memory.cal(f'GRANT read, write, delete, erase ON "{NFC}" TO "agent:bob"')
    assert json.loads(memory.subject_report("pat", ns=NFD))["grains"][0]["hash"] == held
    del memory
    gc.collect()
    put_meta(path, "hold:" + NFD, '{"because":"lit","placed_by":"ops","at_ms":1}')
    put_meta(path, "retention_floor:" + NFD, '{"min_days":30,"because":"policy"}')

    bob = kelno.Kelno(path, ns=NFC, principal="agent:bob")
    for call in (lambda: bob.forget(held), lambda: bob.forget_subject("pat", ns=NFD),
                 lambda: bob.forget_subject("pat", ns=NFC)):
        assert error_of(call).startswith("STO-E009: "), call
    del bob
    gc.collect()
    memory = kelno.Kelno(path)
    assert error_of(memory.forget_older_than, NOW - DAY, ns=NFC).startswith("STO-E009: ")
    with sqlite3.connect(path) as db:
        db.execute("DELETE FROM meta WHERE k = ?", ("hold:" + NFD,))
    message = error_of(memory.forget_older_than, NOW - DAY, ns=NFC)
    assert "30-day retention floor" in message, message
    with sqlite3.connect(path) as db:
        db.execute("DELETE FROM meta WHERE k = ?", ("retention_floor:" + NFD,))
    report = json.loads(memory.forget_subject("pat", ns=NFD))
    assert report["grains_erased"] == 1
    assert json.loads(memory.subject_report("kim", ns=NFD))["grains"]

    # A hold a bundle brings under the other spelling binds here too.
    source_path = str(tmp_path / "source.db")
    source = kelno.Kelno(source_path, ns=NFC)
    source.add_fact("zed", "city", "Paris")
    del source
    gc.collect()
    put_meta(source_path, "hold:" + NFD, '{"because":"lit","placed_by":"ops","at_ms":1}')
    source = kelno.Kelno(source_path)
    source.bundle(str(tmp_path / "hold.mgb"))
    del source
    gc.collect()
    memory.import_bundle(str(tmp_path / "hold.mgb"))
    assert error_of(memory.forget_subject, "kim", ns=NFC).startswith("STO-E009: ")
    with sqlite3.connect(path) as db:
        keys = [k for (k,) in db.execute("SELECT k FROM meta WHERE k LIKE 'hold:%'")]
    assert keys == ["hold:" + NFC]
