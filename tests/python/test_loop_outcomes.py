"""Outcome measurement and premise drift through loop_run: applied
recommendations measured once per checkpoint, none after a rollback, and
open recommendations withdrawn when their evidence drifts."""
import json
import sys

import pytest

import kelno

NOW = 1_800_000_000_000
DAY = 86_400_000

MODEL = r'''
import json, sys
request = json.loads(sys.stdin.read())
if request.get("op") == "probe":
    print(json.dumps({"model": "fake-model"}))
else:
    with open(sys.argv[1]) as f:
        print(json.dumps(json.load(f).get(request["op"], {})))
'''


@pytest.fixture
def clock(monkeypatch):
    def set_now(ms):
        monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(ms))
    set_now(NOW)
    return set_now


@pytest.fixture
def policy(tmp_path):
    def write(**extra):
        path = tmp_path / "policy.json"
        path.write_text(json.dumps({"deny": ["loop.cold_grains"], **extra}))
        return str(path)
    return write


def test_applied_contradiction_is_measured_once_per_checkpoint(memory_path, clock, policy):
    mem = kelno.Kelno(memory_path, actor="user:reviewer")
    mem.add_fact("alice", "lives_in", "Paris")
    mem.add_fact("alice", "lives_in", "Lyon")
    mem.loop_run(policy=policy())
    [rec] = json.loads(mem.recommendations())
    mem.apply_recommendation(rec["hash"], "keep the newest city")
    assert json.loads(mem.loop_outcomes()) == []

    clock(NOW + DAY - 1)
    mem.loop_run(policy=policy(), full_sweep=True)
    assert json.loads(mem.loop_outcomes()) == []
    clock(NOW + DAY)
    mem.loop_run(policy=policy(), full_sweep=True)
    clock(NOW + 2 * DAY)
    mem.loop_run(policy=policy(), full_sweep=True)
    outcomes = json.loads(mem.loop_outcomes())
    assert len(outcomes) == 1
    [first] = outcomes
    assert first["rec_hash"] == rec["hash"]
    assert first["metric"] == "contradiction_recurrence"
    assert first["horizon_ms"] == DAY
    assert first["baseline_kind"] == "snapshot"
    assert first["verdict"] in ("held", "regressed")
    assert first["measured_at_ms"] == NOW + DAY

    clock(NOW + 7 * DAY)
    mem.loop_run(policy=policy(), full_sweep=True)
    outcomes = json.loads(mem.loop_outcomes())
    assert [o["horizon_ms"] for o in outcomes] == [DAY, 7 * DAY]

    mem.rollback_recommendation(rec["hash"], "back to both")
    clock(NOW + 30 * DAY)
    mem.loop_run(policy=policy(), full_sweep=True)
    assert len(json.loads(mem.loop_outcomes())) == 2  # nothing after the rollback


@pytest.mark.parametrize("open_all, supersede_both, withdrawn", [
    (True, False, 0),
    (True, True, 1),
    (False, False, 1),
])
def test_open_recommendations_are_withdrawn_when_evidence_drifts(memory_path, clock, policy, tmp_path,
                                                                 open_all, supersede_both, withdrawn):
    mem = kelno.Kelno(memory_path, actor="agent:host")
    a = mem.add_fact("alice", "prefers", "tea")
    b = mem.add_fact("alice", "city", "Paris")
    replies = tmp_path / "replies.json"
    replies.write_text(json.dumps({
        "discover": {"recommendations": [{"summary": "alice likes tea in Paris", "target": "entity:alice",
                                          "evidence": [a, b]}]},
        "ground": {"results": [{"id": 0, "supported": True, "reason": "ok"}]},
        "verify": {"results": [{"id": 0, "keep": True, "confidence": 0.9, "reason": "ok"}]},
    }))
    script = tmp_path / "model.py"
    script.write_text(MODEL)
    path = policy(premise_drift_open_all=open_all)
    out = json.loads(mem.loop_run(llm_cmd=f"{sys.executable} {script} {replies}", policy=path))
    assert out["stored"] == 1
    [rec] = json.loads(mem.recommendations())
    mem.supersede(a, "fact", json.dumps({"subject": "alice", "relation": "prefers", "object": "coffee"}))
    if supersede_both:
        mem.supersede(b, "fact", json.dumps({"subject": "alice", "relation": "city", "object": "Lyon"}))
    clock(NOW + 1000)
    out = json.loads(mem.loop_run(policy=path))
    assert out["withdrawn"] == withdrawn
    listed = json.loads(mem.recommendations('{"status": "withdrawn"}'))
    assert [r["hash"] for r in listed] == ([rec["hash"]] if withdrawn else [])
    if withdrawn:
        detail = json.loads(mem.recommendation(rec["hash"]))
        assert detail["status"] == "withdrawn"


def test_drift_is_recorded_for_an_applied_lesson_and_llm_findings_are_not_replayed(memory_path, clock, policy,
                                                                                    tmp_path):
    mem = kelno.Kelno(memory_path, actor="agent:host")
    a = mem.add_fact("alice", "prefers", "tea")
    replies = tmp_path / "replies.json"
    replies.write_text(json.dumps({
        "discover": {"recommendations": [{"summary": "tea first", "target": "entity:alice", "evidence": ["e1"],
                                          "proposal": {"kind": "lesson", "lesson": "Offer tea first"}}]},
        "ground": {"results": [{"id": 0, "supported": True, "reason": "ok"}]},
        "verify": {"results": [{"id": 0, "keep": True, "confidence": 0.9, "reason": "ok"}]},
    }))
    script = tmp_path / "model.py"
    script.write_text(MODEL)
    mem.loop_run(llm_cmd=f"{sys.executable} {script} {replies}", policy=policy())
    [rec] = json.loads(mem.recommendations())
    assert json.loads(mem.recommendation(rec["hash"]))["origin"] == {"kind": "llm", "model": "fake-model"}
    report = json.loads(mem.loop_replay())
    assert {"what": "origin=llm (1 recorded finding(s))",
            "reason": "a model is not a pure function of the evidence"} in report["not_replayed"]
