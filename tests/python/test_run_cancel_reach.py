"""What a cancel reaches and what its receipt says: the named run and the
runs that are its subgraph children by the machinery's own records, at any
depth, and no run whose id merely looks like a child's; a cancel folded into
the drain of an answered ask verifies; a cancel of a run whose lease a killed
driver still holds says it has not ended the run, and drains it once the
lease expires."""
import gc
import gzip
import json
import os
import shutil
import signal
import sqlite3
import time

import pytest

import kelno
from run_fixtures import driver_process, plan, tool_script

HERE = os.path.dirname(os.path.abspath(__file__))
APPROVAL = {"approve": {"executor_kind": "client"}}


def gate(mem):
    return plan(mem, ["approve"], defs=APPROVAL)


def parked(session):
    return "parked" in json.loads(session)


def finished(session):
    return json.loads(session).get("finished", "")


def open_memory(path, ns="team", **kw):
    return kelno.Kelno(path, ns=ns, **(kw or {"actor": "agent:me"}))


# (the run canceled, the run left alone): an id of a child's length that no
# parent's journal names (a host may not take the lowercase hex form itself),
# and the canceller's own run in the same namespace as the other run or in
# another one.
TILDE_CASES = [
    ("job", "job~0123456789ABCDEF", "team"),
    ("nightly", "nightly~2026-12-18T00:00", "team"),
    ("job", "job~0123456789ABCDEF", "mine"),
    ("nightly", "nightly~2026-12-18T00:00", "mine"),
]


@pytest.mark.parametrize("canceled, bystander, canceller_ns", TILDE_CASES,
                         ids=["upper hex, same ns", "other bytes, same ns", "upper hex, other ns",
                              "other bytes, other ns"])
def test_a_cancel_reaches_no_run_whose_id_only_looks_like_its_childs(tmp_path, canceled, bystander, canceller_ns):
    path = str(tmp_path / "m.db")
    owner = open_memory(path)
    assert parked(owner.run_start(gate(owner), bystander))
    owner.cal('GRANT read, write, run.execute, run.cancel ON "mine" TO "agent:b"')
    if canceller_ns == "mine":
        del owner
        gc.collect()
        canceller = open_memory(path, ns="mine", principal="agent:b")
    else:
        canceller = owner
    assert parked(canceller.run_start(gate(canceller), canceled))
    assert json.loads(canceller.run_cancel(canceled, "stop"))["canceled"] == canceled
    assert json.loads(canceller.run_inspect(canceled))["phase"] == "finished"
    del canceller
    owner = None
    gc.collect()

    owner = open_memory(path)
    # The bystander is still parked on its own ask: it can be paused, and a
    # resume parks it again rather than finishing it as canceled.
    assert json.loads(owner.run_pause(bystander, "look"))["status"] == "requested"
    assert parked(owner.run_resume(bystander))
    assert json.loads(owner.run_inspect(bystander))["phase"] == "open"
    assert json.loads(owner.run_verify(bystander))["verified"] is True


def nested(mem):
    """P runs the plan `mid`, whose node runs `inner`, which parks on an
    approval ask: a chain of three runs, each a subgraph child of the one
    above by its parent's journal."""
    mem.add("tool", json.dumps({"tool_name": "approve", "kind": "definition", "executor_kind": "client"}))
    inner = mem.add("workflow", json.dumps({"nodes": ["approve"]}))
    mid = mem.add("workflow", json.dumps({"nodes": ["inner"], "bindings": {"inner": inner}}))
    return mem.add("workflow", json.dumps({"nodes": ["mid"], "bindings": {"mid": mid}}))


def chain_of(mem, top):
    runs = [r for r in json.loads(mem.run_list()) if r == top or r.startswith(top + "~")]
    return sorted(runs, key=len)


def test_a_cancel_reaches_every_real_descendant(tmp_path):
    mem = open_memory(str(tmp_path / "m.db"))
    assert parked(mem.run_start(nested(mem), "P"))
    top, child, grandchild = chain_of(mem, "P")
    assert grandchild.startswith(child + "~") and child.startswith(top + "~")
    mem.run_cancel("P", "stop")
    # A pause of a descendant meets the ancestor's marker, and its next
    # drive ends it canceled by the ancestor's canceller.
    for run in (grandchild, child):
        with pytest.raises(ValueError) as refused:
            mem.run_pause(run, "look")
        assert str(refused.value).startswith("RUN-E029") and "a cancel by agent:me is pending" in str(refused.value)
    assert finished(mem.run_resume(grandchild)) == 'Canceled { by: "agent:me", reason: "stop" }'
    for run in (top, child, grandchild):
        assert json.loads(mem.run_verify(run))["verified"] is True, run


def test_a_cancel_after_an_answer_is_drained_and_verifies(tmp_path):
    mem = open_memory(str(tmp_path / "m.db"))
    ran = tmp_path / "ran"
    cmd = tool_script(tmp_path, f"open({str(ran)!r}, 'a').write('ran')\nprint('{{}}')\n")
    wf = plan(mem, ["approve", "after"], [("approve", "after")], defs=APPROVAL)
    ask = json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))["parked"]["asks"][0]["tool_call_id"]
    mem.run_respond("r1", ask, '{"ok": true}', "user:bob")
    receipt = json.loads(mem.run_cancel("r1", "stop"))
    assert not ran.exists()
    report = json.loads(mem.run_verify("r1"))
    assert report["verified"] is True, report
    assert json.loads(mem.run_shadow(["r1"]))["all_consistent"] is True
    assert receipt == {"canceled": "r1", "outcome": "canceled", "status": "drained"}


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def killed_while_slow_runs(path, tmp_path, nodes):
    """r1 runs `nodes` in a chain that ends with `slow`; its driver is killed
    while `slow` runs, so its lease stays held and its newest checkpoint is
    the idle one after the nodes before `slow` (none when `slow` is first)."""
    started = tmp_path / "started"
    cmd = tool_script(tmp_path, f"if os.environ['KELNO_TOOL_NAME'] == 'slow':\n"
                                f"    open({str(started)!r}, 'w').write(str(os.getpid()))\n"
                                f"    import time; time.sleep(60)\n"
                                f"print('{{}}')\n")
    owner = open_memory(path)
    wf = plan(owner, nodes, list(zip(nodes, nodes[1:])))
    # One writer per memory file: the driver process takes it over.
    del owner
    gc.collect()
    driver = driver_process(path, f"run_start({wf!r}, 'r1', tool_cmd={cmd!r})")
    tool_pid = None
    try:
        for _ in range(600):
            if started.exists() and started.read_text():
                tool_pid = int(started.read_text())
                break
            assert driver.poll() is None
            time.sleep(0.05)
        assert tool_pid is not None
    finally:
        kill(driver.pid)
        driver.wait()
        if tool_pid is not None:
            kill(tool_pid)


# Killed after its first checkpoint, or before it: a run without any
# checkpoint is drained as well once the lease is free.
@pytest.mark.parametrize("nodes, phase", [(["a", "slow"], "Idle"), (["slow"], None)])
def test_a_cancel_says_it_waits_for_a_killed_drivers_lease(tmp_path, nodes, phase):
    path = str(tmp_path / "m.db")
    killed_while_slow_runs(path, tmp_path, nodes)
    mem = open_memory(path)
    seen = json.loads(mem.run_inspect("r1"))["phase"]
    assert seen == (phase or seen) and seen != "finished", seen
    phase = seen

    receipt = json.loads(mem.run_cancel("r1", "stop"))
    assert receipt["canceled"] == "r1" and receipt["status"] == "pending", receipt
    assert "outcome" not in receipt
    assert receipt["detail"].startswith("RUN-E021: lease on run 'r1' is held by driver 'agent:me#"), receipt
    assert json.loads(mem.run_inspect("r1"))["phase"] == phase

    # Once the lease has expired the cancel drains the run.
    del mem
    gc.collect()
    with sqlite3.connect(path) as db:
        db.execute("UPDATE meta SET v = json_set(v, '$.until_ms', 0) WHERE k = 'runlease:r1'")
    mem = open_memory(path)
    receipt = json.loads(mem.run_cancel("r1", "stop"))
    assert receipt == {"canceled": "r1", "outcome": "canceled", "status": "drained"}, receipt
    assert json.loads(mem.run_inspect("r1"))["phase"] == "finished"
    assert json.loads(mem.run_verify("r1"))["verified"] is True
    # A cancel of a finished run says it changed nothing.
    assert json.loads(mem.run_cancel("r1", "again")) == {"canceled": "r1", "outcome": "canceled",
                                                          "status": "finished"}


def test_a_memory_written_before_opens_resumes_and_verifies(tmp_path):
    """The fixture was written by the build before this one: run P parked at
    the bottom of a chain of two subgraph children, a host's run
    P~0123456789abcdef parked on its own ask, and run `answered`, whose
    answer and cancel that build drained in one step (it called that journal
    diverging)."""
    path = str(tmp_path / "old.db")
    with gzip.open(os.path.join(HERE, "data", "runs_before_cancel_chain.db.gz")) as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    mem = open_memory(path)
    runs = json.loads(mem.run_list())
    assert len(runs) == 5
    for run in runs:
        assert json.loads(mem.run_verify(run))["verified"] is True, run
    assert json.loads(mem.run_inspect("answered"))["phase"] == "finished"
    top, child, grandchild = [r for r in chain_of(mem, "P") if r != "P~0123456789abcdef"]
    mem.run_cancel("P", "stop")
    assert finished(mem.run_resume(grandchild)) == 'Canceled { by: "agent:me", reason: "stop" }'
    assert parked(mem.run_resume("P~0123456789abcdef"))
    for run in (top, child, grandchild, "P~0123456789abcdef"):
        assert json.loads(mem.run_verify(run))["verified"] is True, run
