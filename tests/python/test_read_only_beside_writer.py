"""A read-only handle in another process reads a memory file while its one
writer goes on committing: every read answers what a fresh open would at
that moment, for subjects, relations, threads and runs the writer created
after the reader opened as much as for those it knew."""
import json
import subprocess
import sys

import pytest

import kelno
from run_fixtures import plan, tool_script

# Opens the file read-only, says so, then answers each asked line with what
# its reads give at that moment.
READER = r'''
import json, sys, kelno
path = sys.argv[1]
memory = kelno.Kelno(path, read_only=True)
print("open", flush=True)

def answers(subject, relation, session, run):
    latest = memory.latest(subject, relation)
    return {
        "latest": json.loads(latest)["fields"]["object"] if latest else None,
        "history": [g["object"] for g in json.loads(memory.history(subject, relation))],
        "recall": sorted(g["fields"]["object"] for g in json.loads(memory.recall(subject=subject))),
        "cal": sorted(g["fields"]["object"] for g in json.loads(
            memory.cal('RECALL facts WHERE subject = "%s" LIMIT 10' % subject))["grains"]),
        "thread": [g["fields"]["object"] for g in json.loads(memory.thread_tail(session, 5))["grains"]],
        "run": json.loads(memory.run_inspect(run))["phase"] if run else None,
        "verified": json.loads(memory.run_verify(run))["verified"] if run else None,
    }

for line in sys.stdin:
    print(json.dumps(answers(*json.loads(line))), flush=True)
'''


def start_reader(tmp_path, path):
    script = tmp_path / "reader.py"
    script.write_text(READER)
    reader = subprocess.Popen([sys.executable, str(script), path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    assert reader.stdout.readline().strip() == "open", reader.stderr.read()
    return reader


def ask(reader, subject, relation, session, run):
    reader.stdin.write(json.dumps([subject, relation, session, run]) + "\n")
    reader.stdin.flush()
    line = reader.stdout.readline()
    assert line, reader.stderr.read()
    return json.loads(line)


def fact(mem, subject, relation, obj, session=None):
    fields = {"subject": subject, "relation": relation, "object": obj}
    if session:
        fields["session_id"] = session
    mem.add("fact", json.dumps(fields))


# Every handle here, the readers in their processes too, with the default
# term cache and with one of a single entry, which drops each name as the
# next is looked up.
@pytest.fixture(params=[None, "1"], ids=["default-cache", "one-entry-cache"])
def term_cache(request, monkeypatch):
    if request.param is None:
        monkeypatch.delenv("KELNO_TERM_CACHE_ENTRIES", raising=False)
    else:
        monkeypatch.setenv("KELNO_TERM_CACHE_ENTRIES", request.param)


def test_a_reader_sees_terms_and_runs_first_written_after_it_opened(tmp_path, term_cache):
    path = str(tmp_path / "m.db")
    writer = kelno.Kelno(path)
    cmd = tool_script(tmp_path, "print('{}')\n")
    fact(writer, "alice", "likes", "tea", session="s1")
    workflow = plan(writer, ["a", "b"], [("a", "b")])
    writer.run_start(workflow, "r1", tool_cmd=cmd)
    reader = start_reader(tmp_path, path)
    fresh = start_reader(tmp_path, path)
    try:
        known = ask(reader, "alice", "likes", "s1", "r1")
        assert known["latest"] == "tea" and known["verified"] is True

        # New subjects, a new relation of a known subject, a new thread and
        # a new run, each first named after the reader opened.
        fact(writer, "bob", "likes", "coffee", session="s2")
        fact(writer, "bob", "likes", "cocoa", session="s2")
        fact(writer, "alice", "fears", "spiders")
        writer.run_start(workflow, "r2", tool_cmd=cmd)
        fact(writer, "alice", "likes", "mint", session="s1")
        fresh.stdin.close()
        fresh = start_reader(tmp_path, path)
        for asked in (("bob", "likes", "s2", "r2"), ("alice", "fears", "s2", "r2"), ("alice", "likes", "s1", "r1"),
                      ("carol", "likes", "s3", None)):
            assert ask(reader, *asked) == ask(fresh, *asked), asked
        assert ask(reader, "bob", "likes", "s2", "r2") == {
            "latest": "cocoa", "history": ["cocoa"], "recall": ["cocoa", "coffee"],
            "cal": ["cocoa", "coffee"], "thread": ["coffee", "cocoa"], "run": "finished", "verified": True}
    finally:
        for r in (reader, fresh):
            r.stdin.close()
            assert r.wait(timeout=60) == 0, r.stderr.read()


def test_a_reader_sees_a_name_erased_and_written_again_after_it_opened(tmp_path, term_cache):
    # An erasure renames the person's dictionary entries away; writing the
    # name again gives it new ids. A reader that opened before both must
    # find the new writes, not keep asking the file for the retired ids.
    path = str(tmp_path / "m.db")
    writer = kelno.Kelno(path)
    fact(writer, "alice", "likes", "tea", session="s1")
    fact(writer, "bob", "likes", "coffee", session="s2")
    reader = start_reader(tmp_path, path)
    try:
        assert ask(reader, "alice", "likes", "s1", None)["latest"] == "tea"
        writer.forget_subject("alice")
        assert ask(reader, "alice", "likes", "s1", None)["latest"] is None
        fact(writer, "alice", "likes", "mint", session="s1")
        fresh = start_reader(tmp_path, path)
        try:
            for asked in (("alice", "likes", "s1", None), ("bob", "likes", "s2", None)):
                assert ask(reader, *asked) == ask(fresh, *asked), asked
            assert ask(reader, "alice", "likes", "s1", None)["latest"] == "mint"
        finally:
            fresh.stdin.close()
            assert fresh.wait(timeout=60) == 0, fresh.stderr.read()
    finally:
        reader.stdin.close()
        assert reader.wait(timeout=60) == 0, reader.stderr.read()


def test_a_reader_sees_what_the_writer_changed_between_two_of_its_calls(tmp_path, term_cache):
    # Each step's changes all land between two calls of the reader, which
    # looked the names up in the call before: the call after answers as a
    # freshly opened reader does. A name erased and written again in one
    # step has a new id that the reader's cached one hides.
    path = str(tmp_path / "m.db")
    writer = kelno.Kelno(path)
    fact(writer, "alice", "likes", "tea", session="s1")
    fact(writer, "bob", "likes", "coffee", session="s2")

    def erase_then(*objects):
        def change():
            writer.forget_subject("alice")
            for obj in objects:
                fact(writer, "alice", "likes", obj, session="s1")
        return change

    steps = [
        ("a new subject", ("carol", "likes", "s3", None),
         lambda: fact(writer, "carol", "likes", "cake", session="s3"), "cake"),
        ("a newer fact", ("alice", "likes", "s1", None), lambda: fact(writer, "alice", "likes", "mint", session="s1"),
         "mint"),
        ("erased", ("alice", "likes", "s1", None), erase_then(), None),
        ("written again", ("alice", "likes", "s1", None), lambda: fact(writer, "alice", "likes", "cocoa", session="s1"),
         "cocoa"),
        ("erased and written again", ("alice", "likes", "s1", None), erase_then("rum"), "rum"),
        ("erased, written again and superseded", ("alice", "likes", "s1", None), erase_then("tea", "gin"), "gin"),
        ("someone else erased", ("alice", "likes", "s1", None), lambda: writer.forget_subject("bob"), "gin"),
    ]
    reader = start_reader(tmp_path, path)
    try:
        for name, asked, change, latest in steps:
            ask(reader, *asked)
            change()
            fresh = start_reader(tmp_path, path)
            try:
                now = ask(reader, *asked)
                assert now == ask(fresh, *asked), name
                assert now["latest"] == latest, name
            finally:
                fresh.stdin.close()
                assert fresh.wait(timeout=60) == 0, fresh.stderr.read()
    finally:
        reader.stdin.close()
        assert reader.wait(timeout=60) == 0, reader.stderr.read()
