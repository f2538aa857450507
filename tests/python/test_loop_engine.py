"""The loop pass, its gates and result document, and the review verbs of
Kelno, with the loop clock fixed by KELNO_LOOP_NOW_MS. Recommendations a
test needs are planted the way a pass stores them (a fact in "kelno-loop"
under the relation "loop_recommendation"); a stored recommendation the loop
state does not know yet counts as pending."""
import gc
import json
import time
import uuid

import pytest

import kelno

# The store stamps grains with the real clock, so the loop clock is fixed
# near it: grains written during a test are newer than a pass run at NOW.
NOW = int(time.time() * 1000)
DAY = 86_400_000

SKIPPED_KEYS = ["outcome", "skip_reason", "new_grains", "new_error_events", "proposed", "deduped", "stored",
                "auto_applied", "analyzers_run", "analyzers_skipped", "withdrawn"]


@pytest.fixture(autouse=True)
def fixed_clock(monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(NOW))


def set_now(monkeypatch, ms):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(ms))


def rec_fields(**over):
    fields = {
        "analyzer": "loop.test/1", "params_snapshot": {}, "origin": {"kind": "builtin"},
        "target_ref": "entity:alice", "action_kind": "flag", "dedup_key": "k-" + uuid.uuid4().hex,
        "summary": {"template_id": "t", "args": {}}, "severity": "medium", "destructive": False,
        "rollbackable": True, "confidence": 0.5, "importance": 0.5, "created_at_ms": NOW, "evidence": [],
        "proposal": "cal", "cal": 'ADD fact {"subject":"alice","relation":"likes","object":"tea"}',
    }
    fields.update(over)
    return fields


def plant(memory, **over):
    """A recommendation grain as a pass writes it; its address."""
    fields = rec_fields(**over)
    return memory.add_fact("rec:" + uuid.uuid4().hex, "loop_recommendation", json.dumps(fields),
                           ns="kelno-loop")


def loop_state(memory):
    """The stored loop state, its per-recommendation entries put back from the part facts that keep them."""
    head = memory.latest("__loop_state__", "state", ns="kelno-loop")
    if not head:
        return None
    state = json.loads(json.loads(head)["fields"]["object"])
    bits = state.pop("rec_parts", None)
    if bits is not None:
        for part in range(len(bits) * 4):
            if not int(bits[part // 4], 16) & (8 >> (part % 4)):
                continue
            row = memory.latest(f"__loop_state__/{part:03x}", "state_part", ns="kelno-loop")
            for key, entry in json.loads(json.loads(row)["fields"]["object"]).items():
                for name, value in entry.items():
                    state.setdefault(name, {})[key] = value
    return state


def run(memory, **kw):
    return json.loads(memory.loop_run(**kw))


def test_bare_and_skipped_pass_documents(memory_path, monkeypatch):
    memory = kelno.Kelno(memory_path)
    alice = memory.add_fact("alice", "likes", "tea")
    now = int(time.time() * 1000) + 1
    set_now(monkeypatch, now)
    time.sleep(0.01)
    first = memory.loop_run()
    doc = json.loads(first)
    assert doc["outcome"] == "ran" and doc["new_grains"] == 1 and "skip_reason" not in doc
    assert " " not in first and "llm_funnel" not in doc and "decider" not in doc
    assert list(doc)[:4] == ["outcome", "new_grains", "new_error_events", "proposed"]
    assert loop_state(memory)["state"] == {"last_run_ms": now, "watermark_ms": now,
                                           "watermark_op": {"hash": alice, "op_seq": 1}}

    memory.add_fact("bob", "likes", "cake")
    skipped = memory.loop_run(min_new=5, full_sweep=True)
    assert skipped == ('{"outcome":"skipped","skip_reason":"min_new_not_met","new_grains":1,"new_error_events":0,'
                       '"proposed":0,"deduped":0,"stored":0,"auto_applied":0,"analyzers_run":[],'
                       '"analyzers_skipped":[],"withdrawn":0}')
    memory.add_fact("carol", "likes", "soup")
    again = run(memory, min_new=5)
    assert list(again) == SKIPPED_KEYS and again["new_grains"] == 2
    # Skipped passes leave the state as it was.
    assert loop_state(memory)["state"] == {"last_run_ms": now, "watermark_ms": now,
                                           "watermark_op": {"hash": alice, "op_seq": 1}}


@pytest.mark.parametrize("if_stale, min_new, ran_before, expected", [
    ("90d", None, False, "ran"),
    ("90d", None, True, "not_stale"),
    ("90d", 100, True, "min_new_not_met"),
    ("0s", None, True, "ran"),
    (" 12h ", None, True, "not_stale"),
    # Unreadable bounds are as if none were given: the default cadence runs.
    ("2w", None, True, "ran"),
    ("h", None, True, "ran"),
    ("15", None, True, "ran"),
    ("1.5h", None, True, "ran"),
    ("5H", None, True, "ran"),
    ("99999999999999999999d", None, True, "ran"),
])
def test_if_stale(memory_path, monkeypatch, if_stale, min_new, ran_before, expected):
    memory = kelno.Kelno(memory_path)
    if ran_before:
        set_now(monkeypatch, NOW - 3_600_000)
        run(memory)
        set_now(monkeypatch, NOW)
    for i in range(3):
        memory.add_fact(f"s{i}", "r", "o")
    doc = run(memory, if_stale=if_stale, min_new=min_new)
    assert (doc["outcome"] if doc["outcome"] == "ran" else doc["skip_reason"]) == expected


def test_watermark_and_health(memory_path, monkeypatch):
    memory = kelno.Kelno(memory_path)
    now = int(time.time() * 1000) + 1000
    health = json.loads(memory.loop_health())
    assert health == {"grains_since_run": 0, "error_events_since_run": 0, "pending": 0, "applied": 0, "total": 0,
                      "stale": True}
    memory.add_fact("alice", "likes", "tea")
    memory.record_tool_call("fetch", "boom", is_error=True)
    assert json.loads(memory.loop_health())["error_events_since_run"] == 1
    set_now(monkeypatch, now)
    time.sleep(1.1)
    run(memory)
    health = memory.loop_health()
    assert health == ('{"last_run_ms":%d,"grains_since_run":0,"error_events_since_run":0,"pending":0,"applied":0,'
                      '"total":0,"stale":false}' % now)
    memory.add_fact("bob", "likes", "cake")
    assert json.loads(memory.loop_health())["grains_since_run"] == 1
    set_now(monkeypatch, now + 7 * DAY - 1)
    assert json.loads(memory.loop_health())["stale"] is False
    set_now(monkeypatch, now + 7 * DAY)
    assert json.loads(memory.loop_health())["stale"] is True
    assert memory.loop_outcomes() == "[]"


def test_loop_run_argument_failures_write_nothing(memory_path, tmp_path):
    memory = kelno.Kelno(memory_path)
    missing = tmp_path / "nope.json"
    with pytest.raises(ValueError, match=r"^policy .*nope\.json: No such file or directory$"):
        memory.loop_run(policy=str(missing))
    bad = tmp_path / "bad.json"
    bad.write_text('{"frobnicate": 1}')
    with pytest.raises(ValueError, match=r"^LOP-E011 invalid proposal: policy: "):
        memory.loop_run(policy=str(bad))
    with pytest.raises(ValueError, match="^LOP-E050 LLM backend error: llm_cmd is empty$"):
        memory.loop_run(llm_cmd="  ")
    with pytest.raises(ValueError, match="^LOP-E050 LLM backend error: llm_cmd is empty$"):
        memory.loop_run(ground_cmd="")
    assert loop_state(memory) is None


def test_policy_cadence_gates_a_bare_pass(memory_path, tmp_path):
    memory = kelno.Kelno(memory_path)
    policy = tmp_path / "loop-policy.json"
    policy.write_text('{"cadence": {"every_grains": 50}}')
    for i in range(10):
        memory.add_fact(f"s{i}", "r", "o")
    assert run(memory, policy=str(policy))["skip_reason"] == "cadence_not_due"
    assert run(memory, policy=str(policy), full_sweep=True)["outcome"] == "ran"


def test_review_reasons_and_scopes(memory_path):
    memory = kelno.Kelno(memory_path)
    cases = [
        (" \t ", None, "LOP-E011 invalid proposal: a BECAUSE reason is required"),
        ("x" * 501, None, "LOP-E011 invalid proposal: BECAUSE exceeds 500 chars"),
        ("\u00e9" * 500, None, None),
        ("fine", "", "LOP-E022 scope denied: review"),
        ("fine", " , ,", "LOP-E022 scope denied: review"),
        ("fine", "apply", "LOP-E022 scope denied: review"),
        ("fine", " read ,, review ", None),
        ("fine", "Review", 'unknown scope "Review" \u2014 expected a comma-separated subset of: read, write, review, '
                           'apply, admin'),
    ]
    for because, scopes, error in cases:
        h = plant(memory)
        if error is None:
            assert json.loads(memory.approve_recommendation(h, because, scopes=scopes)) == {
                "hash": h, "status": "approved"}
        else:
            with pytest.raises(ValueError) as caught:
                memory.approve_recommendation(h, because, scopes=scopes)
            assert str(caught.value) == error


def test_review_transitions_and_lookups(memory_path):
    memory = kelno.Kelno(memory_path)
    h = plant(memory)
    with pytest.raises(ValueError, match="^LOP-E040 recommendation not found: " + h[:12] + "$"):
        memory.approve_recommendation(h[:12], "ok")
    with pytest.raises(ValueError, match="^LOP-E040 recommendation not found: " + h.upper() + "$"):
        memory.approve_recommendation(h.upper(), "ok")
    memory.approve_recommendation(h, "ok")
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: approved -> approved$"):
        memory.approve_recommendation(h, "ok")
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: approved -> rejected$"):
        memory.dismiss_recommendation(h, "no")
    other = plant(memory)
    assert json.loads(memory.dismiss_recommendation(other, "noise")) == {"hash": other, "status": "rejected"}


def test_self_approval_by_creator(memory_path):
    path = memory_path
    creator = kelno.Kelno(path, actor="engine:loop.test/1")
    h = plant(creator)
    with pytest.raises(ValueError, match="^LOP-E021 self-approval blocked: engine:loop.test/1 created this "
                                         "recommendation$"):
        creator.approve_recommendation(h, "mine")
    assert json.loads(creator.dismiss_recommendation(h, "mine"))["status"] == "rejected"


def test_cooldown_spans(memory_path):
    memory = kelno.Kelno(memory_path)
    spans = []
    for _ in range(6):
        h = plant(memory, dedup_key="same-key")
        memory.dismiss_recommendation(h, "noise")
        spans.append((loop_state(memory)["cooldowns"]["same-key"] - NOW) // DAY)
    assert spans == [7, 14, 28, 56, 90, 90]


def test_destructive_gate_and_advisory_refusals(memory_path):
    memory = kelno.Kelno(memory_path)
    target = memory.add_fact("alice", "likes", "tea")
    forget = plant(memory, cal=f"FORGET {target}", destructive=True, rollbackable=False)
    with pytest.raises(ValueError, match="^LOP-E023 destructive apply gated: destructive apply requires admin scope "
                                         r"\+ allow_destructive$"):
        memory.apply_recommendation(forget, "clean")
    # Refused before the approval: it can still be dismissed.
    assert loop_state(memory) is None or forget not in loop_state(memory)["status_index"]
    applied = json.loads(memory.apply_recommendation(forget, "clean", allow_destructive=True))
    assert applied == {"hash": forget, "rollbackable": False}
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: recommendation is non-rollbackable "
                                         r"\(FORGET has no inverse\)$"):
        memory.rollback_recommendation(forget, "undo")

    advisory = [
        ({"proposal": "edit", "format": "f", "base_digest": "d", "diff": "x"}, "LOP-E011 invalid proposal: This "
         "recommendation is advisory: the engine cannot execute this edit."),
        ({"proposal": "data", "data": {"note": 1}}, "LOP-E011 invalid proposal: This finding is advisory: the engine "
         "cannot execute it."),
    ]
    for fields, prefix in advisory:
        h = plant(memory, **fields)
        with pytest.raises(ValueError) as caught:
            memory.apply_recommendation(h, "try")
        assert str(caught.value).startswith(prefix)
        assert json.loads(memory.dismiss_recommendation(h, "advisory"))["status"] == "rejected"


def test_apply_rollback_and_listing(memory_path):
    memory = kelno.Kelno(memory_path)
    h = plant(memory, severity="high")
    low = plant(memory, severity="low")
    assert [r["hash"] for r in json.loads(memory.recommendations())] == [h, low]
    assert json.loads(memory.apply_recommendation(h, "ship")) == {"hash": h, "rollbackable": True}
    state = loop_state(memory)
    assert state["status_index"][h] == "applied"
    created = state["applied"][h]["created_hashes"]
    assert len(created) == 1 and memory.latest("alice", "likes") is not None
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: applied -> rejected$"):
        memory.dismiss_recommendation(h, "late")
    assert json.loads(memory.rollback_recommendation(h, "undo")) == {"hash": h, "status": "rolled_back"}
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: rolled_back -> rolled_back$"):
        memory.rollback_recommendation(h, "undo")
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: pending -> rolled_back$"):
        memory.rollback_recommendation(low, "undo")

    approved = plant(memory)
    memory.approve_recommendation(approved, "ok")
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: approved -> approved$"):
        memory.apply_recommendation(approved, "again")
    with pytest.raises(ValueError, match="^LOP-E020 illegal lifecycle transition: approved -> rolled_back$"):
        memory.rollback_recommendation(approved, "undo")

    listing = [
        (None, [low]),
        ('{"status":"all"}', [h, low, approved]),
        ('{"status":"rolled_back"}', [h]),
        ('{"status":"approved"}', [approved]),
        ('{"status":"expired"}', []),
        ("not json", [low]),
        ("[1]", [low]),
        ('{"status":3}', [low]),
    ]
    for text, expected in listing:
        assert sorted(r["hash"] for r in json.loads(memory.recommendations(text))) == sorted(expected), text
    row = json.loads(memory.recommendations('{"status":"approved"}'))[0]
    assert sorted(row) == ["analyzer", "destructive", "evalset_hash", "hash", "rollbackable", "severity", "status",
                           "summary", "target_ref"] and row["evalset_hash"] is None
    detailed = json.loads(memory.recommendations('{"status":"approved","include":"detail"}'))[0]
    assert detailed["proposal"] == "cal" and "cal" in detailed and detailed["action_kind"] == "flag"
    for text, message in [
        ('{"include":true,"status":"nope"}', 'unknown include true \u2014 expected "proposal" or "detail"'),
        ('{"status":"Pending"}', 'unknown status "Pending" \u2014 expected one of: all, pending, approved, applied, '
                                 'rejected, rolled_back, expired, withdrawn'),
    ]:
        with pytest.raises(ValueError) as caught:
            memory.recommendations(text)
        assert str(caught.value) == message
    assert json.loads(memory.recommendation(approved[:10]))["hash"] == approved


def test_code_revision_needs_a_recorded_gate(memory_path):
    memory = kelno.Kelno(memory_path)
    h = plant(memory, target_ref="tool:fetch", action_kind="code_revision", proposal="data",
              data={"source": "print(1)"}, evalset_hash="e" * 64)
    with pytest.raises(ValueError, match="^LOP-E011 invalid proposal: code and adapter revisions apply only with a "
                                         "recorded gating run"):
        memory.apply_recommendation(h, "ship")
    with pytest.raises(ValueError) as caught:
        memory.apply_recommendation(h, "ship", gating_run="r9")
    assert str(caught.value) == ("LOP-E011 invalid proposal: no recorded gate run 'r9' for evalset " + "e" * 64 +
                                 " \u2014 record the run first (a fact in \"agent:harness\": subject \"evalset:" + "e" * 64 +
                                 "\", relation \"mg:eval_run\", object {\"run_id\", \"passed\", \"failed\"})")
    plain = plant(memory)
    with pytest.raises(ValueError, match="^LOP-E011 invalid proposal: this recommendation pins no evalset"):
        memory.apply_recommendation(plain, "ship", gating_run="r9")
    assert loop_state(memory) is None


def test_principal_scope_table(memory_path):
    path = memory_path
    owner = kelno.Kelno(path)
    owner.cal('GRANT loop.review ON "kelno-loop" TO "agent:rev"')
    h = plant(owner)
    other = plant(owner)
    # Known to the loop state, as a pass leaves them.
    owner.add_fact("__loop_state__", "state", json.dumps({"status_index": {h: "pending", other: "pending"}}),
                   ns="kelno-loop")
    del owner
    gc.collect()
    reviewer = kelno.Kelno(path, principal="agent:rev")
    with pytest.raises(ValueError, match="^LOP-E022 scope denied: apply$"):
        reviewer.apply_recommendation(other, "go")
    with pytest.raises(ValueError, match="^LOP-E022 scope denied: apply$"):
        reviewer.rollback_recommendation(other, "go")
    with pytest.raises(ValueError) as caught:
        reviewer.loop_run()
    assert str(caught.value) == ('AUT-E001: authorization denied: principal agent:rev lacks loop.run on namespace '
                                 '"kelno-loop"')
    assert json.loads(reviewer.approve_recommendation(h, "fine"))["status"] == "approved"


def test_cal_governance_statements(memory_path):
    memory = kelno.Kelno(memory_path)

    def cal(text):
        return json.loads(memory.cal(text))

    ran = cal("RUN LOOP")
    assert ran["type"] == "loop_ran" and ran["run"]["outcome"] == "ran"
    h = plant(memory)
    assert cal(f'APPROVE sha256:{h} BECAUSE "fine"') == {"type": "reviewed", "hash": h, "decision": "approve"}
    assert cal(f'APPLY sha256:{h} BECAUSE "ship"') == {"type": "rec_applied", "hash": h, "rollbackable": True}
    assert cal(f'ROLLBACK sha256:{h} BECAUSE "undo"') == {"type": "rec_rolled_back", "hash": h}
    failed = cal(f'REJECT sha256:{h} BECAUSE "late"')
    assert failed == {"type": "unsupported", "statement": "reject",
                      "message": "REJECT failed: LOP-E020 illegal lifecycle transition: rolled_back -> rejected"}
    pending = plant(memory)
    assert cal(f'APPLY sha256:{pending} BECAUSE "ship"')["message"] == (
        "APPLY failed: LOP-E020 illegal lifecycle transition: pending -> applied (approve first)")
    health = cal("DESCRIBE LOOP")["info"]
    assert health["last_run_ms"] == NOW and health["total"] == 2
    assert isinstance(cal("DESCRIBE ANALYZERS")["info"], list)
    assert cal("DESCRIBE OUTCOMES")["info"] == []
    assert cal("DESCRIBE POLICY")["info"] == {
        "error": "no host loop policy is attached to this surface; RUN LOOP runs under the default policy"}
    memory.set_max_limit(500)
    assert cal("RUN LOOP FULL")["type"] == "loop_ran"


def test_run_loop_needs_loop_run_for_a_principal(memory_path):
    path = memory_path
    owner = kelno.Kelno(path)
    owner.cal('GRANT read ON * TO "agent:bob"')
    del owner
    gc.collect()
    bob = kelno.Kelno(path, principal="agent:bob")
    with pytest.raises(ValueError, match="^CAL-E121: Not authorized: AUT-E001"):
        bob.cal("RUN LOOP")


def test_review_grants_alone_let_a_principal_decide_and_apply(memory_path):
    path = memory_path
    owner = kelno.Kelno(path)
    owner.cal('GRANT loop.review, loop.apply ON "kelno-loop" TO "agent:ops"')
    owner.cal('GRANT write ON "shared" TO "agent:ops"')
    h = plant(owner)
    orphan = plant(owner)
    del owner
    gc.collect()
    ops = kelno.Kelno(path, principal="agent:ops")
    # No read right on "kelno-loop": the loop scopes are what the verbs ask.
    assert json.loads(ops.apply_recommendation(h, "ship")) == {"hash": h, "rollbackable": True}
    assert json.loads(ops.dismiss_recommendation(orphan, "noise"))["status"] == "rejected"
    assert json.loads(ops.loop_health())["total"] == 2
