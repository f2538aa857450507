"""Kelno.memory_tool: file-like commands over versioned facts, with the right chosen by the command."""
import gc
import json

import pytest

import kelno
from conftest import is_postgres


def tool(memory, command, **kwargs):
    return memory.memory_tool(json.dumps(command), **kwargs)


def refusal(memory, command, **kwargs):
    """The text of the ValueError the command raises (no traceback kept, so the handle can close)."""
    with pytest.raises(ValueError) as caught:
        if isinstance(command, str):
            memory.memory_tool(command, **kwargs)
        else:
            tool(memory, command, **kwargs)
    return str(caught.value)


def denied(principal, verb, ns):
    return f'AUT-E001: authorization denied: principal {principal} lacks {verb} on namespace "{ns}"'


@pytest.fixture
def path(memory_path):
    return memory_path


@pytest.fixture
def memory(path):
    return kelno.Kelno(path, ns="notes")


def test_a_file_is_a_chain_of_versions(memory):
    assert tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "one\ntwo\n"}) == (
        "Created /memories/a.md")
    assert tool(memory, {"command": "str_replace", "path": "/memories/a.md", "old_str": "two",
                         "new_str": "2"}) == "Replaced text in /memories/a.md"
    assert tool(memory, {"command": "view", "path": "/memories/a.md"}) == "   1: one\n   2: 2"
    # Every edit is a version: history of (path, "memory_file") shows both.
    versions = json.loads(memory.history("/memories/a.md", "memory_file"))
    assert len(versions) == 2
    assert versions[1]["superseded_by"] == versions[0]["hash"]
    # ns chooses the namespace; the session namespace is the default.
    assert tool(memory, {"command": "view", "path": "/memories"}, ns="other") == "Directory: /memories\n(empty)"
    assert tool(memory, {"command": "delete", "path": "/memories/a.md"}) == (
        "Deleted /memories/a.md (2 versions erased)")
    assert memory.latest("/memories/a.md", "memory_file") is None


def test_the_right_follows_the_command(path):
    memory = kelno.Kelno(path, ns="notes")
    tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "x"})
    memory.add_fact("agent:reader", "mg:permits", "read ON notes", ns="agent:authz")
    memory.add_fact("agent:deleter", "mg:permits", "delete ON notes", ns="agent:authz")
    del memory
    gc.collect()

    reader = kelno.Kelno(path, ns="notes", principal="agent:reader")
    assert tool(reader, {"command": "view", "path": "/memories"}) == "Directory: /memories\n/memories/a.md"
    refusals = [
        ({"command": "create", "path": "/memories/b.md", "file_text": "y"}, "write"),
        ({"command": "str_replace", "path": "/memories/a.md", "old_str": "x", "new_str": "y"}, "write"),
        ({"command": "insert", "path": "/memories/a.md", "insert_text": "y"}, "write"),
        ({"command": "rename", "old_path": "/memories/a.md", "new_path": "/memories/b.md"}, "write"),
        ({"command": "delete", "path": "/memories/a.md"}, "delete"),
        # Compared exactly; a missing or non-text command, or a document that is
        # not an object, needs admin.
        ({"command": "View", "path": "/memories"}, "admin"),
        ({"path": "/memories"}, "admin"),
        ({"command": 1, "path": "/memories"}, "admin"),
        (["view", "/memories"], "admin"),
    ]
    for command, verb in refusals:
        assert refusal(reader, command) == denied("agent:reader", verb, "notes"), command
    assert refusal(reader, {"command": "view", "path": "/memories"}, ns="other") == denied(
        "agent:reader", "read", "other")
    assert tool(reader, {"command": "view", "path": "/memories/a.md"}) == "   1: x"
    del reader
    gc.collect()

    # delete needs only delete, not read.
    deleter = kelno.Kelno(path, ns="notes", principal="agent:deleter")
    assert tool(deleter, {"command": "delete", "path": "/memories/a.md"}) == (
        "Deleted /memories/a.md (1 versions erased)")


def test_text_that_is_not_json_is_refused_before_any_right(path):
    nobody = kelno.Kelno(path, principal="agent:nobody")
    for text, message in [
        ("{not json", "key must be a string at line 1 column 2"),
        ("view", "expected value at line 1 column 1"),
        ('{"command": "view"} x', "trailing characters at line 1 column 21"),
    ]:
        assert refusal(nobody, text) == message


def test_write_commands_on_a_mounted_namespace_are_refused(memory, tmp_path):
    archive_path = str(tmp_path / "archive.db")
    archive = kelno.Kelno(archive_path)
    del archive
    gc.collect()
    memory.mount("archive", archive_path)
    mounted = (
        'STO-E004: refusing write on a read-only memory: namespace "archive.notes" is served by the '
        'read-only mount "archive" \u2014 a mount is never written through; write to the mounted '
        "memory's own handle"
    )
    for command in [
        {"command": "create", "path": "/memories/a.md", "file_text": "x"},
        {"command": "delete", "path": "/memories/a.md"},
        {"command": "nonsense"},
    ]:
        assert refusal(memory, command, ns="archive.notes") == mounted, command
    # Reading is not refused by the mount.
    assert tool(memory, {"command": "view", "path": "/memories"}, ns="archive.notes") == (
        "Directory: /memories\n(empty)")


def test_tool_refusals_reach_python_with_their_text(memory):
    for command, message in [
        ({"command": "view"}, "path must live under /memories (got '')"),
        ({"command": "unknown"}, "unknown memory command: unknown"),
        ({"command": "view", "path": "/memories/a.md"}, "file not found: /memories/a.md"),
    ]:
        assert refusal(memory, command) == "VAL-E001: validation error: " + message


def test_a_read_only_memory_refuses_writing_commands(path):
    memory = kelno.Kelno(path, ns="notes")
    tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "x"})
    del memory
    gc.collect()
    reader = kelno.Kelno(path, ns="notes", read_only=True)
    assert tool(reader, {"command": "view", "path": "/memories/a.md"}) == "   1: x"
    assert refusal(reader, {"command": "create", "path": "/memories/a.md", "file_text": "y"}).startswith(
        "STO-E004: ")


def test_rename_erases_the_old_path_so_it_needs_delete_too(path):
    memory = kelno.Kelno(path, ns="notes")
    tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "x"})
    memory.add_fact("agent:writer", "mg:permits", "read,write ON notes", ns="agent:authz")
    del memory
    gc.collect()
    writer = kelno.Kelno(path, ns="notes", principal="agent:writer")
    rename = {"command": "rename", "old_path": "/memories/a.md", "new_path": "/memories/b.md"}
    assert refusal(writer, rename) == denied("agent:writer", "delete", "notes")
    assert tool(writer, {"command": "view", "path": "/memories"}) == "Directory: /memories\n/memories/a.md"


def test_every_erased_version_leaves_an_audit_record(path):
    import sqlite3
    if is_postgres(path):
        pytest.skip("reads the memory file's rows with sqlite3")
    memory = kelno.Kelno(path, ns="notes")
    tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "one"})
    tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "two"})
    tool(memory, {"command": "delete", "path": "/memories/a.md"})
    del memory
    gc.collect()
    with sqlite3.connect(path) as db:
        records = [bytes(b) for (b,) in db.execute("SELECT blob FROM grains WHERE gtype = 5 ORDER BY seq")]
        tombstones = db.execute("SELECT hash FROM oplog WHERE op = 3").fetchall()
    assert len(records) == 2 and len(tombstones) == 2
    for record, (address,) in zip(records, tombstones):
        assert b"hash:" + bytes(address).hex().encode() in record


def test_insert_line_past_any_integer_width_appends(memory):
    # Any non-negative integer counts, however wide; only negative, fractional
    # and non-number values mean line 0.
    cases = [
        (2 ** 64 - 1, 2), (2 ** 64, 2), (2 ** 64 + 1, 2), (10 ** 30, 2),
        (1.5, 0), (-1, 0), (-(2 ** 64), 0), ("9", 0), (None, 0),
    ]
    for line, at in cases:
        tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "a\nb"})
        assert tool(memory, {"command": "insert", "path": "/memories/a.md", "insert_line": line,
                             "insert_text": "new"}) == f"Inserted at line {at} in /memories/a.md", line
        expected = ["a", "b", "new"] if at == 2 else ["new", "a", "b"]
        assert tool(memory, {"command": "view", "path": "/memories/a.md"}).split("\n") == [
            f"   {n}: {text}" for n, text in enumerate(expected, 1)], line


def test_paths_are_the_root_and_clean_segments_under_it(memory):
    outside = ["", "/memoriesX/evil", "/memoriesX", "/memories.md", "memories/a.md", "/Memories/a.md",
               "/memories//a.md", "/memories/a..md", "/memories/../a.md", "/memories/./a.md",
               "/memories/a/.", "/memories/a/..", "/memories/a\x00b.md", "/memories/a\nb.md",
               "/memories/\tx", "/memories/a\x7f", "/memories/a\u009bb", "/memories/a.md\x00"]
    for path in outside:
        assert refusal(memory, {"command": "create", "path": path, "file_text": "x"}) == (
            f"VAL-E001: validation error: path must live under /memories (got '{path}')"), repr(path)
        assert refusal(memory, {"command": "view", "path": path}).startswith(
            "VAL-E001: validation error: path must live under"), repr(path)
    assert tool(memory, {"command": "view", "path": "/memories"}) == "Directory: /memories\n(empty)"
    for path in ["/memories/a.md", "/memories/.hidden", "/memories/dir/b.md", "/memories/a.b.c",
                 "/memories/caf\u00e9 notes.md"]:
        assert tool(memory, {"command": "create", "path": path, "file_text": "x"}) == "Created " + path
    assert tool(memory, {"command": "view", "path": "/memories/dir/"}) == (
        "Directory: /memories/dir/\n/memories/dir/b.md")
    assert tool(memory, {"command": "view", "path": "/memories/"}).count("\n") == 5


def test_rename_refuses_the_root_and_directories_as_targets(memory):
    tool(memory, {"command": "create", "path": "/memories/a.md", "file_text": "x"})
    for target in ["/memories", "/memories/", "/memories/dir/"]:
        assert refusal(memory, {"command": "rename", "old_path": "/memories/a.md", "new_path": target}) == (
            "VAL-E001: validation error: rename requires a file path"), target
    assert refusal(memory, {"command": "rename", "old_path": "/memories/a.md", "new_path": "/memoriesX/a"}) == (
        "VAL-E001: validation error: path must live under /memories (got '/memoriesX/a')")
    assert tool(memory, {"command": "view", "path": "/memories"}) == "Directory: /memories\n/memories/a.md"
    assert tool(memory, {"command": "view", "path": "/memories/a.md"}) == "   1: x"


def test_files_stranded_by_older_paths_can_still_be_moved_or_erased(memory):
    # Older builds accepted these paths; what they stored must stay reachable
    # for clean-up: rename may move it into the tree, delete may erase it.
    memory.add_fact("/memories", "memory_file", "v:000000000000")
    memory.add_fact("/memoriesX/evil", "memory_file", "v:000000000001")
    assert tool(memory, {"command": "rename", "old_path": "/memories", "new_path": "/memories/rescued.md"}) == (
        "Renamed /memories \u2192 /memories/rescued.md")
    assert tool(memory, {"command": "delete", "path": "/memoriesX/evil"}) == (
        "Deleted /memoriesX/evil (1 versions erased)")
    assert tool(memory, {"command": "view", "path": "/memories"}) == (
        "Directory: /memories\n/memories/rescued.md")
    assert refusal(memory, {"command": "delete", "path": "/memories"}) == (
        "VAL-E001: validation error: refusing to delete the root")


def still_stored(memory, address):
    """True when the grain is stored: forgetting it is not refused as unknown."""
    try:
        memory.forget(address)
    except ValueError as error:
        assert str(error).startswith("MEM-E001"), error
        return False
    return True


def model_with(path, *rights):
    """The handle a model drives: namespace "team", holding only `rights` on it."""
    host = kelno.Kelno(path, ns="team")
    for verb in rights:
        host.add_fact("agent:model", "mg:permits", f"{verb} ON team", ns="agent:authz")
    del host
    gc.collect()
    return kelno.Kelno(path, ns="team", principal="agent:model")


def note_fields(path, version):
    """A version of a memory-tool file as a host writes it (no content)."""
    return json.dumps({"subject": path, "relation": "memory_file", "object": f"v:{version:012d}"})


@pytest.mark.parametrize("command, answer, left", [
    ({"command": "delete", "path": "/memories/x"}, "Deleted /memories/x (1 versions erased)", None),
    ({"command": "rename", "old_path": "/memories/x", "new_path": "/memories/z"},
     "Renamed /memories/x \u2192 /memories/z", "/memories/z"),
])
def test_a_command_touches_only_the_files_of_its_namespace(path, command, answer, left):
    host = kelno.Kelno(path, ns="team")
    # A vault note the host moved into team, and a plain fact it replaced by
    # a team note: the chains cross into another namespace and another pair.
    tool(host, {"command": "create", "path": "/memories/x", "file_text": "vault secret"}, ns="vault")
    vault = json.loads(host.latest("/memories/x", "memory_file", ns="vault"))["hash"]
    team_x = host.supersede(vault, "fact", note_fields("/memories/x", 1), ns="team")
    tea = host.add_fact("alice", "likes", "tea")
    host.supersede(tea, "fact", note_fields("/memories/y", 2), ns="team")
    del host
    gc.collect()

    model = model_with(path, "write", "delete")
    assert tool(model, command) == answer
    assert tool(model, {"command": "delete", "path": "/memories/y"}) == "Deleted /memories/y (1 versions erased)"
    del model
    gc.collect()

    host = kelno.Kelno(path, ns="team")
    if left is not None:
        assert len(json.loads(host.history(left, "memory_file"))) == 1
    assert still_stored(host, vault) and still_stored(host, tea)
    assert not still_stored(host, team_x)


def test_a_path_in_either_unicode_form_names_one_file(memory):
    decomposed, composed = "/memories/cafe\u0301.txt", "/memories/caf\u00e9.txt"
    assert tool(memory, {"command": "create", "path": decomposed, "file_text": "a"}) == f"Created {composed}"
    # Every command finds the file by the path it was created with, and by
    # the other form of the same text.
    for spelling in (decomposed, composed):
        assert tool(memory, {"command": "view", "path": spelling}) == "   1: a"
    assert tool(memory, {"command": "create", "path": composed, "file_text": "a"}).startswith("Overwrote")
    assert tool(memory, {"command": "str_replace", "path": decomposed, "old_str": "a", "new_str": "b"}) == (
        f"Replaced text in {composed}")
    assert tool(memory, {"command": "insert", "path": decomposed, "insert_line": 1, "insert_text": "c"}) == (
        f"Inserted at line 1 in {composed}")
    assert tool(memory, {"command": "view", "path": "/memories/"}) == f"Directory: /memories/\n{composed}"
    assert tool(memory, {"command": "rename", "old_path": decomposed, "new_path": "/memories/n\u0303"}) == (
        f"Renamed {composed} \u2192 /memories/\u00f1")
    assert tool(memory, {"command": "view", "path": "/memories/\u00f1"}) == "   1: b\n   2: c"
    assert tool(memory, {"command": "delete", "path": "/memories/n\u0303"}) == (
        "Deleted /memories/\u00f1 (1 versions erased)")
    assert tool(memory, {"command": "view", "path": "/memories"}) == "Directory: /memories\n(empty)"


def test_files_an_earlier_build_stored_are_found_and_erased(memory):
    # Earlier builds wrote the path as given through the grain writer, which
    # stores every text in NFC; a decomposed spelling reaches that file now.
    # (A host's fact carries no content: the file reads empty.)
    first = memory.add_fact("/memories/cafe\u0301", "memory_file", "v:000000000000")
    memory.supersede(first, "fact", note_fields("/memories/cafe\u0301", 1))
    assert tool(memory, {"command": "view", "path": "/memories/cafe\u0301"}) == ""
    assert tool(memory, {"command": "delete", "path": "/memories/cafe\u0301"}) == (
        "Deleted /memories/caf\u00e9 (2 versions erased)")
