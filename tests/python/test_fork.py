"""A handle inherited across os.fork: the child is refused every call
through it (touching none of the parent's sessions, locks or caches), opens
a handle of its own as any other process would, and the parent's handle
keeps working."""
import json
import os

import pytest

import kelno

from conftest import is_postgres, skip_if_sanitized

# A child forked while another thread allocates would wait forever on
# GCC 12's AddressSanitizer allocator lock; GCC 12's ThreadSanitizer keeps
# the parent's threads registered in the child and ends it at the first
# thread the child starts ("dup thread with used id").
pytestmark = skip_if_sanitized


def in_forked_child(work):
    """Runs `work()` in a forked child and returns what it returned (a JSON
    value), or raises what went wrong there."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            answer = {"ok": work()}
        except BaseException as e:  # the child reports everything, then ends
            answer = {"error": repr(e)}
        os.write(write, json.dumps(answer).encode())
        os.close(write)
        os._exit(0)
    os.close(write)
    chunks = []
    while chunk := os.read(read, 65536):
        chunks.append(chunk)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    answer = json.loads(b"".join(chunks))
    assert "error" not in answer, answer["error"]
    return answer["ok"]


def refusal(call):
    try:
        call()
    except ValueError as e:
        return str(e)
    return None


def test_a_forked_child_is_refused_the_inherited_handle_and_opens_its_own(memory_path):
    box = {"parent": kelno.Kelno(memory_path, ns="team")}
    parent = box["parent"]
    parent.add_fact("alice", "likes", "tea")
    del parent

    def child():
        inherited = box["parent"]
        seen = {
            "latest": refusal(lambda: inherited.latest("alice", "likes")),
            "write": refusal(lambda: inherited.add_fact("child", "wrote", "this")),
            "search": refusal(lambda: inherited.search("tea")),
        }
        del inherited
        # Dropping the inherited copy closes nothing of the parent's.
        box.clear()
        mine = kelno.Kelno(memory_path, ns="team", read_only=True)
        seen["own"] = json.loads(mine.latest("alice", "likes"))["fields"]["object"]
        del mine
        if not is_postgres(memory_path):
            seen["second_writer"] = refusal(lambda: kelno.Kelno(memory_path, ns="team"))
        return seen

    seen = in_forked_child(child)
    for call in ("latest", "write", "search"):
        assert seen[call] is not None and seen[call].startswith("STO-E002"), (call, seen[call])
        assert "fork" in seen[call]
    assert seen["own"] == "tea"
    if not is_postgres(memory_path):
        assert "is open for writing by another handle" in seen["second_writer"]

    # The parent's handle is untouched: every later write is stored and found.
    parent = box["parent"]
    for i in range(50):
        parent.add_fact(f"word{i}", "after", f"fork{i}")
    for i in range(50):
        assert json.loads(parent.latest(f"word{i}", "after"))["fields"]["object"] == f"fork{i}"
    assert parent.latest("child", "wrote") is None
    assert json.loads(parent.verify())["integrity"] == "ok"
    del parent
    box.clear()
    again = kelno.Kelno(memory_path, ns="team", read_only=True)
    assert json.loads(again.latest("word49", "after"))["fields"]["object"] == "fork49"


def test_a_handle_opened_in_a_child_is_the_childs_and_is_refused_to_a_grandchild(memory_path):
    """Each fork makes a new owner: the child's own handle works in the child
    and is refused in the child's child, as the parent's was in the child."""
    kelno.Kelno(memory_path, ns="team").add_fact("alice", "likes", "tea")

    def child():
        mine = kelno.Kelno(memory_path, ns="team", read_only=True)
        before = json.loads(mine.latest("alice", "likes"))["fields"]["object"]
        grandchild = in_forked_child(lambda: refusal(lambda: mine.latest("alice", "likes")))
        after = json.loads(mine.latest("alice", "likes"))["fields"]["object"]
        return {"before": before, "grandchild": grandchild, "after": after}

    seen = in_forked_child(child)
    assert seen["before"] == seen["after"] == "tea"
    assert seen["grandchild"] is not None and seen["grandchild"].startswith("STO-E002"), seen


def test_a_child_that_forked_before_any_open_opens_and_writes_as_its_own_process(memory_path):
    def child():
        mine = kelno.Kelno(memory_path, ns="team")
        mine.add_fact("bob", "likes", "coffee")
        return json.loads(mine.latest("bob", "likes"))["fields"]["object"]

    assert in_forked_child(child) == "coffee"
    after = kelno.Kelno(memory_path, ns="team")
    assert json.loads(after.latest("bob", "likes"))["fields"]["object"] == "coffee"


# A host process that forks with a memory open, the child ending as a
# Python program ends (sys.exit, with the interpreter's and the C
# library's exit handlers), never with os._exit. It prints what the child
# saw; a child that does not end is killed and named. The deadline only
# bounds a hang, it measures nothing.
FORKING_HOST = r"""
import gc, json, os, sys, time
import kelno

path, mode = sys.argv[1], sys.argv[2]
memory = kelno.Kelno(path, ns="a")
for i in range(10):
    memory.add_fact("s%d" % i, "likes", "thing%d" % i)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    seen = {}
    if mode in ("use", "drop"):
        try:
            memory.latest("s1", "likes")
        except ValueError as e:
            seen["refused"] = str(e)[:8]
    if mode == "drop":
        del memory
        gc.collect()
    if mode == "own":
        mine = kelno.Kelno(path, ns="a", read_only=True)
        seen["own"] = json.loads(mine.latest("s1", "likes"))["fields"]["object"]
    os.write(write, json.dumps(seen).encode())
    os.close(write)
    sys.exit(0)
os.close(write)
seen = json.loads(os.read(read, 65536) or b"{}")
deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        seen["exit"] = os.waitstatus_to_exitcode(status)
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        seen["exit"] = "hung"
        break
    time.sleep(0.05)
seen["parent_after"] = json.loads(memory.latest("s9", "likes"))["fields"]["object"]
print(json.dumps(seen))
"""


def run_host(program, *args):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", program, *args], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode,want", [
    ("untouched", {}),
    ("use", {"refused": "STO-E002"}),
    ("drop", {"refused": "STO-E002"}),
    ("own", {"own": "thing1"}),
], ids=["never-touches-the-handle", "keeps-the-refused-handle", "drops-the-handle", "opens-its-own"])
def test_a_forked_child_that_exits_normally_ends(memory_path, mode, want):
    seen = run_host(FORKING_HOST, memory_path, mode)
    assert seen == {**want, "exit": 0, "parent_after": "thing9"}


POOL_HOST = r"""
import json, multiprocessing, sys
import kelno

path, writes = sys.argv[1], sys.argv[2] == "writes"

def work(i):
    # A memory file has one writer, the parent: its workers read.
    if not writes:
        mine = kelno.Kelno(path, ns="a", read_only=True)
        return json.loads(mine.latest("parent", "wrote"))["fields"]["object"] + "%d" % i
    mine = kelno.Kelno(path, ns="w%d" % i)
    mine.add_fact("worker", "wrote", "first%d" % i)
    return json.loads(mine.latest("worker", "wrote"))["fields"]["object"]

if __name__ == "__main__":
    parent = kelno.Kelno(path, ns="a")
    parent.add_fact("parent", "wrote", "first")
    with multiprocessing.get_context("fork").Pool(3) as pool:
        answers = pool.map_async(work, range(6)).get(timeout=120)
    print(json.dumps(answers))
"""


def test_the_workers_of_a_fork_pool_open_handles_of_their_own_and_end(memory_path):
    writes = "writes" if is_postgres(memory_path) else "reads"
    assert run_host(POOL_HOST, memory_path, writes) == ["first%d" % i for i in range(6)]
