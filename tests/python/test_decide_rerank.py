"""The decision chain as the recall reranker: installed with set_decider,
taken out when the chain is cleared, never over a command reranker."""
import json
import sqlite3
import stat
import sys

import pytest

import kelno

# Scores every candidate by its count of u's, on the scale it was asked on,
# and logs each request it gets.
DECIDER = r'''
import json, os, sys
request = json.loads(sys.stdin.read())
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "decide.log"), "a") as f:
    f.write(json.dumps(request) + "\n")
answers = {}
for qid, q in request["questions"].items():
    if q["type"] != "score":
        answers[qid] = {"p": 0.5}
        continue
    top = len(q["criteria"]) - 1
    text = request["state"]["candidates"][int(qid[1:])]["text"]
    answers[qid] = {"probabilities": {str(min(text.count("u"), top)): 1.0}}
print(json.dumps({"answers": answers, "model": "u-counter"}))
'''

# A command reranker that prefers a's.
RERANK = r'''
import json, sys
print(json.dumps([d.count("a") for d in json.loads(sys.stdin.read())["docs"]]))
'''

FIT = json.dumps({"fit": {"type": "noul", "instructions": "fit?"}})


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!" + sys.executable + "\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def requests(tmp_path):
    log = tmp_path / "decide.log"
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def objects(mem):
    return [h["fields"]["object"] for h in json.loads(mem.search("apple"))]


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    for name in ("KELNO_DECIDE", "KELNO_DECIDE_CMD", "KELNO_DECIDE_TIMEOUT_MS"):
        monkeypatch.delenv(name, raising=False)


def fill(mem):
    mem.add_fact("ana", "says", "apple apple apple pie")
    mem.add_fact("ben", "says", "apple crumble uuu")


def test_the_chain_reranks_recall_until_it_is_cleared(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "memory.db"))
    fill(mem)
    fused = objects(mem)
    assert fused[0] == "apple apple apple pie"

    mem.set_decider(cmd=script(tmp_path, "decide.py", DECIDER), timeout_ms=20000)
    assert objects(mem)[0] == "apple crumble uuu"
    sent = requests(tmp_path)
    assert len(sent) == 1
    assert sent[0]["state"]["query"] == "apple"
    assert any("apple crumble uuu" in c["text"] for c in sent[0]["state"]["candidates"])

    # Cleared: the reranker is taken out, recall keeps fusion order and the
    # command is not asked again.
    mem.set_decider(spec="")
    assert objects(mem) == fused
    assert len(requests(tmp_path)) == 1


def test_a_command_reranker_keeps_the_slot(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "memory.db"))
    mem.add_fact("ana", "says", "apple crumble uuu")
    mem.add_fact("ben", "says", "apple banana")
    mem.set_reranker_command(script(tmp_path, "rerank.py", RERANK))
    mem.set_decider(cmd=script(tmp_path, "decide.py", DECIDER), timeout_ms=20000)
    assert objects(mem)[0] == "apple banana"
    assert requests(tmp_path) == []
    # The chain still serves decide.
    assert json.loads(mem.decide('"s"', FIT))["model"] == "u-counter"
    mem.set_decider(spec="")
    assert objects(mem)[0] == "apple banana"


def test_the_reranker_pseudonymizes_where_egress_anonymization_may_apply(tmp_path):
    path = str(tmp_path / "memory.db")
    kelno.Kelno(path)
    with sqlite3.connect(path) as con:
        con.execute("INSERT INTO meta(k, v) VALUES (?, ?)", ("anon:team.other", json.dumps({"mode": "egress"})))
    mem = kelno.Kelno(path, anon_key="11" * 32)
    mem.add_fact("ana", "says", "apple for alice@example.com")
    mem.add_fact("ben", "says", "apple uuu for alice@example.com")
    mem.set_decider(cmd=script(tmp_path, "decide.py", DECIDER), timeout_ms=20000)
    assert objects(mem)[0] == "apple uuu for alice@example.com"
    texts = [c["text"] for c in requests(tmp_path)[0]["state"]["candidates"]]
    assert len(texts) == 2
    assert not any("alice@example.com" in t for t in texts)
    assert all("apple" in t for t in texts), texts


@pytest.mark.parametrize("declare", ["policy", "floor"])
def test_changing_egress_anonymization_rebuilds_the_installed_reranker(tmp_path, declare):
    mem = kelno.Kelno(str(tmp_path / "memory.db"), anon_key="11" * 32)
    mem.add_fact("ana", "says", "apple for alice@example.com")
    mem.add_fact("ben", "says", "apple uuu for alice@example.com")
    mem.set_decider(cmd=script(tmp_path, "decide.py", DECIDER), timeout_ms=20000)

    def sent_texts():
        objects(mem)
        return [c["text"] for c in requests(tmp_path)[-1]["state"]["candidates"]]

    assert all("alice@example.com" in t for t in sent_texts())
    if declare == "policy":
        mem.set_anon_policy("team.other", json.dumps({"mode": "egress"}))
    else:
        mem.set_anonymize_egress_floor(True)
    assert not any("alice@example.com" in t for t in sent_texts())
    if declare == "policy":
        mem.clear_anon_policy("team.other")
    else:
        mem.set_anonymize_egress_floor(False)
    assert all("alice@example.com" in t for t in sent_texts())
