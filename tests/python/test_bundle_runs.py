"""A bundle is a memory's backup and its one-way replication: a memory that
holds governed runs comes back whole from one, its runs listing, inspecting,
verifying and resuming as they did where they were written. A pack is a third
party's files and never brings a run's records."""
import gc
import json
import shutil

import pytest

import kelno
from run_fixtures import plan, tool_script


def open_mem(path):
    return kelno.Kelno(str(path), ns="team", actor="agent:me")


def refusal(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value)


def closed(*mems):
    for mem in mems:
        del mem
    gc.collect()


def ops(mem):
    """Every op-log entry's (op, hash), across namespaces."""
    return {(o["op"], o["hash"]) for o in json.loads(mem.changes_since(limit=1_000_000))}


def held(mem):
    """The address of every grain the memory holds, across namespaces."""
    entries = json.loads(mem.changes_since(limit=1_000_000))
    gone = {o["hash"] for o in entries if o["op"] == 3}
    return {o["hash"] for o in entries if o["op"] != 3} - gone


def reports(mem, run_ids):
    """What the read-only run verbs say of each run."""
    return {r: (json.loads(mem.run_inspect(r)), json.loads(mem.run_verify(r))) for r in run_ids}


@pytest.fixture
def source(tmp_path):
    """A memory with plain grains (one superseded), a finished run, a run
    parked on an approval ask, a cancelled run and a fork seeded from the
    finished run, and the tool command whose calls land in `seen`."""
    mem = open_mem(tmp_path / "source.db")
    seen = tmp_path / "seen.jsonl"
    cmd = tool_script(tmp_path, f"open({str(seen)!r}, 'a').write(json.dumps(args) + '\\n')\nprint('{{}}')\n")
    old = mem.add_fact("alice", "lives_in", "Paris")
    mem.supersede(old, "fact", json.dumps({"subject": "alice", "relation": "lives_in", "object": "Lyon"}))
    mem.add_fact("bob", "likes", "tea")
    # Erased before the runs: its number is not taken again where the
    # bundle is imported, so every later record is numbered otherwise there.
    mem.forget(mem.add_fact("temp", "is", "gone"))
    straight = plan(mem, ["a", "b"], [("a", "b")])
    assert json.loads(mem.run_start(straight, "done", tool_cmd=cmd))["finished"] == "Completed"
    gated = plan(mem, ["approve", "after"], [("approve", "after")], defs={"approve": {"executor_kind": "client"}})
    ask = json.loads(mem.run_start(gated, "parked", tool_cmd=cmd))["parked"]["asks"][0]["tool_call_id"]
    json.loads(mem.run_start(gated, "stopped", tool_cmd=cmd))
    mem.run_cancel("stopped", because="not needed")
    mem.run_fork("done", "forked", at_superstep=1)
    return {"mem": mem, "cmd": cmd, "seen": seen, "ask": ask, "runs": ["done", "parked", "stopped", "forked"],
            "dir": tmp_path}


def test_a_full_bundle_restores_every_run_and_grain(source, tmp_path):
    src, cmd = source["mem"], source["cmd"]
    cursor = src.bundle(str(tmp_path / "all.mgb"), 0)
    assert cursor > 0
    replica = open_mem(tmp_path / "replica.db")
    assert replica.import_bundle(str(tmp_path / "all.mgb")) > 0
    assert held(src) <= held(replica)
    assert json.loads(replica.run_list()) == json.loads(src.run_list())
    assert reports(replica, source["runs"]) == reports(src, source["runs"])
    assert json.loads(replica.latest("alice", "lives_in"))["fields"]["object"] == "Lyon"
    assert json.loads(replica.latest("bob", "likes"))["fields"]["object"] == "tea"
    # Importing it again changes nothing.
    assert replica.import_bundle(str(tmp_path / "all.mgb")) == 0

    # Each run goes on in the replica as it does in the source.
    def tool_calls():
        return len(source["seen"].read_text().splitlines()) if source["seen"].exists() else 0

    called = []
    for mem in (src, replica):
        before = tool_calls()
        assert json.loads(mem.run_resume("parked", tool_cmd=cmd))["parked"]["asks"][0]["tool_call_id"] == \
            source["ask"]
        mem.run_respond("parked", source["ask"], json.dumps({"approved": True}), "user:boss")
        assert json.loads(mem.run_resume("parked", tool_cmd=cmd))["finished"] == "Completed"
        assert json.loads(mem.run_resume("stopped", tool_cmd=cmd))["finished"] == \
            'Canceled { by: "agent:me", reason: "not needed" }'
        assert json.loads(mem.run_resume("forked", tool_cmd=cmd))["finished"] == "Completed"
        assert json.loads(mem.run_verify("parked"))["verified"] is True
        called.append(tool_calls() - before)
    assert called[0] == called[1] > 0
    for run_id in source["runs"]:
        shown = [json.loads(mem.run_inspect(run_id)) for mem in (src, replica)]
        assert [(s["phase"], s["checkpoints"], s["journal_entries"]) for s in shown] == \
            [(shown[0]["phase"], shown[0]["checkpoints"], shown[0]["journal_entries"])] * 2
    closed(src, replica)


def test_incremental_bundles_in_order_keep_a_replicas_runs_identical(source, tmp_path):
    src, cmd = source["mem"], source["cmd"]
    replica = open_mem(tmp_path / "replica.db")
    # Its own grains first: the source's records are numbered higher here
    # (the source's one erased grain takes one of the two back).
    replica.add_fact("own", "note", "written here first")
    replica.add_fact("own", "other", "and this")
    first = src.bundle(str(tmp_path / "1.mgb"), 0)
    assert replica.import_bundle(str(tmp_path / "1.mgb")) > 0
    # The source goes on: the parked run is answered and finishes, a new run
    # starts and parks, more plain grains.
    src.run_respond("parked", source["ask"], json.dumps({"approved": False}), "user:boss")
    assert json.loads(src.run_resume("parked", tool_cmd=cmd))["finished"] == "Completed"
    gated = plan(src, ["check"], defs={"check": {"executor_kind": "client"}})
    src.run_start(gated, "later", tool_cmd=cmd)
    src.add_fact("carol", "knows", "bob")
    second = src.bundle(str(tmp_path / "2.mgb"), first)
    assert second > first
    assert replica.import_bundle(str(tmp_path / "2.mgb")) > 0
    runs = source["runs"] + ["later"]
    assert json.loads(replica.run_list()) == json.loads(src.run_list())
    assert reports(replica, runs) == reports(src, runs)
    assert held(src) <= held(replica)
    assert json.loads(replica.latest("carol", "knows"))["fields"]["object"] == "bob"
    closed(src, replica)


def test_a_bundle_naming_a_run_the_target_holds_as_another_is_refused_whole(source, tmp_path):
    src = source["mem"]
    src.bundle(str(tmp_path / "all.mgb"), 0)
    # Another memory started its own run "parked" with the same plan.
    other = open_mem(tmp_path / "other.db")
    gated = plan(other, ["approve", "after"], [("approve", "after")], defs={"approve": {"executor_kind": "client"}})
    other.run_start(gated, "parked", tool_cmd=source["cmd"])
    before = ops(other)
    own = json.loads(other.run_inspect("parked"))
    message = refusal(lambda: other.import_bundle(str(tmp_path / "all.mgb")))
    assert message.startswith("VAL-E001: ") and '"parked"' in message, message
    assert "nothing was imported" in message, message
    assert ops(other) == before
    assert other.latest("bob", "likes") is None
    assert json.loads(other.run_inspect("parked")) == own
    closed(src, other)


def test_a_pack_never_brings_a_runs_records(source, tmp_path):
    src = source["mem"]
    pack = tmp_path / "pack"
    pack.mkdir()
    src.bundle(str(pack / "memory.mgb"), 0)
    (pack / "pack.json").write_text(json.dumps({"pack": "p", "version": "1.0", "bundle": "memory.mgb"}))
    target = open_mem(tmp_path / "target.db")
    before = ops(target)
    # A dry run gives the install's own refusal, word for word.
    with pytest.raises(kelno.PackError) as dry:
        target.pack_install(str(pack), dry_run=True)
    with pytest.raises(kelno.PackError) as caught:
        target.pack_install(str(pack))
    message = str(caught.value)
    assert str(dry.value) == message and dry.value.code == caught.value.code == "PCK-E001"
    assert message.startswith("PCK-E001: "), message
    # The record is named: what it is, its run and its address.
    assert 'of run "' in message and "which only the run machinery writes" in message, message
    assert ops(target) == before
    assert target.latest("bob", "likes") is None
    closed(src, target)


def test_a_bundle_without_runs_still_installs_as_a_pack(tmp_path):
    src = open_mem(tmp_path / "source.db")
    src.add_fact("bob", "likes", "tea")
    pack = tmp_path / "pack"
    pack.mkdir()
    src.bundle(str(pack / "memory.mgb"), 0)
    (pack / "pack.json").write_text(json.dumps({"pack": "p", "version": "1.0", "bundle": "memory.mgb"}))
    target = open_mem(tmp_path / "target.db")
    target.pack_install(str(pack))
    assert json.loads(target.latest("bob", "likes"))["fields"]["object"] == "tea"
    closed(src, target)


def test_a_dry_run_agrees_with_the_install_on_what_a_bundle_pack_holds(tmp_path):
    src = open_mem(tmp_path / "source.db")
    kept = src.add_fact("bob", "likes", "tea")
    gone = src.add_fact("temp", "is", "gone")
    pack = tmp_path / "pack"
    pack.mkdir()
    target = open_mem(tmp_path / "target.db")
    # An erasure's bundle carries its audit record, which no pack brings:
    # both refuse it by its namespace, word for word.
    src.forget(gone)
    src.bundle(str(pack / "memory.mgb"), 0)
    (pack / "pack.json").write_text(json.dumps({"pack": "p", "version": "1.0", "bundle": "memory.mgb"}))
    before = ops(target)
    with pytest.raises(kelno.PackError) as dry:
        target.pack_install(str(pack), dry_run=True)
    with pytest.raises(kelno.PackError) as real:
        target.pack_install(str(pack))
    assert str(dry.value) == str(real.value) and 'the engine\'s namespace "agent:authz"' in str(real.value)
    assert ops(target) == before
    del dry, real
    closed(src)
    src = open_mem(tmp_path / "source-without-erasures.db")
    kept = src.add_fact("bob", "likes", "tea")
    src.bundle(str(pack / "memory.mgb"), 0)
    for expect, refused in ([kept], False), ([kept, gone], True), (["0" * 64], True):
        (pack / "pack.json").write_text(json.dumps({"pack": "p", "version": "1.0", "bundle": "memory.mgb",
                                                    "expect": [{"name": h[:4], "hash": h} for h in expect]}))
        before = ops(target)
        if not refused:
            assert json.loads(target.pack_install(str(pack), dry_run=True))["bundle"] == "memory.mgb"
            assert ops(target) == before
            continue
        with pytest.raises(kelno.PackError) as dry:
            target.pack_install(str(pack), dry_run=True)
        assert ops(target) == before
        assert dry.value.code == "PCK-E001" and "does not contain what it says it does" in str(dry.value)
        with pytest.raises(kelno.PackError) as real:
            target.pack_install(str(pack))
        assert real.value.code == dry.value.code
        assert str(dry.value).replace("would import", "imported") == str(real.value)
    # On a read-only handle both meet the import's first write; once the
    # memory holds everything the bundle brings, neither writes.
    (pack / "pack.json").write_text(json.dumps({"pack": "p", "version": "1.0", "bundle": "memory.mgb"}))
    open_mem(tmp_path / "empty.db")
    del target
    gc.collect()
    for name, refused in ("empty.db", True), ("target.db", False):
        reader = kelno.Kelno(str(tmp_path / name), ns="team", actor="agent:me", read_only=True)
        if refused:
            with pytest.raises(kelno.PackError) as dry:
                reader.pack_install(str(pack), dry_run=True)
            with pytest.raises(kelno.PackError) as real:
                reader.pack_install(str(pack))
            assert str(dry.value) == str(real.value) and "STO-E004" in str(real.value)
        else:
            assert reader.pack_install(str(pack), dry_run=True) == reader.pack_install(str(pack))
        del reader
        gc.collect()
    closed(src)


def records_of(data):
    """The bundle file's bytes before its records, and each record's bytes."""
    import struct
    at = 4 if data[:4] == b"MGB1" else 8 + struct.unpack("<I", data[4:8])[0]
    head, out = data[:at], []
    while at < len(data):
        length = struct.unpack("<I", data[at + 41:at + 45])[0]
        out.append(data[at:at + 45 + length])
        at += 45 + length
    return head, out


def without_links(path):
    """The bundle at `path` less its manifest links: an increment as it was
    cut before increments carried the links of the runs they name."""
    head, records = records_of(path.read_bytes())
    kept = [r for r in records if b"mg:harness" not in r]
    stripped = path.with_name("stripped-" + path.name)
    stripped.write_bytes(head + b"".join(kept))
    return stripped


def test_another_memorys_increment_never_acts_on_this_memorys_run(tmp_path):
    cmd = tool_script(tmp_path, "print('{}')\n")
    gated = {}

    def parked(name):
        mem = open_mem(tmp_path / name)
        gated[name] = plan(mem, ["approve", "after"], [("approve", "after")],
                           defs={"approve": {"executor_kind": "client"}})
        started = json.loads(mem.run_start(gated[name], "r1", tool_cmd=cmd))
        return mem, started["parked"]["asks"][0]["tool_call_id"]

    target, own_ask = parked("target.db")
    other, other_ask = parked("other.db")
    # The same run id and node give the same ask id in both memories.
    assert own_ask == other_ask
    cursor = other.bundle(str(tmp_path / "other-all.mgb"), 0)
    other.run_respond("r1", other_ask, json.dumps({"approved": True}), "user:boss")
    other.bundle(str(tmp_path / "other-next.mgb"), cursor)
    increment = tmp_path / "other-next.mgb"
    for bundle in (increment, without_links(increment)):
        target.bundle(str(tmp_path / "before.mgb"), 0)
        message = refusal(lambda: target.import_bundle(str(bundle)))
        assert message.startswith("VAL-E001: ") and 'run "r1"' in message, message
        assert "nothing was imported" in message, message
        target.bundle(str(tmp_path / "after.mgb"), 0)
        assert (tmp_path / "after.mgb").read_bytes() == (tmp_path / "before.mgb").read_bytes()
    # The run is still this memory's own, waiting on its own ask.
    assert json.loads(target.run_verify("r1"))["verified"] is True
    assert json.loads(target.run_resume("r1", tool_cmd=cmd))["parked"]["asks"][0]["tool_call_id"] == own_ask
    # The other memory's own replica takes the same increment.
    replica = open_mem(tmp_path / "replica.db")
    replica.import_bundle(str(tmp_path / "other-all.mgb"))
    assert replica.import_bundle(str(increment)) > 0
    assert json.loads(replica.run_inspect("r1")) == json.loads(other.run_inspect("r1"))
    closed(target, other, replica)
