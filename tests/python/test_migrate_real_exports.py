"""Kelno.migrate with exports laid out as the named systems write them.

Each fixture is a small export written here in the other system's own
layout (the project does not depend on those systems): a Letta agent file
with top-level blocks and send_message replies, LangGraph store items as
their dump and SQLite rows write them, LangMem memories, a mem0 history
with its real time columns beside a memories export, Zep thread messages
and a Graphiti graph with its nodes.
"""
import json

import pytest

import kelno


@pytest.fixture
def mem(memory_path):
    return kelno.Kelno(memory_path)


def fields(mem, subject, relation, ns=None):
    head = mem.latest(subject, relation, ns=ns)
    assert head is not None, (subject, relation)
    return json.loads(head)["fields"]


def send_message(call_id, reply, as_text=True):
    arguments = {"message": reply, "request_heartbeat": False}
    return {"id": call_id, "type": "function",
            "function": {"name": "send_message", "arguments": json.dumps(arguments) if as_text else arguments}}


# An agent file as a current Letta writes it: the blocks at the top level,
# each agent naming its own; assistant replies inside send_message calls.
LETTA_V2 = json.dumps({
    "agents": [
        {"id": "agent-0", "name": "concierge", "agent_type": "memgpt_agent", "block_ids": ["block-1", "block-0"],
         "tool_ids": ["tool-0"], "in_context_message_ids": ["message-0", "message-1", "message-2"],
         "created_at": "2025-03-01T10:00:00Z",
         "messages": [
             {"id": "message-0", "role": "user", "created_at": "2025-03-01T10:00:01Z",
              "content": [{"type": "text", "text": "Hi, I'm Zoë."}]},
             {"id": "message-1", "role": "assistant", "created_at": "2025-03-01T10:00:02Z",
              "content": [{"type": "text", "text": "New user Zoë. Greet her warmly."}],
              "tool_calls": [send_message("call-1", "Welcome, Zoë!")]},
             {"id": "message-2", "role": "tool", "tool_call_id": "call-1", "created_at": "2025-03-01T10:00:03Z",
              "content": [{"type": "text", "text": "{\"status\": \"OK\", \"message\": \"None\"}"}]},
             {"id": "message-3", "role": "assistant", "created_at": "2025-03-01T10:00:04Z",
              "content": [], "tool_calls": [send_message("call-2", "Anything else?", as_text=False)]},
             {"id": "message-4", "role": "assistant", "created_at": "2025-03-01T10:00:05Z",
              "content": [{"type": "text", "text": "A plain reply."}]},
         ]},
        {"id": "agent-1", "name": "archivist", "block_ids": ["block-2", "block-missing"], "messages": []},
    ],
    "blocks": [
        {"id": "block-0", "label": "human", "value": "Name: Zoë", "limit": 5000, "is_template": False},
        {"id": "block-1", "label": "persona", "value": "I am the concierge.", "limit": 5000},
        {"id": "block-2", "label": "persona", "value": "I keep the archive.", "limit": 5000},
    ],
    "files": [], "sources": [], "tools": [{"id": "tool-0", "name": "send_message"}], "mcp_servers": [],
    "groups": [], "metadata": {"revision_id": "abc"},
})


def test_letta_agent_file_with_top_level_blocks_and_send_message_replies(mem):
    report = json.loads(mem.migrate("letta", LETTA_V2, ns="imp"))
    assert (report["added"], report["skipped"]) == (7, 1)
    assert report["notes"] == ["letta agent archivist names block block-missing, which the file does not hold"]
    files = {(agent, label): fields(mem, f"/memories/letta/{agent}/{label}", "memory_file", ns="imp")
             for agent, label in [("concierge", "persona"), ("concierge", "human"), ("archivist", "persona")]}
    assert files["concierge", "human"]["context"]["content"] == "Name: Zoë"
    assert files["concierge", "persona"]["context"]["content"] == "I am the concierge."
    # Each agent gets only the blocks it names.
    assert files["archivist", "persona"]["context"]["content"] == "I keep the archive."
    assert mem.latest("/memories/letta/archivist/human", "memory_file", ns="imp") is None
    view = mem.memory_tool(json.dumps({"command": "view", "path": "/memories/letta/concierge/human"}), ns="imp")
    assert "Name: Zoë" in view

    turns = json.loads(mem.thread_tail("letta/concierge", n=10, ns="imp"))["grains"]
    said = [(t["fields"].get("role"), t["fields"]["content"]) for t in turns]
    assert ("user", "Hi, I'm Zoë.") in said
    assert ("assistant", "Welcome, Zoë!") in said
    assert ("assistant", "Anything else?") in said
    assert ("assistant", "A plain reply.") in said
    assert all(content != "New user Zoë. Greet her warmly." for _, content in said)
    welcome = next(t["fields"] for t in turns if t["fields"]["content"] == "Welcome, Zoë!")
    assert welcome["context"]["import"]["thought"] == "New user Zoë. Greet her warmly."

    again = json.loads(mem.migrate("letta", LETTA_V2, ns="imp"))
    assert (again["added"], again["skipped"]) == (0, 8)


def langgraph_lines(*items):
    return "\n".join(json.dumps(item) for item in items)


def test_langgraph_item_dumps_sqlite_rows_and_langmem_memories(mem):
    when = "2025-02-01T08:30:00.123456+00:00"
    dump = langgraph_lines(
        # Item.dict(): the namespace under "namespace"; two items of one
        # value written in the same millisecond under different namespaces.
        {"namespace": ["users", "alice", "memories"], "key": "k1", "value": {"text": "likes tea"},
         "created_at": when, "updated_at": when},
        {"namespace": ["users", "bob", "memories"], "key": "k1", "value": {"text": "likes tea"},
         "created_at": when, "updated_at": when},
        # A SQLite store's row: the value as JSON text.
        {"prefix": "users.carol", "key": "k2", "value": json.dumps({"content": "prefers mornings", "kind": "pref"}),
         "created_at": "2025-02-01 08:31:00", "updated_at": "2025-02-01 08:31:00"},
        # A JSON-text value that is not a memory object stays as written.
        {"prefix": "misc", "key": "raw", "value": "[1, 2]", "created_at": when},
        # LangMem's memory manager: the memory inside the content object.
        {"namespace": ["memories", "dave"], "key": "0b5f", "created_at": when, "updated_at": when,
         "value": {"kind": "Memory", "content": {"content": "Dave is allergic to nuts"}}},
        # Both keys: the prefix keeps its meaning.
        {"prefix": ["p"], "namespace": ["ignored"], "key": "k3", "value": "x", "created_at": when},
    )
    report = json.loads(mem.migrate("langgraph", dump))
    assert (report["added"], report["skipped"], report["notes"]) == (6, 0, [])
    alice = fields(mem, "langgraph/users/alice/memories/k1", "langgraph_item")
    assert alice["context"]["import"] == {"key": "k1", "prefix": "users/alice/memories", "source": "langgraph"}
    assert alice["context"]["content"] == "likes tea"
    assert alice["created_at"] == 1738398600123
    assert fields(mem, "langgraph/users/bob/memories/k1", "langgraph_item")["context"]["content"] == "likes tea"
    carol = fields(mem, "langgraph/users.carol/k2", "langgraph_item")
    assert carol["context"]["content"] == "prefers mornings"
    assert carol["context"]["value"] == {"content": "prefers mornings", "kind": "pref"}
    assert fields(mem, "langgraph/misc/raw", "langgraph_item")["context"]["content"] == "[1, 2]"
    dave = fields(mem, "langgraph/memories/dave/0b5f", "langgraph_item")
    assert dave["context"]["content"] == "Dave is allergic to nuts"
    assert dave["context"]["value"] == {"kind": "Memory", "content": {"content": "Dave is allergic to nuts"}}
    assert fields(mem, "langgraph/p/k3", "langgraph_item")["context"]["content"] == "x"
    assert any(h["fields"].get("subject") == "langgraph/memories/dave/0b5f" for h in json.loads(mem.search("nuts")))
    assert json.loads(mem.migrate("langmem", dump))["skipped"] == 6


def mem0_row(row_id, memory_id, event, new, created, updated=None, old=None):
    # A history row as mem0 writes it: created_at is the memory's creation
    # time on every row, updated_at the time of the event (null on an ADD).
    return {"id": row_id, "memory_id": memory_id, "old_memory": old, "new_memory": new, "event": event,
            "created_at": created, "updated_at": updated, "is_deleted": 0, "actor_id": None, "role": None}


MEM0_CREATED = "2025-01-05T09:00:00.000000-08:00"
MEM0_HISTORY_REAL = json.dumps([
    # Listed newest first, as a history read back from its table may be.
    mem0_row("h3", "m1", "UPDATE", "Loves green tea", MEM0_CREATED, "2025-01-07T09:00:00.000000-08:00",
             "Likes green tea"),
    mem0_row("h2", "m1", "UPDATE", "Likes green tea", MEM0_CREATED, "2025-01-06T09:00:00.000000-08:00",
             "Likes tea"),
    mem0_row("h1", "m1", "ADD", "Likes tea", MEM0_CREATED),
    # The same row listed twice.
    mem0_row("h2", "m1", "UPDATE", "Likes green tea", MEM0_CREATED, "2025-01-06T09:00:00.000000-08:00",
             "Likes tea"),
    mem0_row("h4", "m2", "ADD", "Has a cat named Io", "2025-01-05T10:00:00.000000-08:00"),
])
MEM0_MEMORIES_REAL = json.dumps({"results": [
    {"id": "m1", "memory": "Loves green tea", "hash": "9f2c", "metadata": {"channel": "chat"},
     "created_at": MEM0_CREATED, "updated_at": "2025-01-07T09:00:00.000000-08:00",
     "user_id": "alice", "agent_id": "concierge", "run_id": "run-7"},
    {"id": "m2", "memory": "Has a cat named Io", "hash": "0c1d", "metadata": None,
     "created_at": "2025-01-05T10:00:00.000000-08:00", "updated_at": None, "user_id": "alice"},
]})


def test_mem0_history_times_duplicate_rows_and_both_exports(memory_paths):
    mem = kelno.Kelno(memory_paths())
    report = json.loads(mem.migrate("mem0", MEM0_MEMORIES_REAL, history=MEM0_HISTORY_REAL))
    assert (report["added"], report["superseded"], report["forgotten"], report["skipped"]) == (2, 2, 0, 1)
    assert report["notes"] == ["mem0 history row h2 listed twice \u2014 replayed once"]
    versions = json.loads(mem.history("mem0/m1", "mem0_memory"))
    # Replayed by event time: the last event is the current version, each
    # version stamped with the time of its own event.
    assert [v["created_at"] for v in versions] == [1736269200000, 1736182800000, 1736096400000]
    head = fields(mem, "mem0/m1", "mem0_memory")
    assert head["context"]["content"] == "Loves green tea"
    # What the memories export says about a memory the history holds is kept.
    assert head["user_id"] == "alice"
    assert head["context"]["import"] == {"id": "m1", "event": "UPDATE", "source": "mem0", "user_id": "alice",
                                         "agent_id": "concierge", "run_id": "run-7",
                                         "metadata": {"channel": "chat"}}
    cat = fields(mem, "mem0/m2", "mem0_memory")
    assert (cat["user_id"], cat["context"]["import"]["event"]) == ("alice", "ADD")

    again = json.loads(mem.migrate("mem0", MEM0_MEMORIES_REAL, history=MEM0_HISTORY_REAL))
    assert (again["added"], again["superseded"], again["skipped"]) == (0, 0, 5)
    # The history alone keeps its own reading.
    alone = kelno.Kelno(memory_paths("alone"))
    assert json.loads(alone.migrate("mem0-history", MEM0_HISTORY_REAL))["superseded"] == 2
    assert "user_id" not in json.loads(alone.latest("mem0/m1", "mem0_memory"))["fields"]


ZEP_AND_GRAPHITI = json.dumps({
    "nodes": [
        {"uuid": "n-alice", "name": "Alice", "labels": ["Entity", "Person"], "group_id": "g1",
         "summary": "A user", "created_at": "2025-01-01T00:00:00Z"},
        {"uuid": "n-tea", "name": "green tea", "labels": ["Entity"], "group_id": "g1"},
    ],
    "edges": [
        {"uuid": "e-1", "group_id": "g1", "name": "LIKES", "fact": "Alice likes green tea",
         "source_node_uuid": "n-alice", "target_node_uuid": "n-tea", "episodes": ["ep-1"],
         "created_at": "2025-01-02T00:00:00Z", "valid_at": "2025-01-02T00:00:00Z", "invalid_at": None,
         "expired_at": None},
        {"uuid": "e-2", "name": "KNOWS", "fact": "Alice knows someone", "source_node_uuid": "n-alice",
         "target_node_uuid": "n-unknown", "created_at": "2025-01-03T00:00:00Z"},
    ],
    "episodes": [
        # Zep thread messages name their thread thread_uuid.
        {"uuid": "msg-1", "role": "user", "content": "I like green tea", "thread_uuid": "thread-9",
         "created_at": "2025-01-02T00:00:00Z", "metadata": {}, "processed": True},
        {"uuid": "msg-2", "role": "assistant", "content": "Noted!", "thread_uuid": "thread-9",
         "session_id": "s-old", "created_at": "2025-01-02T00:00:01Z"},
    ],
})


def test_zep_thread_messages_and_graphiti_node_names(mem):
    report = json.loads(mem.migrate("graphiti", ZEP_AND_GRAPHITI))
    assert (report["added"], report["skipped"]) == (4, 0)
    likes = fields(mem, "zep/n-alice", "LIKES")
    assert likes["context"]["import"] == {"source": "zep", "uuid": "e-1", "target_node_uuid": "n-tea",
                                          "source_node_name": "Alice", "target_node_name": "green tea"}
    knows = fields(mem, "zep/n-alice", "KNOWS")["context"]["import"]
    assert knows["source_node_name"] == "Alice" and "target_node_name" not in knows
    thread = json.loads(mem.thread_tail("zep/thread-9", n=10))["grains"]
    assert [t["fields"]["content"] for t in thread] == ["I like green tea"]
    # session_id keeps its meaning where it is given.
    assert [t["fields"]["content"] for t in json.loads(mem.thread_tail("zep/s-old", n=10))["grains"]] == ["Noted!"]


# Two agents of one name in one agent file, each with its own persona, and
# a turn whose send_message reply is empty next to its inner thought.
LETTA_TWINS = json.dumps({
    "agents": [
        {"id": "agent-a", "name": "helper", "block_ids": ["block-a"], "created_at": "2025-04-01T09:00:00Z",
         "messages": [
             {"id": "message-a0", "role": "assistant", "created_at": "2025-04-01T09:00:01Z",
              "content": [{"type": "text", "text": "The user went quiet; keep the kettle warm."}],
              "tool_calls": [send_message("call-a0", "")]},
         ]},
        {"id": "agent-b", "name": "helper", "block_ids": ["block-b"], "created_at": "2025-04-02T09:00:00Z",
         "messages": [
             {"id": "message-b0", "role": "user", "created_at": "2025-04-02T09:00:01Z",
              "content": [{"type": "text", "text": "Book the train."}]},
         ]},
    ],
    "blocks": [
        {"id": "block-a", "label": "persona", "value": "I brew tea.", "limit": 5000},
        {"id": "block-b", "label": "persona", "value": "I book trains.", "limit": 5000},
    ],
    "files": [], "sources": [], "tools": [{"id": "tool-0", "name": "send_message"}], "mcp_servers": [],
    "groups": [], "metadata": {"revision_id": "def"},
})


def test_letta_keeps_a_second_agent_of_one_name_and_a_thought_with_an_empty_reply(mem):
    report = json.loads(mem.migrate("letta", LETTA_TWINS, ns="imp"))
    assert report == {"added": 4, "forgotten": 0, "skipped": 0, "superseded": 0,
                      "notes": ["letta agent helper: an earlier agent has that name; kept as helper (2)"]}
    assert fields(mem, "/memories/letta/helper/persona", "memory_file", ns="imp")["context"]["content"] == (
        "I brew tea.")
    assert fields(mem, "/memories/letta/helper (2)/persona", "memory_file", ns="imp")["context"]["content"] == (
        "I book trains.")
    first = json.loads(mem.thread_tail("letta/helper", n=10, ns="imp"))["grains"]
    assert [(t["fields"]["role"], t["fields"]["content"]) for t in first] == [
        ("assistant", "The user went quiet; keep the kettle warm.")]
    second = json.loads(mem.thread_tail("letta/helper (2)", n=10, ns="imp"))["grains"]
    assert [t["fields"]["content"] for t in second] == ["Book the train."]
    assert any("kettle" in h["fields"].get("content", "") for h in json.loads(mem.search("kettle", ns="imp")))
    # A re-run picks the same names, so it stores nothing again.
    again = json.loads(mem.migrate("letta", LETTA_TWINS, ns="imp"))
    assert (again["added"], again["skipped"]) == (0, 4)
    # A later export of an agent of that name with another persona leaves
    # the file as it is, and says which block it left out.
    later = json.loads(LETTA_TWINS)
    later["agents"] = later["agents"][1:]
    later["agents"][0]["messages"] = []
    report = json.loads(mem.migrate("letta", json.dumps(later), ns="imp"))
    assert (report["added"], report["skipped"]) == (0, 1)
    assert report["notes"] == [
        "letta agent helper: block persona skipped, /memories/letta/helper/persona holds another text"]


def test_langgraph_namespaces_whose_labels_hold_a_slash_stay_apart(mem):
    when = "2025-02-01T08:30:00+00:00"
    item = {"key": "k", "value": {"text": "same"}, "created_at": when}
    dump = langgraph_lines({"namespace": ["a/b", "c"], **item}, {"namespace": ["a", "b/c"], **item},
                           {"namespace": ["a", "b", "c"], **item},
                           # A label written the way an escaped one reads shares its path: noted.
                           {"namespace": ["a%2Fb", "c"], **item})
    report = json.loads(mem.migrate("langgraph", dump))
    assert (report["added"], report["skipped"]) == (3, 1)
    assert report["notes"] == ['line 4: namespace ["a%2Fb","c"] shares the path a%2Fb/c with namespace ["a/b","c"]']
    for subject, prefix in [("langgraph/a%2Fb/c/k", "a%2Fb/c"), ("langgraph/a/b%2Fc/k", "a/b%2Fc"),
                            ("langgraph/a/b/c/k", "a/b/c")]:
        assert fields(mem, subject, "langgraph_item")["context"]["import"]["prefix"] == prefix
