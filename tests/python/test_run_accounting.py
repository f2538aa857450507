"""A run's journal accounts for every effect: the verbs that steer a run
answer with receipts, every brokered exchange is its own record, failed and
refused calls close their intents and verify, altered records are refused,
a fork's lineage is one of its grains, and a lease left by a killed driver
says when it expires."""
import gc
import json
import os
import re
import signal
import sqlite3
import sys
import time

import pytest

import kelno
from run_fixtures import (BROKER_CLIENT, Loopback, ScriptedOllama, driver_process, json_answer, observations,
                          ollama_call, ollama_reply, plan, results, tool_script)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def mem(path):
    return kelno.Kelno(path, ns="team", actor="agent:me")


def approval_plan(mem, before=()):
    mem.add("tool", json.dumps({"tool_name": "approve", "kind": "definition", "executor_kind": "client"}))
    for node in before:
        mem.add("tool", json.dumps({"tool_name": node, "kind": "definition"}))
    nodes = list(before) + ["approve"]
    edges = [{"src": a, "dst": b} for a, b in zip(nodes, nodes[1:])]
    return mem.add("workflow", json.dumps({"nodes": nodes, "edges": edges}))


def error_of(call, *args, **kwargs):
    with pytest.raises(ValueError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


def test_respond_input_and_cancel_answer_with_receipts(mem):
    wf = approval_plan(mem)
    ask = json.loads(mem.run_start(wf, "r1"))["parked"]["asks"][0]["tool_call_id"]
    assert mem.run_input("r1", "hurry") == '{"by":"agent:me","queued":"r1","started":true}'
    assert mem.run_respond("r1", ask, '"fine"', "bob") == '{"responded":"%s","run_id":"r1"}' % ask
    assert mem.run_cancel("r1") == '{"canceled":"r1","outcome":"canceled","status":"drained"}'
    # The marker is written for any run id of this namespace's runs only.
    assert error_of(mem.run_cancel, "never").startswith("RUN-E010: ")


def test_identical_calls_of_one_superstep_are_each_journaled(mem, tmp_path):
    with Loopback(lambda *request: json_answer(200, {"n": 1})) as upstream:
        wf = plan(mem, ["fetch"])
        cmd = tool_script(tmp_path, BROKER_CLIENT +
                          f"answers = [broker({{'url': {upstream.url + '/same'!r}, 'method': 'GET'}}) "
                          "for _ in range(5)]\nprint(json.dumps({'statuses': [a[0] for a in answers]}))\n")
        session = mem.run_start(wf, "r1", tool_cmd=cmd, allow_hosts=upstream.url, tool_egress="fetch::GET")
        assert json.loads(session)["finished"] == "Completed", session
        assert len(upstream.seen) == 5
    assert json.loads(results(mem, "r1")[0]["tool_content"]) == {"statuses": [200] * 5}
    calls = observations(mem, "r1", "egress_call")
    # Five exchanges with the same method, destination, answer and time are
    # five records, told apart by their place in the broker's list.
    assert [c["call_seq"] for c in calls] == [0, 1, 2, 3, 4]
    assert {(c["caller"], c["method"], c["destination"], c["status"]) for c in calls} == {
        ("fetch", "GET", upstream.url + "/same", 200)}


def test_a_failed_tool_verifies_and_replays_consistent(mem, tmp_path):
    wf = plan(mem, ["a"])
    cmd = tool_script(tmp_path, "sys.stderr.write('boom'); sys.exit(3)\n")
    assert json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))["finished"].startswith('Failed { node: "a"')
    failed = results(mem, "r1")
    assert failed and all(r["status"] == "failed" for r in failed)
    assert all(r["usage_journal_bytes"] == len(r["failure_detail"].encode()) for r in failed)
    report = json.loads(mem.run_verify("r1"))
    assert report["verified"] is True, report
    assert json.loads(mem.run_shadow(["r1"]))["all_consistent"] is True


def test_an_altered_journal_record_is_refused_by_every_run_read(mem, path, tmp_path):
    wf = approval_plan(mem, before=["fetch"])
    cmd = tool_script(tmp_path, "print(json.dumps({'value': 'produced-by-the-tool'}))\n")
    parked = json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))["parked"]
    assert parked["kind"] == "requires_action"
    altered = alter_records(path, b"produced-by-the-tool", b"written-on-the-disk!")
    assert altered
    # The run verbs carry the store's refusal inside their own store failure.
    refusal = re.compile(r"^(RUN-E020: store failure: )?STO-E001: storage error: integrity check failed for grain "
                         r"(%s): its stored record hashes to " % "|".join(altered))
    # An inspection reads the newest checkpoint, which holds the tool's
    # output in its context, and refuses it like every other read.
    for read in (lambda: mem.run_resume("r1", tool_cmd=cmd), lambda: mem.run_grains("r1"),
                 lambda: mem.run_trace("r1"), lambda: mem.run_verify("r1"), lambda: mem.run_inspect("r1")):
        assert refusal.match(error_of(read)), error_of(read)
    shadow = json.loads(mem.run_shadow(["r1"]))
    assert shadow["all_consistent"] is False
    assert "integrity check failed for grain" in json.dumps(shadow)


def test_an_altered_record_of_a_subject_is_refused(mem, path, tmp_path):
    mem.add_fact("pat", "age", "forty-one")
    altered = alter_records(path, b"forty-one", b"forty-two")
    assert len(altered) == 1
    expected = f"STO-E001: storage error: integrity check failed for grain {altered[0]}: its stored record hashes to "
    assert error_of(mem.subject_report, "pat").startswith(expected)
    bundle = tmp_path / "pat.mgb"
    assert error_of(mem.subject_bundle, str(bundle), "pat").startswith(expected)
    assert not bundle.exists()
    # CAL answers a failed statement in its payload.
    assert json.loads(mem.cal('REPORT SUBJECT "pat"'))["message"].startswith("REPORT SUBJECT failed: " + expected)


def test_a_damaged_journal_record_is_named(mem, path, tmp_path):
    wf = plan(mem, ["a"])
    cmd = tool_script(tmp_path, "print(json.dumps({'value': 'x'}))\n")
    assert json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))["finished"] == "Completed"
    with sqlite3.connect(path) as db:
        (address,) = db.execute("SELECT lower(hex(hash)) FROM grains ORDER BY seq DESC LIMIT 1").fetchone()
        db.execute("UPDATE grains SET blob = x'00' WHERE lower(hex(hash)) = ?", (address,))
    text = error_of(mem.run_grains, "r1", ns="agent:harness")
    assert text.startswith(f"STO-E001: ") and f"grain {address}: its stored record cannot be decoded" in text, text


def alter_records(path, old, new):
    """Rewrites every stored record holding `old` (same length as `new`) in
    place; returns the addresses of the rows changed."""
    assert len(old) == len(new)
    changed = []
    with sqlite3.connect(path) as db:
        for address, blob in db.execute("SELECT lower(hex(hash)), blob FROM grains").fetchall():
            if old in blob:
                db.execute("UPDATE grains SET blob = ? WHERE lower(hex(hash)) = ?", (blob.replace(old, new), address))
                changed.append(address)
    return changed


def test_the_fork_lineage_is_one_of_the_forks_grains(mem, tmp_path):
    wf = plan(mem, ["a", "b"], [("a", "b")])
    cmd = tool_script(tmp_path, "print('{}')\n")
    mem.run_start(wf, "base", tool_cmd=cmd)
    mem.run_fork("base", "f1", at_superstep=1)
    page = json.loads(mem.run_grains("f1", ns="agent:harness"))["entries"]
    lineage = [e["grain"] for e in page if e["grain"]["fields"].get("relation") == "mg:fork_of"]
    assert len(lineage) == 1
    fields = lineage[0]["fields"]
    assert fields["run_id"] == "f1" and fields["base_run_id"] == "base"
    assert fields["subject"] == "run:f1" and fields["object"].startswith("base@")
    assert json.loads(mem.runs_touching(lineage[0]["hash"], ns="agent:harness"))["runs"] == ["f1"]
    traced = json.loads(mem.run_trace("f1", ns="agent:harness"))
    assert lineage[0]["hash"] in json.dumps(traced)


def test_a_killed_drivers_lease_says_when_it_expires(path, tmp_path):
    started = tmp_path / "started"
    tool = tmp_path / "slow.py"
    tool.write_text(f"import os, sys, time\nsys.stdin.read()\nopen({str(started)!r}, 'w').write(str(os.getpid()))\n"
                    "time.sleep(60)\nprint('{}')\n")
    owner = kelno.Kelno(path, ns="team", actor="agent:me")
    wf = plan(owner, ["slow"])
    # One writer per memory file: the driver process takes it over.
    del owner
    gc.collect()
    driver = driver_process(path, f"run_start({wf!r}, 'r1', tool_cmd={sys.executable + ' ' + str(tool)!r})")
    tool_pid = None
    try:
        for _ in range(600):
            if started.exists() and started.read_text():
                tool_pid = int(started.read_text())
                break
            assert driver.poll() is None
            time.sleep(0.05)
        assert tool_pid is not None
        os.kill(driver.pid, signal.SIGKILL)
        driver.wait()
    finally:
        if driver.poll() is None:
            os.kill(driver.pid, signal.SIGKILL)
            driver.wait()
        if tool_pid is not None:
            try:
                os.kill(tool_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    # The killed driver's file lock is gone with it; its lease is not.
    owner = kelno.Kelno(path, ns="team", actor="agent:me")
    text = error_of(owner.run_resume, "r1", tool_cmd=f"{sys.executable} {tool}")
    found = re.match(r"RUN-E021: lease on run 'r1' is held by driver 'agent:me#[^']+' until "
                     r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \((\d+)s from now\) — it may still be advancing the run; "
                     r"a driver that stopped without releasing it is presumed dead only once the lease expires, "
                     r"and the run can be resumed from then on$", text)
    assert found, text
    assert 500 < int(found.group(1)) <= 600


def test_a_call_refused_at_the_model_boundary_is_journaled_as_failed(path, tmp_path):
    mem = kelno.Kelno(path, ns="team", actor="agent:me", anon_key="ab" * 32)
    mem.set_anon_policy("team", '{"scope":"memory"}')
    mem.add("tool", json.dumps({"tool_name": "lookup", "kind": "definition", "input_schema": {"type": "object"}}))
    wf = mem.add("workflow", json.dumps({"nodes": ["agent", "lookup"], "edges": [{"src": "agent", "dst": "lookup"}]}))
    seen = tmp_path / "seen"
    cmd = tool_script(tmp_path, f"open({str(seen)!r}, 'a').write(json.dumps(args) + '\\n')\nprint('{{}}')\n")
    # The model invents a placeholder no grain of the run ever carried.
    with ScriptedOllama([ollama_reply(tool_calls=[ollama_call("c1", "lookup", {"who": "[PERSON_7f3a]"})]),
                         ollama_reply(content="done")]) as model:
        session = mem.run_start(wf, "r1", tool_cmd=cmd, model="ollama:fake", base_url=model.url)
    assert json.loads(session)["finished"] == "Completed", session
    refused = [r for r in results(mem, "r1") if r["status"] == "failed"]
    assert len(refused) == 1 and refused[0]["tool_name"] == "lookup"
    assert refused[0]["failure_detail"].startswith("the model produced placeholder this run cannot resolve: "
                                                   "[PERSON_7f3a]")
    assert refused[0]["failure_cause"] == "executor_error"
    # The placeholder never reached the tool; only the plan's own lookup node ran.
    assert "[PERSON_7f3a]" not in seen.read_text()
    report = json.loads(mem.run_verify("r1"))
    assert report["verified"] is True, report
    assert json.loads(mem.run_shadow(["r1"]))["all_consistent"] is True
    rehearsal = json.loads(mem.run_shadow(["r1"], plan=wf))
    assert rehearsal["runs"][0]["verdict"] == "same", rehearsal
