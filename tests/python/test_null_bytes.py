"""A NUL in any text a memory stores or looks a name up by is refused with
VAL-E001 before a backend sees it, alike on a memory file and on PostgreSQL
(which would refuse the byte itself, with its own text)."""
import json

import pytest

import kelno

FIELD = "VAL-E001: validation error: field '{}' contains null bytes, which are not permitted in text fields"
NAME = ("VAL-E001: validation error: a subject, relation, object, namespace, session or run id contains null "
        "bytes, which are not permitted in text fields")

CALLS = [
    (lambda m: m.add_fact("a\0b", "likes", "tea"), FIELD.format("subject")),
    (lambda m: m.subject_report("a\0b"), FIELD.format("subject")),
    (lambda m: m.forget_subject("a\0b"), FIELD.format("subject")),
    (lambda m: m.remember("said", json.dumps([{"subject": "a\0b", "relation": "likes", "object": "tea"}])),
     FIELD.format("subject")),
    (lambda m: m.remember("said \0 this"), FIELD.format("content")),
    (lambda m: m.latest("a\0b", "likes"), NAME),
    (lambda m: m.history("alice", "li\0kes"), NAME),
    (lambda m: m.recall(subject="a\0b"), NAME),
    (lambda m: m.thread_tail("s\0"), NAME),
    (lambda m: m.latest("alice", "likes", ns="n\0s"), NAME),
]


@pytest.mark.parametrize("call, message", CALLS)
def test_a_nul_is_refused_alike_on_both_backends(memory_path, call, message):
    memory = kelno.Kelno(memory_path)
    memory.add_fact("alice", "likes", "tea")
    with pytest.raises(ValueError) as caught:
        call(memory)
    assert str(caught.value) == message
    assert json.loads(memory.latest("alice", "likes"))["fields"]["object"] == "tea"
