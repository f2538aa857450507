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
    yield k
    k.close()


def supported(*ids):
    return {"results": [{"id": i, "supported": True, "reason": "ok"} for i in ids]}


def kept(*pairs):
    return {"results": [{"id": i, "keep": True, "confidence": c, "reason": "ok"} for i, c in pairs]}


def test_discover_request_shape(mem, model, tmp_path):
    mem.add_fact("alice", "prefers", "tea")
    policy = tmp_path / "policy.json"
    policy.write_text(json.dumps({"skills": {"enabled": True, "min_steps": 2}, "plans": {"enabled": True}}))
    mem.loop_run(llm_cmd=model.cmd, policy=str(policy))
    [request] = model.requests("discover")
    assert list(request) == ["loop", "op", "instructions", "evidence"]
    assert request["loop"] == 1
    [item] = request["evidence"]
    assert list(item) == ["id", "hash", "grain_type", "text"]
    assert item["id"] == "e1" and item["text"] == "alice prefers tea" and item["grain_type"] == "fact"
    assert "Give 2 to 20 ordered steps" in request["instructions"]
    assert " (7) {\"kind\":\"plan\"" in request["instructions"]


def test_funnel_and_a_stored_lesson(mem, model):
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
    out = json.loads(mem.loop_run(llm_cmd=model.cmd))
    funnel = out["llm_funnel"]
    assert funnel == {"evidence": 3, "proposed": 6, "cited": 4, "dropped_uncited": 1, "dropped_target": 1,
                      "grounded": 3, "ground_verdicts": 3, "ground_call_failed": False, "kept": 3, "stored": 2}
    recs = json.loads(mem.recommendations())
    lessons = [r for r in recs if r["analyzer"] == "loop.llm/1"]
    assert len(lessons) == 2
    rec = next(r for r in lessons if "Offer tea" in r.get("cal", ""))
    assert rec["origin"] == {"kind": "llm", "model": "fake-model"}
    assert rec["cal"].startswith('ADD fact {"confidence":0.95,')
    assert '"relation":"lesson"' in rec["cal"] and '"subject":"alice"' in rec["cal"]
    near = next(r for r in lessons if r is not rec)
    assert near["near_duplicate_of"][0]["method"] == "jaccard"
    # The handle that ran the pass is the co-creator and may not approve.
    with pytest.raises(ValueError, match="LOP-E021"):
        mem.approve_recommendation(rec["hash"], "looks right")


def test_reviewer_history_reaches_the_next_request(mem, model):
    mem.add_fact("alice", "prefers", "tea")
    model.reply({"discover": [{"summary": "tea matters", "target": "entity:alice", "evidence": ["e1"]}],
                 "ground": supported(0), "verify": kept((0, 0.9))})
    mem.loop_run(llm_cmd=model.cmd)
    [rec] = [r for r in json.loads(mem.recommendations()) if r["analyzer"] == "loop.llm/1"]
    mem.dismiss_recommendation(rec["hash"], "not useful")
    mem.add_fact("bob", "prefers", "coffee")
    mem.loop_run(llm_cmd=model.cmd)
    second = model.requests("discover")[-1]
    assert second["rejected"] == [rec["summary"]]
    assert "approved" not in second
