"""trigger_deliver: a webhook or manual payload handed over by the host,
deduplicated, started (or ingested) and journaled like a polled item."""
import hashlib
import json
import sys

import pytest

import kelno

NOW = 1_700_000_000_000


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW))


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team")


def workflow(mem):
    mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    return mem.add("workflow", json.dumps({"nodes": ["work"]}))


def declare(mem, kind="webhook", **extra):
    fields = {"kind": kind, "workflow": workflow(mem)}
    fields.update(extra)
    return mem.trigger_add(json.dumps(fields), "deliveries")


def counts(text):
    out = json.loads(text)
    return {k: v for k, v in out.items() if v not in (0, [])}


def journal(mem):
    found = json.loads(mem.cal('RECALL observations WHERE namespace = "agent:triggers"'))["grains"]
    return [g["fields"] for g in found]


def run_id(root, key):
    digest = hashlib.sha256(b"kelno-trigger:v1\x1f\x1f" + key.encode()).hexdigest()
    return root[:8] + "-" + digest[:12]


def test_without_dedup_key_a_delivery_is_unidentifiable(mem):
    trigger = declare(mem)
    assert counts(mem.trigger_deliver(trigger[:12], '{"x": 1}')) == {"items": 1, "unidentifiable": 1}
    [record] = journal(mem)
    assert record["trigger"] == trigger and record["note"] == "delivered"
    assert record["items"] == 1 and record["unidentifiable"] == 1 and record["runs_started"] == 0


def test_ingested_then_duplicate_and_the_journal_counts_it(mem):
    trigger = declare(mem, dedup_key=["/event/id"])
    payload = '{"event": {"id": "e-1"}}'
    assert counts(mem.trigger_deliver(trigger, payload)) == {"items": 1, "ingested": 1}
    assert counts(mem.trigger_deliver(trigger, payload)) == {"items": 1, "duplicates": 1}
    records = sorted(journal(mem), key=lambda r: r.get("ingested", 0))
    assert [r.get("ingested") for r in records] == [None, 1]
    assert [r["duplicates"] for r in records] == [1, 0]
    [event] = [e["grain"] for e in json.loads(mem.run_grains(run_id(trigger, "e-1")))["entries"]]
    assert event["fields"]["trigger"] == trigger and "connector" not in event["fields"]


def test_a_tool_cmd_starts_a_real_run_once(mem, tmp_path):
    trigger = declare(mem, kind="manual", dedup_key=["/n"])
    tool = tmp_path / "tool.py"
    tool.write_text("import json, sys\njson.load(sys.stdin)\nprint(json.dumps({'ok': True}))\n")
    cmd = f"{sys.executable} {tool}"
    assert counts(mem.trigger_deliver(trigger, '{"n": 3}', tool_cmd=cmd)) == {"items": 1, "runs_started": 1}
    assert counts(mem.trigger_deliver(trigger, '{"n": 3}', tool_cmd=cmd)) == {"items": 1, "duplicates": 1}
    rid = run_id(trigger, "3")
    assert json.loads(mem.run_inspect(rid))["run_id"] == rid


def test_a_start_that_fails_is_reported_and_journaled(mem, tmp_path):
    trigger = mem.trigger_add(json.dumps({"kind": "webhook", "workflow": "ab" * 32, "dedup_key": ["/k"]}), "x")
    out = json.loads(mem.trigger_deliver(trigger, '{"k": "a"}', tool_cmd="true"))
    assert out["items"] == 1 and out["runs_started"] == 0 and len(out["errors"]) == 1
    [record] = journal(mem)
    assert record["failures"] == out["errors"] and record["cursor_held"] is True


def test_refusals_start_and_journal_nothing(mem):
    interval = declare(mem, kind="interval", interval_secs=60)
    hook = declare(mem)
    disabled = declare(mem, enabled=False)
    mem.trigger_pause(hook, "quiet")
    cases = [
        (interval, f"TRG-E001: malformed trigger declaration: trigger {interval[:12]} is a interval trigger — only "
                   "webhook and manual triggers accept a delivery; a clocked or polling trigger fires from "
                   "`trigger run`"),
        (disabled, f"TRG-E001: malformed trigger declaration: trigger {disabled[:12]} is disabled"),
        (hook, f"TRG-E001: malformed trigger declaration: trigger {hook[:12]} is paused"),
        ("", "TRG-E001: malformed trigger declaration: no trigger matching ''"),
        (hook.upper(), f"TRG-E001: malformed trigger declaration: no trigger matching '{hook.upper()}'"),
    ]
    for selector, message in cases:
        with pytest.raises(ValueError) as caught:
            mem.trigger_deliver(selector, "{}")
        assert str(caught.value) == message
    assert journal(mem) == []


def test_payload_is_judged_before_the_evaluator_is_built(mem):
    declare(mem)
    with pytest.raises(ValueError) as caught:
        mem.trigger_deliver("ab", "", credentials_json="[]")
    assert str(caught.value) == "payload_json is not JSON: EOF while parsing a value at line 1 column 0"


def test_a_bare_string_payload_is_accepted(mem):
    trigger = declare(mem)
    assert counts(mem.trigger_deliver(trigger, '"hello"')) == {"items": 1, "unidentifiable": 1}


def test_a_workflow_text_that_is_not_an_address_fails_the_start(mem):
    # A superseding declaration skips the authoring check, and a delivery
    # does not run it, so such a text can reach the run starter.
    good = declare(mem, dedup_key=["/k"])
    bad = mem.supersede(good, "trigger", json.dumps({"kind": "webhook", "workflow": "a" * 63, "because": "typo",
                                                     "dedup_key": ["/k"]}))
    out = json.loads(mem.trigger_deliver(bad, '{"k": "1"}', tool_cmd="true"))
    assert (out["items"], out["runs_started"], out["duplicates"]) == (1, 0, 0)
    assert out["errors"] == ["workflow " + "a" * 63 + ": FMT-E001: format error: invalid hex hash: Odd number of "
                                                      "digits"]
    [row] = json.loads(mem.trigger_status())
    assert row["trigger"] == bad and row["unusable"].startswith("TRG-E002: workflow " + "a" * 63 + " does not resolve")
    assert row["due"] is False
