"""trigger_run through the module where rights and versions matter: a memory
trigger reads only what its principal may read, and a composite keeps
hearing from a member that was declared again."""
import gc
import hashlib
import json

import pytest

import kelno

NOW = 1_700_000_000_000


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW))


def open_memory(path, **kwargs):
    return kelno.Kelno(str(path), ns="team", **kwargs)


def workflow(mem):
    mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    return mem.add("workflow", json.dumps({"nodes": ["work"]}))


def declare(mem, wf, **fields):
    return mem.trigger_add(json.dumps(dict(workflow=wf, **fields)), "test")


def counts(text):
    return {k: v for k, v in json.loads(text).items() if v not in (0, [])}


def run_id(root, key, connector=""):
    digest = hashlib.sha256(b"kelno-trigger:v1\x1f" + connector.encode() + b"\x1f" + key.encode()).hexdigest()
    return root[:8] + "-" + digest[:12]


def test_a_memory_trigger_sees_only_namespaces_its_principal_may_read(tmp_path, monkeypatch):
    path = tmp_path / "m.db"
    owner = open_memory(path)
    owner.cal('GRANT read, write ON "team" TO "agent:bot" WITH because("triggers")')
    predicate = {"kind": "comparison", "field": "relation", "comparator": "eq",
                 "value": {"kind": "string", "value": "likes"}}
    trigger = declare(owner, workflow(owner), kind="memory", predicate=predicate)
    del owner
    gc.collect()

    bot = open_memory(path, principal="agent:bot")
    assert counts(bot.trigger_run()) == {"claimed": 1}  # seeds its op-log cursor
    del bot
    gc.collect()
    owner = open_memory(path)
    owner.add_fact("ann", "likes", "tea")
    owner.add("fact", json.dumps({"subject": "eve", "relation": "likes", "object": "secrets",
                                  "namespace": "private"}))
    del owner
    gc.collect()

    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 1))
    bot = open_memory(path, principal="agent:bot")
    assert counts(bot.trigger_run()) == {"claimed": 1, "items": 1, "ingested": 1}
    assert json.loads(bot.trigger_show(trigger))["op_cursor"] > 0


def test_a_composite_fires_on_its_members_and_survives_their_redeclaration(tmp_path, monkeypatch):
    mem = open_memory(tmp_path / "m.db")
    wf = workflow(mem)
    # Two declarations of the same fields made in one millisecond are one
    # grain, so each member is declared at an instant of its own.
    a = declare(mem, wf, kind="interval", interval_secs=60, created_at=NOW)
    b = declare(mem, wf, kind="interval", interval_secs=60, created_at=NOW + 1)
    assert a != b
    both = {"kind": "and",
            "left": {"kind": "comparison", "field": "a", "comparator": "eq", "value": {"kind": "boolean", "value": True}},
            "right": {"kind": "comparison", "field": "b", "comparator": "eq", "value": {"kind": "boolean", "value": True}}}
    composite = declare(mem, wf, kind="composite", members={"a": a, "b": b}, predicate=both,
                        dedup_key=["/correlation"])
    # Members fire first, then the composite sees both in the same pass.
    assert counts(mem.trigger_run()) == {"claimed": 3, "items": 3, "ingested": 3}
    assert [e["grain"]["fields"]["trigger"] for e in json.loads(mem.run_grains(run_id(composite, "")))["entries"]] == [
        composite]

    # A new version of member a keeps feeding the composite, which declared
    # the older address; the same correlation then counts as a duplicate.
    mem.supersede(a, "trigger", json.dumps({"kind": "interval", "interval_secs": 60, "workflow": wf,
                                            "because": "v2"}))
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 60_000))
    assert counts(mem.trigger_run()) == {"claimed": 3, "items": 3, "ingested": 2, "duplicates": 1}


def test_two_memories_in_one_process_keep_their_passes_apart(tmp_path, monkeypatch):
    """Every grain is written at a pinned instant, so both memories hold the
    very same trigger addresses: nothing either pass reads or records may be
    keyed by the address alone."""
    def declared(name):
        mem = open_memory(tmp_path / name)
        mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition", "created_at": NOW}))
        wf = mem.add("workflow", json.dumps({"nodes": ["work"], "created_at": NOW}))
        a = declare(mem, wf, kind="interval", interval_secs=60, created_at=NOW)
        b = declare(mem, wf, kind="interval", interval_secs=60, created_at=NOW + 1)
        both = {"kind": "and",
                "left": {"kind": "comparison", "field": "a", "comparator": "eq",
                         "value": {"kind": "boolean", "value": True}},
                "right": {"kind": "comparison", "field": "b", "comparator": "eq",
                          "value": {"kind": "boolean", "value": True}}}
        composite = declare(mem, wf, kind="composite", members={"a": a, "b": b}, predicate=both,
                            dedup_key=["/correlation"], created_at=NOW)
        return mem, [a, b, composite]

    first, triggers = declared("one.db")
    second, same = declared("two.db")
    assert same == triggers
    fired = {"claimed": 3, "items": 3, "ingested": 3}
    assert counts(first.trigger_run()) == fired
    # The first memory's claims, releases and partial matches left the
    # second one's triggers as they were: all three are due and fire.
    assert [json.loads(second.trigger_show(t))["last_fired_at"] for t in triggers] == [None] * 3
    assert counts(second.trigger_run()) == fired
    assert counts(first.trigger_run()) == {"claimed": 1, "skipped_not_due": 2}  # the composite listens
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 60_000))
    assert counts(second.trigger_run()) == {"claimed": 3, "items": 3, "ingested": 2, "duplicates": 1}
    assert counts(first.trigger_run()) == {"claimed": 3, "items": 3, "ingested": 2, "duplicates": 1}
