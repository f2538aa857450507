"""The loop's discovery leg through loop_run with a model program: the
discover request, the funnel, stored drafts, outcomes and premise drift."""
import json
import sys

import pytest

import kelno

NOW = 1_800_000_000_000
DAY = 86_400_000

MODEL = r'''
import json, sys
request = json.loads(sys.stdin.read())
with open(sys.argv[1], "a") as log:
    log.write(json.dumps(request) + "\n")
if request.get("op") == "probe":
    print(json.dumps({"model": "fake-model"}))
else:
    with open(sys.argv[2]) as f:
        replies = json.load(f)
    print(json.dumps(replies.get(request["op"], {})))
'''


class Model:
    def __init__(self, tmp_path):
        self.script = tmp_path / "model.py"
        self.script.write_text(MODEL)
        self.log = tmp_path / "requests.jsonl"
        self.replies = tmp_path / "replies.json"
        self.reply({})

    def reply(self, replies):
        self.replies.write_text(json.dumps(replies))

    @property
    def cmd(self):
        return f"{sys.executable} {self.script} {self.log} {self.replies}"

    def requests(self, op):
        if not self.log.exists():
            return []
        lines = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [r for r in lines if r.get("op") == op]


@pytest.fixture
def model(tmp_path):
    return Model(tmp_path)


@pytest.fixture
def mem(memory_path, monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(NOW))
    k = kelno.Kelno(memory_path, actor="agent:host")
    return k


@pytest.fixture
def policy(tmp_path):
    """A policy file; cold-grain findings (every grain is old by the fixed
    clock) are denied so that the evidence holds only what a test adds."""
    def write(**extra):
        path = tmp_path / "policy.json"
        path.write_text(json.dumps({"deny": ["loop.cold_grains"], **extra}))
        return str(path)
    return write


def supported(*ids):
    return {"results": [{"id": i, "supported": True, "reason": "ok"} for i in ids]}


def kept(*pairs):
    return {"results": [{"id": i, "keep": True, "confidence": c, "reason": "ok"} for i, c in pairs]}


def test_discover_request_shape(mem, model, policy):
    mem.add_fact("alice", "prefers", "tea")
    mem.loop_run(llm_cmd=model.cmd, policy=policy(skills={"enabled": True, "min_steps": 2}, plans={"enabled": True}))
    [request] = model.requests("discover")
    assert list(request) == ["loop", "op", "instructions", "evidence"]
    assert request["loop"] == 1
    [item] = request["evidence"]
    assert list(item) == ["id", "hash", "grain_type", "text"]
    assert item["id"] == "e1" and item["text"] == "alice prefers tea" and item["grain_type"] == "fact"
    assert "Give 2 to 20 ordered steps" in request["instructions"]
    assert " (7) {\"kind\":\"plan\"" in request["instructions"]


def test_funnel_and_a_stored_lesson(mem, model, policy):
    mem.add_fact("alice", "prefers", "tea")
    mem.add_fact("alice", "asked_for", "refund")
    mem.add_fact("alice", "lesson", "Refund before you cancel")
    drafts = [
        {"summary": "uncited", "target": "entity:alice", "evidence": ["e9"]},
        {"summary": "bad target", "target": "doc:readme", "evidence": ["e1"]},
        {"summary": "unsupported", "target": "entity:alice", "evidence": ["e1"]},
        {"summary": "low", "target": "entity:alice", "evidence": ["e2"]},
        {"summary": "repeat", "target": "entity:alice", "evidence": ["e3"],
         "proposal": {"kind": "lesson", "lesson": "refund before you cancel"}},
        {"summary": "Alice wants tea first", "target": "entity:alice", "evidence": ["e1", "e2"],
         "proposal": {"kind": "lesson", "lesson": "Offer tea before the refund talk"}},
    ]
    model.reply({"discover": {"recommendations": drafts},
                 "ground": supported(1, 2, 3),
                 "verify": kept((1, 0.5), (2, 0.9), (3, 0.95))})
    out = json.loads(mem.loop_run(llm_cmd=model.cmd, policy=policy()))
    funnel = out["llm_funnel"]
    assert funnel == {"evidence": 3, "proposed": 6, "cited": 4, "dropped_uncited": 1, "dropped_target": 1,
                      "grounded": 3, "ground_verdicts": 3, "ground_call_failed": False, "kept": 3, "stored": 2}
    lessons = [json.loads(mem.recommendation(r["hash"])) for r in json.loads(mem.recommendations())
               if r["analyzer"] == "loop.llm/1"]
    assert len(lessons) == 2
    rec = next(r for r in lessons if "Offer tea" in r["cal"])
    assert rec["origin"] == {"kind": "llm", "model": "fake-model"}
    assert rec["cal"] == ('ADD fact {"confidence":0.95,"namespace":"shared","object":"Offer tea before the refund '
                          'talk","relation":"lesson","subject":"alice"}')
    near = next(r for r in lessons if r is not rec)
    assert near["near_duplicate_of"][0]["method"] == "jaccard"
    # The handle that ran the pass is the co-creator and may not approve.
    with pytest.raises(ValueError, match="LOP-E021"):
        mem.approve_recommendation(rec["hash"], "looks right")


def test_reviewer_history_reaches_the_next_request(mem, model, policy):
    mem.add_fact("alice", "prefers", "tea")
    model.reply({"discover": {"recommendations": [{"summary": "tea matters", "target": "entity:alice",
                                                   "evidence": ["e1"]}]},
                 "ground": supported(0), "verify": kept((0, 0.9))})
    mem.loop_run(llm_cmd=model.cmd, policy=policy())
    [rec] = [r for r in json.loads(mem.recommendations()) if r["analyzer"] == "loop.llm/1"]
    mem.dismiss_recommendation(rec["hash"], "not useful")
    # Grains are older than the fixed clock's watermark: sweep them all.
    mem.loop_run(llm_cmd=model.cmd, policy=policy(), full_sweep=True)
    second = model.requests("discover")[-1]
    assert second["rejected"] == [rec["summary"]]
    assert "approved" not in second


def test_query_template_and_plan_revisions(mem, model, policy):
    mem.add_fact("alice", "prefers", "tea")
    mem.cal('DEFINE QUERY "ctx" AS { RECALL facts LIMIT 3 }')
    mem.cal('DEFINE TEMPLATE "brief" AS "{{subject}}"')
    plan = mem.add("workflow", json.dumps({"name": "triage", "nodes": ["fetch", "tag"],
                                           "edges": [{"src": "fetch", "dst": "tag"}]}))
    drafts = [
        {"summary": "query", "target": "query:ctx", "evidence": ["e1"],
         "proposal": {"kind": "query_revision", "body": 'RECALL facts WHERE subject = "alice" LIMIT 5'}},
        {"summary": "template", "target": "template:brief", "evidence": ["e1"],
         "proposal": {"kind": "query_revision", "body": 'say "hi" to subject'}},
        # A template name outside [A-Za-z0-9_-] is no resolution: the draft stays advisory.
        {"summary": "bad name", "target": "template:a {b}", "evidence": ["e1"],
         "proposal": {"kind": "query_revision", "body": "x"}},
        {"summary": "plan", "target": "grain:" + plan, "evidence": ["e1"],
         "proposal": {"kind": "plan_revision", "edits": [{"path": "retries.fetch", "from": None, "to": 2}]}},
    ]
    model.reply({"discover": {"recommendations": drafts}, "ground": supported(0, 1, 2, 3),
                 "verify": kept((0, 0.9), (1, 0.9), (2, 0.9), (3, 0.9))})
    out = json.loads(mem.loop_run(llm_cmd=model.cmd, policy=policy()))
    assert out["llm_funnel"]["stored"] == 4
    details = {}
    for r in json.loads(mem.recommendations()):
        d = json.loads(mem.recommendation(r["hash"]))
        details[d["target_ref"]] = d
    assert details["query:ctx"]["cal"] == 'DEFINE QUERY "ctx" AS { RECALL facts WHERE subject = "alice" LIMIT 5 }'
    assert details["template:brief"]["cal"] == 'DEFINE TEMPLATE "brief" AS "say \\"hi\\" to subject"'
    assert details["template:a {b}"]["data"] == {"source": "llm"}
    revision = details["grain:" + plan]
    assert revision["action_kind"] == "revise"
    assert revision["cal"].startswith(f"SUPERSEDE {plan} WITH workflow ")
    assert '"retries":{"fetch":2}' in revision["cal"]
