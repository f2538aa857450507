"""Polling connectors through trigger_run: each connector is a script in
tmp_path named by connector_cmd, the clock is KELNO_TRIGGER_NOW_MS, and
anything the connector reaches goes through the poll's own loopback broker."""
import hashlib
import json
import os
import sqlite3
import sys

import pytest

import kelno

NOW = 1_700_000_000_000


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW))


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team")


def workflow(mem):
    mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    return mem.add("workflow", json.dumps({"nodes": ["work"]}))


def polling(mem, connector="gh", **extra):
    fields = {"kind": "polling", "workflow": workflow(mem), "connector": connector, "interval_secs": 60}
    fields.update(extra)
    return mem.trigger_add(json.dumps(fields), "poll the tracker")


def connector(tmp_path, body):
    """A connector script: `request` is what it read, `answer(obj)` prints."""
    path = tmp_path / "connector.py"
    path.write_text(
        "import json, os, sys, urllib.request\n"
        "request = json.load(sys.stdin)\n"
        "def answer(obj):\n    print(json.dumps(obj))\n"
        "def broker(url):\n"
        "    req = urllib.request.Request(os.environ['KELNO_EGRESS_URL'],\n"
        "        data=json.dumps({'url': url, 'method': 'GET'}).encode(),\n"
        "        headers={'X-Kelno-Egress-Token': os.environ['KELNO_EGRESS_TOKEN']})\n"
        "    try:\n        urllib.request.urlopen(req).read()\n    except Exception:\n        pass\n"
        + body)
    return f"{sys.executable} {path}"


def state(path, trigger):
    with sqlite3.connect(path) as db:
        row = db.execute("SELECT v FROM meta WHERE k = ?", ("trg:" + trigger,)).fetchone()
    return json.loads(row[0]) if row else None


def run_id(root, connector, key):
    digest = hashlib.sha256(b"kelno-trigger:v1\x1f" + connector.encode() + b"\x1f" + key.encode()).hexdigest()
    return root[:8] + "-" + digest[:12]


def report(**counts):
    base = {"claimed": 0, "skipped_not_due": 0, "skipped_locked": 0, "skipped_paused": 0, "items": 0,
            "duplicates": 0, "runs_started": 0, "ingested": 0, "unidentifiable": 0, "unusable": 0,
            "errors": [], "draining": [], "cursor_held": []}
    base.update(counts)
    return json.dumps(base, separators=(",", ":"))


def test_a_pass_with_no_arguments_on_an_empty_namespace(mem):
    assert mem.trigger_run() == report()


def test_seed_then_ingest_without_a_starter(mem, tmp_path, monkeypatch):
    trigger = polling(mem)
    log = tmp_path / "seen.jsonl"
    cmd = connector(tmp_path, f"open({str(log)!r}, 'a').write(json.dumps(request) + '\\n')\n"
                              "answer({'items': [{'id': 'i1', 'payload': {'n': 1}}], 'cursor': 'c1'})\n")
    # The first poll only establishes the cursor: history is not work.
    assert mem.trigger_run(connector_cmd=cmd) == report(claimed=1)
    assert state(str(tmp_path / "memory.db"), trigger)["cursor"] == "c1"

    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 60_000))
    assert mem.trigger_run(connector_cmd=cmd, max_items=7) == report(claimed=1, items=1, ingested=1)
    requests = [json.loads(line) for line in log.read_text().splitlines()]
    assert requests == [{"connector": "gh", "max_items": 100, "trigger": trigger},
                        {"connector": "gh", "cursor": "c1", "max_items": 7, "trigger": trigger}]
    events = [e["grain"] for e in json.loads(mem.run_grains(run_id(trigger, "gh", "i1")))["entries"]]
    assert len(events) == 1 and events[0]["type"] == "event"
    assert events[0]["fields"]["trigger"] == trigger and events[0]["fields"]["connector"] == "gh"


def test_a_seeding_poll_without_a_cursor_says_so(mem, tmp_path):
    trigger = polling(mem)
    cmd = connector(tmp_path, "answer({'items': [{'id': 'x'}]})\n")
    out = json.loads(mem.trigger_run(connector_cmd=cmd))
    assert out["errors"] == [f"{trigger}: the connector returned no cursor, so this trigger stays in seeding "
                             "and fires nothing"]
    assert out["items"] == 0 and out["ingested"] == 0


def test_broker_reaches_only_the_connector_child(mem, tmp_path, monkeypatch):
    polling(mem)
    seen = tmp_path / "env.json"
    monkeypatch.setenv("TRACKER_TOKEN", "s3cret-value")
    cmd = connector(tmp_path, f"json.dump({{k: os.environ.get(k) for k in ['KELNO_EGRESS_URL', "
                              f"'KELNO_EGRESS_TOKEN', 'KELNO_TOOL_NAME', 'TRACKER_TOKEN']}}, open({str(seen)!r}, 'w'))\n"
                              "answer({'cursor': 'c'})\n")
    out = json.loads(mem.trigger_run(connector_cmd=cmd, credentials_json='{"gh": "TRACKER_TOKEN"}'))
    assert out["errors"] == [] and out["claimed"] == 1
    env = json.loads(seen.read_text())
    assert env["KELNO_EGRESS_URL"].startswith("http://127.0.0.1:")
    assert len(env["KELNO_EGRESS_TOKEN"]) == 48
    assert env["KELNO_TOOL_NAME"] == "gh"
    # The variable this call registered as a credential is withheld from the child.
    assert env["TRACKER_TOKEN"] is None
    assert "KELNO_EGRESS_URL" not in os.environ and "KELNO_EGRESS_TOKEN" not in os.environ


def seeded(mem, tmp_path, **extra):
    trigger = polling(mem, **extra)
    path = str(tmp_path / "memory.db")
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO meta (k, v) VALUES (?, ?)",
                   ("trg:" + trigger, '{"cursor":"c0","fence":0,"paused":false,"exhausted":false,'
                                      '"consecutive_failures":0}'))
    return trigger, path


@pytest.mark.parametrize("body, extra, expected", [
    ("answer({'error': ' quota ', 'code': 'RATE'})\n", {},
     "TRG-E004: connector for trigger {t} failed: the connector reported an error [RATE]: quota"),
    ("answer({'items': [{'id': 5}], 'cursor': 'c1'})\n", {},
     "TRG-E004: connector for trigger {t} failed: response is not a poll response: invalid type: integer `5`, "
     "expected a string"),
    ("broker('https://evil.example/x')\nbroker('https://evil.example/x')\nanswer({'cursor': 'c9'})\n",
     {"config": {"int:allowed_outbound_hosts": ["https://api.example/"]}},
     "TRG-E009: connector for trigger {t} tried to reach 'https://evil.example/x ("),
    ("answer({'items': [{'id': 'a', 'blobs': [{'b64': '%%%'}]}], 'cursor': 'c1'})\n", {},
     "TRG-E011: connector blob contract violated for trigger {s}: item 0 blob 0 (unnamed) is not valid base64 — "
     "the poll was refused whole and the cursor left unmoved"),
])
def test_connector_failures_leave_the_cursor(mem, tmp_path, body, extra, expected):
    trigger, path = seeded(mem, tmp_path, **extra)
    out = json.loads(mem.trigger_run(connector_cmd=connector(tmp_path, body)))
    assert out["claimed"] == 0 and len(out["errors"]) == 1
    assert out["errors"][0].startswith(expected.format(t=trigger, s=trigger[:12]))
    row = state(path, trigger)
    assert row["cursor"] == "c0" and row["consecutive_failures"] == 1


def test_refused_hosts_are_listed_once_each(mem, tmp_path):
    trigger, _ = seeded(mem, tmp_path, config={"int:allowed_outbound_hosts": []})
    body = "broker('https://a.example/1')\nbroker('https://a.example/1')\nbroker('https://b.example/2')\n" \
           "answer({'cursor': 'c1'})\n"
    error = json.loads(mem.trigger_run(connector_cmd=connector(tmp_path, body)))["errors"][0]
    assert error.count("https://a.example/1 (") == 1 and ", https://b.example/2 (" in error


def test_without_a_connector_command(mem, tmp_path):
    trigger, path = seeded(mem, tmp_path)
    out = json.loads(mem.trigger_run())
    assert out["errors"] == [f"TRG-E003: trigger {trigger} is due but no connector command is configured for 'gh' "
                             "— pass connector_cmd, or the poll would silently do nothing"]
    assert state(path, trigger)["cursor"] == "c0"


def test_tool_cmd_serves_connectors_when_connector_cmd_is_absent(mem, tmp_path):
    trigger, _ = seeded(mem, tmp_path)
    cmd = connector(tmp_path, "answer({'items': [{'id': 'i'}], 'cursor': 'c1'})\n")
    out = json.loads(mem.trigger_run(tool_cmd=cmd))
    assert out["errors"] == [] and out["items"] == 1


def test_a_connector_grain_needs_the_hosts_pin(mem, tmp_path):
    tool = mem.add("tool", json.dumps({"tool_name": "gh", "kind": "definition"}))
    trigger, _ = seeded(mem, tmp_path, connector_tool=tool)
    cmd = connector(tmp_path, "answer({'cursor': 'c1'})\n")
    out = json.loads(mem.trigger_run(connector_cmd=cmd))
    assert out["errors"] == [f"TRG-E012: trigger {trigger} cannot run its connector code: connector \"gh\" is a "
                             f"grain ({tool}) but this host runs no code-carrying connectors — pass "
                             "allow_executor=<address> (and sandbox_cmd for a wasm module)"]


@pytest.mark.parametrize("credentials_json, message", [
    ("", "credentials_json: expected {\"name\": \"[header:NAME=]ENV_VAR|cmd:CMD|vault:PATH#FIELD\"}: "
         "EOF while parsing a value at line 1 column 0"),
    ("[]", "credentials_json: expected {\"name\": \"[header:NAME=]ENV_VAR|cmd:CMD|vault:PATH#FIELD\"}: "
           "invalid type: sequence, expected a map at line 1 column 0"),
    ('{"gh": 5}', "credentials_json: expected {\"name\": \"[header:NAME=]ENV_VAR|cmd:CMD|vault:PATH#FIELD\"}: "
                  "invalid type: integer `5`, expected a string at line 1 column 8"),
    ('{"gh": "KELNO_TEST_UNSET_VAR"}', 'credential "gh": credential env var "KELNO_TEST_UNSET_VAR" is not set'),
])
def test_credentials_json_refusals(mem, credentials_json, message):
    with pytest.raises(ValueError) as caught:
        mem.trigger_run(credentials_json=credentials_json)
    assert str(caught.value) == message


def test_credentials_json_empty_object_is_accepted(mem):
    assert mem.trigger_run(credentials_json="{}") == report()


def test_a_connector_grain_runs_under_the_hosts_pin(mem, tmp_path, monkeypatch):
    seen = tmp_path / "request.json"
    module = f"#!/bin/sh\ncat > '{seen}'\nprintf '{{\"items\":[{{\"id\":\"m1\"}}],\"cursor\":\"c1\"}}'\n".encode()
    uri = mem.put_blob(module)
    tool = mem.add("tool", json.dumps({"tool_name": "gh", "kind": "definition", "executor_uri": uri,
                                       "config": {"a": 1, "b": 2}}))
    trigger, path = seeded(mem, tmp_path, connector_tool=tool, config={"b": 3})
    cache = tmp_path / "cache"
    refused = json.loads(mem.trigger_run(allow_executor="ab" * 32, executor_cache=str(cache)))["errors"]
    digest = uri.removeprefix("cas://sha256:")
    assert refused == [f"TRG-E012: trigger {trigger} cannot run its connector code: connector \"gh\" names {uri}, "
                       f"which this host did not pin — pass allow_executor={digest}"]
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW + 60_000))  # past the failure's backoff
    out = json.loads(mem.trigger_run(allow_executor=uri.upper().replace("CAS://SHA256:", "cas://sha256:"),
                                     executor_cache=str(cache)))
    assert out["errors"] == [] and out["items"] == 1
    request = json.loads(seen.read_text())
    assert request["config"] == {"a": 1, "b": 3} and request["cursor"] == "c0"
    assert state(path, trigger)["cursor"] == "c1"


def test_a_dry_run_counts_and_changes_nothing(mem, tmp_path):
    polling(mem)
    cmd = connector(tmp_path, f"open({str(tmp_path / 'ran')!r}, 'w')\nanswer({{'cursor': 'c'}})\n")
    before = mem.stats()
    assert mem.trigger_run(dry_run=True, connector_cmd=cmd) == report(claimed=1)
    assert mem.stats() == before
    assert not (tmp_path / "ran").exists()
    assert state(str(tmp_path / "memory.db"), json.loads(mem.trigger_list())[0]["trigger"]) is None


def test_a_blank_connector_cmd_is_still_the_connector_command(mem, tmp_path):
    trigger, path = seeded(mem, tmp_path)
    fallback = connector(tmp_path, "answer({'cursor': 'c1'})\n")
    [error] = json.loads(mem.trigger_run(connector_cmd="   ", tool_cmd=fallback))["errors"]
    assert error.startswith(f"TRG-E004: connector for trigger {trigger} failed: ")
    assert state(path, trigger)["cursor"] == "c0"


@pytest.mark.parametrize("starter", [{}, {"tool_cmd": "true"}])
def test_tool_env_cannot_hand_a_secret_to_a_connector(mem, tmp_path, monkeypatch, capfd, starter):
    polling(mem)
    name = "KELNO_TEST_TOOL_ENV_SECRET"
    monkeypatch.setenv(name, "s3cret-value")
    seen = tmp_path / "env.json"
    cmd = connector(tmp_path, f"json.dump(os.environ.get({name!r}), open({str(seen)!r}, 'w'))\n"
                              "answer({'cursor': 'c'})\n")
    # Naming the variable as a credential source registers it as a secret.
    mem.trigger_run(credentials_json=f'{{"gh": "{name}"}}', dry_run=True)
    capfd.readouterr()
    out = json.loads(mem.trigger_run(connector_cmd=cmd, tool_env=f"PATH, {name}", **starter))
    assert out["errors"] == [] and json.loads(seen.read_text()) is None
    warning = f"kelno: tool_env dropped {name} — registered as holding a secret\n"
    assert capfd.readouterr().err == warning


def test_an_over_answering_connector_gets_only_max_items_taken(mem, tmp_path):
    trigger, path = seeded(mem, tmp_path)
    log = tmp_path / "asked.jsonl"
    cmd = connector(tmp_path, f"open({str(log)!r}, 'a').write(json.dumps(request['max_items']) + '\\n')\n"
                              "answer({'items': [{'id': 'i%d' % n, 'payload': {'n': n}} for n in range(1000)], "
                              "'cursor': 'c1'})\n")
    out = json.loads(mem.trigger_run(connector_cmd=cmd, max_items=5))
    assert (out["items"], out["ingested"], out["cursor_held"]) == (5, 5, [trigger])
    assert out["errors"] == [f"{trigger}: the connector answered 1000 items where at most 5 were asked for — the "
                             "first 5 were taken and the cursor was held"]
    # The first five, in the connector's order; the cursor did not pass the rest.
    for n in range(5):
        assert len(json.loads(mem.run_grains(run_id(trigger, "gh", f"i{n}")))["entries"]) == 1
    assert json.loads(mem.run_grains(run_id(trigger, "gh", "i5")))["entries"] == []
    assert state(path, trigger)["cursor"] == "c0"
    assert log.read_text().split() == ["5"]


def raw_connector(tmp_path, text):
    """A connector that prints `text` exactly as given."""
    return connector(tmp_path, f"sys.stdout.write({text!r})\n")


@pytest.mark.parametrize("text, key", [
    ('{"cursor":"a","more":true,"more":false,"cursor":"b"}', "more"),
    ('{"cursor":"a","cursor":"b"}', "cursor"),
    ('{"items":[],"cursor":"c1","items":[{"id":"x"}]}', "items"),
    ('{"items":[{"id":"a","id":"b"}],"cursor":"c1"}', "id"),
    ('{"items":[{"id":"a","blobs":[{"b64":"","mime":null,"mime":"text/plain"}]}],"cursor":"c1"}', "mime"),
])
def test_a_key_given_twice_is_refused(mem, tmp_path, text, key):
    trigger, path = seeded(mem, tmp_path)
    [error] = json.loads(mem.trigger_run(connector_cmd=raw_connector(tmp_path, text)))["errors"]
    assert error.startswith(f"TRG-E004: connector for trigger {trigger} failed: response is not a poll response: "
                            f"duplicate field `{key}` at line 1 column "), error
    assert state(path, trigger)["cursor"] == "c0"


def test_a_connector_grain_answering_a_key_twice_is_refused(mem, tmp_path):
    module = b"#!/bin/sh\nprintf '{\"cursor\":\"a\",\"more\":true,\"more\":false,\"cursor\":\"b\"}'\n"
    uri = mem.put_blob(module)
    tool = mem.add("tool", json.dumps({"tool_name": "gh", "kind": "definition", "executor_uri": uri}))
    trigger, path = seeded(mem, tmp_path, connector_tool=tool)
    [error] = json.loads(mem.trigger_run(allow_executor=uri, executor_cache=str(tmp_path / "cache")))["errors"]
    assert error == (f"TRG-E004: connector for trigger {trigger} failed: response is not a poll response: "
                     "duplicate field `more` at line 1 column 33")
    assert state(path, trigger)["cursor"] == "c0"


def test_keys_the_reader_does_not_name_may_repeat(mem, tmp_path):
    # Only the reader's own keys are checked; what a connector adds beside
    # them, and the data inside a payload, is not its record.
    trigger, path = seeded(mem, tmp_path)
    text = '{"note":1,"note":2,"items":[{"id":"i1","x":0,"x":1,"payload":{"n":1,"n":2}}],"cursor":"c1"}'
    out = json.loads(mem.trigger_run(connector_cmd=raw_connector(tmp_path, text)))
    assert out["errors"] == [] and out["items"] == 1
    assert state(path, trigger)["cursor"] == "c1"
