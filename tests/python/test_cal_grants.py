"""GRANT, REVOKE, SHOW GRANTS and the review statements through Kelno.cal."""
import gc
import json

import pytest

import kelno


def run(memory, text):
    return json.loads(memory.cal(text))


def test_grant_show_and_revoke_round_trip(memory_path):
    path = memory_path
    owner = kelno.Kelno(path)
    granted = run(owner, 'GRANT read, write ON * TO "agent:b" WITH because("setup")')
    assert (granted["type"], granted["object"], granted["principal"]) == ("granted", "read,write ON *", "agent:b")
    run(owner, 'GRANT Read ON "notes" TO "agent:a"')
    rows = run(owner, 'SHOW GRANTS FOR "agent:a"')["grants"]
    assert [(r["principal"], r["object"], r["verbs"], r["namespaces"]) for r in rows] == [
        ("agent:a", "read ON notes", ["read"], ["notes"])]
    narrower = run(owner, 'REVOKE write ON "notes" FROM "agent:b"')
    assert narrower["type"] == "unsupported" and narrower["message"].endswith(
        'grant "read,write ON *" for agent:b spans more namespaces than the revoke \u2014 '
        "revoke at the grant's own scope")
    assert run(owner, 'REVOKE write ON * FROM "agent:b"') == {
        "grants_touched": 1, "principal": "agent:b", "type": "revoked"}
    del owner
    gc.collect()

    reader = kelno.Kelno(path, principal="agent:b")
    for text in ("SHOW GRANTS", 'DESCRIBE PRINCIPAL "agent:a"'):
        with pytest.raises(ValueError, match=r'^CAL-E121: .*lacks admin on namespace "shared"'):
            reader.cal(text)
    del reader
    gc.collect()

    owner = kelno.Kelno(path)
    run(owner, 'GRANT admin ON "shared" TO "agent:b"')
    del owner
    gc.collect()
    admin = kelno.Kelno(path, principal="agent:b")
    principals = {r["principal"] for r in run(admin, "SHOW GRANTS")["grants"]}
    assert principals == {"agent:a", "agent:b"}


def test_review_statements_report_the_loop_failure(memory_path):
    memory = kelno.Kelno(memory_path)
    hash_text = "a" * 64
    for word, name in (("APPROVE", "approve"), ("REJECT", "reject"), ("APPLY", "apply"), ("ROLLBACK", "rollback")):
        payload = run(memory, f'{word} sha256:{hash_text} BECAUSE "checked"')
        assert payload == {"type": "unsupported", "statement": name,
                           "message": f"{word} failed: LOP-E040 recommendation not found: {hash_text}"}


def test_refusals_keep_their_texts(memory_path):
    memory = kelno.Kelno(memory_path)
    cases = [
        ("SHOW RUNS", "CAL-E002: Unexpected token: expected GRANTS or FORKS, found RUNS"),
        ("SHOW", "CAL-E002: Unexpected token: expected GRANTS or FORKS, found end of input"),
        ('GRANT read ON TO "a"', "CAL-E002: Unexpected token: expected a namespace or *, found TO"),
        ("GRANT read ON x,", "CAL-E002: Unexpected token: expected a namespace or *, found end of input"),
        ('GRANT loop. ON x TO "a"', "CAL-E002: Unexpected token: expected the dotted verb tail (run, review, "
                                    "apply, execute, respond, cancel), found ON"),
        ('GRANT read ON x TO "a" WITH', 'CAL-E002: Unexpected token: expected because("<why>"), found end of input'),
        ("GRANT read ON x TO a", "CAL-E002: Unexpected token: expected string literal, found a"),
        (f"ROLLBACK sha256:{'b' * 64}", "CAL-E018: Missing BECAUSE reason clause"),
        ('GRANT frob ON x TO "a"', None),  # parses; the verb is refused when it runs
    ]
    for text, message in cases:
        if message is None:
            payload = run(memory, text)
            assert payload["type"] == "unsupported" and 'unknown verb "frob"' in payload["message"]
            continue
        with pytest.raises(ValueError) as caught:
            memory.cal(text)
        assert str(caught.value) == message, text


def test_templates_persist_and_reload_parents_first(memory_path):
    path = memory_path
    memory = kelno.Kelno(path)
    memory.add_fact("bob", "likes", "cake")
    # "child" sorts before "parent": the rows come back child first.
    assert run(memory, 'DEFINE TEMPLATE "parent" AS "P: {{grain.subject}}"')["type"] == "template_defined"
    run(memory, 'DEFINE TEMPLATE "child" EXTENDS "parent" DESCRIPTION "kid" FOR Facts AS "C: {{grain.object}}"')
    del memory
    gc.collect()

    memory = kelno.Kelno(path)
    listed = {t["name"]: t for t in run(memory, "DESCRIBE TEMPLATES")["info"]["templates"]}
    assert (listed["child"]["parent"], listed["child"]["description"]) == ("parent", "kid")
    assert run(memory, 'RECALL facts WHERE subject = "bob" FORMAT TEMPLATE child')["text"] == "C: cake"
    assert run(memory, 'DROP TEMPLATE "parent"') == {"name": "parent", "type": "template_dropped"}
    del memory
    gc.collect()

    memory = kelno.Kelno(path)
    names = {t["name"] for t in run(memory, "DESCRIBE TEMPLATES")["info"]["templates"]}
    assert "child" not in names, "a child whose parent is gone does not load"


def test_template_refusals(memory_path):
    memory = kelno.Kelno(memory_path)
    cases = [
        ('DEFINE TEMPLATE "e" AS ""', "CAL-E049: Template syntax error: template source cannot be empty"),
        ('DEFINE TEMPLATE "readable" AS "x"', 'CAL-E049: Template syntax error: VAL-E001: validation error: '
                                              'CAL-E046: Built-in template "readable" cannot be modified'),
        ("DROP", "CAL-E002: Unexpected token: expected TEMPLATE or QUERY after DROP, found end of input"),
        ("DEFINE RECALL", "CAL-E002: Unexpected token: expected TEMPLATE or QUERY after DEFINE, found RECALL"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as caught:
            memory.cal(text)
        assert str(caught.value) == message, text
    missing = run(memory, 'DROP TEMPLATE "nope"')
    assert missing["message"] == 'DROP TEMPLATE failed: VAL-E001: validation error: CAL-E045: Template "nope" not found'
