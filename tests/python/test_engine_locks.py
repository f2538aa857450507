"""A handle keeps every lock the database engine takes on a memory's files
for as long as it is open. The engine's locks are byte-range locks, which
belong to the process: closing any descriptor of a locked file drops them
all. A reader that lost its lock on the log's index looks to the next
process that opens the memory like no reader at all, and that process
starts the index over, cutting the file the reader has mapped (the reader's
next touch of it dies of SIGBUS); a reader that lost its lock on the file
lets a closing writer take the file for its own.

Each test asks what the engine itself asks before it starts an index over
or takes a file for its own: which process holds a lock on the range."""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import kelno

# Where the engine locks: a reader of the file holds a read lock on this
# range of the file while it is open; every process with the log's index
# open holds one on this byte of the index.
FILE_SHARED_RANGE = (0x40000002, 510)
INDEX_OPEN_BYTE = (128, 1)


def _python(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _holder(path, span):
    """The pid of a process whose lock on `span` of `path` a write lock
    would wait for, or None. Only ever asked about a file this process has
    no handle on: closing the probe's descriptor drops this process's own
    locks on the file."""
    start, length = span
    fd = os.open(path, os.O_RDONLY)
    try:
        asked = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, start, length, 0)
        kind, _, _, _, pid = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, asked))
    finally:
        os.close(fd)
    return None if kind == fcntl.F_UNLCK else pid


def _assert_holds_its_locks(process, path):
    assert (_holder(path, FILE_SHARED_RANGE), _holder(path + "-shm", INDEX_OPEN_BYTE)) == (process.pid, process.pid)


PAUSING_WRITER = """
    import sys, kelno
    mem = kelno.Kelno(sys.argv[1], passphrase=sys.argv[2] or None)
    for batch in range(2):
        for i in range(5):
            mem.add_fact(f"fact:{batch}:{i}", "n", str(i))
        print("written", flush=True)
        sys.stdin.readline()
    sys.stdin.read()
"""


def _crashed_memory(path, passphrase=None, index_after_first_batch=False):
    """A memory whose writer was killed with its commits in the log alone;
    optionally with the log's index as it stood halfway, counting fewer
    frames than the log holds (as a live writer's index does for a moment
    while it appends)."""
    writer = _python(PAUSING_WRITER, path, passphrase or "")
    try:
        assert writer.stdout.readline().strip() == "written", writer.stderr.read()
        with open(path + "-shm", "rb") as f:
            halfway = f.read()
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.stdout.readline().strip() == "written", writer.stderr.read()
    finally:
        os.kill(writer.pid, signal.SIGKILL)
        writer.wait()
    assert os.path.getsize(path + "-wal") > 0
    if index_after_first_batch:
        with open(path + "-shm", "r+b") as f:
            f.write(halfway)


HANDLES = """
    import os, sys, kelno
    path, alias, steps, passphrase = sys.argv[1], sys.argv[2], sys.argv[3].split(","), sys.argv[4] or None
    handles = {}
    for step in steps:
        verb, name = step.split(":")
        if verb == "close":
            del handles[name]
            continue
        handles[name] = kelno.Kelno(path if name == "a" else alias, passphrase=passphrase, read_only=verb == "read")
        handles[name].latest("fact:0:0", "n")
    print("ready", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("passphrase", [None, "pass phrase"], ids=["plain", "sealed"])
def test_a_reader_that_opens_beside_a_crashed_log_keeps_its_locks(tmp_path, passphrase):
    path = str(tmp_path / "memory.db")
    _crashed_memory(path, passphrase)
    reader = _python(HANDLES, path, path, "read:a", passphrase or "")
    try:
        assert reader.stdout.readline().strip() == "ready", reader.stderr.read()
        _assert_holds_its_locks(reader, path)
    finally:
        reader.stdin.close()
        assert reader.wait(timeout=60) == 0, reader.stderr.read()


def test_a_reader_that_opens_while_a_writer_appends_keeps_its_lock_on_the_file(tmp_path):
    """The log holds commits its index does not count yet and the writer
    lock is held: the reader takes them for a live writer's, and its look at
    the writer lock costs it no lock of its own."""
    path = str(tmp_path / "memory.db")
    _crashed_memory(path, index_after_first_batch=True)
    # Standing in for the live writer: its writer lock, and its hold on the
    # log's index, which keeps the reader from starting the index over.
    writer_lock = os.open(path, os.O_RDONLY)
    index = os.open(path + "-shm", os.O_RDWR)
    try:
        fcntl.flock(writer_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.lockf(index, fcntl.LOCK_SH | fcntl.LOCK_NB, INDEX_OPEN_BYTE[1], INDEX_OPEN_BYTE[0])
        reader = _python(HANDLES, path, path, "read:a", "")
        try:
            assert reader.stdout.readline().strip() == "ready", reader.stderr.read()
            assert _holder(path, FILE_SHARED_RANGE) == reader.pid
        finally:
            reader.stdin.close()
            assert reader.wait(timeout=60) == 0, reader.stderr.read()
    finally:
        os.close(index)
        os.close(writer_lock)


@pytest.mark.parametrize("steps", [
    "read:a,read:b",
    "read:a,read:b,close:b",
    "write:a,read:b,close:a",
], ids=["two readers", "a reader after another closed", "a reader after the writer closed"])
def test_handles_on_two_spellings_of_one_file_in_one_process_keep_each_others_locks(tmp_path, steps):
    path = str(tmp_path / "memory.db")
    _crashed_memory(path)
    alias = str(tmp_path / "alias.db")
    os.symlink(path, alias)
    process = _python(HANDLES, path, alias, steps, "")
    try:
        assert process.stdout.readline().strip() == "ready", process.stderr.read()
        _assert_holds_its_locks(process, path)
        if "close:a" in steps:
            # The writer that closed let its writer lock go.
            kelno.Kelno(path, read_only=False)
    finally:
        process.stdin.close()
        assert process.wait(timeout=60) == 0, process.stderr.read()
