"""The read-only run reports: run_verify, run_inspect and run_list, over runs
driven with tools as scripts behind tool_cmd. None of them writes."""
import json
import sys

import pytest

import kelno


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


def tool_cmd(tmp_path):
    path = tmp_path / "tool.py"
    path.write_text("import json, sys\njson.loads(sys.stdin.read())\nprint(json.dumps({'ok': 1}))\n")
    return f"{sys.executable} {path}"


def plan(mem, nodes, clients=()):
    for node in nodes:
        fields = {"tool_name": node, "kind": "definition"}
        if node in clients:
            fields["executor_kind"] = "client"
        mem.add("tool", json.dumps(fields))
    edges = [{"src": a, "dst": b} for a, b in zip(nodes, nodes[1:])]
    return mem.add("workflow", json.dumps({"nodes": list(nodes), "edges": edges}))


def test_verify_inspect_and_list_a_finished_and_a_parked_run(mem, tmp_path):
    cmd = tool_cmd(tmp_path)
    done = plan(mem, ["a", "b"])
    assert mem.run_start(done, "r1", tool_cmd=cmd) == '{"finished":"Completed","run_id":"r1"}'
    gated = plan(mem, ["c", "approve"], clients=["approve"])
    parked = json.loads(mem.run_start(gated, "r2", tool_cmd=cmd))
    assert parked["parked"]["kind"] == "requires_action"

    before = mem.stats()
    report = json.loads(mem.run_verify("r1"))
    assert report["verified"] is True
    assert all(list(step) == ["superstep", "verdict", "ok"] for step in report["steps"])
    assert report["steps"][-1]["verdict"].startswith("terminal checkpoint ")
    park = json.loads(mem.run_verify("r2"))
    assert park["verified"] is True
    assert park["steps"][-1]["verdict"] == "run is parked awaiting a response — verified up to the park"

    seen = json.loads(mem.run_inspect("r1"))
    assert list(seen) == ["run_id", "plan_hash", "principal", "pinned", "budgets", "fork_of", "checkpoints",
                          "journal_entries", "superstep", "phase", "spent", "pending_asks", "limits"]
    assert seen["plan_hash"] == done and seen["principal"] == "agent:me" and seen["fork_of"] is None
    assert [p["node"] for p in seen["pinned"]] == ["a", "b"]
    assert seen["phase"] == "finished" and seen["journal_entries"] == 2 and seen["checkpoints"] >= 2
    assert seen["limits"] == {"llm_context_tokens": None, "llm_max_tokens": 1024,
                              "llm_tool_result_chars": None, "max_effects_per_attempt": 16}
    waiting = json.loads(mem.run_inspect("r2"))
    # Parked on an ask mid-superstep: the stored phase is an object, shown as "open".
    assert waiting["phase"] == "open"
    assert len(waiting["pending_asks"]) == 1

    assert json.loads(mem.run_list()) == ["r2", "r1"]
    assert json.loads(mem.run_list(limit=1)) == ["r2"]
    assert mem.run_list(0) == "[]"
    assert mem.stats() == before


def test_report_refusals(mem, tmp_path):
    assert mem.run_list() == "[]"
    for call in (mem.run_verify, mem.run_inspect):
        with pytest.raises(ValueError) as caught:
            call("nope")
        assert str(caught.value) == ("RUN-E010: checkpoint does not match the run manifest: "
                                     "no manifest link for run 'nope'")
    with pytest.raises(OverflowError):
        mem.run_list(-1)
    with pytest.raises(TypeError):
        mem.run_inspect(5)


def test_fork_of_a_finished_run_from_an_earlier_superstep(mem, tmp_path):
    cmd = tool_cmd(tmp_path)
    wf = plan(mem, ["a", "b"])
    mem.run_start(wf, "base", tool_cmd=cmd)
    with pytest.raises(ValueError) as caught:
        mem.run_fork("base", "f1", plan="abcd")
    assert str(caught.value) == "FMT-E001: format error: hash must be 32 bytes, got 2"
    with pytest.raises(ValueError) as caught:
        mem.run_fork("base", "f1")
    assert "base checkpoint is terminal (Completed)" in str(caught.value)
    seed = mem.run_fork("base", "f1", at_superstep=1)
    assert len(seed) == 64 and all(c in "0123456789abcdef" for c in seed)
    report = json.loads(mem.run_verify("f1"))
    assert report["verified"] is True
    assert report["steps"][0]["verdict"].startswith(f"fork seed checkpoint {seed} chains to base ")
    assert json.loads(mem.run_inspect("f1"))["fork_of"] == {"base_run": "base", "base_superstep": 1}
    with pytest.raises(ValueError) as caught:
        mem.run_fork("base", "f1", at_superstep=1)
    assert str(caught.value) == "RUN-E016: journal tainted: run 'f1' already exists — fork ids must be fresh"
    assert mem.run_resume("f1", tool_cmd=cmd) == '{"finished":"Completed","run_id":"f1"}'
    assert json.loads(mem.run_verify("f1"))["verified"] is True


def test_oversight_report(mem, tmp_path):
    with pytest.raises(ValueError) as caught:
        mem.run_oversight_report()
    assert str(caught.value) == ("RUN-E004: unresolved reference: no runs recorded yet (or none for that plan) "
                                 "— nothing to report on")
    with pytest.raises(ValueError) as caught:
        mem.run_oversight_report(run_id="r1", plan="zz")
    assert str(caught.value).startswith("FMT-E001")
    cmd = tool_cmd(tmp_path)
    gated = plan(mem, ["c", "approve"], clients=["approve"])
    mem.run_start(gated, "r1", tool_cmd=cmd)
    other = plan(mem, ["a"])
    mem.run_start(other, "r2", tool_cmd=cmd)
    before = mem.stats()
    report = json.loads(mem.run_oversight_report())
    assert list(report) == ["run_id", "plan_hash", "human_gates", "authorized_responders", "budgets", "kill_switch"]
    assert report["run_id"] == "r2"
    by_plan = json.loads(mem.run_oversight_report(plan=gated))
    assert by_plan["run_id"] == "r1"
    assert by_plan["human_gates"] == {"ask_ttl_sec": None, "client_gated_nodes": [{"node": "approve", "tool": "approve"}],
                                      "every_client_ask_is_an_approval": True,
                                      "separation_of_duties": "responder != triggering principal, refused structurally"}
    assert by_plan["authorized_responders"]["principals_granted_run_respond"] == []
    assert by_plan["kill_switch"]["measured_cancel_to_drain_ms"] == []
    assert json.loads(mem.run_oversight_report(run_id="r1", plan=other))["run_id"] == "r1"
    assert mem.stats() == before
