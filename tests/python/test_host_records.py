"""Host records: tool calls as tool grains, and run manifests."""
import gc
import json

import pytest

import kelno


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


def test_tool_calls_are_never_deduplicated(path):
    m = kelno.Kelno(path)
    first = m.record_tool_call("search", "boom", is_error=True, run_id="r1", status="failed", failure_cause="timeout")
    again = m.record_tool_call("search", "boom", is_error=True, run_id="r1", status="failed", failure_cause="timeout")
    assert first != again  # each call is its own occurrence
    linked = m.record_tool_call("step", "ok", workflow_hash="ab" * 32, node_id="n1", input='{"q": 1}', thread="t1")
    steps = json.loads(m.step_actions("ab" * 32))
    assert steps["steps"] == [{"hash": linked, "node": "n1"}]
    assert [g["hash"] for g in json.loads(m.thread_tail("t1"))["grains"]] == [linked]


@pytest.mark.parametrize("kwargs, message", [
    (dict(input="{not json"), "record_tool_call input must be valid JSON: "),
    (dict(workflow_hash="ab" * 32), "record_tool_call takes workflow_hash and node_id together (both or neither)"),
    (dict(node_id="n1"), "record_tool_call takes workflow_hash and node_id together (both or neither)"),
    (dict(status="done"), "tool 'status' 'done' is not recognized; accepted values: pending, completed, failed"),
])
def test_tool_call_refusals_write_nothing(path, kwargs, message):
    m = kelno.Kelno(path)
    with pytest.raises(ValueError) as caught:
        m.record_tool_call("search", "ok", **kwargs)
    assert str(caught.value).startswith("VAL-E001") and message in str(caught.value)
    assert json.loads(m.changes_since()) == []


def test_run_manifests(path):
    m = kelno.Kelno(path)
    a = json.loads(m.record_run_manifest("r1", '{"model": "x", "temperature": 0}'))
    b = json.loads(m.record_run_manifest("r2", '{"temperature": 0, "model": "x"}'))
    assert list(a) == ["config_hash", "link_hash"]
    assert a["config_hash"] == b["config_hash"] and a["link_hash"] != b["link_hash"]
    head = json.loads(m.latest("run:r1", "mg:harness", ns="agent:harness"))
    assert head["fields"]["object"] == a["config_hash"]
    for run_id, config, message in [
        ("r3", "[1]", "run manifest config must be a JSON object"),
        ("r3", "{", "run manifest config must be valid JSON: "),
        ("", "{}", "VAL-E001"),
    ]:
        with pytest.raises(ValueError, match="VAL-E001") as caught:
            m.record_run_manifest(run_id, config)
        assert message in str(caught.value)
    m.add_fact("agent:reader", "mg:permits", "read ON *", ns="agent:authz")
    del m
    gc.collect()
    with pytest.raises(ValueError, match="AUT-E001"):
        kelno.Kelno(path, principal="agent:reader").record_run_manifest("r9", "{}")
