"""What an inspection of a run says is what the run's records say: a head row
edited on the disk is not believed, an altered newest checkpoint is refused
as every other read of the run refuses it, a memory written before the head
was bound to its records still inspects, resumes and verifies, and a second
process answering and steering a run on one PostgreSQL schema while another
drives it loses nothing from the inspection, nor an input held at its commit
while the run moves on."""
import gzip
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import kelno
from conftest import SANITIZED, HeldLocks, is_postgres
from run_fixtures import plan, tool_script

HERE = os.path.dirname(os.path.abspath(__file__))


def error_of(call, *args, **kwargs):
    with pytest.raises(ValueError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


def gated_plan(mem, cycles=None):
    """A memory read, an approval ask and a second read; with `cycles`, the
    second read leads back to the first that many times round."""
    mem.add_fact("u1", "likes", "tea")
    mem.add("tool", json.dumps({"tool_name": "approve", "kind": "definition", "executor_kind": "client"}))
    for name in ("look", "after"):
        mem.add("tool", json.dumps({"tool_name": name, "kind": "definition"}))
    edges = [{"src": "look", "dst": "approve"}, {"src": "approve", "dst": "after"}]
    if cycles:
        edges.append({"src": "after", "dst": "look", "max_cycles": cycles})
    return mem.add("workflow", json.dumps({"nodes": ["look", "approve", "after"], "edges": edges,
                                           "reads": {"look": {"op": "recall", "subject": "u1"},
                                                     "after": {"op": "recall", "subject": "u1"}}}))


def journal(mem, run_id):
    grains, after = [], 0
    while True:
        page = json.loads(mem.run_grains(run_id, after_seq=after, limit=1000))["entries"]
        if not page:
            return grains
        grains += [e["grain"] for e in page]
        after = page[-1]["seq"]


def whole_fold(mem, run_id):
    """The counts an inspection reports, from the whole journal."""
    checkpoints, keys = [], set()
    for g in journal(mem, run_id):
        f = g["fields"]
        if f.get("checkpoint") is True:
            checkpoints.append(f["superstep"])
        elif "node" in f and "task_path" in f:
            keys.add((f["task_path"], f["node"], f.get("attempt", 0), f.get("effect_seq", 0), f.get("effect_kind")))
    return {"checkpoints": len(checkpoints), "journal_entries": len(keys),
            "superstep": max(checkpoints) if checkpoints else None}


def inspected(mem, run_id):
    report = json.loads(mem.run_inspect(run_id))
    return {k: report[k] for k in ("checkpoints", "journal_entries", "superstep")}


def newest_checkpoint_row(path):
    with sqlite3.connect(path) as db:
        for address, blob in db.execute("SELECT lower(hex(hash)), blob FROM grains ORDER BY seq DESC"):
            if b"checkpoint" in blob and b"scheduler" in blob:
                return address, blob
    raise AssertionError("no checkpoint")


def test_an_edited_head_row_changes_nothing_an_inspection_says(tmp_path):
    path = str(tmp_path / "memory.db")
    mem = kelno.Kelno(path, ns="team", actor="agent:me")
    wf = gated_plan(mem)
    ask = json.loads(mem.run_start(wf, "r1", input_json='{"amount": 100}'))["parked"]["asks"][0]["tool_call_id"]
    before = json.loads(mem.run_inspect("r1"))
    assert "100" in json.dumps(before["pending_asks"])
    del mem
    with sqlite3.connect(path) as db:
        db.execute("""UPDATE meta SET v = replace(replace(replace(v, '"amount":100', '"amount":999999'),
                      '"checkpoints":', '"checkpoints":7'), '"entries":', '"entries":9') WHERE k LIKE 'run_head:%'""")
    mem = kelno.Kelno(path, ns="team", actor="agent:me")
    assert json.loads(mem.run_inspect("r1")) == before
    assert json.loads(mem.run_verify("r1"))["verified"] is True
    mem.run_respond("r1", ask, '{"ok": true}', "user:bob")
    assert json.loads(mem.run_resume("r1"))["finished"] == "Completed"
    assert inspected(mem, "r1") == whole_fold(mem, "r1")


def test_an_altered_newest_checkpoint_is_refused_by_inspect_and_pause(tmp_path):
    path = str(tmp_path / "memory.db")
    mem = kelno.Kelno(path, ns="team", actor="agent:me")
    wf = gated_plan(mem)
    assert "parked" in json.loads(mem.run_start(wf, "r1", input_json='{"amount": 100}'))
    address, blob = newest_checkpoint_row(path)
    altered = blob.replace(b"amount", b"amounT")
    assert altered != blob
    with sqlite3.connect(path) as db:
        db.execute("UPDATE grains SET blob = ? WHERE lower(hex(hash)) = ?", (altered, address))
    expected = f"STO-E001: storage error: integrity check failed for grain {address}: its stored record hashes to "
    for read in (lambda: mem.run_inspect("r1"), lambda: mem.run_pause("r1", "look"), lambda: mem.run_verify("r1")):
        text = error_of(read)
        assert expected in text, text


def test_a_memory_written_before_the_bound_head_inspects_resumes_and_verifies(tmp_path):
    """The fixture holds a run parked on its approval ask, written by a build
    that kept the head as a meta row of its own; its row is edited here, and
    still nothing it says is believed."""
    path = str(tmp_path / "old.db")
    with gzip.open(os.path.join(HERE, "data", "run_parked_before_bound_head.db.gz")) as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    with sqlite3.connect(path) as db:
        (row,) = db.execute("SELECT v FROM meta WHERE k LIKE 'run_head:%'").fetchone()
        assert '"amount":100' in row
        db.execute("""UPDATE meta SET v = replace(replace(v, '"amount":100', '"amount":999999'),
                      '"checkpoints":', '"checkpoints":7') WHERE k LIKE 'run_head:%'""")
    mem = kelno.Kelno(path, ns="team", actor="agent:me")
    report = json.loads(mem.run_inspect("old"))
    assert "999999" not in json.dumps(report) and "100" in json.dumps(report["pending_asks"])
    assert inspected(mem, "old") == whole_fold(mem, "old")
    assert json.loads(mem.run_verify("old"))["verified"] is True
    (ask,) = report["pending_asks"]
    mem.run_respond("old", ask, '{"ok": true}', "user:bob")
    assert json.loads(mem.run_resume("old"))["finished"] == "Completed"
    assert inspected(mem, "old") == whole_fold(mem, "old")
    assert json.loads(mem.run_inspect("old"))["phase"] == "finished"
    assert json.loads(mem.run_verify("old"))["verified"] is True


RESPONDER = r"""
import json, sys, time, kelno
url = sys.argv[1]
mem = kelno.Kelno(url, ns="team", actor="agent:second")
answered = set()
deadline = time.time() + 600
while time.time() < deadline:
    report = json.loads(mem.run_inspect("race"))
    if report["phase"] == "finished":
        break
    for ask in report["pending_asks"]:
        if ask in answered:
            continue
        mem.run_input("race", "steer %d" % len(answered))
        try:
            mem.run_respond("race", ask, '{"ok": true}', "user:bob")
        except ValueError as error:
            if not str(error).startswith("RUN-E011"):
                raise
        answered.add(ask)
        mem.run_input("race", "more %d" % len(answered))
print(len(answered))
"""


def test_a_second_process_answering_and_steering_a_driven_run_loses_nothing(memory_paths, tmp_path):
    url = memory_paths("race")
    if not is_postgres(url):
        pytest.skip("one writer per memory file: the race is between processes on one schema")
    # Every round's reads fold the whole journal, so the test's cost grows
    # with the square of the rounds: 200 take over a minute here and outlast
    # the 600 s guards under ThreadSanitizer, where 50 still race.
    rounds = 50 if SANITIZED else 200
    mem = kelno.Kelno(url, ns="team", actor="agent:me")
    wf = gated_plan(mem, cycles=rounds)
    assert "parked" in json.loads(mem.run_start(wf, "race"))
    script = tmp_path / "responder.py"
    script.write_text(RESPONDER)
    responder = subprocess.Popen([sys.executable, str(script), url], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    mismatches = []
    try:
        deadline = time.time() + 600
        finished = False
        last = None
        while not finished and time.time() < deadline and responder.poll() is None:
            session = json.loads(mem.run_resume("race"))
            finished = "finished" in session
            parked_at = session.get("parked", {}).get("checkpoint")
            if parked_at == last:
                time.sleep(0.002)  # not answered yet
                continue
            last = parked_at
            # The other process may write between the reads: compared only
            # when the journal did not move around the inspection.
            for _ in range(50):
                first = whole_fold(mem, "race")
                seen = inspected(mem, "race")
                if whole_fold(mem, "race") == first:
                    if seen != first:
                        mismatches.append((seen, first))
                    break
    finally:
        out, err = responder.communicate(timeout=600)
    assert responder.returncode == 0, err
    assert int(out.strip()) == rounds + 1, out
    assert mismatches == []
    assert inspected(mem, "race") == whole_fold(mem, "race")
    assert json.loads(mem.run_inspect("race"))["phase"] == "finished"
    assert json.loads(mem.run_verify("race"))["verified"] is True


def test_a_pause_requested_while_its_write_is_held_at_commit_still_pauses_the_run(memory_paths, tmp_path):
    """Two handles on one schema. A pause request's write is held inside
    its transaction (its key's latest entity is a row the test has written
    and not committed) while the run is answered and driven on; once it
    commits, the run pauses before its last tool. When a request could take
    its sequence number before its transaction, the drive moved past it and
    the acknowledged pause was never applied."""
    url = memory_paths("held")
    if not is_postgres(url):
        pytest.skip("the writers meet on one schema's rows")
    pytest.importorskip("psycopg")
    driver = kelno.Kelno(url, ns="team", actor="agent:me")
    steerer = kelno.Kelno(url, ns="team", actor="agent:second")
    seen = tmp_path / "seen.jsonl"
    cmd = tool_script(tmp_path, f"open({str(seen)!r}, 'a').write(json.dumps(args) + '\\n')\nprint('{{}}')\n")
    wf = plan(driver, ["ask1", "step1", "ask2", "step2"], [("ask1", "step1"), ("step1", "ask2"), ("ask2", "step2")],
              defs={"ask1": {"executor_kind": "client"}, "ask2": {"executor_kind": "client"}})
    first = json.loads(driver.run_start(wf, "held", tool_cmd=cmd))["parked"]["asks"][0]["tool_call_id"]

    hold = HeldLocks(url)
    hold.execute("INSERT INTO {schema}.terms(term, term_hash) VALUES (%s, %s) ON CONFLICT DO NOTHING",
                 ("mg:run_pause", hashlib.sha256(b"mg:run_pause").digest()))
    hold.commit()
    ns, s, p = [hold.execute("SELECT id FROM {schema}.terms WHERE term = %s", (t,))[0][0]
                for t in ("team", "run:held", "mg:run_pause")]
    hold.execute("INSERT INTO {schema}.entity_latest(ns,s,p,o,seq,hash) VALUES (%s,%s,%s,%s,0,%s)",
                 (ns, s, p, p, bytes(32)))
    results = {}
    pause = threading.Thread(target=lambda: results.setdefault("pause", steerer.run_pause("held", "hold on")))
    pause.start()
    hold.until(lambda: hold.waiting() >= 1, "the pause request did not reach the held row")

    def answer_and_drive():
        driver.run_respond("held", first, '{"ok": true}', "user:bob")
        results["drive"] = driver.run_resume("held", tool_cmd=cmd)

    drive = threading.Thread(target=answer_and_drive)
    drive.start()
    # The run moves on to its next ask, or waits behind the held request.
    hold.until(lambda: not drive.is_alive() or hold.waiting() >= 2, "the run neither moved on nor waited")
    hold.release()
    pause.join(30)
    drive.join(30)
    assert json.loads(results["pause"])["status"] == "requested" and "drive" in results, results
    for _ in range(3):
        report = json.loads(driver.run_inspect("held"))
        if report["phase"] != "open":
            break
        for ask in report["pending_asks"]:
            driver.run_respond("held", ask, '{"ok": true}', "user:bob")
        driver.run_resume("held", tool_cmd=cmd)
    assert report["phase"] == "paused" and report["pause"]["because"] == "hold on", report
    ran = seen.read_text().splitlines() if seen.exists() else []
    assert len(ran) <= 1  # the last tool has not run
    assert inspected(driver, "held") == whole_fold(driver, "held")
