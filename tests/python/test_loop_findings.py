"""The findings of the duplicate, contradiction, staleness, goal and
retention analyzers through a loop pass, with the analyzer configuration
that switches the last two on."""
import json
import time

import kelno

NOW = int(time.time() * 1000)
DAY = 86_400_000


def test_built_in_sweeps_reach_the_review_queue(memory_path, monkeypatch):
    memory = kelno.Kelno(memory_path)
    memory.add_fact("Alice", "lives_in", "Berlin", ns="team")
    time.sleep(0.01)
    memory.add_fact("alice", "Lives_In", "Paris", ns="team")
    memory.add_fact("Bob", "likes", "Tea", ns="team")
    time.sleep(0.01)
    memory.add_fact("bob", "likes", "tea ", ns="team")
    expired = memory.add("fact", json.dumps({"subject": "promo", "relation": "code", "object": "X1",
                                             "valid_to": NOW - 2 * DAY}), ns="team")
    keeper = memory.add("observation", json.dumps({"content": "The build failed on main"}), ns="team")
    time.sleep(0.01)
    memory.add("observation", json.dumps({"content": "the BUILD failed on main!"}), ns="team")
    # Written just after NOW, so 31 days later it is 30 whole days old.
    memory.add("goal", json.dumps({"description": "ship v2", "goal_state": "active", "progress": 0}), ns="team")
    memory.set_analyzer_config("loop.goal_stagnation/1", enabled=True)
    memory.set_analyzer_config("loop.retention_sweep/1", enabled=True, params_json='{"max_age_days":30}')

    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(NOW + 31 * DAY))
    doc = json.loads(memory.loop_run())
    assert doc["outcome"] == "ran", doc
    assert doc["analyzers_skipped"] == [{"id": "loop.lesson_pile/1", "reason": "disabled"}]
    found = {(r["analyzer"], r["target_ref"], r["summary"]) for r in json.loads(memory.recommendations())}
    expected = {
        ("loop.contradiction_sweep/1", "entity:team/alice",
         '"alice" holds 2 live values for functional relation "lives_in"'),
        ("loop.duplicate_sweep/1", "entity:team/bob", 'Consolidate 2 exact-duplicate grains for "bob"'),
        ("loop.duplicate_sweep/1", "grain:" + keeper,
         "Consolidate 2 near-duplicate observations (similarity \u2265 0.9)"),
        ("loop.staleness/1", "grain:" + expired, 'Expire "promo": past its declared valid_to (33d ago)'),
        ("loop.goal_stagnation/1", "entity:goals/ship v2", 'Goal "ship v2" is stalled: active 30d with 0.0 progress'),
    }
    assert expected <= found, found - expected
    # Facts and observations only, one proposal per namespace.
    retention = sorted((t, s) for a, t, s in found if a == "loop.retention_sweep/1")
    assert [t for t, s in retention] == ["host:retention/team"]
    assert retention[0][1].startswith('Retention: 7 grain(s) in "team" exceed the 30d policy')

    detail = json.loads(memory.recommendations('{"status":"pending","include":"detail"}'))
    merge = next(r for r in detail if r["target_ref"] == "grain:" + keeper)
    assert merge["cal"].endswith(' WITH observation {"content":"The build failed on main","namespace":"team"}')
