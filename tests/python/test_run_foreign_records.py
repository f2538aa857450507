"""No principal's records or erasures outside a run's own namespace and
journal decide whether the run completes, cancels or verifies: another
memory's erasure of its own run of the same id, a principal of another
namespace taking the id a plan will give its child, a delete right used on a
parent's records; and a cancel's receipt says what really holds the run."""
import errno
import gc
import json
import os
import threading
import time

import pytest

import kelno
from run_fixtures import grains, plan, tool_script

APPROVAL = {"approve": {"executor_kind": "client"}}


def open_mem(path, ns="team", **kw):
    return kelno.Kelno(str(path), ns=ns, **(kw or {"actor": "agent:me"}))


def refusal(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value)


def closed(*mems):
    for mem in mems:
        del mem
    gc.collect()


def test_another_memorys_erasure_of_its_own_run_never_decides_this_ones(tmp_path):
    cmd = tool_script(tmp_path, "print('{}')\n")

    def parked(name):
        mem = open_mem(tmp_path / name)
        wf = plan(mem, ["approve", "after"], [("approve", "after")], defs=APPROVAL)
        assert "parked" in json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))
        mem.run_input("r1", "note from " + name)
        return mem

    target, other = parked("target.db"), parked("other.db")
    cursor = other.bundle(str(tmp_path / "other-all.mgb"), 0)
    [note] = [g for g in grains(other, "r1") if g["fields"].get("relation") == "mg:run_input"]
    other.forget(note["hash"])
    assert json.loads(other.run_verify("r1"))["verified"] is False
    increment = tmp_path / "other-next.mgb"
    other.bundle(str(increment), cursor)

    target.bundle(str(tmp_path / "before.mgb"), 0)
    message = refusal(lambda: target.import_bundle(str(increment)))
    assert message.startswith("VAL-E001: ") and 'run "r1"' in message and "nothing was imported" in message, message
    target.bundle(str(tmp_path / "after.mgb"), 0)
    assert (tmp_path / "after.mgb").read_bytes() == (tmp_path / "before.mgb").read_bytes()
    assert json.loads(target.run_verify("r1"))["verified"] is True

    # The other memory's own replica takes the increment, and its run is
    # reported erased there as in its source.
    replica = open_mem(tmp_path / "replica.db")
    replica.import_bundle(str(tmp_path / "other-all.mgb"))
    assert replica.import_bundle(str(increment)) > 0
    report = json.loads(replica.run_verify("r1"))
    assert report["verified"] is False
    assert any(note["hash"] in s["verdict"] and "a steering input" in s["verdict"] for s in report["steps"]), report

    # A memory holding no run r1 takes the increment, and a run it starts
    # later under that id is its own: the other memory's erasure is not its.
    fresh = open_mem(tmp_path / "fresh.db")
    assert fresh.import_bundle(str(increment)) > 0
    wf = plan(fresh, ["approve", "after"], [("approve", "after")], defs=APPROVAL)
    assert "parked" in json.loads(fresh.run_start(wf, "r1", tool_cmd=cmd))
    assert json.loads(fresh.run_verify("r1"))["verified"] is True
    closed(target, other, replica, fresh)


def child_plan(mem):
    """P's one node `sub` runs a plan that parks on an approval ask."""
    mem.add("tool", json.dumps({"tool_name": "approve", "kind": "definition", "executor_kind": "client"}))
    inner = mem.add("workflow", json.dumps({"nodes": ["approve"]}))
    return mem.add("workflow", json.dumps({"nodes": ["sub"], "bindings": {"sub": inner}}))


def child_of(mem, parent):
    [child] = [r for r in json.loads(mem.run_list()) if r.startswith(parent + "~")]
    return child


def test_a_host_cannot_take_the_id_a_plan_gives_its_child(tmp_path):
    # The child id is known in advance: the same plan run anywhere derives it.
    scratch = open_mem(tmp_path / "scratch.db")
    assert "parked" in json.loads(scratch.run_start(child_plan(scratch), "P"))
    derived = child_of(scratch, "P")
    del scratch
    gc.collect()

    owner = open_mem(tmp_path / "m.db")
    owner.cal('GRANT read, write, run.execute, run.cancel ON "mine" TO "agent:b"')
    wf = child_plan(owner)
    del owner
    gc.collect()
    squatter = open_mem(tmp_path / "m.db", ns="mine", principal="agent:b")
    gated = plan(squatter, ["approve"], defs=APPROVAL)
    for run_id in (derived, "job~" + derived[-16:]):
        message = refusal(lambda: squatter.run_start(gated, run_id))
        assert message.startswith("RUN-E020: ") and "subgraph child" in message, message
    # An id that only looks like one (other letters after the "~") is the
    # host's to take.
    assert "parked" in json.loads(squatter.run_start(gated, "job~" + derived[-16:].upper()))
    assert "parked" in json.loads(squatter.run_start(gated, "nightly~2026-12-18T00:00"))
    # Nor can a fork take the id.
    message = refusal(lambda: squatter.run_fork("nightly~2026-12-18T00:00", derived, at_superstep=1))
    assert message.startswith("RUN-E020: ") and "subgraph child" in message, message
    del squatter
    gc.collect()

    owner = open_mem(tmp_path / "m.db")
    parked = json.loads(owner.run_start(wf, "P"))["parked"]
    assert child_of(owner, "P") == derived
    owner.run_respond("P", parked["asks"][0]["tool_call_id"], '{"ok": true}', "user:bob")
    assert json.loads(owner.run_resume("P"))["finished"] == "Completed"
    assert json.loads(owner.run_verify("P"))["verified"] is True
    closed(owner)


def test_erasing_a_parents_subgraph_records_never_detaches_the_child_from_its_cancel(tmp_path):
    path = tmp_path / "m.db"
    ran = tmp_path / "ran"
    cmd = tool_script(tmp_path, f"open({str(ran)!r}, 'a').write('x')\nprint('{{}}')\n")
    owner = open_mem(path)
    # The child parks on `approve`; `after` would run once it is answered.
    inner = plan(owner, ["approve", "after"], [("approve", "after")], defs=APPROVAL)
    wf = owner.add("workflow", json.dumps({"nodes": ["sub"], "bindings": {"sub": inner}}))
    ask = json.loads(owner.run_start(wf, "P", tool_cmd=cmd))["parked"]["asks"][0]["tool_call_id"]
    child = child_of(owner, "P")
    owner.cal('GRANT read, delete ON "team" TO "agent:d"')
    records = [g["hash"] for g in grains(owner, "P") if g["fields"].get("node") == "sub"]
    assert len(records) == 2
    del owner
    gc.collect()

    eraser = open_mem(path, principal="agent:d")
    for record in records:
        eraser.forget(record)
    del eraser
    gc.collect()

    owner = open_mem(path)
    assert json.loads(owner.run_cancel("P", "stop"))["status"] == "drained"
    owner.run_respond(child, ask, '{"ok": true}', "user:bob")
    assert json.loads(owner.run_resume(child, tool_cmd=cmd))["finished"] == 'Canceled { by: "agent:me", reason: "stop" }'
    assert json.loads(owner.run_inspect(child))["phase"] == "finished"
    assert not ran.exists()  # nothing of the child ran after the receipt
    # The child's journal verifies as a canceled run, but the link to its
    # parent's journal is gone, and its verification says so.
    report = json.loads(owner.run_verify(child))
    assert report["verified"] is False
    lost = [s["verdict"] for s in report["steps"] if not s["ok"]]
    assert lost == [f"the run is the subgraph child of run 'P' (node 'sub'), whose journal no longer holds its "
                    f"subgraph effect: a record of the parent was erased"], report
    closed(owner)


def open_once_read(fifo, driver, outcome):
    """The FIFO opened for writing once the tool has it open for reading. A
    plain open would wait for ever if the run ended without the tool ever
    reading it (a tool that fails at its start): that fails the test
    instead, with what the run said."""
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            if not driver.is_alive():
                pytest.fail(f"the run ended before its tool read the FIFO: {outcome}")
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return os.fdopen(fd, "w")


def test_a_cancel_of_a_run_another_thread_drives_names_no_takeover(tmp_path):
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)
    ran = tmp_path / "ran"
    # `after` blocks until the test lets it go: while it runs, another thread
    # of this handle is driving the run.
    cmd = tool_script(tmp_path, f"open({str(fifo)!r}).read()\nopen({str(ran)!r}, 'a').write('x')\nprint('{{}}')\n")
    mem = open_mem(tmp_path / "m.db")
    wf = plan(mem, ["approve", "after", "last"], [("approve", "after"), ("after", "last")], defs=APPROVAL)
    ask = json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))["parked"]["asks"][0]["tool_call_id"]
    mem.run_respond("r1", ask, '{"ok": true}', "user:bob")
    outcome = {}
    driver = threading.Thread(target=lambda: outcome.update(session=mem.run_resume("r1", tool_cmd=cmd)))
    driver.start()
    with open_once_read(fifo, driver, outcome) as release:
        receipt = json.loads(mem.run_cancel("r1", "stop"))
        release.write("go")
    driver.join()
    assert receipt["status"] == "pending", receipt
    assert "took it over" not in receipt["detail"] and "lost" not in receipt["detail"], receipt
    assert receipt["detail"] == ("RUN-E021: lease on run 'r1' is held by another driver in this process, which is "
                                 "advancing the run: it ends the run at its next iteration"), receipt
    assert json.loads(outcome["session"])["finished"] == 'Canceled { by: "agent:me", reason: "stop" }'
    assert ran.read_text() == "x"  # `last` never ran
    assert json.loads(mem.run_verify("r1"))["verified"] is True
    closed(mem)


def test_a_memory_written_before_links_named_parents_opens_cancels_and_verifies(tmp_path):
    """The fixture was written by the build before this one: run P parked at
    the bottom of a chain of two subgraph children whose links name no
    parent, and run `erased`, parked, whose steering input was forgotten
    (its erasure record names no link)."""
    import gzip
    import shutil
    path = tmp_path / "old.db"
    here = os.path.dirname(os.path.abspath(__file__))
    with gzip.open(os.path.join(here, "data", "runs_before_parent_links.db.gz")) as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    mem = open_mem(path)
    report = json.loads(mem.run_verify("erased"))
    assert report["verified"] is False
    assert [s["verdict"] for s in report["steps"] if not s["ok"]] == [
        "the journal lacks a steering input 28fa6eb90fb9168302433282f61bd48b859eea83fb29c0a48800a261d53268f5, "
        "erased by user:local (delete): a record of the run was erased"]
    chain = sorted((r for r in json.loads(mem.run_list()) if r.startswith("P")), key=len)
    assert len(chain) == 3
    for run in chain:
        assert json.loads(mem.run_verify(run))["verified"] is True, run
    assert json.loads(mem.run_cancel("P", "stop"))["status"] == "drained"
    assert json.loads(mem.run_resume(chain[-1]))["finished"] == 'Canceled { by: "agent:me", reason: "stop" }'
    for run in chain:
        assert json.loads(mem.run_verify(run))["verified"] is True, run
    closed(mem)
