"""Saved queries through Kelno.cal: DEFINE, RUN with bindings and defaults,
DROP, persistence across reopening, and RUN LOOP without a host."""
import gc
import json
import sqlite3

import pytest

import kelno


def run(memory, text):
    return json.loads(memory.cal(text))


def subjects(payload):
    return sorted(g["fields"]["subject"] for g in payload["grains"])


@pytest.fixture
def memory_path(tmp_path):
    path = str(tmp_path / "memory.db")
    memory = kelno.Kelno(path)
    for subject, obj in (("u1", "tea"), ("u2", "coffee"), ("u3", "water")):
        memory.add_fact(subject, "likes", obj)
    del memory
    gc.collect()
    return path


def test_define_run_drop_and_reopen(memory_path):
    memory = kelno.Kelno(memory_path)
    defined = run(memory, 'DEFINE QUERY "by_user" ($user, $limit = 10) DESCRIPTION "one user" AS {\n'
                          "  RECALL facts WHERE subject = $user LIMIT $limit\n}")
    assert defined == {"name": "by_user", "type": "query_defined"}
    assert subjects(run(memory, 'RUN "by_user"($user = "u1")')) == ["u1"]
    run(memory, 'DEFINE QUERY "all" ($n = 10) AS { RECALL facts LIMIT $n }')
    assert len(run(memory, 'RUN "all"')["grains"]) == 3, "the default of $n is bound"
    assert len(run(memory, 'RUN "all"($n = 2)')["grains"]) == 2
    assert run(memory, 'RUN "all" | COUNT')["count"] == 3

    del memory
    gc.collect()
    memory = kelno.Kelno(memory_path)
    described = run(memory, 'DESCRIBE QUERY "by_user"')["info"]
    assert (described["body"], described["description"]) == (
        "RECALL facts WHERE subject = $user LIMIT $limit", "one user")
    listed = {q["name"]: q for q in run(memory, "DESCRIBE QUERIES")["info"]["queries"]}
    assert listed["by_user"]["last_run_at"] is not None and listed["all"]["param_count"] == 1
    assert sum(q["builtin"] for q in listed.values()) == 18
    assert subjects(run(memory, 'RUN "by_user"($user = "u2")')) == ["u2"]
    assert run(memory, 'DROP QUERY "by_user"') == {"name": "by_user", "type": "query_dropped"}

    del memory
    gc.collect()
    memory = kelno.Kelno(memory_path)
    with pytest.raises(ValueError, match=r'^CAL-E051: Saved query "by_user" not found$'):
        memory.cal('RUN "by_user"($user = "u1")')
    redefined = run(memory, 'DEFINE QUERY "all" AS { RECALL facts WHERE subject = "u3" }')
    assert redefined["type"] == "query_defined"
    assert subjects(run(memory, 'RUN "all"')) == ["u3"]


def test_bound_values_never_change_the_statement(memory_path):
    memory = kelno.Kelno(memory_path)
    run(memory, 'DEFINE QUERY "one" ($user) AS { RECALL facts WHERE subject = $user }')
    run(memory, 'DEFINE QUERY "quoted" ($user) AS { RECALL facts WHERE object = "$user" OR subject = $user }')
    cases = [
        ('RUN "one"($user = "u1")', ["u1"]),
        ('RUN "one"($user = "u1\\" OR subject = \\"u2")', []),
        ('RUN "one"($user = "x\\" OR subject != \\"")', []),
        ('RUN "one"($user = "\\"; FORGET user \\"u1")', []),
        ('RUN "one"($user = "u1\\\\")', []),
        # A reference inside a quoted text is text, not a parameter.
        ('RUN "quoted"($user = "u2")', ["u2"]),
    ]
    for text, expected in cases:
        assert subjects(run(memory, text)) == expected, text
    # A list is one value too: compared with a text, it is refused.
    with pytest.raises(ValueError, match=r"^CAL-E020: Incompatible types"):
        memory.cal('RUN "one"($user = ["u1", "u2"])')
    assert subjects(run(memory, "RECALL facts")) == ["u1", "u2", "u3"], "nothing was forgotten"


def test_a_changed_row_is_checked_again_when_it_runs(memory_path):
    memory = kelno.Kelno(memory_path)
    run(memory, 'DEFINE QUERY "q" AS { RECALL facts }')
    del memory
    gc.collect()
    # A row edited behind the registry's back (an imported bundle, another
    # tool) still cannot write when it runs.
    connection = sqlite3.connect(memory_path)
    row = json.dumps({"body": 'ADD fact SET subject = "x" SET relation = "r" SET object = "y" BECAUSE "b"'})
    assert connection.execute("UPDATE meta SET v = ? WHERE k = 'qry:q'", (row,)).rowcount == 1
    connection.commit()
    connection.close()
    memory = kelno.Kelno(memory_path)
    with pytest.raises(ValueError, match=r'^CAL-E058: Write statement "ADD" not allowed in DEFINE QUERY body$'):
        memory.cal('RUN "q"')


@pytest.mark.parametrize("row, message", [
    ('{"body":"RECALL facts","params":[["who",null,3]]}', "trailing characters at line 1 column 46"),
    ('{"body":"RECALL facts","params":[["who"]]}', "invalid length 1, expected struct QueryParam with 2 elements "
                                                   "at line 1 column 40"),
    ('{"body":"RECALL facts","params":null}', "invalid type: null, expected a sequence at line 1 column 36"),
    ('{"body":"RECALL facts","params":[{"name":5}]}', "invalid type: integer `5`, expected a string "
                                                      "at line 1 column 42"),
    ('{"body":"RECALL facts","params":[{"name":"a","name":"b"}]}', "duplicate field `name` at line 1 column 52"),
    ('{"body":"RECALL facts","body":"RECALL events"}', "duplicate field `body` at line 1 column 30"),
    ('{"params":[]}', "missing field `body` at line 1 column 13"),
])
def test_a_stored_row_that_does_not_read_says_where(memory_path, row, message):
    memory = kelno.Kelno(memory_path)
    run(memory, 'DEFINE QUERY "who" ($who) AS { RECALL facts WHERE subject = $who }')
    del memory
    gc.collect()
    connection = sqlite3.connect(memory_path)
    assert connection.execute("UPDATE meta SET v = ? WHERE k = 'qry:who'", (row,)).rowcount == 1
    connection.commit()
    connection.close()
    memory = kelno.Kelno(memory_path)
    with pytest.raises(ValueError, match=r'^CAL-E051: Saved query "who" not found$'):
        memory.cal('RUN "who"($who = "u1")')
    assert json.loads(memory.open_warnings()) == [
        f'saved query "who" is in the file but could not be loaded ({message}); it is not available in this '
        "process and will be lost if you overwrite it"]


def test_refusal_texts(memory_path):
    memory = kelno.Kelno(memory_path)
    run(memory, 'DEFINE QUERY "q" ($x) AS { RECALL facts WHERE subject = $x }')
    errors = [
        ('RUN "Task Executor"', 'CAL-E056: Missing required parameter "$user_id" for query "Task Executor"'),
        ('DEFINE QUERY "Task Executor" AS { RECALL facts }',
         'CAL-E059: Invalid query body: VAL-E001: validation error: saved query "Task Executor" already exists'),
        ('DEFINE QUERY "e" AS { }', "CAL-E059: Invalid query body: CAL-E014: Empty query"),
        ('DEFINE QUERY "w" AS { ADD fact SET a = 1 BECAUSE "x" }',
         'CAL-E058: Write statement "ADD" not allowed in DEFINE QUERY body'),
        ('DEFINE QUERY "r" ($a) AS { RUN "q"($x = $a) }', "CAL-E057: RUN is not allowed inside DEFINE QUERY body"),
        ('DEFINE QUERY "bad  name" AS { RECALL facts }', 'CAL-E115: Invalid template name "bad  name"'),
    ]
    for text, message in errors:
        with pytest.raises(ValueError) as caught:
            memory.cal(text)
        assert str(caught.value) == message, text
    dropped = run(memory, 'DROP QUERY "Task Executor"')
    assert dropped["message"] == (
        'DROP QUERY failed: VAL-E001: validation error: cannot delete built-in query "Task Executor"')
    warned = run(memory, 'RUN "q"($x = "u1", $y = 1)')
    assert warned["warnings"] == ['CAL-W006: Parameter "$y" supplied but not used in query "q"']
    assert subjects(warned) == ["u1"]
    assert run(memory, 'RUN "Task Executor"($user_id = "u1")')["type"] == "formatted"


def test_a_full_registry_still_redefines(tmp_path):
    memory = kelno.Kelno(str(tmp_path / "memory.db"))
    for i in range(82):
        run(memory, f'DEFINE QUERY "q{i}" AS {{ RECALL facts }}')
    with pytest.raises(ValueError) as caught:
        memory.cal('DEFINE QUERY "one more" AS { RECALL facts }')
    assert str(caught.value).endswith("too many saved queries (100, max 100)")
    assert run(memory, 'DEFINE QUERY "q0" AS { RECALL events }')["type"] == "query_defined"
    assert run(memory, 'DESCRIBE QUERY "q0"')["info"]["body"] == "RECALL events"


def test_run_loop_passes_its_gates_and_sizes_them(tmp_path):
    memory = kelno.Kelno(str(tmp_path / "memory.db"))
    # A loop that never ran passes a staleness bound; right after, the bound
    # holds and the unmet minimum names the skip.
    payload = run(memory, 'RUN LOOP FULL WITH min_new(5), if_stale("6h")')
    assert payload["type"] == "loop_ran" and payload["run"]["outcome"] == "ran"
    again = run(memory, 'RUN LOOP FULL WITH min_new(5), if_stale("6h")')
    assert (again["run"]["outcome"], again["run"]["skip_reason"]) == ("skipped", "min_new_not_met")
    with pytest.raises(ValueError, match="expected a duration like"):
        memory.cal('RUN LOOP WITH if_stale("6 weeks")')
