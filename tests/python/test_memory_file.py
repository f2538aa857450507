"""The memory file among processes and on disk: one writing process at a
time, a file that is not a memory is never re-initialised, and the sidecars
that guard the memory are owner-only."""
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import kelno


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


def _python(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


HOLDER = """
    import sys, kelno
    mem = kelno.Kelno(sys.argv[1])
    mem.add_fact("holder", "says", "hello")
    print("open", flush=True)
    sys.stdin.read()
"""


def test_a_second_process_cannot_write_a_memory_another_process_writes(path):
    holder = _python(HOLDER, path)
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(ValueError) as caught:
            kelno.Kelno(path)
        assert str(caught.value) == (
            f"STO-E002: store busy: {path} is open for writing in another process. One memory is one writer: "
            "close the other process's handle, or open this one with read_only=True"
        )
        # Reading alongside the writer stays possible.
        reader = kelno.Kelno(path, read_only=True)
        assert json.loads(reader.latest("holder", "says"))["fields"]["object"] == "hello"
        del reader
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=30) == 0
    mem = kelno.Kelno(path)
    mem.add_fact("after", "says", "bye")


WRITER = """
    import sys, time, kelno
    path, name = sys.argv[1], sys.argv[2]
    for attempt in range(2000):
        try:
            mem = kelno.Kelno(path)
            break
        except ValueError as error:
            assert str(error).startswith("STO-E002: "), error
            time.sleep(0.01)
    for i in range(40):
        mem.add_fact(f"{name}:{i}", "count", f"value {i} of {name}")
    print(mem.search(name + " value"))
"""


def test_two_processes_adding_at_once_keep_every_write(path):
    writers = [_python(WRITER, path, name) for name in ("left", "right")]
    for writer in writers:
        out, err = writer.communicate(timeout=120)
        assert writer.returncode == 0, err
    mem = kelno.Kelno(path)
    for name in ("left", "right"):
        for i in range(40):
            head = json.loads(mem.latest(f"{name}:{i}", "count"))
            assert head["fields"]["object"] == f"value {i} of {name}"
    # The text index holds every grain once: no posting or id was handed out twice.
    hits = json.loads(mem.search("value", k=200))
    assert sorted(h["fields"]["object"] for h in hits) == sorted(
        f"value {i} of {name}" for name in ("left", "right") for i in range(40))
    assert len({h["hash"] for h in hits}) == 80


@pytest.mark.parametrize(
    "content, passphrase, why",
    [
        (b"S", None, "it is 1 bytes long and does not start with the database header"),
        (b"SQLite format 3\x00" + b"\x00" * 84, None, "it is 100 bytes long and does not start with the database header"),
        (b"notes: buy milk\n" * 64, None, "it is 1024 bytes long and does not start with the database header"),
        (b"\x07", "pw", "it is 1 bytes long, shorter than one encrypted page"),
    ],
)
def test_a_file_that_is_not_a_memory_is_refused_and_left_as_it_is(path, content, passphrase, why):
    with open(path, "wb") as f:
        f.write(content)
    if passphrase:
        # The key file of the memory this file once was.
        kelno.Kelno(path + ".new", passphrase=passphrase)
        os.rename(path + ".new.kdf", path + ".kdf")
    for read_only in (False, True):
        with pytest.raises(ValueError) as caught:
            kelno.Kelno(path, passphrase=passphrase, read_only=read_only)
        assert str(caught.value) == (
            f'STO-E001: storage error: memory file "{path}" is not a memory: {why}. It was left as it is '
            "\u2014 restore it from a copy, or move it away to start a new memory at this path"
        )
    with open(path, "rb") as f:
        assert f.read() == content


def test_the_key_file_and_blob_directory_are_owner_only_whatever_the_umask(path):
    old = os.umask(0)
    try:
        kelno.Kelno(path, passphrase="pw")
    finally:
        os.umask(old)
    mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
    assert mode(path + ".kdf") == 0o600
    assert mode(path + ".blobs") == 0o700
    # The memory file itself follows the umask, as the database engine does.
    assert mode(path) == 0o644


def test_reads_refuse_a_record_altered_on_disk(path):
    import sqlite3
    mem = kelno.Kelno(path)
    address = mem.add_fact("sky", "looks", "sunny")
    mem = None
    import gc
    gc.collect()
    with sqlite3.connect(path) as db:
        (blob,) = db.execute("SELECT blob FROM grains").fetchone()
        db.execute("UPDATE grains SET blob = ?", (bytes(blob).replace(b"sunny", b"rainy"),))
    mem = kelno.Kelno(path)
    reads = [lambda: mem.latest("sky", "looks"), lambda: mem.cal('RECALL facts WHERE subject = "sky"'),
             lambda: mem.search("sunny"), lambda: mem.history("sky", "looks")]
    for read in reads:
        with pytest.raises(ValueError) as caught:
            read()
        assert "STO-E001: storage error: integrity check failed for grain " + address in str(caught.value)
    with pytest.raises(ValueError, match="mismatches=1 "):
        mem.verify()


def test_a_key_file_that_is_not_a_regular_file_is_refused_at_once(path):
    os.mkfifo(path + ".kdf")
    opener = _python("""
        import sys, kelno
        try:
            kelno.Kelno(sys.argv[1], passphrase="pass phrase")
        except ValueError as e:
            print(e)
    """, path)
    out, _ = opener.communicate(timeout=60)
    assert "key file " + path + ".kdf is not a regular file" in out


def test_a_read_only_open_after_a_crash_names_the_journal_and_the_remedy(path):
    kelno.Kelno(path).add_fact("a", "b", "c")
    import gc
    gc.collect()
    crash = _python("""
        import os, sqlite3, sys
        db = sqlite3.connect(sys.argv[1], isolation_level=None)
        db.execute("PRAGMA cache_size=1")
        db.execute("BEGIN")
        for i in range(3000):
            db.execute("INSERT INTO meta(k, v) VALUES (?, ?)", ("pad%d" % i, "x" * 400))
        os._exit(0)
    """, path)
    crash.communicate(timeout=60)
    assert os.path.getsize(path + "-journal") > 0
    with pytest.raises(ValueError) as caught:
        kelno.Kelno(path, read_only=True)
    assert path + "-journal" in str(caught.value) and "open it read-write once" in str(caught.value)
    kelno.Kelno(path)
    gc.collect()
    assert json.loads(kelno.Kelno(path, read_only=True).latest("a", "b"))["fields"]["object"] == "c"
