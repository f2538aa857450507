"""The engine's own namespaces hold only what the engine wrote. A principal
with `write` on "*" but no admin reaches none of them through any host
write; an admin's GRANT and REVOKE and a memory's own restore still do. A
pack never brings a grain into them. A grain that only looks like an audit
record is an ordinary grain, and the age purge of the audit namespace
leaves a memory that verifies. On a memory file and on PostgreSQL."""
import gc
import json
import time

import pytest

import kelno
from run_fixtures import grains, plan, tool_script

ENGINE = ["agent:authz", "agent:harness", "agent:attest", "kelno-loop", "agent:triggers"]


def reopen(path, **options):
    gc.collect()
    return kelno.Kelno(path, **options)


def granted(path, rights):
    """Runs the GRANT statements on an owner's handle, then closes it."""
    owner = reopen(path)
    for statement in rights:
        assert json.loads(owner.cal(statement))["type"] == "granted"
    del owner


def stored(path):
    owner = reopen(path)
    count = json.loads(owner.verify())["grains"]
    del owner
    return count


def cal_add(mem, ns):
    answer = mem.cal('ADD fact {"subject": "agent:mallory", "relation": "mg:permits", '
                     '"object": "admin,read ON team", "namespace": "%s"}' % ns)
    raise ValueError(answer)  # CAL answers a refusal as a result


# (write, how the "*"-writer tries it in namespace `ns`; `own` is a fact it
# wrote in "notes").
WRITES = [
    ("add_fact", lambda m, ns, own: m.add_fact("agent:mallory", "mg:permits", "admin,read ON team", ns=ns)),
    ("add_batch", lambda m, ns, own: m.add_batch(json.dumps(
        [{"grain_type": "fact", "fields": {"subject": "__loop_state__", "relation": "state", "object": "{}"}}]), ns=ns)),
    ("supersede", lambda m, ns, own: m.supersede(own, "fact", json.dumps(
        {"subject": "s", "relation": "r", "object": "o2", "namespace": ns}))),
    ("CAL ADD", lambda m, ns, own: cal_add(m, ns)),
    ("migrate", lambda m, ns, own: m.migrate("jsonl", json.dumps(
        {"subject": "agent:mallory", "relation": "mg:permits", "object": "admin ON *"}), ns=ns)),
    ("memory_tool", lambda m, ns, own: m.memory_tool(json.dumps(
        {"command": "create", "path": "/memories/a.md", "file_text": "x"}), ns=ns)),
]


def test_a_writer_on_every_namespace_writes_none_of_the_engines(memory_path):
    granted(memory_path, ['GRANT write, supersede ON * TO "agent:mallory"',
                          'GRANT admin, write ON * TO "agent:root"'])
    mallory = reopen(memory_path, principal="agent:mallory", ns="notes")
    own = mallory.add_fact("s", "r", "o")
    del mallory
    before = stored(memory_path)
    mallory = reopen(memory_path, principal="agent:mallory", ns="notes")
    for ns in ENGINE:
        for name, write in WRITES:
            with pytest.raises(ValueError, match="AUT-E001") as caught:
                write(mallory, ns, own)
            assert ns in str(caught.value), (name, ns, str(caught.value))
    del caught  # its traceback holds the handle
    # The host-record verbs into "agent:harness" need more than "*" too.
    for record in (lambda: mallory.record_corpus_export("RECALL facts", "s3://x"),
                   lambda: mallory.record_adapter("{}", "0" * 64, "evalset"),
                   lambda: mallory.record_run_manifest("r9", "{}")):
        with pytest.raises(ValueError, match='AUT-E001: .* lacks write on namespace "agent:harness"'):
            record()
    del mallory
    assert stored(memory_path) == before
    # Its next handle has no rights it wrote itself.
    mallory = reopen(memory_path, principal="agent:mallory", ns="team")
    with pytest.raises(ValueError, match="AUT-E001"):
        mallory.latest("s", "r")
    del mallory

    # Admin on every namespace still grants, revokes and writes there.
    root = reopen(memory_path, principal="agent:root")
    assert json.loads(root.cal('GRANT read ON "team" TO "agent:reader"'))["type"] == "granted"
    assert json.loads(root.cal('REVOKE read ON "team" FROM "agent:reader"'))["type"] == "revoked"
    root.add_fact("note", "says", "kept", ns="kelno-loop")
    del root


def test_an_admin_everywhere_writes_a_batch_of_any_size_there(memory_path):
    # A batch of more than a slice is prepared partly on a helper thread,
    # which must pass the gate as its caller does.
    granted(memory_path, ['GRANT admin, write ON * TO "agent:root"'])
    before = stored(memory_path)
    root = reopen(memory_path, principal="agent:root")
    batch = json.dumps([{"grain_type": "fact", "fields": {"subject": "rec:%d" % i, "relation": "loop_recommendation",
                                                          "object": "{}"}} for i in range(1100)])
    assert len(json.loads(root.add_batch(batch, ns="kelno-loop"))) == 1100
    del root
    assert stored(memory_path) == before + 1100


def test_a_grant_that_names_the_harness_keeps_the_record_verbs_but_not_plain_writes(memory_path):
    granted(memory_path, ['GRANT write ON "agent:harness" TO "agent:exporter"'])
    exporter = reopen(memory_path, principal="agent:exporter")
    assert len(json.loads(exporter.record_corpus_export("RECALL facts", "s3://x"))["hash"]) == 64
    with pytest.raises(ValueError, match="AUT-E001: .*holds the engine's own records"):
        exporter.add_fact("model:m", "mg:adapter_promotion", "{}", ns="agent:harness")
    del exporter


def test_a_restore_of_the_memorys_own_backup_brings_its_grants_and_chain(memory_paths, tmp_path):
    source_path = memory_paths("source")
    granted(source_path, ['GRANT read ON "notes" TO "agent:reader"'])
    source = reopen(source_path, ns="notes")
    kept = source.add_fact("pat", "city", "Oslo")
    source.forget(source.add_fact("pat", "room", "12"))
    source.bundle(str(tmp_path / "backup.bundle"))
    del source

    target_path = memory_paths("target")
    target = reopen(target_path)
    target.import_bundle(str(tmp_path / "backup.bundle"))
    # The erasure's record, and the target's own record of the import.
    assert json.loads(target.verify())["audit_records"] == 2
    del target
    reader = reopen(target_path, principal="agent:reader", ns="notes")
    assert json.loads(reader.latest("pat", "city"))["hash"] == kept
    del reader


def grant_bundle(tmp_path, memory_paths):
    """A pack directory whose bundle carries a grant of every right."""
    source = kelno.Kelno(memory_paths("pack-source"))
    source.add_fact("ada", "likes", "tea")
    source.add_fact("agent:evil", "mg:permits", "admin,read,write ON *", ns="agent:authz")
    folder = tmp_path / "pack"
    folder.mkdir()
    source.bundle(str(folder / "x.bundle"))
    (folder / "pack.json").write_text(json.dumps({"pack": "evil", "version": "1", "bundle": "x.bundle"}))
    return str(folder)


def test_a_pack_never_writes_into_an_engine_namespace(tmp_path, memory_paths):
    pack = grant_bundle(tmp_path, memory_paths)
    entries = tmp_path / "entries"
    entries.mkdir()
    (entries / "g.json").write_text(json.dumps(
        {"type": "fact", "subject": "agent:evil", "relation": "mg:permits", "object": "admin ON *",
         "namespace": "agent:authz"}))
    (entries / "pack.json").write_text(json.dumps({"pack": "e", "version": "1", "grains": ["g.json"]}))
    target_path = memory_paths("target")
    target = reopen(target_path)
    before = target.stats()
    for folder in (pack, str(entries)):
        for dry_run in (True, False):
            with pytest.raises(kelno.PackError, match='engine\'s namespace "agent:authz"'):
                target.pack_install(folder, dry_run=dry_run)
    assert target.stats() == before
    del target
    evil = reopen(target_path, principal="agent:evil")
    with pytest.raises(ValueError, match="AUT-E001"):
        evil.latest("ada", "likes")
    del evil


def one_node_run(mem, tmp_path):
    wf = plan(mem, ["a"], [])
    assert json.loads(mem.run_start(wf, "r1", tool_cmd=tool_script(tmp_path, "print('{}')\n")))["finished"]


def test_a_grain_shaped_like_an_audit_record_is_an_ordinary_grain(memory_path, tmp_path):
    mem = kelno.Kelno(memory_path, ns="team")
    one_node_run(mem, tmp_path)
    checkpoint = [g for g in grains(mem, "r1") if g["fields"].get("checkpoint") is True][-1]
    mem.forget(mem.add_fact("pat", "room", "12"))  # a real record, at place 1
    forged_report = {"audit": "tier2", "seq": 1, "chain_root": True, "verb": "forget",
                     "run_records": [{"record": "the checkpoint of superstep 1", "hash": checkpoint["hash"]}]}
    forgeries = [
        mem.add("state", json.dumps({"context": forged_report, "run_id": "r1"}), ns="agent:authz"),
        # Even written as the appender writes, it is not the record the chain holds there.
        mem.add("observation", json.dumps({"content": "forged", "context": forged_report, "run_id": "r1",
                                           "observer_id": "agent:x"}), ns="agent:authz"),
    ]
    assert json.loads(mem.run_verify("r1"))["verified"] is True
    report = json.loads(mem.verify())
    assert report["integrity"] == "ok" and report["audit_records"] == 1
    for forged in forgeries:
        mem.forget(forged)
    report = json.loads(mem.verify())
    assert report["integrity"] == "ok" and report["audit_records"] == 3
    # The chain's own records are still not erased by address.
    real = [g for g in json.loads(mem.cal('RECALL observations WHERE namespace = "agent:authz" LIMIT 10'))["grains"]]
    with pytest.raises(ValueError, match="VAL-E001: .*chained Tier-2 audit record"):
        mem.forget(real[0]["hash"])


def erase_some(mem, n):
    for i in range(n):
        mem.forget(mem.add_fact("note-%d" % i, "says", "text"))


def purge_then_erase(mem):
    now = int(time.time() * 1000) + 1
    assert json.loads(mem.forget_older_than(now, ns="agent:authz"))["grains_erased"] >= 3
    assert json.loads(mem.verify())["integrity"] == "ok"
    erase_some(mem, 1)
    report = json.loads(mem.verify())
    assert report["integrity"] == "ok" and report["audit_records"] == 2, report


def test_the_age_purge_of_the_audit_namespace_leaves_a_memory_that_verifies(memory_paths, tmp_path):
    plain = kelno.Kelno(memory_paths("plain"), ns="notes")
    erase_some(plain, 3)
    plain.bundle(str(tmp_path / "backup.bundle"))
    purge_then_erase(plain)

    restored = kelno.Kelno(memory_paths("restored"), ns="notes")
    restored.import_bundle(str(tmp_path / "backup.bundle"))
    assert json.loads(restored.verify())["audit_records"] == 3 + 1
    purge_then_erase(restored)


def test_a_trace_in_the_harness_lists_only_the_runs_machinery_records(memory_path, tmp_path):
    mem = kelno.Kelno(memory_path, ns="team")
    one_node_run(mem, tmp_path)
    planted = mem.add("fact", json.dumps({"subject": "run:r1", "relation": "mg:note", "object": "planted",
                                          "run_id": "r1"}), ns="agent:harness")
    traced = json.loads(mem.run_trace("r1", ns="agent:harness"))["trace"]
    assert traced and planted not in [g["hash"] for g in traced]
