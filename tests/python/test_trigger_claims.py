"""Claims through trigger_run: the holder and lease a pass writes while a
firing is under way (seen from inside the connector child, which reads the
state row itself), and a claim held by another host."""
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
def path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def mem(path):
    return kelno.Kelno(path, ns="team")


def polling(mem):
    mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    flow = mem.add("workflow", json.dumps({"nodes": ["work"]}))
    return mem.trigger_add(json.dumps({"kind": "polling", "workflow": flow, "connector": "gh",
                                       "interval_secs": 60}), "poll")


def put_state(path, trigger, **fields):
    row = {"fence": 0, "paused": False, "exhausted": False, "consecutive_failures": 0}
    row.update(fields)
    with sqlite3.connect(path) as db:
        db.execute("INSERT OR REPLACE INTO meta (k, v) VALUES (?, ?)", ("trg:" + trigger, json.dumps(row)))


def read_state(path, trigger):
    with sqlite3.connect(path) as db:
        return json.loads(db.execute("SELECT v FROM meta WHERE k = ?", ("trg:" + trigger,)).fetchone()[0])


def spy(tmp_path, path, trigger):
    """A connector that records its request and the state row as it stands
    during the poll, i.e. the live claim."""
    out = tmp_path / "during.json"
    script = tmp_path / "connector.py"
    script.write_text(
        "import json, sqlite3, sys\n"
        "request = json.load(sys.stdin)\n"
        f"db = sqlite3.connect({path!r})\n"
        f"row = json.loads(db.execute(\"SELECT v FROM meta WHERE k = ?\", ({'trg:' + trigger!r},)).fetchone()[0])\n"
        f"json.dump({{'request': request, 'row': row}}, open({str(out)!r}, 'w'))\n"
        "print(json.dumps({'items': [], 'cursor': 'c1'}))\n")
    return f"{sys.executable} {script}", out


@pytest.mark.parametrize("options, holder, lease_until, max_items", [
    ({}, f"box-1/{os.getpid()}", NOW + 300_000, 100),
    # A node is the holder as given (no process id), and zero is a lease
    # and an item budget like any other.
    ({"node": "worker-a", "lease_secs": 0, "max_items": 0}, "worker-a", NOW, 0),
    ({"lease_secs": 2}, f"box-1/{os.getpid()}", NOW + 2_000, 100),
], ids=["host-and-pid", "named-node", "short-lease"])
def test_the_claim_a_pass_holds_while_it_fires(mem, path, tmp_path, monkeypatch, options, holder, lease_until,
                                               max_items):
    monkeypatch.setenv("HOSTNAME", "box-1")
    trigger = polling(mem)
    put_state(path, trigger, cursor="c0", fence=4)
    cmd, during = spy(tmp_path, path, trigger)
    assert json.loads(mem.trigger_run(connector_cmd=cmd, **options))["claimed"] == 1
    seen = json.loads(during.read_text())
    assert seen["row"]["claimed_by"] == holder
    assert seen["row"]["lease_until"] == lease_until and seen["row"]["fence"] == 5
    assert seen["request"]["max_items"] == max_items
    after = read_state(path, trigger)
    assert "claimed_by" not in after and "lease_until" not in after
    assert after["fence"] == 5 and after["cursor"] == "c1"


@pytest.mark.parametrize("lease_until, claimed, leased_by", [
    (NOW + 1, False, "other-host/7"),
    # A lease that ends now has lapsed.
    (NOW, True, None),
])
def test_a_claim_held_elsewhere(mem, path, tmp_path, lease_until, claimed, leased_by):
    trigger = polling(mem)
    put_state(path, trigger, cursor="c0", fence=2, claimed_by="other-host/7", lease_until=lease_until)
    [row] = json.loads(mem.trigger_status())
    assert row["leased_by"] == leased_by and row["due"] is claimed
    cmd, _ = spy(tmp_path, path, trigger)
    out = json.loads(mem.trigger_run(connector_cmd=cmd))
    assert (out["claimed"], out["skipped_locked"]) == (int(claimed), int(not claimed))
    assert read_state(path, trigger)["fence"] == (3 if claimed else 2)
