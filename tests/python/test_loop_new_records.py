"""What a loop pass counts as new: every grain that committed after the last
pass read the memory, whatever creation time it names. A pass keeps the op
log's newest entry as its cursor; a state without one (written before it was
kept), or with one the op log does not hold, falls back to the creation-time
watermark."""
import json
import threading
import time

import pytest

import kelno
from conftest import HeldLocks, is_postgres

DAY = 86_400_000


def now_ms():
    return int(time.time() * 1000)


def run(memory, **kw):
    return json.loads(memory.loop_run(**kw))


def stored_state(memory):
    head = memory.latest("__loop_state__", "state", ns="kelno-loop")
    return json.loads(json.loads(head)["fields"]["object"])["state"]


def old_fact(memory, subject, at_ms):
    """A fact naming an earlier creation time, as an import of an older
    export writes it."""
    return memory.add("fact", json.dumps({"subject": subject, "relation": "said", "object": "hello",
                                          "created_at": at_ms}))


@pytest.mark.parametrize("case", ["an older creation time", "a loop clock ahead of the writers"])
def test_grains_written_after_a_pass_are_new_whatever_time_they_name(memory_path, monkeypatch, case):
    memory = kelno.Kelno(memory_path)
    memory.add_fact("alice", "likes", "tea")
    loop_now = now_ms() + (DAY if case == "a loop clock ahead of the writers" else 1)
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(loop_now))
    assert run(memory)["outcome"] == "ran"
    if case == "an older creation time":
        for i in range(3):
            old_fact(memory, f"s{i}", now_ms() - 30 * DAY)
    else:
        for i in range(3):
            memory.add_fact(f"s{i}", "likes", "cake")
    assert json.loads(memory.loop_health())["grains_since_run"] == 3
    doc = run(memory, min_new=3)
    assert doc["outcome"] == "ran" and doc["new_grains"] == 3
    # Counted once: the next pass finds nothing new, the loop's own
    # records included.
    again = run(memory, min_new=1)
    assert (again["outcome"], again["skip_reason"], again["new_grains"]) == ("skipped", "min_new_not_met", 0)


def test_a_pass_keeps_the_op_log_cursor_beside_the_time_watermark(memory_path, monkeypatch):
    memory = kelno.Kelno(memory_path)
    memory.add_fact("alice", "likes", "tea")
    loop_now = now_ms() + 1
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(loop_now))
    newest = json.loads(memory.changes_since(0))[-1]
    run(memory)
    state = stored_state(memory)
    assert state == {"last_run_ms": loop_now, "watermark_ms": loop_now,
                     "watermark_op": {"hash": newest["hash"], "op_seq": newest["op_seq"]}}
    # A skipped pass moves nothing.
    memory.add_fact("bob", "likes", "cake")
    assert run(memory, min_new=5)["skip_reason"] == "min_new_not_met"
    assert stored_state(memory) == state


def test_a_grain_committed_after_a_racing_pass_read_is_counted_by_the_next(memory_paths):
    """Two handles on one schema: a write stamped before a pass, held at its
    commit while the pass reads, commits before the pass stores its state."""
    url = memory_paths("race")
    if not is_postgres(url):
        pytest.skip("the writer and the pass meet on one schema's counter lock")
    pytest.importorskip("psycopg")
    loop_handle = kelno.Kelno(url, ns="team")
    writer = kelno.Kelno(url, ns="team")
    loop_handle.add_fact("alice", "likes", "tea")
    assert run(loop_handle)["outcome"] == "ran"

    hold = HeldLocks(url)
    hold.execute("SELECT v FROM {schema}.counters WHERE name = 'op' FOR UPDATE")
    results = {}
    write = threading.Thread(target=lambda: results.setdefault("write", writer.add_fact("bob", "likes", "cake")))
    write.start()
    hold.until(lambda: hold.waiting() >= 1, "the write did not reach the counter lock")
    # The pass starts after the write was stamped; it reads without it and
    # waits at its own store behind it.
    racing = threading.Thread(target=lambda: results.setdefault("pass", run(loop_handle)))
    racing.start()
    hold.until(lambda: hold.waiting() >= 2, "the pass did not wait behind the held write")
    hold.release()
    write.join(30)
    racing.join(30)
    assert results["pass"]["outcome"] == "ran" and results["pass"]["new_grains"] == 0
    doc = run(loop_handle, min_new=1)
    assert (doc["outcome"], doc["new_grains"]) == ("ran", 1)


@pytest.mark.parametrize("edit", [
    pytest.param(lambda op: None, id="no cursor, as an older build wrote the state"),
    pytest.param(lambda op: {**op, "hash": "ab" * 32}, id="another address, as a state carried from another memory"),
    pytest.param(lambda op: {**op, "op_seq": op["op_seq"] + 1000}, id="past the newest entry"),
    pytest.param(lambda op: "garbage", id="not a cursor"),
])
def test_a_cursor_the_op_log_does_not_hold_falls_back_to_the_time_watermark(memory_path, monkeypatch, edit):
    memory = kelno.Kelno(memory_path)
    memory.add_fact("alice", "likes", "tea")
    loop_now = now_ms() + 1
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", str(loop_now))
    run(memory)
    head = json.loads(memory.latest("__loop_state__", "state", ns="kelno-loop"))
    whole = json.loads(head["fields"]["object"])
    op = edit(whole["state"].pop("watermark_op"))
    if op is not None:
        whole["state"]["watermark_op"] = op
    memory.supersede(head["hash"], "fact", json.dumps({**head["fields"], "object": json.dumps(whole)}),
                     ns="kelno-loop")
    time.sleep(0.005)
    old_fact(memory, "bob", loop_now - DAY)
    carol = memory.add_fact("carol", "likes", "soup")
    # By time only the fact stamped after the watermark is new; the pass
    # then keeps a cursor of this op log again.
    assert run(memory)["new_grains"] == 1
    assert stored_state(memory)["watermark_op"]["hash"] == carol
    old_fact(memory, "dave", loop_now - DAY)
    assert json.loads(memory.loop_health())["grains_since_run"] == 1
