"""Erasing a run's records stays possible, and run_verify reports it: each
record of the machinery a principal with `delete` forgets from a parked or a
finished run turns the verification false with a step naming what the record
was, and run_inspect and run_resume still agree on the run's phase."""
import json
import re

import pytest

import kelno
from run_fixtures import grains, plan, tool_script


ERASED = re.compile(r"^the journal lacks the checkpoint of superstep \d+ ([0-9a-f]{64}), erased by ")


def start_gated(mem, tmp_path, run_id):
    """`a` (a host tool) then `approve` (an approval ask) the run parks on."""
    wf = plan(mem, ["a", "approve"], [("a", "approve")], defs={"approve": {"executor_kind": "client"}})
    cmd = tool_script(tmp_path, "print('{}')\n")
    session = json.loads(mem.run_start(wf, run_id, tool_cmd=cmd))
    return session["parked"]["asks"][0]["tool_call_id"], cmd


def parked_run(mem, tmp_path):
    """Parked on its ask, with a steering input queued and a pause asked for."""
    start_gated(mem, tmp_path, "r1")
    mem.run_input("r1", "note")
    mem.run_pause("r1", "hold")


def finished_run(mem, tmp_path):
    """Answered and driven to its end, a steering input delivered on the way."""
    ask, cmd = start_gated(mem, tmp_path, "r1")
    mem.run_input("r1", "note")
    mem.run_respond("r1", ask, '{"ok": true}', "user:bob")
    assert json.loads(mem.run_resume("r1", tool_cmd=cmd))["finished"] == "Completed"


def effect(node, status):
    return lambda g: g["fields"].get("node") == node and g["fields"].get("status") == status


def relation(name):
    return lambda g: g["fields"].get("relation") == name


def newest_checkpoint(records):
    """The last of the highest superstep, as the journal orders them."""
    checkpoints = [g for g in records if g["fields"].get("checkpoint") is True]
    return sorted(checkpoints, key=lambda g: g["fields"]["superstep"])[-1]


def outcome_record(g):
    return g["fields"].get("observation_kind") == "run_outcome"


# (run, what the record is called, how it is found: a test of one grain or a
# pick from the run's grains, the namespace it lives in).
CASES = [
    ("parked", "the effect intent of node 'a'", effect("a", "pending"), None),
    ("parked", "an effect record of node 'a'", effect("a", "completed"), None),
    ("parked", "the ask's intent of node 'approve'", effect("approve", "pending"), None),
    ("parked", "a steering input", relation("mg:run_input"), None),
    ("parked", "a pause record", relation("mg:run_pause"), None),
    ("parked", "the checkpoint of superstep 2", newest_checkpoint, None),
    ("finished", "the effect intent of node 'a'", effect("a", "pending"), None),
    ("finished", "the ask's intent of node 'approve'", effect("approve", "pending"), None),
    ("finished", "an answer to an ask of node 'approve'", effect("approve", "completed"), None),
    ("finished", "a steering input", relation("mg:run_input"), None),
    ("finished", "the checkpoint of superstep 2", newest_checkpoint, None),
    ("finished", "the run_outcome record", outcome_record, "agent:harness"),
]


def pick(mem, find, ns):
    records = grains(mem, "r1", ns=ns)
    if find is newest_checkpoint:
        return find(records)
    [record] = [g for g in records if find(g)]
    return record


@pytest.mark.parametrize("run, what, find, ns", CASES, ids=[f"{c[0]}: {c[1]}" for c in CASES])
def test_an_erased_record_of_a_run_is_reported_by_name(tmp_path, run, what, find, ns):
    mem = kelno.Kelno(str(tmp_path / "m.db"), ns="team", actor="agent:me")
    (parked_run if run == "parked" else finished_run)(mem, tmp_path)
    assert json.loads(mem.run_verify("r1"))["verified"] is True
    phase = json.loads(mem.run_inspect("r1"))["phase"]
    assert phase in ("open", "finished")
    record = pick(mem, find, ns)

    mem.forget(record["hash"])
    report = json.loads(mem.run_verify("r1"))
    assert report["verified"] is False, report
    # The handle acts as the memory's local user; the erasure is on record as
    # that user's.
    expected = f"the journal lacks {what} {record['hash']}, erased by user:local (delete): a record of the run was erased"
    assert [s for s in report["steps"] if s["verdict"] == expected and not s["ok"]], report
    assert json.loads(mem.run_shadow(["r1"]))["all_consistent"] is False
    # What an inspection shows and what a resume does agree: a run shown
    # finished is not driven again (a run whose terminal checkpoint is gone
    # still has its outcome record), one shown unfinished is not finished.
    inspected = json.loads(mem.run_inspect("r1"))["phase"]
    assert (inspected == "finished") == (phase == "finished"), inspected
    try:
        resumed = json.loads(mem.run_resume("r1"))
    except ValueError as refused:
        resumed = {"refused": str(refused)}
    if phase == "finished":
        assert resumed.get("finished") == "Completed" or resumed["refused"].startswith(
            "RUN-E016: journal tainted: run 'r1' finished (its outcome record says completed) but its terminal "
            "checkpoint is no longer stored"), resumed
    else:
        assert "parked" in resumed, resumed


def test_erasing_a_hosts_grain_that_names_a_run_reports_nothing(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "m.db"), ns="team", actor="agent:me")
    finished_run(mem, tmp_path)
    note = mem.add("fact", json.dumps({"subject": "u1", "relation": "saw", "object": "r1", "run_id": "r1"}))
    mem.forget(note)
    assert json.loads(mem.run_verify("r1"))["verified"] is True


def test_one_erasure_of_several_runs_records_is_reported_to_each_run(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "m.db"), ns="team", actor="agent:me")
    wf = plan(mem, ["a"])
    cmd = tool_script(tmp_path, "print('{}')\n")
    for run in ("r1", "r2"):
        assert json.loads(mem.run_start(wf, run, tool_cmd=cmd))["finished"] == "Completed"
    checkpoints = {run: {g["hash"] for g in grains(mem, run) if g["fields"].get("checkpoint") is True}
                   for run in ("r1", "r2")}
    # A retention sweep of every checkpoint in the namespace, in one erasure.
    erased = json.loads(mem.forget_older_than(2**62, ns="team", grain_type="state"))
    assert erased["grains_erased"] == 4
    for run, hashes in checkpoints.items():
        report = json.loads(mem.run_verify(run))
        named = {m.group(1) for s in report["steps"] if (m := ERASED.search(s["verdict"]))}
        assert report["verified"] is False and named == hashes, report
