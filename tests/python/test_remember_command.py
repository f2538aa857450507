"""`remember` with command models: a host program probed once for its model
name, then given the extraction (and the grounding) request on standard
input. Each model is a script started by its command line, never a shell."""
import json
import os
import sys

import pytest

import kelno

pytestmark = pytest.mark.skipif(not hasattr(kelno.Kelno, "remember"), reason="remember is not in this build")

FAKE = r'''
import json, os, sys
log, plan = sys.argv[1], sys.argv[2]
data = sys.stdin.read()
with open(log, "a") as f:
    f.write(json.dumps({"argv": sys.argv[3:], "stdin": data,
                        "secret": os.environ.get("OPENAI_API_KEY"),
                        "plain": os.environ.get("KELNO_TEST_PLAIN")}) + "\n")
op = json.loads(data).get("op")
with open(plan) as f:
    step = json.load(f).get(op, {})
sys.stdout.write(step.get("stdout", "{}"))
sys.exit(step.get("exit", 0))
'''


class Fake:
    def __init__(self, tmp_path, name, plan):
        self.dir = tmp_path
        self.name = name
        (tmp_path / "fake.py").write_text(FAKE)
        (tmp_path / (name + ".plan")).write_text(json.dumps(plan))

    def command(self, extra=""):
        cmd = "%s %s %s %s" % (sys.executable, self.dir / "fake.py", self.dir / (self.name + ".log"),
                               self.dir / (self.name + ".plan"))
        return cmd + (" " + extra if extra else "")

    def runs(self):
        path = self.dir / (self.name + ".log")
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]


def facts_reply(*facts):
    return json.dumps({"facts": [dict(zip(("subject", "relation", "object", "confidence"), f)) for f in facts]})


def grains(mem):
    return json.loads(mem.stats())


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"))


def test_the_probe_then_the_request_on_standard_input(tmp_path, mem):
    fake = Fake(tmp_path, "x", {"probe": {"stdout": '{"model":"m1"}'},
                                "extract": {"stdout": facts_reply(("alice", "prefers", "tea", 0.9))}})
    out = json.loads(mem.remember("Alice prefers tea.", llm_cmd=fake.command()))
    assert out["model"] == "m1"
    assert out["proposed"] == 1 and out["dropped"] == 0 and out["verification_status"] == "unverified"
    assert len(out["facts"]) == 1
    runs = fake.runs()
    assert [r["stdin"] for r in runs[:1]] == ['{"loop":1,"op":"probe"}']
    request = runs[1]["stdin"]
    assert request.startswith('{"content":"Alice prefers tea.","instructions":"You extract durable memory')
    assert request.endswith('","loop":1,"op":"extract"}')


@pytest.mark.parametrize("probe, model", [("{}", "unspecified"), ('{"model":""}', "unspecified"),
                                          ('\n{"model":" spaced "}\n', " spaced ")])
def test_the_model_name_comes_from_the_probe(tmp_path, mem, probe, model):
    fake = Fake(tmp_path, "x", {"probe": {"stdout": probe}, "extract": {"stdout": '{"facts":[]}'}})
    assert json.loads(mem.remember("text", llm_cmd=fake.command()))["model"] == model


@pytest.mark.parametrize("probe, message", [
    ("plain text", "LOP-E050 LLM backend error: llm_cmd probe did not return JSON with a model: "
                   "expected value at line 1 column 1"),
    ('"m1"', "LOP-E050 LLM backend error: llm_cmd probe did not return JSON with a model: "
             'invalid type: string "m1", expected struct ProbeResponse at line 1 column 4'),
])
def test_a_refused_probe_stores_nothing(tmp_path, mem, probe, message):
    fake = Fake(tmp_path, "x", {"probe": {"stdout": probe}})
    before = grains(mem)
    with pytest.raises(ValueError) as caught:
        mem.remember("text", llm_cmd=fake.command())
    assert str(caught.value) == message
    assert grains(mem) == before
    assert len(fake.runs()) == 1


def test_an_empty_command_and_a_missing_program_store_nothing(mem):
    before = grains(mem)
    for cmd, message in (("  \t ", "LOP-E050 LLM backend error: llm_cmd is empty"),
                         ("kelno-no-such-model --x", 'LOP-E050 LLM backend error: spawn llm_cmd '
                                                     '"kelno-no-such-model": No such file or directory')):
        with pytest.raises(ValueError) as caught:
            mem.remember("text", llm_cmd=cmd)
        assert str(caught.value) == message
    assert grains(mem) == before
    # A grounding command is built only when there is an extractor to ground.
    mem.remember("text", ground_cmd="   ")
    assert grains(mem) != before


def test_the_probe_runs_before_the_rights_check(tmp_path):
    path = str(tmp_path / "memory.db")
    kelno.Kelno(path).add_fact("a", "b", "c")
    import gc
    gc.collect()
    restricted = kelno.Kelno(path, principal="agent:nobody")
    fake = Fake(tmp_path, "x", {"probe": {"stdout": '{"model":"m1"}'}})
    import sqlite3

    def stored():
        # The restricted principal may not read the statistics itself.
        with sqlite3.connect(path) as con:
            return con.execute("SELECT COUNT(*) FROM grains").fetchone()[0]

    before = stored()
    with pytest.raises(ValueError) as caught:
        restricted.remember("text", llm_cmd=fake.command())
    assert str(caught.value).startswith("AUT-")
    assert stored() == before
    assert [r["stdin"] for r in fake.runs()] == ['{"loop":1,"op":"probe"}']


def test_words_are_split_without_a_shell_and_secrets_stay_home(tmp_path, mem, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-never-shown")
    monkeypatch.setenv("KELNO_TEST_PLAIN", "shown")
    fake = Fake(tmp_path, "x", {"probe": {"stdout": "{}"}, "extract": {"stdout": '{"facts":[]}'}})
    mem.remember("text", llm_cmd=fake.command('--model "two words" $HOME *'))
    for run in fake.runs():
        assert run["argv"] == ["--model", '"two', 'words"', "$HOME", "*"]
        assert run["secret"] is None
        assert run["plain"] == "shown"


def test_a_failed_exchange_names_the_stored_event(tmp_path, mem):
    fake = Fake(tmp_path, "x", {"probe": {"stdout": "{}"}, "extract": {"stdout": facts_reply(), "exit": 3}})
    with pytest.raises(ValueError) as caught:
        mem.remember("kept anyway", llm_cmd=fake.command())
    text = str(caught.value)
    assert text.startswith("LOP-E050 LLM backend error: llm_cmd exited with exit status: 3 (event ")
    assert text.endswith(" was stored)")
    event = text.rsplit("(event ", 1)[1].split(" ", 1)[0]
    assert len(event) == 64


def test_grounding_request_and_all_or_nothing_reading(tmp_path, mem):
    extract = {"probe": {"stdout": '{"model":"ex"}'},
               "extract": {"stdout": facts_reply(("alice", "prefers", "tea", 0.9), ("bob", "likes", "jazz", 0.8))}}
    extractor = Fake(tmp_path, "ex", extract)
    good = Fake(tmp_path, "good", {"probe": {"stdout": "{}"}, "ground": {
        "stdout": '{"results":[{"id":1,"supported":true,"reason":"stated"},{"id":0,"supported":false}]}'}})
    out = json.loads(mem.remember("Alice prefers tea. Bob likes jazz.", llm_cmd=extractor.command(),
                                  ground_cmd=good.command()))
    assert out["proposed"] == 2 and out["dropped"] == 1 and out["verification_status"] == "verified"
    request = good.runs()[1]["stdin"]
    head = '{"loop":1,"op":"ground","instructions":"You check entailment'
    assert request.startswith(head)
    claims = request[request.index(',"claims":'):]
    assert claims == (',"claims":[{"id":0,"claim":"alice prefers tea","evidence":[{"id":"e1","hash":"%s",'
                      '"grain_type":"event","text":"Alice prefers tea. Bob likes jazz."}]},'
                      '{"id":1,"claim":"bob likes jazz","evidence":[{"id":"e1","hash":"%s",'
                      '"grain_type":"event","text":"Alice prefers tea. Bob likes jazz."}]}]}'
                      % (out["event"], out["event"]))

    # One bad result spoils the whole reply: nothing is supported.
    bad = Fake(tmp_path, "bad", {"probe": {"stdout": "{}"}, "ground": {
        "stdout": '{"results":[{"id":0,"supported":true},{"id":"1","supported":true}]}'}})
    out = json.loads(mem.remember("Alice prefers tea. Bob likes jazz.", llm_cmd=extractor.command(),
                                  ground_cmd=bad.command()))
    assert out["facts"] == [] and out["dropped"] == 2 and out["verification_status"] == "verified"
