"""CAL through the handle: cal, cal_prepare and set_max_limit."""
import json
import threading

import pytest

import kelno


@pytest.fixture
def memory(memory_path):
    return kelno.Kelno(memory_path)


def test_recall_returns_the_payload_as_compact_json(memory):
    memory.add_fact("alice", "likes", "tea")
    memory.add_fact("bob", "likes", "coffee")
    text = memory.cal('RECALL facts WHERE subject = "alice"')
    payload = json.loads(text)
    assert payload["type"] == "grains"
    assert [g["fields"]["object"] for g in payload["grains"]] == ["tea"]


def test_contains_filter_is_applied_not_dropped(memory):
    memory.add_fact("alice", "likes", "green tea")
    memory.add_fact("alice", "owns", "a bicycle")
    payload = json.loads(memory.cal('RECALL facts WHERE object CONTAINS "tea"'))
    assert [g["fields"]["object"] for g in payload["grains"]] == ["green tea"]


def test_language_errors_carry_their_code(memory):
    with pytest.raises(ValueError) as caught:
        memory.cal("RECALL fcts")
    assert str(caught.value).startswith("CAL-E003: ")
    with pytest.raises(ValueError) as caught:
        memory.cal_prepare("RECALL")
    assert str(caught.value).startswith("CAL-E")


def test_prepare_reports_the_plan_cache_size_and_the_text(memory):
    first = json.loads(memory.cal_prepare("RECALL facts"))
    assert first == {"cached": 1, "statement": "RECALL facts"}
    again = memory.cal_prepare("RECALL facts")
    assert again == '{"cached":1,"statement":"RECALL facts"}'
    assert json.loads(memory.cal_prepare("RECALL facts LIMIT 3"))["cached"] == 2


@pytest.mark.parametrize("value", [0, 100001])
def test_max_limit_bounds(memory, value):
    with pytest.raises(ValueError) as caught:
        memory.set_max_limit(value)
    assert str(caught.value) == "VAL-E001: validation error: max_limit must be between 1 and 100000"


def test_wide_window_needs_a_read_only_handle(tmp_path):
    path = str(tmp_path / "memory.db")
    writable = kelno.Kelno(path)
    with pytest.raises(ValueError) as caught:
        writable.set_max_limit(5000)
    assert "needs a handle opened read_only=True" in str(caught.value)
    writable.set_max_limit(1000)
    del writable
    import gc

    gc.collect()
    kelno.Kelno(path, read_only=True).set_max_limit(5000)


def test_set_max_limit_drops_cached_plans(memory):
    memory.cal_prepare("RECALL facts")
    memory.set_max_limit(10)
    assert json.loads(memory.cal_prepare("RECALL facts"))["cached"] == 1


def test_cal_from_several_threads(memory):
    for i in range(20):
        memory.add_fact(f"s{i}", "is", "here")
    errors = []

    def work():
        try:
            for _ in range(25):
                json.loads(memory.cal("RECALL facts LIMIT 5"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_format_renders_the_result(memory):
    memory.add_fact("alice", "likes", "tea")
    payload = json.loads(memory.cal('RECALL facts WHERE subject = "alice" FORMAT text'))
    assert payload == {"format": "text", "grain_count": 1, "text": "alice likes tea\n", "type": "formatted"}


def test_assemble_draws_on_two_sources_under_a_budget(memory):
    memory.add_fact("alice", "likes", "tea")
    memory.add_fact("bob", "likes", "coffee")
    payload = json.loads(
        memory.cal(
            'ASSEMBLE ctx FROM mine: (RECALL facts WHERE subject = "alice"), '
            'theirs: (RECALL facts WHERE subject = "bob") BUDGET 200 TOKENS'
        )
    )
    assert payload["budget_limit"] == 200
    objects = sorted(g["fields"]["object"] for g in payload["grains"])
    assert objects == ["coffee", "tea"]


def test_assemble_names_the_sources_without_a_subject_filter(memory):
    memory.add_fact("alice", "likes", "tea")
    payload = json.loads(memory.cal(
        'ASSEMBLE ctx FROM mine: (RECALL facts WHERE subject = "alice"), wide: (RECALL facts LIMIT 5) '
        'BUDGET 200 TOKENS'))
    assert ("CAL-W009: ASSEMBLE source(s) [wide] have no subject filter while other sources do \u2014 results "
            "may include data from unrelated subjects.") in payload["warnings"]


def test_accumulate_answers_unsupported_and_writes_nothing(memory):
    memory.add_fact("s", "r", "c")
    before = memory.history("s", "r")
    answer = memory.cal('ACCUMULATE fact WHERE subject = "s" AND relation = "r" ADD visits = 2 BECAUSE "v"')
    assert json.loads(answer) == {
        "message": "ACCUMULATE failed: SYS-E001: internal error: accumulate not available",
        "statement": "accumulate", "type": "unsupported"}
    assert memory.history("s", "r") == before


KNOWN_HASH = "e75929ff554fb93eac7021a79723d279df74c31d9edbd09823d885fc880e8d01"


@pytest.mark.parametrize("fmt, text", [
    ("sml", '<grains>\n  <fact confidence="1.00" date="1970-01-01">alice likes green tea</fact>\n</grains>'),
    ("toon", "facts[1]{subject,content,confidence}:\nalice,likes green tea,1"),
    ("markdown", "- **alice** likes green tea *(1970-01-01)*\n"),
    ("yaml", f'- hash: "{KNOWN_HASH}"\n  grain_type: "fact"\n  fields:\n    confidence: 1.0\n'
             '    created_at: 1000\n    namespace: "shared"\n    object: "green tea"\n    relation: "likes"\n'
             '    subject: "alice"\n    type: "fact"\n'),
    ("text", "alice likes green tea\n"),
    ("triples", "alice\tlikes\tgreen tea\n"),
    ("csv", f"hash,grain_type,subject,relation,object,confidence\n{KNOWN_HASH},fact,alice,likes,green tea,1.0\n"),
    ("table", "| hash | grain_type | subject | relation | object | confidence |\n"
              "| --- | --- | --- | --- | --- | --- |\n| e75929ff | fact | alice | likes | green tea | 1.0 |\n"),
])
def test_each_format_renders_a_known_grain_from_the_file(memory, fmt, text):
    fields = {"subject": "alice", "relation": "likes", "object": "green tea", "created_at": 1000}
    assert memory.add("fact", json.dumps(fields)) == KNOWN_HASH
    payload = json.loads(memory.cal(f'RECALL facts WHERE subject = "alice" FORMAT {fmt}'))
    assert payload == {"type": "formatted", "format": fmt, "grain_count": 1, "text": text}


def test_format_json_returns_the_grains_themselves(memory):
    memory.add("fact", json.dumps({"subject": "alice", "relation": "likes", "object": "green tea",
                                   "created_at": 1000}))
    payload = json.loads(memory.cal('RECALL facts WHERE subject = "alice" FORMAT json'))
    assert payload["type"] == "grains"
    assert [g["hash"] for g in payload["grains"]] == [KNOWN_HASH]


def test_add_and_supersede_take_a_json_object_as_the_loop_writes_them(memory):
    added = json.loads(memory.cal('ADD fact {"object":"tea","relation":"likes","subject":"alice"}'))
    assert added["type"] == "added"
    old = added["hash"]
    replaced = json.loads(memory.cal(f'SUPERSEDE {old} WITH fact {{"object":"coffee","relation":"likes","subject":"alice"}}'))
    assert replaced["old_hash"] == old
    payload = json.loads(memory.cal('RECALL facts WHERE subject = "alice"'))
    assert [g["fields"]["object"] for g in payload["grains"]] == ["coffee"]
    with pytest.raises(ValueError) as caught:
        memory.cal('ADD fact {"subject": "alice"')
    assert str(caught.value).startswith("CAL-E002: ")
