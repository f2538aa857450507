"""Passes through the module: clocked, memory and composite firings, their
firing events, journal observations and status rows."""
import gc
import hashlib
import json

import pytest

import kelno

NOW = 1_700_000_000_000


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW))


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team")


@pytest.fixture
def wf(mem):
    mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    return mem.add("workflow", json.dumps({"nodes": ["work"]}))


def declare(mem, wf, **fields):
    fields.setdefault("workflow", wf)
    return mem.trigger_add(json.dumps(fields), "test")


def run_id(root, key, connector=""):
    digest = hashlib.sha256(b"kelno-trigger:v1\x1f" + connector.encode() + b"\x1f" + key.encode()).hexdigest()
    return root[:8] + "-" + digest[:12]


def events(mem, rid):
    return [e["grain"] for e in json.loads(mem.run_grains(rid))["entries"] if e["grain"]["type"] == "event"]


def journal(mem):
    found = json.loads(mem.cal('RECALL observations WHERE namespace = "agent:triggers"'))["grains"]
    return [g["fields"] for g in found]


def eq(field, value):
    kind = "boolean" if isinstance(value, bool) else "string"
    return {"kind": "comparison", "field": field, "comparator": "eq", "value": {"kind": kind, "value": value}}


def test_an_interval_trigger_fires_records_and_reports(mem, wf, monkeypatch):
    trigger = declare(mem, wf, kind="interval", interval_secs=60)
    out = json.loads(mem.trigger_run())
    assert (out["claimed"], out["items"], out["ingested"], out["errors"]) == (1, 1, 1, [])
    [event] = events(mem, run_id(trigger, str(NOW)))
    assert event["fields"]["trigger"] == trigger
    [record] = journal(mem)
    assert {k: record[k] for k in ("trigger", "kind", "workflow", "items", "runs_started", "duplicates",
                                   "ingested")} == {"trigger": trigger, "kind": "interval", "workflow": wf,
                                                    "items": 1, "runs_started": 0, "duplicates": 0,
                                                    "ingested": 1}
    assert "note" not in record and "failures" not in record
    [row] = json.loads(mem.trigger_status())
    assert row["last_fired_at"] == NOW and row["next_due_at"] == NOW + 60_000 and row["never_fired"] is False
    assert row["chain_root"] == trigger and row["due"] is False and row["leased_by"] is None
    # Not due again at the same instant; due a minute later, and the same
    # instant twice would have been a duplicate.
    assert json.loads(mem.trigger_run())["skipped_not_due"] == 1
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 60_000))
    assert json.loads(mem.trigger_run())["ingested"] == 1


def test_a_memory_trigger_seeds_then_takes_new_matches(mem, wf, monkeypatch):
    mem.add_fact("before", "likes", "tea")
    trigger = declare(mem, wf, kind="memory", predicate=eq("relation", "likes"))
    seeding = json.loads(mem.trigger_run())
    assert seeding["claimed"] == 1 and seeding["items"] == 0
    fact = mem.add_fact("after", "likes", "tea")
    mem.add_fact("other", "dislikes", "tea")
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 1))
    out = json.loads(mem.trigger_run())
    assert (out["items"], out["ingested"], out["errors"]) == (1, 1, [])
    [event] = events(mem, run_id(trigger, fact))
    payload = json.loads(event["fields"]["content"])
    assert payload["hash"] == fact and payload["grain_type"] == "fact"


def test_a_composite_fires_when_its_members_fired_for_one_key(mem, wf):
    a = declare(mem, wf, kind="interval", interval_secs=60)
    b = declare(mem, wf, kind="interval", interval_secs=120)
    composite = declare(mem, wf, kind="composite", members={"a": a, "b": b},
                        predicate={"kind": "and", "left": eq("a", True), "right": eq("b", True)},
                        correlate="/at_ms")
    out = json.loads(mem.trigger_run())
    # Members fire before composites in the same pass, so the composite sees both.
    assert (out["claimed"], out["ingested"], out["errors"]) == (3, 3, [])
    assert len(events(mem, run_id(composite, str(NOW)))) == 1
    row = json.loads(mem.trigger_show(composite))
    assert row["kind"] == "composite" and row["last_fired_at"] == NOW


@pytest.mark.parametrize("catchup, second_due", [
    # One missed occurrence per pass, from the instant that was due.
    ("all", lambda first: first + 300_000),
    # Everything missed is skipped: the next occurrence after now.
    ("last", lambda first: first + 1_500_000),
])
def test_catchup_decides_where_a_late_schedule_resumes(mem, wf, monkeypatch, catchup, second_due):
    trigger = declare(mem, wf, kind="schedule", cron="*/5 * * * *", catchup=catchup)
    assert json.loads(mem.trigger_run())["skipped_not_due"] == 1
    first = json.loads(mem.trigger_show(trigger))["next_due_at"]
    assert first > NOW and first % 300_000 == 0
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(first + 1_200_000))  # four occurrences late
    assert json.loads(mem.trigger_run())["claimed"] == 1
    assert json.loads(mem.trigger_show(trigger))["next_due_at"] == second_due(first)


def test_a_memory_trigger_sees_only_what_its_principal_may_read(tmp_path, monkeypatch):
    path = str(tmp_path / "memory.db")
    owner = kelno.Kelno(path, ns="team")
    owner.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    flow = owner.add("workflow", json.dumps({"nodes": ["work"]}))
    trigger = owner.trigger_add(json.dumps({"kind": "memory", "workflow": flow,
                                            "predicate": eq("relation", "likes")}), "watch")
    owner.cal('GRANT read, write ON "team" TO "agent:bot"')
    del owner
    gc.collect()

    bot = kelno.Kelno(path, ns="team", principal="agent:bot")
    assert json.loads(bot.trigger_run())["claimed"] == 1  # seeds the op cursor
    del bot
    gc.collect()
    owner = kelno.Kelno(path, ns="team")
    visible = owner.add_fact("ann", "likes", "tea")
    owner.add_fact("bob", "likes", "tea", ns="private")
    del owner
    gc.collect()

    bot = kelno.Kelno(path, ns="team", principal="agent:bot")
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 1))
    out = json.loads(bot.trigger_run())
    assert (out["items"], out["ingested"], out["errors"]) == (1, 1, [])
    assert len(events(bot, run_id(trigger, visible))) == 1


def test_a_memory_trigger_does_not_match_what_its_own_firings_wrote(mem, wf, monkeypatch):
    trigger = declare(mem, wf, kind="memory", predicate=eq("namespace", "team"))
    assert json.loads(mem.trigger_run())["items"] == 0
    fact = mem.add_fact("ada", "likes", "tea")
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 1))
    out = json.loads(mem.trigger_run())
    assert (out["items"], out["ingested"], out["errors"]) == (1, 1, [])
    assert len(events(mem, run_id(trigger, fact))) == 1
    # The firing event it wrote into the namespace matches the predicate too,
    # but it is this trigger's own: later passes take nothing.
    for step in (2, 3):
        monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + step))
        out = json.loads(mem.trigger_run())
        assert (out["items"], out["ingested"]) == (0, 0), out
    # A grain from elsewhere still fires it.
    other = mem.add_fact("bob", "likes", "tea")
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 4))
    assert json.loads(mem.trigger_run())["ingested"] == 1
    assert len(events(mem, run_id(trigger, other))) == 1


def test_plain_fields_a_host_sets_never_hide_a_grain_from_a_memory_trigger(mem, wf, monkeypatch):
    trigger = declare(mem, wf, kind="memory", predicate=eq("relation", "likes"))
    assert json.loads(mem.trigger_run())["items"] == 0  # seeds the cursor
    # Fields the trigger's own firings carry, set by a host on its own facts.
    for extra in ({}, {"trigger": trigger}, {"run_id": run_id(trigger, "anything")}):
        mem.add("fact", json.dumps({"subject": "ann", "relation": "likes", "object": "tea", **extra}))
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 1))
    out = json.loads(mem.trigger_run())
    assert (out["items"], out["ingested"], out["errors"]) == (3, 3, [])
