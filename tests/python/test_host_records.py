"""Host records: tool calls as tool grains, and run manifests."""
import gc
import json

import pytest

import kelno


@pytest.fixture
def path(memory_path):
    return memory_path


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


def manifest_of(mem, hash_):
    grains = json.loads(mem.cal('RECALL observations WHERE namespace = "agent:harness"'))["grains"]
    return next(g for g in grains if g["hash"] == hash_)


def test_corpus_export_manifest(path, monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", "1700000000123")
    m = kelno.Kelno(path)
    a = json.loads(m.record_corpus_export("RECALL facts", "s3://bucket/x", None, '["fp2","fp1","fp2"]',
                                          '["bb","aa","bb"]'))["hash"]
    again = json.loads(m.record_corpus_export("RECALL facts", "s3://bucket/x", subject_fingerprints='["fp1","fp2"]',
                                              source_hashes='["aa","bb"]'))["hash"]
    assert a == again
    fields = manifest_of(m, a)["fields"]
    context = fields["context"]
    assert fields["created_at"] == 1700000000123
    assert context["exported_at_ms"] == 1700000000123
    assert context["recipient"] is None and context["subject_fingerprints"] == ["fp1", "fp2"]
    assert context["source_count"] == 2 and context["selector_kind"] == "cal_read"
    assert fields["subject"].startswith("export:") and len(fields["subject"]) == 7 + 64
    assert [r["hash"] for r in fields["related_to"]] == ["aa", "bb"]
    for kwargs, message in [
        (dict(subject_fingerprints="[1]"), "subject_fingerprints must be a JSON string array: "),
        (dict(source_hashes="null"), "source_hashes must be a JSON string array: "),
    ]:
        with pytest.raises(ValueError) as caught:
            m.record_corpus_export("s", "d", **kwargs)
        assert str(caught.value).startswith(message)


REPLY = {"adapter": {"uri": "file:///a", "sha256": "ab"}, "base_model": "m", "serves_as": " helper "}


def test_adapter_registration(path, monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", "1700000000000")
    m = kelno.Kelno(path)
    manifest = json.loads(m.record_corpus_export("RECALL facts", "d"))["hash"]
    fact = m.add_fact("x", "y", "z")
    hash_ = json.loads(m.record_adapter(json.dumps(REPLY), manifest, "eval-1"))["hash"]
    head = json.loads(m.latest("model:helper", "mg:adapter", ns="agent:harness"))
    assert head["hash"] == hash_
    stored = json.loads(head["fields"]["object"])
    assert stored["corpus_manifest"] == manifest and stored["evalset_hash"] == "eval-1"
    assert stored["serves_as"] == " helper "
    assert json.loads(m.record_adapter(json.dumps(REPLY), manifest, "eval-1"))["hash"] == hash_
    for reply, manifest_hash, evalset, message in [
        ("[1]", manifest, "e", "trainer reply must be a JSON object: "),
        ('{"base_model": "m"}', manifest, "e", 'trainer reply is missing required object "adapter"'),
        (json.dumps({**REPLY, "adapter": {"uri": "  ", "sha256": "x"}}), manifest, "e",
         "trainer reply is missing required field adapter.uri"),
        (json.dumps({k: v for k, v in REPLY.items() if k != "serves_as"}), manifest, "e",
         "trainer reply is missing required field serves_as"),
        (json.dumps(REPLY), "a" * 63, "e", 'corpus manifest "' + "a" * 63 + '" is not a grain hash'),
        (json.dumps(REPLY), "c" * 64, "e", "corpus manifest " + "c" * 64 + " not found in this memory"),
        (json.dumps(REPLY), fact, "e", fact + " is not a corpus export manifest"),
        (json.dumps(REPLY), manifest, "  ", "an adapter registration requires the evalset pin (Rule E1)"),
    ]:
        with pytest.raises(ValueError) as caught:
            m.record_adapter(reply, manifest_hash, evalset)
        assert str(caught.value).startswith("VAL-E001") and message in str(caught.value), str(caught.value)
