"""Node kinds through a whole run: decision nodes answered by the host's
decision chain, and model nodes on an OpenAI-compatible endpoint, blocking
and streamed."""
import json
import stat
import sys

import pytest

import kelno
from run_fixtures import (ScriptedOllama, ScriptedOpenAi, grains, observations, ollama_call, ollama_reply, plan,
                          results, tool_script)


@pytest.fixture
def mem(tmp_path, monkeypatch):
    for name in ("KELNO_DECIDE", "KELNO_DECIDE_CMD", "KELNO_DECIDE_TIMEOUT_MS", "OPENAI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


JUDGE = """
import json, sys
request = json.loads(sys.stdin.read())
open(sys.argv[1], "w").write(json.dumps(request))
print(json.dumps({"answers": {"fit": {"p": 0.8}}, "model": "judge-1",
                  "usage": {"input_tokens": 12, "output_tokens": 3}}))
"""


def test_a_decision_node_puts_its_decision_into_the_state(mem, tmp_path):
    judge = tmp_path / "judge.py"
    judge.write_text("#!" + sys.executable + "\n" + JUDGE)
    judge.chmod(judge.stat().st_mode | stat.S_IXUSR)
    sent = tmp_path / "sent.json"
    mem.set_decider(cmd=f"{judge} {sent}")
    spec = {"questions": {"fit": {"type": "noul", "instructions": "Is the order plausible?"}}, "into": "verdict"}
    wf = plan(mem, ["judge", "act"], [("judge", "act")],
              defs={"judge": {"executor_uri": "kelno://decide", "decide": spec}})
    seen = tmp_path / "seen.json"
    cmd = tool_script(tmp_path, f"open({str(seen)!r}, 'w').write(json.dumps(args))\nprint('{{}}')\n")
    session = mem.run_start(wf, "r1", input_json='{"order": 3}', tool_cmd=cmd)
    assert json.loads(session)["finished"] == "Completed", session
    asked = json.loads(sent.read_text())
    assert asked["questions"] == {"fit": {"instructions": "Is the order plausible?", "type": "noul"}}
    assert asked["state"]["order"] == 3
    decision = json.loads(seen.read_text())["verdict"]
    assert decision["answers"] == {"fit": {"noul": 0.8, "type": "noul"}} and decision["model"] == "judge-1"
    judged = [r for r in results(mem, "r1") if r["tool_name"] == "judge"]
    assert len(judged) == 1 and json.loads(judged[0]["tool_content"])["verdict"]["answers"] == decision["answers"]
    assert json.loads(mem.run_verify("r1"))["verified"] is True
    # Without a decision chain the run is refused before anything is written.
    other = kelno.Kelno(str(tmp_path / "other.db"), ns="team", actor="agent:me")
    wf2 = plan(other, ["judge"], defs={"judge": {"executor_uri": "kelno://decide", "decide": spec}})
    with pytest.raises(ValueError) as caught:
        other.run_start(wf2, "r1")
    assert str(caught.value).startswith("RUN-E030: node 'judge' is a decision node")


@pytest.mark.parametrize("watch", [False, True])
def test_an_openai_compatible_model_node_calls_a_tool_and_finishes(mem, tmp_path, monkeypatch, watch):
    monkeypatch.setenv("KELNO_T_OPENAI_KEY", "sk-test-key")
    mem.add("tool", json.dumps({"tool_name": "lookup", "kind": "definition", "input_schema": {"type": "object"}}))
    wf = mem.add("workflow", json.dumps({"nodes": ["agent", "lookup"], "edges": [{"src": "agent", "dst": "lookup"}]}))
    cmd = tool_script(tmp_path, "print(json.dumps({'found': args}))\n")
    events = []
    with ScriptedOpenAi([("", [("c1", "lookup", {"q": "tea"})]), ("all done", [])]) as model:
        session = mem.run_start(wf, "r1", tool_cmd=cmd, model="openai:fake", base_url=model.url + "/v1",
                                key_env="KELNO_T_OPENAI_KEY", on_event=events.append if watch else None)
    assert json.loads(session)["finished"] == "Completed", session
    assert [p for p, _, _ in model.requests] == ["/v1/chat/completions"] * 2
    assert all(h["authorization"] == "Bearer sk-test-key" for _, h, _ in model.requests)
    first = model.requests[0][2]
    assert first["model"] == "fake" and bool(first.get("stream")) == watch
    assert [t["function"]["name"] for t in first["tools"]] == ["lookup"]
    # The tool's answer goes back to the model as a tool message of its call.
    replied = [m for m in model.requests[1][2]["messages"] if m.get("role") == "tool"]
    assert len(replied) == 1 and replied[0]["tool_call_id"] == "c1" and "tea" in replied[0]["content"]
    kinds = [json.loads(e)["event"] for e in events]
    assert ("TokenChunk" in kinds) == watch
    turns = [r for r in results(mem, "r1") if r["tool_name"] == "mg:llm"]
    assert [json.loads(t["tool_content"])["text"] for t in turns] == [None, "all done"]
    assert all(t["usage_input_tokens"] == 7 and t["usage_output_tokens"] == 3 for t in turns)
    assert "sk-test-key" not in json.dumps(grains(mem, "r1"))
    assert json.loads(mem.run_verify("r1"))["verified"] is True


def test_a_long_transcript_is_folded_into_a_summary(mem, tmp_path):
    mem.add("tool", json.dumps({"tool_name": "lookup", "kind": "definition", "input_schema": {"type": "object"}}))
    wf = mem.add("workflow", json.dumps({"nodes": ["agent", "lookup"], "edges": [{"src": "agent", "dst": "lookup"}]}))
    cmd = tool_script(tmp_path, "print(json.dumps({'found': args}))\n")

    def turn(prompt_tokens, **kwargs):
        reply = ollama_reply(**kwargs)
        reply["prompt_eval_count"] = prompt_tokens
        return reply

    replies = [turn(7, tool_calls=[ollama_call("c1", "lookup", {"q": "one"})]),
               turn(7, tool_calls=[ollama_call("c2", "lookup", {"q": "two"})]),
               # Near the ceiling: the next turn would not fit, so the
               # transcript before the kept tail is folded first.
               turn(95, tool_calls=[ollama_call("c3", "lookup", {"q": "three"})]),
               turn(7, content="  looked up one and two  "),
               turn(7, content="done")]
    with ScriptedOllama(replies) as model:
        session = mem.run_start(wf, "r1", tool_cmd=cmd, model="ollama:fake", base_url=model.url,
                                llm_max_tokens=10, llm_context_tokens=100)
    assert json.loads(session)["finished"] == "Completed", session
    assert len(model.requests) == 5
    fold_request = model.requests[3]
    assert not fold_request.get("tools")
    assert "one" in json.dumps(fold_request["messages"]) and "three" not in json.dumps(fold_request["messages"])
    after = json.dumps(model.requests[4]["messages"])
    assert "looked up one and two" in after and "three" in after
    summaries = observations(mem, "r1", "fold_summary")
    assert [s["object"] for s in summaries] == ["looked up one and two"]
    assert summaries[0]["node"] == "agent" and summaries[0]["run_ns"] == "team"
    assert observations(mem, "r1", "run_outcome")[0]["folds"] == 1
    assert json.loads(mem.run_verify("r1"))["verified"] is True
