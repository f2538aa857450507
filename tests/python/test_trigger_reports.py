"""What a pass leaves behind, as exact text: the report with its lists, the
status rows, the journal records; and the selectors and clocks that make a
single trigger fail without stopping the pass."""
import json
import sqlite3
import sys

import pytest

import kelno

NOW = 1_700_000_000_000
FLOW = "ab" * 32  # an address no grain has: every run start fails on it


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(NOW))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def mem(path):
    return kelno.Kelno(path, ns="team")


def declare(mem, workflow=FLOW, **fields):
    fields["workflow"] = workflow
    return mem.trigger_add(json.dumps(fields), "test")


def seeded_polling(mem, path, **fields):
    trigger = declare(mem, kind="polling", connector="gh", interval_secs=60, **fields)
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO meta (k, v) VALUES (?, ?)",
                   ("trg:" + trigger, '{"cursor":"c0","fence":0,"paused":false,"exhausted":false,'
                                      '"consecutive_failures":0}'))
    return trigger


def connector(tmp_path, reply):
    script = tmp_path / "connector.py"
    script.write_text(f"import json, sys\njson.load(sys.stdin)\nprint(json.dumps({reply!r}))\n")
    return f"{sys.executable} {script}"


def report(**counts):
    base = {"claimed": 0, "skipped_not_due": 0, "skipped_locked": 0, "skipped_paused": 0, "items": 0,
            "duplicates": 0, "runs_started": 0, "ingested": 0, "unidentifiable": 0, "unusable": 0,
            "errors": [], "draining": [], "cursor_held": []}
    base.update(counts)
    return json.dumps(base, separators=(",", ":"), ensure_ascii=False)


def journal(mem):
    found = json.loads(mem.cal('RECALL observations WHERE namespace = "agent:triggers"'))["grains"]
    return [{k: v for k, v in g["fields"].items() if k not in ("confidence", "namespace", "observer_id",
                                                                "observer_type", "type")} for g in found]


def test_a_draining_connector_is_due_again_at_once(mem, path, tmp_path):
    trigger = seeded_polling(mem, path)
    cmd = connector(tmp_path, {"items": [{"id": "a"}, {"id": "b"}], "cursor": "c1", "more": True})
    assert mem.trigger_run(connector_cmd=cmd) == report(claimed=1, items=2, ingested=2, draining=[trigger])
    row = json.loads(mem.trigger_show(trigger))
    assert (row["next_due_at"], row["cursor"], row["due"]) == (NOW, "c1", True)
    # Same instant, same items: the firing events already recorded make them
    # duplicates, and the journal keeps one record per distinct firing.
    assert mem.trigger_run(connector_cmd=cmd) == report(claimed=1, items=2, duplicates=2, draining=[trigger])
    assert sorted(journal(mem), key=lambda r: r["duplicates"]) == [
        {"created_at": NOW, "duplicates": 0, "ingested": 2, "items": 2, "kind": "polling", "runs_started": 0,
         "trigger": trigger, "workflow": FLOW},
        {"created_at": NOW, "duplicates": 2, "items": 2, "kind": "polling", "runs_started": 0,
         "trigger": trigger, "workflow": FLOW},
    ]


def test_item_failures_hold_the_cursor(mem, path, tmp_path):
    trigger = seeded_polling(mem, path)
    cmd = connector(tmp_path, {"items": [{"id": "a"}, {"id": "b"}], "cursor": "c1"})
    failure = f"RUN-E004: unresolved reference: workflow: MEM-E001: grain not found: {FLOW}"
    assert mem.trigger_run(connector_cmd=cmd, tool_cmd="true") == report(
        claimed=1, items=2, errors=[f"{trigger}: {failure}"] * 2, cursor_held=[trigger])
    assert mem.trigger_show(trigger) == json.dumps({
        "trigger": trigger, "kind": "polling", "workflow": FLOW, "connector": "gh", "enabled": True,
        "paused": False, "due": False, "leased_by": None,
        "next_due_at": NOW + 60_000,  # the backoff, at least the interval
        "last_fired_at": NOW, "consecutive_failures": 1,
        "last_error": f"2 item(s) failed to start: {failure}; {failure}",
        "exhausted": False, "never_fired": False, "cursor": "c0", "chain_root": trigger,
    }, separators=(",", ":"))
    [record] = journal(mem)
    assert record == {"created_at": NOW, "cursor_held": True, "duplicates": 0, "failures": [failure] * 2,
                      "items": 2, "kind": "polling", "runs_started": 0, "trigger": trigger, "workflow": FLOW}


def test_a_seeding_poll_is_journaled_as_seeded(mem, tmp_path):
    trigger = declare(mem, kind="polling", connector="gh", interval_secs=60)
    cmd = connector(tmp_path, {"items": [{"id": "old"}], "cursor": "c1"})
    assert mem.trigger_run(connector_cmd=cmd) == report(claimed=1)
    assert journal(mem) == [{"created_at": NOW, "duplicates": 0, "items": 0, "kind": "polling",
                             "runs_started": 0, "seeded": True, "trigger": trigger, "workflow": FLOW}]


def test_status_rows_as_written(mem, path):
    # 2023-11-14T22:13:20Z: the next 09:00 in New York is 14:00Z the next day.
    zoned = declare(mem, kind="schedule", cron="0 9 * * *", config={"int:timezone": "America/New_York"},
                    name=" morning ")
    polling = declare(mem, kind="polling", connector="gh", interval_secs=60)
    out = json.loads(mem.trigger_run())
    assert out["skipped_not_due"] == 1 and out["claimed"] == 0
    no_connector = (f"TRG-E003: trigger {polling} is due but no connector command is configured for 'gh' — pass "
                    "connector_cmd, or the poll would silently do nothing")
    assert out["errors"] == [no_connector]
    rows = json.loads(mem.trigger_status())
    assert mem.trigger_status() == "[" + ",".join(json.dumps(r, separators=(",", ":"), ensure_ascii=False)
                                                  for r in [
        {"trigger": polling, "kind": "polling", "workflow": FLOW, "connector": "gh", "enabled": True,
         "paused": False, "due": False, "leased_by": None, "next_due_at": NOW + 60_000, "last_fired_at": None,
         "consecutive_failures": 1, "last_error": no_connector, "exhausted": False, "never_fired": False,
         "chain_root": polling},
        {"trigger": zoned, "name": "morning", "kind": "schedule", "workflow": FLOW, "enabled": True,
         "paused": False, "due": False, "timezone": "America/New_York",
         "next_due_local": "2023-11-15T09:00:00-05:00 America/New_York", "leased_by": None,
         "next_due_at": 1_700_056_800_000, "last_fired_at": None, "consecutive_failures": 0, "last_error": None,
         "exhausted": False, "never_fired": True, "chain_root": zoned},
    ]) + "]"
    assert [r["trigger"] for r in rows] == [polling, zoned]


def test_one_schedule_that_cannot_advance_does_not_stop_the_pass(mem, monkeypatch):
    late = declare(mem, kind="schedule", cron="*/5 * * * *")
    clocked = declare(mem, kind="interval", interval_secs=60)
    # Past the last year a schedule can name; an interval still counts on.
    far = 9_000_000_000_000_000
    monkeypatch.setenv("KELNO_TRIGGER_NOW_MS", str(far))
    out = json.loads(mem.trigger_run())
    assert (out["claimed"], out["ingested"], out["skipped_not_due"]) == (1, 1, 0)
    [error] = out["errors"]
    assert error == f'{late[:12]}: TRG-E006: schedule "*/5 * * * *" is unusable: {far} is not a representable instant'
    assert json.loads(mem.trigger_show(clocked))["next_due_at"] == far + 60_000
    assert json.loads(mem.trigger_show(late))["never_fired"] is True


def test_a_prefix_two_triggers_share_is_refused_everywhere(mem):
    by_first = {}
    n = 0
    while True:
        address = declare(mem, kind="webhook", name=f"hook {n}")
        n += 1
        if address[0] in by_first:
            break
        by_first[address[0]] = address
    prefix = address[0]
    calls = [
        (lambda: mem.trigger_deliver(prefix, "{}"), ""),
        (lambda: mem.trigger_show(prefix), " in team"),
        (lambda: mem.trigger_pause(prefix, "why"), " in team"),
        (lambda: mem.trigger_resume(prefix, "why"), " in team"),
    ]
    for call, where in calls:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == (f"TRG-E001: malformed trigger declaration: '{prefix}' matches 2 triggers"
                                     f"{where} — give more of the address")
    assert journal(mem) == [] and "paused\":true" not in mem.trigger_status()
    assert json.loads(mem.trigger_show(address))["trigger"] == address


@pytest.mark.parametrize("extra, heartbeat", [
    ({}, 300),
    ({"kind": "once", "at_ms": NOW + 1}, 60),
    ({"kind": "schedule", "cron": "0 * * * *"}, 60),
    ({"kind": "schedule", "cron": "0 * * * *", "enabled": False}, 300),
])
def test_a_clocked_trigger_makes_the_heartbeat_a_minute(mem, extra, heartbeat):
    declare(mem, kind="interval", interval_secs=600)
    declare(mem, kind="interval", interval_secs=900)
    if extra:
        declare(mem, **extra)
    assert json.loads(mem.trigger_render("cron", "/data/m.db"))["heartbeat_secs"] == heartbeat
