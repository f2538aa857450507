"""trigger_pause and trigger_resume: this host's state row of a trigger."""
import json
import sqlite3

import pytest

import kelno


@pytest.fixture
def setup(tmp_path):
    path = str(tmp_path / "memory.db")
    mem = kelno.Kelno(path)
    workflow = mem.add("workflow", json.dumps({"nodes": ["a"]}))
    trigger = mem.add("trigger", json.dumps({"kind": "webhook", "workflow": workflow}))
    return mem, path, trigger


def state_row(path, trigger):
    with sqlite3.connect(path) as db:
        row = db.execute("SELECT v FROM meta WHERE k = ?", ("trg:" + trigger,)).fetchone()
    return row[0] if row else None


def test_pause_then_resume_writes_the_row(setup):
    mem, path, trigger = setup
    assert state_row(path, trigger) is None
    paused = mem.trigger_pause(trigger[:8], "maintenance window")
    assert paused == json.dumps({"because": "maintenance window", "paused": True, "trigger": trigger},
                                separators=(",", ":"))
    assert state_row(path, trigger) == '{"fence":0,"paused":true,"exhausted":false,"consecutive_failures":0}'
    resumed = json.loads(mem.trigger_resume(trigger, "done"))
    assert resumed["paused"] is False
    assert state_row(path, trigger) == '{"fence":0,"paused":false,"exhausted":false,"consecutive_failures":0}'


@pytest.mark.parametrize("trigger, because, message", [
    (None, "  ", "VAL-E001: validation error: because is required: pausing a standing rule is an auditable act"),
    ("ffff", "x", "TRG-E001: malformed trigger declaration: no trigger matching 'ffff' in shared"),
])
def test_refusals_leave_no_row(setup, trigger, because, message):
    mem, path, real = setup
    with pytest.raises(ValueError) as caught:
        mem.trigger_pause(trigger or real, because)
    assert str(caught.value) == message
    assert state_row(path, real) is None
