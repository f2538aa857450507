"""Kelno.mount: a second memory read through CAL as "<alias>.<namespace>"."""
import gc
import json

import pytest

import kelno
from conftest import is_postgres

NOT_A_NAME = (
    ' is not a name: an alias is [A-Za-z0-9_-]+ and becomes a namespace prefix ("alias.inner")'
)


@pytest.fixture
def archive_path(memory_path):
    # A file archive sits beside the primary memory file; a PostgreSQL one
    # is a schema of its own.
    path = memory_path if is_postgres(memory_path) else memory_path.replace("memory.db", "archive.db")
    archive = kelno.Kelno(path)
    archive.add_fact("alice", "wrote", "archived", ns="notes")
    del archive
    gc.collect()
    return path


@pytest.fixture
def memory(tmp_path):
    handle = kelno.Kelno(str(tmp_path / "memory.db"))
    handle.add_fact("alice", "wrote", "main", ns="notes")
    return handle


def objects(payload_text):
    return [g["fields"]["object"] for g in json.loads(payload_text)["grains"]]


def test_recall_reads_the_mounted_memory_under_its_alias(memory, archive_path):
    assert memory.mount("archive", archive_path) is None
    assert objects(memory.cal('RECALL facts WHERE namespace = "archive.notes"')) == ["archived"]
    assert objects(memory.cal('RECALL facts WHERE namespace = "notes"')) == ["main"]


def test_writes_into_a_mounted_namespace_are_refused(memory, archive_path):
    memory.mount("archive", archive_path)
    refusal = (
        'STO-E004: refusing write on a read-only memory: namespace "archive.notes" is served by the '
        'read-only mount "archive" \u2014 a mount is never written through; write to the mounted '
        "memory's own handle"
    )
    with pytest.raises(ValueError) as caught:
        memory.add_fact("bob", "wrote", "new", ns="archive.notes")
    assert str(caught.value) == refusal
    # The executor reports a store refusal in the payload, not as an exception.
    added = json.loads(memory.cal('ADD fact SET subject = "bob" SET relation = "wrote" SET object = "new" '
                                  'SET namespace = "archive.notes" BECAUSE "test"'))
    assert added["message"] == "ADD failed: " + refusal
    assert objects(memory.cal('RECALL facts WHERE namespace = "archive.notes"')) == ["archived"]


@pytest.mark.parametrize("alias, quoted", [
    ("", '""'),
    ("a.b", '"a.b"'),
    ("team a", '"team a"'),
    ("caf\u00e9", '"caf\u00e9"'),
])
def test_aliases_that_are_not_names_are_refused(memory, archive_path, alias, quoted):
    with pytest.raises(ValueError) as caught:
        memory.mount(alias, archive_path)
    assert str(caught.value) == "VAL-E001: validation error: mount alias " + quoted + NOT_A_NAME


def test_an_alias_mounts_once_and_the_first_mount_stays(memory, archive_path, tmp_path):
    memory.mount("archive", archive_path)
    other = str(tmp_path / "other.db")
    kelno.Kelno(other)  # created and dropped at once
    gc.collect()
    with pytest.raises(ValueError) as caught:
        memory.mount("archive", other)
    assert str(caught.value) == (
        'VAL-E001: validation error: mount alias "archive" is already mounted on this handle')
    assert objects(memory.cal('RECALL facts WHERE namespace = "archive.notes"')) == ["archived"]


def test_a_missing_target_mounts_nothing(memory, tmp_path):
    missing = str(tmp_path / "missing.db")
    with pytest.raises(ValueError) as caught:
        memory.mount("gone", missing)
    assert str(caught.value).startswith("STO-E005: ")
    # Nothing is mounted under the alias: its namespaces are this memory's own.
    memory.add_fact("carol", "wrote", "local", ns="gone.notes")


def test_mount_needs_admin_on_everything(tmp_path, archive_path):
    restricted = kelno.Kelno(str(tmp_path / "restricted.db"), principal="agent:nobody")
    with pytest.raises(ValueError) as caught:
        restricted.mount("archive", archive_path)
    assert str(caught.value).startswith("AUT-E001: ")


def test_argument_types(memory, archive_path):
    with pytest.raises(TypeError):
        memory.mount("archive")
    with pytest.raises(TypeError):
        memory.mount(5, archive_path)
    memory.mount(alias="archive", target=archive_path)


def test_a_postgres_memory_never_mounts_itself(memory_path):
    if not is_postgres(memory_path):
        pytest.skip("a file memory is kept from mounting itself by the single-writer registry")
    primary = kelno.Kelno(memory_path)
    with pytest.raises(ValueError) as caught:
        primary.mount("self", memory_path + "&provision=never")
    assert str(caught.value) == (
        'VAL-E001: validation error: mount "self" names the same postgres memory as this handle \u2014 a mount is '
        "a SECOND store; mounting the primary would read every row twice")
