"""Decisions: the host's decision chain (set_decider) and typed questions
asked of it (decide), here answered by decision commands."""
import json
import os
import stat
import sys
import time

import pytest

import kelno

QUESTIONS = json.dumps({
    "fit": {"type": "noul", "instructions": "Does the note fit the topic?"},
    "tone": {"type": "choice", "instructions": "Tone of the note", "criteria": {"calm": "calm", "angry": "angry"}},
    "size": {"type": "score", "instructions": "How long is it?", "criteria": ["short", "medium", "long"]},
})

REPLY = {
    "answers": {
        "fit": {"p": 0.8},
        "tone": {"probabilities": {"calm": 0.75, "angry": 0.25}},
        "size": {"probabilities": {"0": 0.2, "2": 0.8}},
    },
    "model": "judge-1",
    "usage": {"input_tokens": 12, "output_tokens": 3},
}

# Replies by script: the request it read is kept beside it for the test.
COMMAND = r'''
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
request = sys.stdin.read()
with open(os.path.join(here, "request.json"), "w") as f:
    f.write(request)
with open(os.path.join(here, "env.json"), "w") as f:
    json.dump(dict(os.environ), f)
mode = sys.argv[1] if len(sys.argv) > 1 else "reply"
if mode == "exit3":
    sys.stderr.write("out of tokens\n")
    sys.exit(3)
if mode == "prose":
    print("I think the answer is yes.")
    sys.exit(0)
if mode == "sleep":
    time.sleep(30)
reply = json.loads(os.environ.get("DECIDE_TEST_REPLY") or "null") or %s
if mode == "uncalibrated":
    reply["calibrated"] = False
    reply["provider"] = "  local judge  "
print(json.dumps(reply))
''' % json.dumps(REPLY)


@pytest.fixture
def command(tmp_path):
    path = tmp_path / "judge.py"
    path.write_text("#!" + sys.executable + "\n" + COMMAND)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.fixture
def mem(tmp_path, monkeypatch):
    for name in ("KELNO_DECIDE", "KELNO_DECIDE_CMD", "KELNO_DECIDE_TIMEOUT_MS"):
        monkeypatch.delenv(name, raising=False)
    return kelno.Kelno(str(tmp_path / "memory.db"))


def test_a_decision_command_answers_typed_questions(mem, command, tmp_path):
    mem.set_decider(cmd=command)
    decision = json.loads(mem.decide('{"note": "hello"}', QUESTIONS))
    assert decision["answers"] == {
        "fit": {"noul": 0.8, "type": "noul"},
        "size": {"confidence": 0.70000005, "legend": {"0": "short", "1": "medium", "2": "long"},
                 "probabilities": {"0": 0.2, "1": 0.0, "2": 0.8}, "score": 1.6, "type": "score"},
        "tone": {"choice": "calm", "confidence": 0.5, "probabilities": {"angry": 0.25, "calm": 0.75}, "type": "choice"},
    }
    assert (decision["model"], decision["provider"], decision["calibrated"]) == ("judge-1", "cmd", True)
    assert decision["usage"] == {"input_tokens": 12, "output_tokens": 3}
    # The request on stdin: compact, sorted, no model, the state as given.
    sent = (tmp_path / "request.json").read_text()
    assert sent.startswith('{"questions":{"fit":{"instructions":"Does the note fit the topic?","type":"noul"}')
    assert sent.endswith(',"state":{"note":"hello"}}')
    # A state that is not a JSON string, array or object is sent as text.
    mem.decide("42", QUESTIONS)
    assert json.loads((tmp_path / "request.json").read_text())["state"] == "42"


def test_a_reply_declaring_itself_uncalibrated_stays_so(mem, command):
    mem.set_decider(cmd=command + "  uncalibrated")
    first = json.loads(mem.decide('"s"', QUESTIONS))
    assert (first["calibrated"], first["provider"]) == (False, "local judge")
    mem.set_decider(cmd=command)  # a new chain starts calibrated again
    assert json.loads(mem.decide('"s"', QUESTIONS))["calibrated"] is True


@pytest.mark.parametrize(
    "args, timeout_ms, expected",
    [
        ("exit3", None, "DEC-E005: every decision backend failed: cmd:{cmd} \u2192 DEC-E002: decision provider cmd "
                        "(retryable): cmd \"{cmd}\" exited with exit status: 3: out of tokens"),
        ("prose", None, "DEC-E005: every decision backend failed: cmd:{cmd} \u2192 DEC-E003: malformed decision "
                        "answer: cmd \"{cmd}\" stdout is not JSON: "),
        ("sleep", 300, "DEC-E005: every decision backend failed: cmd:{cmd} \u2192 DEC-E004: decision deadline "
                       "exceeded: cmd \"{cmd}\" gave no answer within "),
        ("", 0, "DEC-E005: every decision backend failed: cmd:{cmd} \u2192 DEC-E004: decision deadline exceeded: "
                "not tried: the 0 ms budget was spent"),
    ],
)
def test_command_failures_come_back_coded(mem, command, args, timeout_ms, expected):
    mem.set_decider(cmd=f"{command} {args}", timeout_ms=timeout_ms)
    started = time.monotonic()
    with pytest.raises(ValueError) as caught:
        mem.decide('"s"', QUESTIONS)
    assert time.monotonic() - started < 20
    assert str(caught.value).startswith(expected.format(cmd=command))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda m: m.decide('"s"', QUESTIONS),
         "DEC-E001: decision backend not configured: no decision backend: call set_decider(...) or set "
         "KELNO_DECIDE / KELNO_DECIDE_CMD and call set_decider()"),
        # A command line of blanks configures nothing.
        (lambda m: (m.set_decider(cmd="   "), m.decide('"s"', QUESTIONS)),
         "DEC-E001: decision backend not configured: no decision backend: "),
        (lambda m: m.set_decider(spec="cmd:judge"),
         "DEC-E001: decision backend not configured: cmd is not a spec entry (a command line may contain commas) "
         "\u2014 use the cmd keyword / KELNO_DECIDE_CMD, which is appended as the last entry"),
        (lambda m: m.set_decider(spec="oracle"),
         'DEC-E001: decision backend not configured: unknown decision provider "oracle" '
         "(vardomek|openrouter|vercel|openzunel|cloudflare|vozuzovov:<url>[#model]|llm:<spec>)"),
        (lambda m: m.set_decider(spec="llm"),
         "DEC-E001: decision backend not configured: llm: needs an LLM spec, e.g. llm:ollama:qwen3.5:4b"),
        (lambda m: m.set_decider(spec="oracle,", cmd="x"),
         'DEC-E001: decision backend not configured: unknown decision provider "oracle"'),
    ],
)
def test_configuration_refusals(mem, call, expected):
    with pytest.raises(ValueError) as caught:
        call(mem)
    assert str(caught.value).startswith(expected)


def test_questions_are_checked_before_anything_is_sent(mem, command, tmp_path):
    mem.set_decider(cmd=command)
    for questions, expected in [
        ("{", "DEC-E006: invalid decision question: `questions` is not JSON: "),
        ("{}", "DEC-E006: invalid decision question: no questions"),
        ('{"q": {"type": "score", "instructions": "x", "criteria": ["a"]}}',
         'DEC-E006: invalid decision question: "q": a score needs 2..=10 levels, got 1'),
    ]:
        with pytest.raises(ValueError) as caught:
            mem.decide('"s"', questions)
        assert str(caught.value).startswith(expected)
    assert not (tmp_path / "request.json").exists()


def test_the_environment_configures_the_chain_and_secrets_stay_out(mem, command, tmp_path, monkeypatch):
    monkeypatch.setenv("KELNO_DECIDE_TIMEOUT_MS", "1.5s")
    monkeypatch.setenv("KELNO_DECIDE_CMD", command)
    with pytest.raises(ValueError) as caught:
        mem.set_decider()
    assert str(caught.value) == ('DEC-E001: decision backend not configured: $KELNO_DECIDE_TIMEOUT_MS must be a '
                                 'whole number of milliseconds, got "1.5s"')
    # An explicit timeout does not read the variable.
    mem.set_decider(timeout_ms=5000)
    monkeypatch.setenv("KELNO_DECIDE_TIMEOUT_MS", " +5000 ")
    mem.set_decider()
    monkeypatch.setenv("OPENAI_API_KEY", "sk-not-for-children")
    monkeypatch.setenv("DECIDE_TEST_VISIBLE", "yes")
    mem.decide('"s"', QUESTIONS)
    env = json.loads((tmp_path / "env.json").read_text())
    assert env.get("DECIDE_TEST_VISIBLE") == "yes"
    assert "OPENAI_API_KEY" not in env
    # An empty spec clears the decider without consulting the environment.
    mem.set_decider(spec="")
    with pytest.raises(ValueError, match="^DEC-E001: "):
        mem.decide('"s"', QUESTIONS)


@pytest.mark.parametrize("mode", ["egress", "ingress", "both"])
def test_the_state_is_pseudonymized_where_egress_anonymization_may_apply(tmp_path, command, monkeypatch, mode):
    import sqlite3

    for name in ("KELNO_DECIDE", "KELNO_DECIDE_CMD", "KELNO_DECIDE_TIMEOUT_MS"):
        monkeypatch.delenv(name, raising=False)
    path = str(tmp_path / "memory.db")
    created = kelno.Kelno(path)
    del created
    # A policy declared for another namespace than the session's.
    with sqlite3.connect(path) as con:
        con.execute("INSERT INTO meta(k, v) VALUES (?, ?)", ("anon:team.other", json.dumps({"mode": mode})))
    mem = kelno.Kelno(path, anon_key="11" * 32)
    mem.set_decider(cmd=command)
    state = {"note": "mail alice@example.com today", "n": 3, "more": ["alice@example.com"]}
    decision = json.loads(mem.decide(json.dumps(state), QUESTIONS))
    assert decision["answers"]["fit"] == {"noul": 0.8, "type": "noul"}
    sent = json.loads((tmp_path / "request.json").read_text())["state"]
    assert "alice@example.com" not in json.dumps(sent)
    assert sent["n"] == 3 and sent["note"].startswith("mail ") and sent["note"].endswith(" today")
    # One value, one token within the request.
    token = sent["note"][len("mail "):-len(" today")]
    assert sent["more"] == [token]


def test_the_state_goes_out_as_given_without_any_policy(mem, command, tmp_path):
    mem.set_decider(cmd=command)
    mem.decide('{"note": "mail alice@example.com"}', QUESTIONS)
    assert json.loads((tmp_path / "request.json").read_text())["state"] == {"note": "mail alice@example.com"}


def test_a_principal_that_may_not_read_the_namespace_gets_pseudonymized_state(tmp_path, command, monkeypatch):
    import gc

    for name in ("KELNO_DECIDE", "KELNO_DECIDE_CMD", "KELNO_DECIDE_TIMEOUT_MS"):
        monkeypatch.delenv(name, raising=False)
    path = str(tmp_path / "memory.db")
    owner = kelno.Kelno(path)
    owner.cal('GRANT admin ON * TO "agent:operator"')
    del owner
    gc.collect()
    operator = kelno.Kelno(path, principal="agent:operator")
    operator.set_decider(cmd=command)
    decision = json.loads(operator.decide('{"note": "mail alice@example.com"}', QUESTIONS))
    assert decision["answers"]["fit"] == {"noul": 0.8, "type": "noul"}
    sent = json.loads((tmp_path / "request.json").read_text())["state"]["note"]
    assert sent.startswith("mail ") and "alice@example.com" not in sent
