"""The CAL read statements through Kelno.cal: EXISTS, set operations, COALESCE,
LET, HISTORY and DIFF, DESCRIBE, BATCH and EXPLAIN."""
import json

import pytest

import kelno

MISSING = "1" * 64


def fact(memory, subject, obj, created_at, **extra):
    fields = {"subject": subject, "relation": "likes", "object": obj, "created_at": created_at, **extra}
    return memory.add("fact", json.dumps(fields))


@pytest.fixture
def memory(memory_path):
    return kelno.Kelno(memory_path)


@pytest.fixture
def hashes(memory):
    """Three facts with fixed creation times, by object."""
    return {
        "tea": fact(memory, "alice", "tea", 1_700_000_000_000),
        "cake": fact(memory, "bob", "cake", 1_700_000_001_000),
        "soup": fact(memory, "carol", "soup", 1_700_000_002_000),
    }


def run(memory, text):
    return json.loads(memory.cal(text))


def objects(payload):
    return [g["fields"]["object"] for g in payload["grains"]]


def test_statements_give_their_payloads(memory, hashes):
    tea = hashes["tea"]
    cases = [
        (f"EXISTS sha256:{tea}", {"exists": True, "hash": tea, "type": "exists"}),
        (f"EXISTS sha256:{MISSING}", {"exists": False, "hash": MISSING, "type": "exists"}),
        ('EXISTS facts WHERE subject = "nobody"', {"exists": False, "hash": "", "type": "exists"}),
        ('EXISTS facts WHERE subject = "alice"', {"exists": True, "hash": tea, "type": "exists"}),
        (f"HISTORY sha256:{MISSING}",
         {"message": f"grain not found: {MISSING}", "statement": "history", "type": "unsupported"}),
        ("DESCRIBE SERVER",
         {"info": {"build_features": ["cal"], "cal_version": 1, "conformance_level": 2, "name": "kelno",
                   "qxv_version": "1.2", "version": "1.12.1"}, "type": "describe"}),
        ("DESCRIBE POLICY",
         {"info": {"error": "no host loop policy is attached to this surface; RUN LOOP runs under the default "
                            "policy"}, "type": "describe"}),
        ('DESCRIBE PRINCIPAL "agent:a"',
         {"info": {"grants": [], "note": "no live grants \u2014 this principal can do nothing in a bound session",
                   "principal": "agent:a"}, "type": "describe"}),
    ]
    for text, expected in cases:
        assert run(memory, text) == expected, text


def test_set_operations_combine_by_address(memory, hashes):
    cases = [
        ('RECALL facts WHERE subject = "alice" UNION RECALL facts WHERE object = "tea"', ["tea"]),
        ('RECALL facts WHERE subject = "alice" UNION RECALL facts WHERE subject = "bob"', ["tea", "cake"]),
        ('RECALL facts LIMIT 10 INTERSECT RECALL facts WHERE subject = "bob"', ["cake"]),
        ('RECALL facts LIMIT 10 EXCEPT RECALL facts WHERE subject = "bob"', ["soup", "tea"]),
    ]
    for text, expected in cases:
        payload = run(memory, text)
        assert objects(payload) == expected, text
        assert payload["total_available"] == len(expected)


def test_coalesce_returns_the_first_branch_with_results(memory, hashes):
    payload = run(memory, 'COALESCE (RECALL facts WHERE subject = "nobody", '
                          'RECALL facts WHERE subject = "bob", RECALL facts WHERE subject = "carol")')
    assert objects(payload) == ["cake"]
    assert payload["warnings"] == ["COALESCE: branch 2 returned results; short-circuited 1 remaining branch(es)"]
    fallback = run(memory, 'COALESCE { RECALL facts WHERE subject = "nobody" } ELSE { EXISTS facts }')
    assert fallback["type"] == "exists" and fallback["exists"] is True
    empty = run(memory, 'COALESCE (RECALL facts WHERE subject = "x", RECALL facts WHERE subject = "y")')
    assert empty == {"grains": [], "total_available": 0, "type": "grains"}


def test_let_binds_a_list_that_a_later_where_reads(memory, hashes):
    payload = run(memory, 'LET $who = SUBJECTS OF (RECALL facts WHERE object = "cake"); '
                          'RECALL facts WHERE subject IN $who')
    assert objects(payload) == ["cake"]
    six = "".join(f"LET $v{i} = RECALL facts LIMIT 1; " for i in range(6)) + "RECALL facts"
    with pytest.raises(ValueError, match=r"^CAL-E036: Too many LET bindings \(6, max 5\)$"):
        memory.cal(six)
    with pytest.raises(ValueError, match=r'^CAL-E009: Duplicate parameter "\$a"$'):
        memory.cal("LET $a = RECALL facts LIMIT 1; LET $a = RECALL facts LIMIT 1; RECALL facts")


def test_history_lists_the_chain_newest_first(memory, hashes):
    first = hashes["tea"]
    second = memory.supersede(first, "fact", json.dumps(
        {"subject": "alice", "relation": "likes", "object": "coffee", "created_at": 1_700_000_005_000}))
    for text in (f"HISTORY OF sha256:{first}", 'HISTORY WHERE subject = "alice"'):
        versions = run(memory, text)["versions"]
        assert [(v["object"], v["superseded_by"]) for v in versions] == [("coffee", None), ("tea", second)], text
        assert [v["created_at"] for v in versions] == [1_700_000_005_000, 1_700_000_000_000]
    assert json.loads(memory.history("alice", "likes")) == run(memory, f"HISTORY sha256:{second}")["versions"]


def test_diff_lists_changes_and_warns_across_subjects(memory, hashes):
    a = fact(memory, "dora", "x", 5, extra=1)
    b = fact(memory, "erin", "x", 5, extra=1.0)
    payload = run(memory, f"HISTORY sha256:{a} DIFF sha256:{b}")
    assert payload["changes"] == [
        {"field": "extra", "kind": "changed", "new": 1.0, "old": 1},
        {"field": "subject", "kind": "changed", "new": "erin", "old": "dora"},
    ]
    assert payload["warnings"] == [
        "CAL-W005: DIFF targets have different subject/relation \u2014 diff may not be meaningful"]
    same = run(memory, f"HISTORY sha256:{a} DIFF sha256:{a}")
    assert same == {"changes": [], "source_hash": a, "target_hash": a, "type": "diff"}
    with pytest.raises(ValueError, match=rf'^CAL-E091: Grain not found for hash "{MISSING}"$'):
        memory.cal(f"HISTORY sha256:{a} DIFF sha256:{MISSING}")


def test_batch_keys_its_results_and_keeps_going(memory, hashes):
    payload = run(memory, f'BATCH {{ EXISTS sha256:{hashes["tea"]} ; RECALL facts WHERE subject = "bob" '
                          f'FORMAT TEMPLATE compact ; HISTORY sha256:{MISSING} }}')
    results = payload["results"]
    assert sorted(results) == ["0", "1", "2"]
    assert results["0"]["exists"] is True
    assert results["1"]["type"] == "formatted" and results["1"]["text"] == "bob likes cake"
    assert results["2"]["type"] == "unsupported"


def test_explain_routes_without_reading(memory, hashes):
    plan = run(memory, 'EXPLAIN RECALL facts WHERE subject = "a"')["plan"]
    assert plan == {
        "estimated_cost": "O(log n) index lookup (namespace: from session)",
        "filters": ["subject", "namespace_scope (session)"],
        "grain_type": "fact",
        "index_usage": ["hexastore"],
        "pipeline": ["execute_recall"],
        "query_routing": "structural",
        "statement_type": "recall",
    }
    hybrid = run(memory, 'EXPLAIN RECALL facts ABOUT "x" WHERE subject = "a" ORDER BY confidence DESC')["plan"]
    assert hybrid["query_routing"] == "hybrid_rrf"
    assert hybrid["estimated_cost"].startswith("O(log n) hybrid with RRF fusion")
    assert hybrid["pipeline"] == ["execute_recall", "ORDER BY confidence DESC"]


def test_describe_targets(memory, hashes):
    schema = run(memory, "DESCRIBE")["info"]
    assert run(memory, "DESCRIBE whatever")["info"] == schema
    assert schema["max_limit"] == 1000 and schema["default_limit"] == 50
    caps = run(memory, "DESCRIBE CAPABILITIES")["info"]
    assert caps["max_budget_tokens"] == 16000, "the ceiling ASSEMBLE enforces"
    kinds = run(memory, "DESCRIBE grains")["info"]
    assert (kinds["grain_type"], kinds["purpose"], kinds["required_fields"]) == ("*", None, [])
    assert run(memory, "DESCRIBE recommendations")["info"]["required_fields"] == []
    fields = run(memory, "DESCRIBE FIELDS")["info"]
    assert len(fields["fields"]) == 13 and "grain_type" not in fields
    names = [t["name"] for t in run(memory, "DESCRIBE TEMPLATES")["info"]["templates"]]
    assert sorted(names) == ["compact", "readable", "structured"]
    with pytest.raises(ValueError, match=r'^CAL-E051: Saved query "nope" not found$'):
        memory.cal('DESCRIBE QUERY "nope"')


def test_parse_refusals_keep_their_texts(memory, hashes):
    cases = [
        (f"EXISTS sha256:{'a' * 63}", f'CAL-E015: Invalid hash "{"a" * 63}"'),
        (f"HISTORY sha256:{'b' * 63}", f'CAL-E015: Invalid hash "{"b" * 63}"'),
        ("COALESCE (RECALL facts)",
         "CAL-E002: Unexpected token: expected at least 2 branches in COALESCE(...), found 1 branches"),
        ("COALESCE (" + ", ".join(["RECALL facts"] * 6) + ")", "CAL-E039: Too many COALESCE branches (6, max 5)"),
        ("EXPLAIN DESCRIBE",
         "CAL-E002: Unexpected token: expected RECALL, ASSEMBLE, set operation, ADD, SUPERSEDE, REVERT, BATCH, "
         "or COALESCE, found DESCRIBE statement"),
        ('DESCRIBE principal', "CAL-E002: Unexpected token: expected string literal, found <end of query>"),
        ("BATCH { }", "CAL-E002: Unexpected token: expected at least one statement inside BATCH { .. }, "
                      "found empty batch"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as caught:
            memory.cal(text)
        assert str(caught.value) == message, text


def test_named_presets_resolve_in_format(memory, hashes):
    for name, line in (("compact", "bob likes cake"), ("readable", "- **bob** likes cake")):
        payload = run(memory, f'RECALL facts WHERE subject = "bob" FORMAT TEMPLATE {name}')
        assert payload["type"] == "formatted" and payload["text"].startswith(line), name


def test_single_source_assemble_bare_budget_counts_grains(memory, hashes):
    counted = run(memory, "ASSEMBLE ctx FROM RECALL facts LIMIT 10 BUDGET 2")
    assert len(counted["grains"]) == 2
    # Two tokens hold no whole grain: the first is kept all the same, and the
    # cut is said, as with several sources.
    tokens = run(memory, "ASSEMBLE ctx FROM RECALL facts LIMIT 10 BUDGET 2 TOKENS")
    assert len(tokens["grains"]) == 1
    assert [w[:8] for w in tokens["warnings"]] == ["CAL-W017"], tokens["warnings"]


def test_a_window_the_recall_applied_raises_no_scan_warning(memory_path):
    m = kelno.Kelno(memory_path)
    m.add_batch(json.dumps([{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "r", "object": "o"}}
                            for i in range(1001)]))
    for text in ("RECALL facts", 'RECALL facts SINCE "7d"'):
        payload = run(m, text)
        assert len(payload["grains"]) == 50 and "warnings" not in payload, text


def test_history_stops_at_its_bound_without_error(memory):
    head = fact(memory, "zed", "v0", 0)
    for i in range(1, 600):
        head = memory.supersede(head, "fact", json.dumps(
            {"subject": "zed", "relation": "likes", "object": f"v{i}", "created_at": i}))
    versions = json.loads(memory.history("zed", "likes"))
    assert len(versions) == 513
    assert versions[0]["object"] == "v599" and versions[-1]["object"] == "v87"
    assert versions[1]["superseded_by"] == versions[0]["hash"]


def test_recent_lists_newest_stored_first_and_ordered_by_creation_on_request(memory):
    first = fact(memory, "alice", "tea", 1_700_000_005_000)
    second = fact(memory, "bob", "cake", 1_700_000_000_000)
    assert [g["hash"] for g in run(memory, "RECALL facts LIMIT 5")["grains"]] == [second, first]
    turns = [memory.add("event", json.dumps({"content": text, "session_id": "s1", "created_at": at}))
             for text, at in (("hi", 1_700_000_005_000), ("bye", 1_700_000_000_000))]
    in_session = run(memory, 'RECALL events WHERE session_id = "s1" LIMIT 5')
    assert [g["hash"] for g in in_session["grains"]] == turns[::-1]
    by_date = run(memory, "RECALL facts ORDER BY created_at DESC LIMIT 5")
    assert [g["hash"] for g in by_date["grains"]] == [first, second]
    memory.add_fact("carl", "likes", "soup", ns="team:b")
    memory.add_fact("dana", "likes", "pie", ns="team:a")
    across = run(memory, 'RECALL facts WHERE namespace = "team:*" LIMIT 5')
    assert objects(across) == ["pie", "soup"]
