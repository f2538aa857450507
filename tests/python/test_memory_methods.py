"""The grain write methods and the structured reads: add, add_fact,
add_batch, supersede, latest, history, recall, entity_at."""
import json
import math
import re
import threading

import pytest

import kelno

HEX64 = re.compile(r"^[0-9a-f]{64}$")


@pytest.fixture
def mem(memory_path):
    return kelno.Kelno(memory_path)


def fact(subject, relation, obj, **extra):
    return json.dumps(dict(subject=subject, relation=relation, object=obj, **extra))


def test_add_fact_then_latest_round_trip(mem):
    assert mem.latest("alice", "likes") is None
    address = mem.add_fact("alice", "likes", "tea")
    assert HEX64.match(address)
    text = mem.latest("alice", "likes")
    assert text.startswith('{"fields":{') and " " not in text
    head = json.loads(text)
    assert list(head) == ["fields", "hash"]
    assert head["hash"] == address
    fields = head["fields"]
    assert (fields["subject"], fields["relation"], fields["object"]) == ("alice", "likes", "tea")
    assert fields["confidence"] == pytest.approx(0.9)
    assert fields["namespace"] == "shared"
    assert list(fields) == sorted(fields)


def test_latest_writes_every_object_compact_with_keys_in_byte_order(mem):
    # Keys whose byte order differs from insertion order and from a
    # case-blind order, non-ASCII ones included (UTF-8 byte order is code
    # point order), at the top and nested in objects and lists.
    fields = {"subject": "a", "relation": "r", "object": "o", "~": 1, "Zed": "cap", "\u00e9clair": 2.5,
              "\u00e0": "x", "A b": [{"b": 2, "a": 1}], "meta": {"zeta": 1, "Alpha": [1, 2], "\u00e9": "x", "_": None}}
    mem.add("fact", json.dumps(fields))
    text = mem.latest("a", "r")
    head = json.loads(text)
    assert text == json.dumps(head, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert {k: head["fields"][k] for k in fields} == fields


# Both reads write their answers straight from the stored records unless an
# egress policy is engaged (one on another namespace makes them decode).
@pytest.mark.parametrize("read", ["latest", "search"])
@pytest.mark.parametrize("policy", [None, '{"mode":"audit"}'])
def test_reads_refuse_a_rewritten_record_and_name_a_malformed_one(tmp_path, read, policy):
    import gc
    import hashlib
    import sqlite3
    path = str(tmp_path / "memory.db")
    m = kelno.Kelno(path)
    m.add_fact("a", "r", "alpha 1")
    m.add_fact("b", "r", "bravo 2")
    del m
    gc.collect()
    with sqlite3.connect(path) as db:
        blob = bytearray(db.execute("SELECT blob FROM grains WHERE seq = 1").fetchone()[0])
        stored_at = hashlib.sha256(bytes(blob)).hexdigest()
        blob[blob.find(b"alpha 1") + 6] = ord("9")  # still a well-formed record
        db.execute("UPDATE grains SET blob = ? WHERE seq = 1", (bytes(blob),))
        # A body holding an extension value, which no record may.
        bad = bytes(db.execute("SELECT blob FROM grains WHERE seq = 2").fetchone()[0])[:9] + bytes.fromhex("81a161d40100")
        db.execute("UPDATE grains SET blob = ? WHERE seq = 2", (bad,))
    m = kelno.Kelno(path)
    if policy:
        m.set_anon_policy("elsewhere", policy)
    words = {"a": "alpha", "b": "bravo"}
    call = (lambda subject: m.latest(subject, "r")) if read == "latest" else (lambda subject: m.search(words[subject]))
    # Well-formed, but not the record stored at that address.
    with pytest.raises(ValueError) as caught:
        call("a")
    assert str(caught.value).startswith(
        "STO-E001: storage error: integrity check failed for grain " + stored_at + ": its stored record hashes to "
        + hashlib.sha256(bytes(blob)).hexdigest())
    with pytest.raises(ValueError) as caught:
        call("b")
    assert str(caught.value) == "FMT-E001: format error: ext type not supported"


def test_add_fact_idempotent_returns_the_existing_head(mem):
    first = mem.add_fact("bob", "city", "Oslo", idempotent=True)
    again = mem.add_fact("bob", "city", "Oslo", idempotent=True)
    assert first == again
    assert len(json.loads(mem.history("bob", "city"))) == 1
    # A different object is novel and becomes the head.
    third = mem.add_fact("bob", "city", "Bergen", idempotent=True)
    assert third != first
    assert json.loads(mem.latest("bob", "city"))["hash"] == third


@pytest.mark.parametrize("confidence, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (1.5, "1.5")])
def test_add_fact_refuses_a_confidence_out_of_range_or_not_finite(mem, confidence, shown):
    with pytest.raises(ValueError) as caught:
        mem.add_fact("x", "y", "z", confidence=confidence)
    assert str(caught.value) == f"VAL-E001: validation error: confidence must be between 0.0 and 1.0, got {shown}"
    assert mem.latest("x", "y") is None


def test_add_keeps_the_namespace_the_fields_name(mem):
    mem.add("fact", fact("carol", "role", "admin", namespace="team.a"), ns="team.b")
    assert mem.latest("carol", "role", ns="team.b") is None
    assert json.loads(mem.latest("carol", "role", ns="team.a"))["fields"]["namespace"] == "team.a"
    # Without a namespace in the fields the ns argument is stamped in.
    mem.add("fact", fact("carol", "role", "owner"), ns="team.b")
    assert json.loads(mem.latest("carol", "role", ns="team.b"))["fields"]["object"] == "owner"


@pytest.mark.parametrize(
    "write, got",
    [
        (lambda m: m.add("fact", fact("s", "r", "o", namespace={"team": "a"}), ns="team.a"), '{"team":"a"}'),
        (lambda m: m.add("fact", fact("s", "r", "o", namespace=7)), "7"),
        (lambda m: m.add("fact", fact("s", "r", "o", namespace=None), ns="team.a"), "null"),
        (lambda m: m.add("fact", fact("s", "r", "o", namespace="")), '""'),
        (lambda m: m.add("fact", fact("s", "r", "o"), ns=""), '""'),
        (lambda m: m.add_fact("s", "r", "o", ns=""), '""'),
        (lambda m: m.supersede(m.add_fact("s", "r", "first"), "fact", fact("s", "r", "o", namespace=["x"])), '["x"]'),
        (lambda m: m.add_batch(json.dumps([
            {"grain_type": "fact", "fields": {"subject": "s", "relation": "r", "object": "fine"}},
            {"grain_type": "fact", "fields": {"subject": "s", "relation": "r", "object": "o", "namespace": {}}},
        ]), ns="team.a"), "{}"),
    ],
)
def test_a_namespace_that_is_not_a_non_empty_text_is_refused_and_nothing_is_written(mem, write, got):
    with pytest.raises(ValueError) as caught:
        write(mem)
    text = str(caught.value)
    assert text.startswith("VAL-E001: validation error: ")
    assert f'the grain\'s "namespace" must be a non-empty text, got {got}' in text
    for ns in ("shared", "team.a"):
        current = mem.latest("s", "r", ns=ns)
        assert current is None or json.loads(current)["fields"]["object"] == "first"


@pytest.mark.parametrize(
    "fields_json, fragment",
    [
        ("[1, 2]", "invalid type: sequence, expected a map at line 1 column"),
        ('{"subject": "a"', "EOF while parsing an object at line 1 column"),
        ("", "EOF while parsing a value at line"),
    ],
)
def test_add_refuses_fields_that_are_not_an_object(mem, fields_json, fragment):
    with pytest.raises(ValueError) as caught:
        mem.add("fact", fields_json)
    assert fragment in str(caught.value)
    assert json.loads(mem.recall("a")) == []


@pytest.mark.parametrize(
    "fields, message",
    [
        (dict(run_id=5), "VAL-E001: validation error: 'run_id' must be a string"),
        (dict(kind="interval", note="a\u0000b"),
         "VAL-E001: validation error: field 'note' contains null bytes, which are not permitted in text fields"),
    ],
)
def test_add_validates_a_trigger_before_storing(mem, fields, message):
    with pytest.raises(ValueError) as caught:
        mem.add("trigger", json.dumps(fields))
    assert str(caught.value) == message


def test_add_refuses_an_unknown_grain_type_with_a_coded_error(mem):
    with pytest.raises(ValueError) as caught:
        mem.add("nonsense", fact("a", "b", "c"))
    assert re.match(r"^[A-Z]{3}-E\d{3}: ", str(caught.value))


def test_add_batch_returns_addresses_in_input_order(mem):
    assert mem.add_batch("[]") == "[]"
    items = [
        {"grain_type": "fact", "fields": {"subject": "d", "relation": "r1", "object": "one"}},
        {"type": "fact", "fields": {"subject": "d", "relation": "r2", "object": "two"}},
    ]
    text = mem.add_batch(json.dumps(items), ns="batch")
    addresses = json.loads(text)
    assert text == json.dumps(addresses, separators=(",", ":"))
    assert [json.loads(mem.latest("d", r, ns="batch"))["hash"] for r in ("r1", "r2")] == addresses


@pytest.mark.parametrize(
    "items, message",
    [
        ([{"grain_type": 3, "type": "fact", "fields": {}}], "grain 0: missing 'grain_type'"),
        ([{"fields": {}}], "grain 0: missing 'grain_type'"),
        (["fact"], "grain 0: missing 'grain_type'"),
        ([{"grain_type": "fact", "fields": []}], "grain 0: missing 'fields' object"),
        ([{"grain_type": "fact", "fields": {"subject": "e", "relation": "r", "object": "o"}},
          {"grain_type": "fact"}], "grain 1: missing 'fields' object"),
    ],
)
def test_add_batch_refuses_malformed_items(mem, items, message):
    with pytest.raises(ValueError) as caught:
        mem.add_batch(json.dumps(items))
    assert str(caught.value) == message
    assert json.loads(mem.recall("e")) == []


def _batch_items(count, first=0):
    # Texts holding what a reader cutting the array apart must not cut at.
    return [{"grain_type": "fact", "fields": {"subject": f"big-{first + i}", "relation": "says",
                                               "object": f'a, "b" ] }} [{{ \\ {first + i}',
                                               "created_at": 1_700_000_000_000 + first + i}}
            for i in range(count)]


def _one_line(items):
    return [json.dumps(item, separators=(",", ":")) for item in items]


def test_a_large_batch_stores_what_small_batches_of_the_same_items_store(tmp_path):
    items = _batch_items(600)
    large = kelno.Kelno(str(tmp_path / "large.db"))
    small = kelno.Kelno(str(tmp_path / "small.db"))
    text = "[\n  " + ",\n  ".join(_one_line(items)) + "\n]\n"
    addresses = json.loads(large.add_batch(text))
    expected = []
    for at in range(0, len(items), 100):
        expected += json.loads(small.add_batch(json.dumps(items[at:at + 100])))
    assert addresses == expected
    assert json.loads(large.latest("big-599", "says"))["fields"]["object"] == items[599]["fields"]["object"]


def _defect_cases():
    fine = '{"grain_type":"fact","fields":{"subject":"d","relation":"r","object":"o"}}'
    # The 128th array or object open at once, counting the batch's own
    # array: an element read on its own opens one fewer.
    deep = '{"grain_type":"fact","fields":{"subject":"d","relation":"r","object":"o","x":' + "[" * 125 + "]" * 125 + "}}"
    return [
        # (what element 400 becomes, what element 500 becomes)
        ("duplicate key", '{"grain_type":"fact","fields":{"subject":"a","subject":"b"}}', fine),
        ("nested past the limit with the array around it", deep, fine),
        ("an item refused before a later syntax error", '{"grain_type":"fact"}',
         '{"grain_type":"fact","fields":{"subject":"a","subject":"b"}}'),
        ("two refused items", '{"grain_type":"fact"}', '{"fields":{}}'),
    ]


@pytest.mark.parametrize("name, at_400, at_500", _defect_cases(), ids=[c[0] for c in _defect_cases()])
def test_a_large_batch_reports_the_first_defect_as_a_small_one_does(mem, name, at_400, at_500):
    elements = _one_line(_batch_items(600))
    elements[400] = at_400
    elements[500] = at_500
    text = "[" + ",".join(elements) + "]"
    # The same elements from 400 on in a batch too small to be read apart:
    # a syntax error's column moves by the length of what precedes them.
    with pytest.raises(ValueError) as small:
        mem.add_batch("[" + ",".join(elements[400:501]) + "]")
    expected = str(small.value)
    column = re.search(r"at line 1 column (\d+)$", expected)
    if column:
        shift = len("[" + ",".join(elements[:400]) + ",") - 1
        expected = expected[:column.start(1)] + str(int(column.group(1)) + shift)
    else:
        expected = re.sub(r"^grain (\d+)", lambda m: f"grain {int(m.group(1)) + 400}", expected)
    with pytest.raises(ValueError) as large:
        mem.add_batch(text)
    assert str(large.value) == expected
    assert json.loads(mem.recall("big-1")) == []


def test_add_batch_writes_nothing_when_one_item_is_refused(mem):
    items = [
        {"grain_type": "fact", "fields": {"subject": "f", "relation": "a", "object": "1"}},
        {"grain_type": "fact", "fields": {"subject": "f", "relation": "b", "object": "2"}},
        {"grain_type": "no-such-kind", "fields": {"subject": "f", "relation": "c", "object": "3"}},
    ]
    with pytest.raises(ValueError):
        mem.add_batch(json.dumps(items))
    assert json.loads(mem.recall("f")) == []


def test_supersede_builds_a_history_newest_first(mem):
    v1 = mem.add_fact("gina", "title", "intern")
    v2 = mem.supersede(v1, "fact", fact("gina", "title", "engineer"))
    v3 = mem.supersede(v2, "fact", fact("gina", "title", "lead"))
    assert json.loads(mem.latest("gina", "title"))["hash"] == v3
    history = json.loads(mem.history("gina", "title"))
    assert [v["hash"] for v in history] == [v3, v2, v1]
    assert [v["object"] for v in history] == ["lead", "engineer", "intern"]
    assert history[0]["superseded_by"] is None
    assert history[1]["superseded_by"] == history[0]["hash"]
    assert history[2]["superseded_by"] == v2
    assert all(list(v) == ["confidence", "created_at", "hash", "object", "superseded_by"] for v in history)
    assert all(isinstance(v["created_at"], int) for v in history)
    # The superseded version is no longer current.
    with pytest.raises(ValueError) as caught:
        mem.supersede(v1, "fact", fact("gina", "title", "again"))
    assert str(caught.value).startswith("MEM-E002")


def test_a_supersede_made_again_returns_only_a_stored_version(mem):
    v1 = mem.add_fact("gina", "title", "intern")
    # As the docs show the call: no created_at, the engine stamps the time.
    v2 = mem.supersede(v1, "fact", fact("gina", "title", "lead"))
    assert mem.supersede(v1, "fact", fact("gina", "title", "lead")) == v2
    assert [v["hash"] for v in json.loads(mem.history("gina", "title"))] == [v2, v1]
    # Another version (a changed field) is still refused.
    for changed in (fact("gina", "title", "chief"), fact("gina", "title", "lead", confidence=0.5),
                    fact("gina", "title", "lead", created_at=1_700_000_000_000)):
        with pytest.raises(ValueError) as caught:
            mem.supersede(v1, "fact", changed)
        assert str(caught.value).startswith("MEM-E002"), changed
    # Once that version is erased nothing is stored for a retry to name.
    mem.forget(v2)
    with pytest.raises(ValueError) as caught:
        mem.supersede(v1, "fact", fact("gina", "title", "lead"))
    assert str(caught.value).startswith("MEM-E002")
    assert mem.latest("gina", "title") is None


def test_a_supersede_with_a_pinned_time_is_matched_whole(mem):
    v1 = mem.add_fact("hal", "title", "intern")
    pinned = fact("hal", "title", "lead", created_at=1_700_000_000_000)
    v2 = mem.supersede(v1, "fact", pinned)
    assert mem.supersede(v1, "fact", pinned) == v2
    with pytest.raises(ValueError) as caught:
        mem.supersede(v1, "fact", fact("hal", "title", "lead", created_at=1_700_000_000_001))
    assert str(caught.value).startswith("MEM-E002")
    # The old row still names the erased version; the retry must not report it.
    mem.forget(v2)
    with pytest.raises(ValueError) as caught:
        mem.supersede(v1, "fact", pinned)
    assert str(caught.value).startswith("MEM-E002")
    assert (mem.latest("hal", "title"), mem.history("hal", "title")) == (None, "[]")


@pytest.mark.parametrize(
    "old_hash, message",
    [
        ("not-hex", "FMT-E001: "),
        ("ab" * 31, "hash must be 32 bytes, got 31"),
    ],
)
def test_supersede_checks_the_address_before_the_fields(mem, old_hash, message):
    with pytest.raises(ValueError) as caught:
        mem.supersede(old_hash, "fact", "this is not json")
    assert message in str(caught.value)
    assert str(caught.value).startswith("FMT-E001")


def test_supersede_of_an_unknown_grain_is_not_found(mem):
    with pytest.raises(ValueError) as caught:
        mem.supersede("ab" * 32, "fact", fact("h", "r", "o"))
    assert str(caught.value).startswith("MEM-E001")


def test_history_of_an_unknown_pair_is_empty(mem):
    assert mem.history("nobody", "nothing") == "[]"


def test_recall_returns_current_grains_newest_first(mem):
    for relation, obj in [("a", "1"), ("b", "2"), ("c", "3")]:
        mem.add_fact("ivan", relation, obj)
    rows = json.loads(mem.recall("ivan"))
    assert [r["fields"]["relation"] for r in rows] == ["c", "b", "a"]
    assert all(list(r) == ["fields", "hash", "type"] and r["type"] == "fact" for r in rows)
    assert [r["fields"]["object"] for r in json.loads(mem.recall("ivan", "b"))] == ["2"]
    assert len(json.loads(mem.recall("ivan", k=2))) == 2
    assert mem.recall("ivan", k=0) == "[]"


def test_a_namespace_pattern_reads_for_recall_and_is_refused_for_exact_reads(mem):
    mem.add_fact("jo", "team", "red", ns="org.one")
    mem.add_fact("jo", "team", "blue", ns="org.two")
    mem.add_fact("jo", "team", "green", ns="elsewhere")
    objects = sorted(r["fields"]["object"] for r in json.loads(mem.recall("jo", ns="org.*")))
    assert objects == ["blue", "red"]
    for method in (mem.latest, mem.history):
        with pytest.raises(ValueError) as caught:
            method("jo", "team", ns="org.*")
        assert str(caught.value).startswith("VAL-E001: validation error: latest takes an exact namespace")
    with pytest.raises(ValueError) as caught:
        mem.entity_at("jo", "team", 0, ns="org.*")
    assert "entity_at takes an exact namespace" in str(caught.value)


def test_entity_at_on_both_axes(mem):
    mem.add_fact("kim", "mood", "calm")
    future = 2**62
    for axis in ["world", " Knowledge ", "", "WORLD"]:
        answer = json.loads(mem.entity_at("kim", "mood", future, axis=axis))
        assert answer["found"] is True
        grain = answer["grain"]
        assert list(grain) == ["fields", "grain_type", "hash", "header"]
        assert list(grain["header"]) == ["created_at_sec", "flags", "grain_type", "ns_hash", "version"]
        assert grain["fields"]["object"] == "calm"
    assert mem.entity_at("kim", "mood", 0, axis="knowledge") == '{"found":false}'
    assert mem.entity_at("nobody", "mood", future) == '{"found":false}'


def test_entity_at_refuses_an_unknown_axis_before_anything_else(tmp_path):
    path = str(tmp_path / "m.db")
    mem = kelno.Kelno(path)
    with pytest.raises(ValueError) as caught:
        mem.entity_at("kim", "mood", 0, axis="wrold")
    assert str(caught.value) == "axis must be one of: world, knowledge"


def test_a_principal_without_grants_is_refused_before_the_store(tmp_path):
    path = str(tmp_path / "m.db")
    mem = kelno.Kelno(path)
    mem.add_fact("lee", "pet", "cat")
    del mem
    restricted = kelno.Kelno(path, principal="agent:nobody")
    for call in (
        lambda: restricted.latest("lee", "pet"),
        lambda: restricted.recall("lee"),
        lambda: restricted.add_fact("lee", "pet", "dog"),
    ):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value).startswith("AUT-E001: authorization denied: ")
    # The axis check still comes first.
    with pytest.raises(ValueError) as caught:
        restricted.entity_at("lee", "pet", 0, axis="sideways")
    assert str(caught.value) == "axis must be one of: world, knowledge"


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda m: m.add_fact("a", "b", "c", idempotent=1), TypeError),
        (lambda m: m.add_fact("a", "b", b"c"), TypeError),
        (lambda m: m.add_fact("a", "b", "c", confidence="high"), TypeError),
        (lambda m: m.recall("a", k=-1), OverflowError),
        (lambda m: m.recall("a", k=None), TypeError),
        (lambda m: m.entity_at("a", "b", "now"), TypeError),
        (lambda m: m.latest("a"), TypeError),
        (lambda m: m.add("fact", "{}", nope=1), TypeError),
    ],
)
def test_argument_errors_keep_their_own_types(mem, call, exc):
    with pytest.raises(exc):
        call(mem)


def test_threads_share_one_handle(mem):
    errors = []

    def writer(n):
        try:
            for i in range(20):
                mem.add_fact(f"thread{n}", f"r{i}", str(i))
                mem.latest(f"thread{n}", f"r{i}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for n in range(8):
        assert len(json.loads(mem.recall(f"thread{n}", k=100))) == 20
