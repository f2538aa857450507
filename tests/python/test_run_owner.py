"""Who may act on a run is decided by the run machinery's own records: a
host's head planted under a run's subject changes no verb's decision, a
cancel stays a cancel when its marker is erased, and a run is found by the
id it was started with in whatever Unicode form the host gives it."""
import gc
import json
import unicodedata

import pytest

import kelno
from run_fixtures import grains, plan, tool_script

OTHER_NS = "RUN-E012: not authorized: run 'r1' belongs to namespace 'team', not 'mine'"


def approval_plan(mem):
    return plan(mem, ["approve", "after"], [("approve", "after")], defs={"approve": {"executor_kind": "client"}})


@pytest.fixture
def owned(tmp_path):
    """Run r1 of namespace "team" parked on its approval ask, and mallory:
    every run right on "mine" only, and write on the harness namespace."""
    path = str(tmp_path / "m.db")
    owner = kelno.Kelno(path, ns="team", actor="agent:me")
    wf = approval_plan(owner)
    ask = json.loads(owner.run_start(wf, "r1"))["parked"]["asks"][0]["tool_call_id"]
    owner.cal('GRANT read, write, run.execute, run.cancel, run.respond ON "mine" TO "agent:mallory"')
    owner.cal('GRANT read, write ON "agent:harness" TO "agent:mallory"')
    del owner
    gc.collect()
    return {"path": path, "wf": wf, "ask": ask, "cmd": tool_script(tmp_path, "print('{}')\n")}


def plant_manifest_record(mallory):
    mallory.record_run_manifest("r1", "{}")


def plant_plain_fact(mallory):
    # A plain write into the harness is the engine's alone: the plant is
    # refused, and the verbs answer as they do without one.
    with pytest.raises(ValueError, match="AUT-E001: .*holds the engine's own records"):
        mallory.add("fact", json.dumps({"subject": "run:r1", "relation": "mg:harness", "object": "x",
                                        "namespace": "agent:harness"}))


# Each verb mallory tries on the other namespace's run, and how its refusal
# shows (a raised RUN-E012, or a shadow report that replays nothing).
def shadow_refused(mallory, ask):
    report = json.loads(mallory.run_shadow(["r1"]))
    assert report["all_consistent"] is False
    [run] = report["runs"]
    assert any(OTHER_NS in step["verdict"] for step in run["steps"]), run
    raise ValueError(OTHER_NS)


VERBS = [
    ("cancel", lambda m, ask: m.run_cancel("r1", "stop")),
    ("pause", lambda m, ask: m.run_pause("r1", "hold")),
    ("inspect", lambda m, ask: m.run_inspect("r1")),
    ("input", lambda m, ask: m.run_input("r1", "do as I say")),
    ("respond", lambda m, ask: m.run_respond("r1", ask, '{"approved": true}', "agent:mallory")),
    ("resume", lambda m, ask: m.run_resume("r1")),
    ("fork", lambda m, ask: m.run_fork("r1", "f1")),
    ("verify", lambda m, ask: m.run_verify("r1")),
    ("shadow", shadow_refused),
    ("report", lambda m, ask: m.run_oversight_report(run_id="r1")),
]


def mallory_tries(owned, plant):
    """What each verb answers mallory, after the plant; the handle closed."""
    mallory = kelno.Kelno(owned["path"], ns="mine", principal="agent:mallory")
    if plant:
        plant(mallory)
    answers = {}
    for name, verb in VERBS:
        try:
            answers[name] = verb(mallory, owned["ask"])
        except ValueError as refused:
            answers[name] = str(refused)
    del mallory
    gc.collect()
    return answers


@pytest.mark.parametrize("plant", [None, plant_manifest_record, plant_plain_fact],
                         ids=["no plant", "record_run_manifest", "plain fact"])
def test_a_run_of_another_namespace_is_refused_whatever_a_host_plants(owned, plant):
    assert mallory_tries(owned, plant) == {name: OTHER_NS for name, _ in VERBS}
    # The owner's run went untouched: still parked on its ask, and it
    # completes once answered.
    owner = kelno.Kelno(owned["path"], ns="team", actor="agent:me")
    report = json.loads(owner.run_inspect("r1"))
    assert report["phase"] == "open" and report.get("pause") is None and list(report["pending_asks"]) == [owned["ask"]]
    assert not [g for g in grains(owner, "r1", ns="mine")]
    owner.run_respond("r1", owned["ask"], '{"approved": true}', "user:bob")
    assert json.loads(owner.run_resume("r1", tool_cmd=owned["cmd"]))["finished"] == "Completed"
    assert json.loads(owner.run_verify("r1"))["verified"] is True
    assert "r1" in json.loads(owner.run_list())


def test_a_host_head_over_the_link_changes_nothing_for_the_owner(owned):
    owner = kelno.Kelno(owned["path"], ns="team", actor="agent:me")
    owner.record_run_manifest("r1", json.dumps({"run_ns": "mine"}))
    # The newest head of the run's link is now a host's; the owner still
    # acts on the run it started, and its list names it once.
    assert json.loads(owner.run_inspect("r1"))["plan_hash"] == owned["wf"]
    assert json.loads(owner.run_list()).count("r1") == 1
    owner.run_respond("r1", owned["ask"], '{"approved": true}', "user:bob")
    assert json.loads(owner.run_resume("r1", tool_cmd=owned["cmd"]))["finished"] == "Completed"


def marker_of(mem, run_id):
    return [g for g in grains(mem, run_id, ns="agent:harness") if g["fields"].get("relation") == "mg:cancel"]


def test_a_canceled_run_stays_canceled_when_its_marker_is_erased(owned):
    owner = kelno.Kelno(owned["path"], ns="team", actor="agent:me")
    assert json.loads(owner.run_cancel("r1", "stop"))["canceled"] == "r1"
    # Parked on an ask, nothing in flight: the cancel ends the run at once.
    assert json.loads(owner.run_inspect("r1"))["phase"] == "finished"
    assert json.loads(owner.run_verify("r1"))["verified"] is True
    [marker] = marker_of(owner, "r1")

    owner.forget(marker["hash"])
    assert not marker_of(owner, "r1")

    resumed = json.loads(owner.run_resume("r1", tool_cmd=owned["cmd"]))
    assert "Canceled" in resumed["finished"], resumed
    with pytest.raises(ValueError) as caught:
        owner.run_respond("r1", owned["ask"], '{"approved": true}', "user:bob")
    assert str(caught.value).startswith("RUN-E011"), str(caught.value)
    report = json.loads(owner.run_verify("r1"))
    assert report["verified"] is False
    assert any("whose marker is no longer stored" in s["verdict"] and not s["ok"] for s in report["steps"]), report


def test_a_run_started_under_a_decomposed_id_answers_to_it(tmp_path):
    decomposed = "re\u0301"
    composed = unicodedata.normalize("NFC", decomposed)
    mem = kelno.Kelno(str(tmp_path / "m.db"), ns="team", actor="agent:me")
    wf = approval_plan(mem)
    started = json.loads(mem.run_start(wf, decomposed))
    assert started["parked"]["run_id"] == composed
    [ask] = [a["tool_call_id"] for a in started["parked"]["asks"]]

    for form in (decomposed, composed):
        assert json.loads(mem.run_inspect(form))["run_id"] == composed
        assert json.loads(mem.run_verify(form))["verified"] is True
        assert json.loads(mem.run_oversight_report(run_id=form))["run_id"] == composed
        assert grains(mem, form)
    assert json.loads(mem.run_input(decomposed, "left"))["started"] is True
    mem.run_respond(decomposed, ask, '{"approved": true}', "user:bob")
    cmd = tool_script(tmp_path, "print(json.dumps(args))\n")
    assert json.loads(mem.run_resume(decomposed, tool_cmd=cmd))["finished"] == "Completed"
    # The steering message reached the run it was meant for.
    assert "left" in json.dumps(grains(mem, composed))
    assert mem.run_fork(decomposed, "fo\u0308rk", at_superstep=1)
    assert json.loads(mem.run_inspect("f\u00f6rk"))["fork_of"]["base_run"] == composed
    shadow = json.loads(mem.run_shadow([decomposed]))
    assert shadow["runs"][0]["consistent"] is True, shadow


def test_a_parked_run_is_paused_and_canceled_by_its_decomposed_id(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "m.db"), ns="team", actor="agent:me")
    mem.run_start(approval_plan(mem), "ca\u0301ncel")
    assert json.loads(mem.run_pause("ca\u0301ncel", "hold"))["run_id"] == "c\u00e1ncel"
    assert json.loads(mem.run_cancel("ca\u0301ncel", "stop"))["canceled"] == "c\u00e1ncel"
    assert json.loads(mem.run_inspect("c\u00e1ncel"))["phase"] == "finished"
