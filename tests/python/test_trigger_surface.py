"""Declaring, listing, showing, rendering, pausing: the read-only side of
the trigger methods."""
import json
import sqlite3

import pytest

import kelno


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team")


@pytest.fixture
def wf(mem):
    mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    return mem.add("workflow", json.dumps({"nodes": ["work"]}))


def add(mem, wf, because="why", ns=None, **fields):
    fields.setdefault("kind", "webhook")
    fields.setdefault("workflow", wf)
    return mem.trigger_add(json.dumps(fields), because, ns)


def test_add_fills_namespace_and_because_and_list_reads_it_back(mem, wf):
    assert mem.trigger_list() == "[]"
    assert mem.trigger_status() == "[]"
    first = add(mem, wf, name="  nightly  ", connector="gh", kind="polling", interval_secs=600)
    second = add(mem, wf, because="  ", ns="elsewhere", scope="repo:x")
    keyed = add(mem, wf, ns="elsewhere", namespace="team", name=7)
    assert len(first) == 64
    listed = json.loads(mem.trigger_list())
    assert [e["trigger"] for e in listed] == [keyed, first]
    assert listed[1] == {"connector": "gh", "enabled": True, "kind": "polling", "name": "nightly", "scope": None,
                         "trigger": first, "workflow": wf}
    assert listed[0]["name"] is None
    assert list(listed[0]) == sorted(listed[0])
    assert second not in mem.trigger_list()


def test_add_refuses_what_can_never_fire(mem, wf):
    with pytest.raises(ValueError) as caught:
        add(mem, wf, kind="schedule", cron="not a cron")
    assert str(caught.value).startswith("VAL-E001: validation error: TRG-E006: schedule \"not a cron\" is unusable")
    assert mem.trigger_list() == "[]"


def test_show_selects_one_row_or_refuses(mem, wf):
    a = add(mem, wf)
    row = json.loads(mem.trigger_show(a[:10]))
    assert row["trigger"] == a and list(row)[0] == "trigger" and list(row)[-1] == "chain_root"
    assert json.loads(mem.trigger_status())[0] == row
    add(mem, wf, kind="manual")
    for selector, message in [
        ("", "TRG-E001: malformed trigger declaration: no trigger matching '' in team"),
        ("zz", "TRG-E001: malformed trigger declaration: no trigger matching 'zz' in team"),
    ]:
        with pytest.raises(ValueError) as caught:
            mem.trigger_show(selector)
        assert str(caught.value) == message


def test_render_targets_and_heartbeat(mem, wf):
    add(mem, wf, kind="interval", interval_secs=600)
    add(mem, wf, kind="interval", interval_secs=900)
    add(mem, wf, kind="interval", interval_secs=7, enabled=False)
    out = json.loads(mem.trigger_render("k8s-cronjob", "/data/m.db", exe="/opt/bin/kelno"))
    assert list(out) == ["config", "heartbeat_secs", "target"]
    assert out["heartbeat_secs"] == 300 and out["target"] == "k8s-cronjob"
    assert "/opt/bin/kelno" not in out["config"] and "kelno" in out["config"]
    cron = json.loads(mem.trigger_render("cron", "/data/m.db", extra_args="  --dry-run "))["config"]
    assert cron.rstrip("\n").splitlines()[-1].endswith("kelno trigger run --db /data/m.db --ns team --dry-run")
    with pytest.raises(ValueError) as caught:
        mem.trigger_render("Cron", "/data/m.db")
    assert str(caught.value) == "TRG-E007: unknown render target 'Cron'"


def test_render_without_triggers_beats_every_minute(mem):
    assert json.loads(mem.trigger_render("systemd", "m.db"))["heartbeat_secs"] == 60


def state_rows(path):
    with sqlite3.connect(path) as db:
        return dict(db.execute("SELECT k, v FROM meta WHERE k LIKE 'trg:%'").fetchall())


def test_pause_writes_the_chain_roots_row(mem, wf, tmp_path):
    root = add(mem, wf)
    newer = mem.supersede(root, "trigger", json.dumps({"kind": "webhook", "workflow": wf, "because": "v2"}))
    out = json.loads(mem.trigger_pause(newer[:12], "maintenance"))
    assert out == {"because": "maintenance", "paused": True, "trigger": newer}
    rows = state_rows(str(tmp_path / "memory.db"))
    assert list(rows) == ["trg:" + root] and json.loads(rows["trg:" + root])["paused"] is True
    assert json.loads(mem.trigger_show(newer))["paused"] is True
    assert json.loads(mem.trigger_resume(newer, "  done  "))["because"] == "  done  "


def test_pause_refuses_an_empty_selector(mem, wf):
    add(mem, wf)
    with pytest.raises(ValueError) as caught:
        mem.trigger_pause("", "why")
    assert str(caught.value) == "TRG-E001: malformed trigger declaration: no trigger matching '' in team"


def test_render_quotes_what_a_shell_or_systemd_would_split(tmp_path):
    mem = kelno.Kelno(str(tmp_path / "memory.db"), ns="my team")
    cron = json.loads(mem.trigger_render("cron", "/data/my m's.db", exe="/opt/k 1"))["config"]
    assert cron.splitlines()[-1].endswith(
        "'/opt/k 1' trigger run --db '/data/my m'\\''s.db' --ns 'my team'")
    systemd = json.loads(mem.trigger_render("systemd", "/data/100%.db"))["config"]
    assert 'ExecStart=kelno trigger run --db "/data/100%%.db" --ns "my team"' in systemd


def test_run_only_takes_a_whole_address(mem, wf):
    address = add(mem, wf)
    report = json.loads(mem.trigger_run(only=address))
    assert report["errors"] == []
    for only in [address[:12], address[:-1], "0" * 64, ""]:
        with pytest.raises(ValueError) as caught:
            mem.trigger_run(only=only)
        assert str(caught.value).startswith(
            f"TRG-E001: malformed trigger declaration: no trigger has the address '{only}'"), only
