"""A pass with the host's own legs: a command analyzer and a command model
written by the test, a policy file that auto-applies case-only duplicates,
and the pseudonyms the legs see when the memory anonymizes."""
import json
import sys
import time

import pytest

import kelno


@pytest.fixture(autouse=True)
def fixed_clock(monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(int(time.time() * 1000) + 1))


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text(body)
    return f"{sys.executable} {path}"


def analyzer_cmd(tmp_path, log):
    """A command analyzer that reports one finding per fact subject and keeps
    every request it was sent."""
    return script(tmp_path, "analyzer.py", f"""
import json, sys
req = json.load(sys.stdin)
if req.get("op") == "probe":
    print(json.dumps({{"id": "loop.ext/1", "title": "ext", "description": "d"}}))
    sys.exit(0)
open({str(log)!r}, "a").write(json.dumps(req) + "\\n")
subjects = sorted({{g["fields"].get("subject") for g in req["grains"] if g["grain_type"] == "fact"}} - {{None}})
print(json.dumps({{"findings": [{{"target": "entity:" + s, "summary": "look at " + s, "severity": "low"}}
                                for s in subjects]}}))
""")


def model_cmd(tmp_path, log):
    return script(tmp_path, "model.py", f"""
import json, sys
req = json.loads(sys.stdin.read())
open({str(log)!r}, "a").write(json.dumps(req) + "\\n")
if req.get("op") == "probe":
    print(json.dumps({{"model": "m-test"}}))
elif req.get("op") == "enrich":
    print(json.dumps({{"notes": [{{"target": f["target"], "guidance": "check " + f["target"]}}
                                for f in req["findings"]]}}))
else:
    print("[]")
""")


def test_command_findings_carry_a_co_creator(memory_path, tmp_path):
    ann = kelno.Kelno(memory_path, actor="user:ann")
    ann.add_fact("alice", "likes", "tea")
    log = tmp_path / "requests.jsonl"
    doc = json.loads(ann.loop_run(analyzer_cmd=analyzer_cmd(tmp_path, log)))
    assert doc["outcome"] == "ran" and "loop.ext/1" in doc["analyzers_run"] and doc["stored"] >= 1
    rows = [r for r in json.loads(ann.recommendations()) if r["analyzer"] == "loop.ext/1"]
    assert [r["target_ref"] for r in rows] == ["entity:alice"]
    h = rows[0]["hash"]
    with pytest.raises(ValueError, match="^LOP-E021 self-approval blocked: user:ann triggered the run that authored "
                                         "this recommendation$"):
        ann.approve_recommendation(h, "mine")
    detail = json.loads(ann.recommendation(h))
    assert detail["origin"] == {"id": "loop.ext/1", "kind": "command"}
    del ann
    import gc
    gc.collect()
    bob = kelno.Kelno(memory_path, actor="user:bob")
    assert json.loads(bob.approve_recommendation(h, "looks right"))["status"] == "approved"


def test_empty_analyzer_command_fails_before_anything_is_read(memory_path):
    memory = kelno.Kelno(memory_path)
    with pytest.raises(ValueError, match="^LOP-E030 analyzer command failed: analyzer_cmd is empty$"):
        memory.loop_run(analyzer_cmd=" ")
    assert memory.latest("__loop_state__", "state", ns="kelno-loop") is None


def test_model_leg_reports_a_funnel_and_adds_guidance(memory_path, tmp_path):
    memory = kelno.Kelno(memory_path)
    memory.add_fact("alice", "likes", "tea")
    log = tmp_path / "model.jsonl"
    doc = json.loads(memory.loop_run(analyzer_cmd=analyzer_cmd(tmp_path, tmp_path / "a.jsonl"),
                                     llm_cmd=model_cmd(tmp_path, log), model="never:resolved"))
    assert "llm_funnel" in doc and list(doc["llm_funnel"])[:2] == ["evidence", "proposed"]
    ops = [json.loads(line)["op"] for line in log.read_text().splitlines()]
    assert ops[0] == "probe" and "enrich" in ops
    rows = [r for r in json.loads(memory.recommendations()) if r["analyzer"] == "loop.ext/1"]
    assert json.loads(memory.recommendation(rows[0]["hash"]))["guidance"] == "check entity:alice"


def test_auto_apply_of_a_case_only_duplicate(memory_path, tmp_path):
    memory = kelno.Kelno(memory_path)
    memory.add_fact("Alice", "likes", "Tea")
    time.sleep(0.01)
    memory.add_fact("alice", "likes", "tea ")
    policy = tmp_path / "loop-policy.json"
    policy.write_text(json.dumps({"auto_apply_enabled": True, "auto_apply": [
        {"analyzer": "loop.duplicate_sweep", "targets": ["memory"], "max_severity": "low"}]}))
    doc = json.loads(memory.loop_run(policy=str(policy)))
    assert doc["auto_applied"] == 1, doc
    applied = json.loads(memory.recommendations('{"status":"applied"}'))
    assert [r["analyzer"] for r in applied] == ["loop.duplicate_sweep/1"]
    # Without the grant the same finding waits for review.
    other = kelno.Kelno(str(tmp_path / "other.db"))
    other.add_fact("Alice", "likes", "Tea")
    time.sleep(0.01)
    other.add_fact("alice", "likes", "tea ")
    assert json.loads(other.loop_run())["auto_applied"] == 0
    assert [r["analyzer"] for r in json.loads(other.recommendations())].count("loop.duplicate_sweep/1") == 1


def test_legs_see_pseudonyms_where_the_memory_anonymizes(memory_paths, tmp_path):
    for anonymizes in (False, True):
        memory = kelno.Kelno(memory_paths(f"m{anonymizes}"))
        memory.add_fact("alice@example.com", "likes", "tea")
        if anonymizes:
            memory.set_anon_policy("shared", '{"mode":"egress","categories":{"email":"pseudonym"}}')
        a_log, m_log = tmp_path / f"a{anonymizes}.jsonl", tmp_path / f"m{anonymizes}.jsonl"
        memory.loop_run(analyzer_cmd=analyzer_cmd(tmp_path, a_log), llm_cmd=model_cmd(tmp_path, m_log))
        sent = a_log.read_text() + m_log.read_text()
        assert ("alice@example.com" in sent) is not anonymizes
        # The model's requests keep the protocol's key order either way.
        asked = [json.loads(line) for line in m_log.read_text().splitlines()]
        asked = [r for r in asked if r.get("op") != "probe"]
        assert asked and all(list(r)[:3] == ["loop", "op", "instructions"] for r in asked), asked
