"""Which of several defects a batch reports, wherever in its text they
are, and that a refused batch stores nothing and takes no number: the
text's syntax over an element that is no item, that over an item authoring
refuses, that over an item outside the caller's rights, that over an item
the builder refuses."""
import gc
import itertools
import json

import pytest

import kelno
from conftest import is_postgres

KEY = "ab" * 32
COUNT = 1300  # more than the write's first slice, on every backend


def _fine(i):
    return json.dumps({"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "r", "object": f"o{i}",
                                                       "created_at": 1_700_000_000_000 + i}})


# One defect each, as an element of the array.
DEFECTS = {
    "syntax": '{"grain_type":"fact","fields":{"subject":"a","subject":"b"}}',
    "shape": '{"grain_type":"fact"}',
    "authoring": '{"grain_type":"trigger","fields":{"kind":"no-such-trigger-kind"}}',
    "rights": json.dumps({"grain_type": "fact", "fields": {"subject": "x", "relation": "r", "object": "o",
                                                           "namespace": "elsewhere"}}),
    "build": '{"grain_type":"no-such-kind","fields":{"subject":"x"}}',
}
# Whichever comes first in the text, the kind that wins.
RANK = ["syntax", "shape", "authoring", "rights", "build"]


def _text(defects, count=COUNT):
    # Every element the same width, so that a syntax error's column does
    # not move with what the other defect is.
    elements = [_fine(i) for i in range(count)]
    for at, kind in defects:
        elements[at] = DEFECTS[kind]
    return "[" + ",".join(e.ljust(140) for e in elements) + "]"


@pytest.fixture
def writer(memory_path):
    owner = kelno.Kelno(memory_path)
    owner.cal('GRANT write ON "notes" TO "agent:w"')
    owner.cal('GRANT read ON "notes" TO "agent:w"')
    del owner
    gc.collect()
    return kelno.Kelno(memory_path, principal="agent:w", ns="notes")


def _refusal(memory, text):
    with pytest.raises(ValueError) as caught:
        memory.add_batch(text)
    return str(caught.value)


@pytest.mark.parametrize("early, late", list(itertools.product(RANK, RANK)))
@pytest.mark.parametrize("count, early_at, late_at", [(COUNT, 3, 1290), (COUNT, 600, 700), (400, 3, 390)])
def test_the_defect_reported_is_the_one_a_whole_reading_reports(writer, early, late, count, early_at, late_at):
    winner_at, winner = min((early_at, early), (late_at, late), key=lambda d: (RANK.index(d[1]), d[0]))
    expected = _refusal(writer, _text([(winner_at, winner)], count))
    assert _refusal(writer, _text([(early_at, early), (late_at, late)], count)) == expected
    assert json.loads(writer.recall("s1")) == []
    # Nothing of the refused batches took a number: a batch now stores
    # what it would have stored first.
    addresses = json.loads(writer.add_batch(_text([])))
    assert len(addresses) == COUNT and json.loads(writer.latest("s1299", "r"))["hash"] == addresses[-1]


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{}", "invalid type: map, expected a sequence at line 1 column 0"),
    ("[1]", "grain 0: missing 'grain_type'"),
    ("[" + _fine(0), "EOF while parsing a list at line 1 column 114"),
    ("[" + _fine(0) + ",]", "trailing comma at line 1 column 116"),
    ("[" + _fine(0) + "] x", "trailing characters at line 1 column 117"),
    ("[" + ",".join(_fine(i) for i in range(COUNT)), "EOF while parsing a list at line 1 column 153780"),
    ("[" + _fine(0) + ',{"grain_type":"fact","fields":{}},1 2]', "expected `,` or `]` at line 1 column 152"),
])
def test_a_text_that_is_no_array_of_items_is_refused_with_the_readers_message(writer, text, message):
    assert _refusal(writer, text) == message
    assert json.loads(writer.recall("s0")) == []


def test_items_with_ingress_on_store_what_one_add_at_a_time_stores(memory_paths):
    def fill(memory):
        memory.set_anon_policy("team", '{"mode":"ingress","scope":"memory","vault":true}')

    items = [json.loads(_fine(i)) for i in range(COUNT)]
    for at in (5, 700, 1100):
        items[at]["fields"].update({"namespace": "team", "subject": "zoe-quist",
                                    "object": f"zoe.quist{at}@example.com"})
    batched = kelno.Kelno(memory_paths("batched"), anon_key=KEY)
    single = kelno.Kelno(memory_paths("single"), anon_key=KEY)
    fill(batched)
    fill(single)
    addresses = json.loads(batched.add_batch(json.dumps(items)))
    assert addresses == [single.add(item["grain_type"], json.dumps(item["fields"])) for item in items]
    stored = json.loads(batched.latest("s4", "r"))["fields"]
    assert stored["object"] == "o4"
    team = json.loads(batched.cal('RECALL facts WHERE namespace = "team"'))["grains"]
    assert team and all(g["fields"]["subject"].startswith("[PERSON_") for g in team)
