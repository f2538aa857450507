"""Kelno.loop_replay: a candidate loop configuration scored against the
recorded past beside the one in force, writing nothing."""
import json

import pytest

import kelno

DAY = 86_400_000
NOW = 1_800_000_000_000
P = "LOP-E011 invalid proposal: "


@pytest.fixture
def clock(monkeypatch):
    def set_now(ms):
        monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(ms))
    set_now(NOW)
    return set_now


@pytest.fixture
def mem(memory_path, clock):
    k = kelno.Kelno(memory_path)
    return k


def contradictions(k):
    return [r for r in json.loads(k.recommendations()) if r["analyzer"] == "loop.contradiction_sweep/1"]


def contradiction(k, subject="alice"):
    k.add_fact(subject, "lives_in", "Paris")
    k.add_fact(subject, "lives_in", "Lyon")


@pytest.mark.parametrize("request_text, message", [
    ('{"window": "7d", "since_ms": 0}', P + "replay: give a window or a since, not both"),
    ('{"window": "per-pass"}', P + 'replay: window "per-pass" is not a duration like 90d, 12h or 30m'),
    ('{"window": "0d"}', P + 'replay: window "0d" is not a duration like 90d, 12h or 30m'),
    ('{"step": "1w"}', P + 'replay: step "1w" is not per-pass or a duration like 1d'),
    ('{"step": "0d"}', P + 'replay: step "0d" is not per-pass or a duration like 1d'),
    ('{"windows": "1d"}', P + "replay request: unknown field `windows`, expected one of `config`, `policy`, "
                                "`window`, `since_ms`, `step`, `namespaces` at line 1 column 17"),
    ('{"step": "1d", "step": "2d"}', P + "replay request: duplicate field `step` at line 1 column 28"),
    ("[]]", P + "replay request: trailing characters at line 1 column 3"),
    ("{}", P + "no recorded passes to replay through — give since_ms (or a window) and a step in the request"),
])
def test_request_refusals(mem, request_text, message):
    with pytest.raises(ValueError) as e:
        mem.loop_replay(request_text)
    assert str(e.value) == message


def test_malformed_request_is_refused_before_the_policy_file_is_read(mem, tmp_path):
    with pytest.raises(ValueError, match="unknown field `x`"):
        mem.loop_replay('{"x": 1}', policy=str(tmp_path / "missing.json"))
    with pytest.raises(ValueError, match="^policy .*missing.json: "):
        mem.loop_replay('{"window": "1d"}', policy=str(tmp_path / "missing.json"))


def test_a_stride_window_replays_its_steps_and_writes_nothing(mem):
    before = mem.changes_since(0)
    report = mem.loop_replay('{"window": "3d", "step": "1d"}')
    data = json.loads(report)
    assert list(data)[:4] == ["since_ms", "until_ms", "step", "steps"]
    assert list(data)[-1] == "matching"
    assert data["step"] == "stride:86400000ms"
    assert data["steps"] == [NOW - 3 * DAY, NOW - 2 * DAY, NOW - DAY, NOW]
    assert data["incumbent"]["queue_per_step"] == [0, 0, 0, 0]
    assert data["not_replayed"] == []
    assert data["matching"] == ("recorded review decisions and Verify-gate outcomes are matched to "
                                "would-be findings by dedup key")
    skipped = data["incumbent"]["skipped"]
    assert skipped["loop.cold_grains/1"] == "not replayed: telemetry rollups are not time-indexed"
    assert skipped["loop.goal_stagnation/1"] == "disabled"
    assert list(data["incumbent"]["total"]) == ["findings", "approved", "rejected", "never_reviewed",
                                                "never_proposed", "regressed", "drifted", "held"]
    assert mem.changes_since(0) == before
    with pytest.raises(ValueError, match="the window holds no step"):
        mem.loop_replay('{"since_ms": %d, "step": "1d"}' % (NOW + 1))


def test_a_per_pass_finding_is_matched_to_its_stored_recommendation(mem, clock):
    contradiction(mem)
    json.loads(mem.loop_run())
    stored = contradictions(mem)
    assert len(stored) == 1
    clock(NOW + DAY)
    data = json.loads(mem.loop_replay('{"config": {"loop.contradiction_sweep/1": {"enabled": false}}}'))
    assert data["step"] == "per_pass"
    assert data["steps"] == [NOW]
    assert data["since_ms"] == NOW
    assert data["until_ms"] == NOW + DAY
    [finding] = data["incumbent"]["findings"]
    assert finding["analyzer"] == "loop.contradiction_sweep/1"
    assert finding["address"] == stored[0]["hash"]
    assert finding["recorded"] == "never_reviewed"
    assert "outcome" not in finding
    assert list(finding) == ["step_ms", "analyzer", "dedup_key", "summary", "severity", "target_ref",
                             "address", "recorded"]
    assert data["incumbent"]["total"]["never_reviewed"] == 1
    assert data["incumbent"]["per_analyzer"]["loop.contradiction_sweep/1"]["findings"] == 1
    # The candidate disables the analyzer: its findings are gone there.
    assert data["candidate"]["findings"] == []
    assert data["candidate"]["skipped"]["loop.contradiction_sweep/1"] == "disabled"
    assert data["candidate"]["queue_per_step"] == [0]


def test_a_rejected_key_is_labelled_and_cools_down(mem, clock):
    contradiction(mem)
    mem.loop_run()
    [rec] = contradictions(mem)
    clock(NOW + 1000)
    mem.dismiss_recommendation(rec["hash"], "not a conflict")
    clock(NOW + 2000)
    data = json.loads(mem.loop_replay('{"since_ms": %d, "step": "1s"}' % NOW))
    findings = data["incumbent"]["findings"]
    # Proposed at the first step; the recorded rejection then cools the key.
    assert [f["step_ms"] for f in findings] == [NOW]
    assert findings[0]["recorded"] == "rejected"
    assert data["incumbent"]["queue_per_step"] == [1, 0, 0]
