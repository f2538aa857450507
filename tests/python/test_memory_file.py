"""The memory file among processes and on disk: one writing process at a
time, a file that is not a memory is never re-initialised, and the sidecars
that guard the memory are owner-only."""
import fcntl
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
            f"STO-E002: store busy: {path} is open for writing by another handle (under another spelling of its "
            "path in this process, or in another process). One memory is one writer: close the other handle, "
            "or open this one with read_only=True"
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


def test_a_second_spelling_of_the_path_in_this_process_is_not_blamed_on_another_process(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    mem = kelno.Kelno(str(tmp_path / "real" / "memory.db"))
    with pytest.raises(ValueError) as caught:
        kelno.Kelno(str(tmp_path / "link" / "memory.db"))
    assert str(caught.value).startswith("STO-E002: ")
    assert "another spelling of its path in this process" in str(caught.value)
    del mem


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


CREATOR = """
    import json, sys, time, kelno
    folder, rounds, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sys.stdin.readline()  # both processes start together
    for r in range(rounds):
        path = f"{folder}/round{r}.db"
        while True:
            try:
                mem = kelno.Kelno(path)
                break
            except ValueError as error:
                # Busy while the other process holds the memory: never "not a memory".
                assert str(error).startswith("STO-E002: "), error
                time.sleep(0.001)
        mem.add_fact(name, "opened", f"round {r}")
        del mem
"""


def test_a_memory_another_process_is_creating_is_busy_not_damaged(tmp_path, path):
    # What a creator leaves mid-write: its first page not yet written, under
    # the writer lock it holds until its handle closes.
    kelno.Kelno(str(tmp_path / "made.db")).add_fact("ann", "likes", "tea")
    with open(path, "wb") as f:
        f.write(b"\0" * 4096)
    creator = os.open(path, os.O_RDWR)
    fcntl.flock(creator, fcntl.LOCK_EX)
    try:
        for read_only in (False, True):
            with pytest.raises(ValueError) as caught:
                kelno.Kelno(path, read_only=read_only)
            assert str(caught.value).startswith("STO-E002: store busy: "), caught.value
        with open(tmp_path / "made.db", "rb") as made:
            os.pwrite(creator, made.read(), 0)
    finally:
        os.close(creator)
    assert json.loads(kelno.Kelno(path).latest("ann", "likes"))["fields"]["object"] == "tea"


def test_two_processes_creating_one_memory_both_get_it(tmp_path):
    rounds = 25
    creators = [_python(CREATOR, str(tmp_path), str(rounds), name) for name in ("left", "right")]
    for creator in creators:
        creator.stdin.write("go\n")
        creator.stdin.flush()
    for creator in creators:
        out, err = creator.communicate(timeout=120)
        assert creator.returncode == 0, err
    for r in range(rounds):
        mem = kelno.Kelno(str(tmp_path / f"round{r}.db"), read_only=True)
        for name in ("left", "right"):
            assert json.loads(mem.latest(name, "opened"))["fields"]["object"] == f"round {r}"
        del mem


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
    # A file from before the write-ahead log keeps a rollback journal, which
    # a writer that stops mid-transaction leaves behind.
    crash = _python("""
        import os, sqlite3, sys
        db = sqlite3.connect(sys.argv[1], isolation_level=None)
        db.execute("PRAGMA journal_mode=DELETE")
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


KILLED_WRITER = """
    import json, sys, kelno
    mem = kelno.Kelno(sys.argv[1], passphrase=sys.argv[2] or None)
    for i in range(100000):
        if i % 3 == 2:
            mem.add_batch(json.dumps([{"grain_type": "fact",
                                       "fields": {"subject": f"batch:{i}:{j}", "relation": "n", "object": str(j)}}
                                      for j in range(20)]))
        else:
            mem.add_fact(f"fact:{i}", "n", str(i))
        print(i, flush=True)
"""


@pytest.mark.parametrize("passphrase", [None, "pass phrase"], ids=["plain", "sealed"])
def test_a_writer_killed_mid_write_loses_nothing_it_returned(path, passphrase):
    import signal
    writer = _python(KILLED_WRITER, path, passphrase or "")
    returned = -1
    try:
        for line in writer.stdout:
            returned = int(line)
            if returned >= 150:
                break
    finally:
        os.kill(writer.pid, signal.SIGKILL)
        writer.wait()
    assert returned >= 150, writer.stderr.read()
    # The log and its index are what the killed writer left; a reader
    # recovers from them without writing the memory, then a writer does.
    assert os.path.exists(path + "-wal") and os.path.exists(path + "-shm")

    def check(mem):
        for i in range(returned + 1):
            if i % 3 == 2:
                assert json.loads(mem.latest(f"batch:{i}:19", "n"))["fields"]["object"] == "19"
            else:
                assert json.loads(mem.latest(f"fact:{i}", "n"))["fields"]["object"] == str(i)
        # verify() raises on any fault found.
        report = json.loads(mem.verify())
        assert report["integrity"] == "ok" and report["grains"] >= returned, report

    check(kelno.Kelno(path, passphrase=passphrase, read_only=True))
    import gc
    gc.collect()
    mem = kelno.Kelno(path, passphrase=passphrase)
    check(mem)
    mem.add_fact("after", "the", "crash")


def test_a_file_written_in_rollback_mode_reads_as_before_and_converts_on_its_first_writing_open(path):
    import gc
    import sqlite3
    mem = kelno.Kelno(path)
    for i in range(30):
        mem.add_fact(f"s{i}", "is", f"old {i}")
    uri = mem.put_blob(b"old attachment")
    del mem
    gc.collect()
    # As a build before the write-ahead log left it: rollback journal mode,
    # nothing beside the file but its blobs.
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA journal_mode=DELETE").fetchone() == ("delete",)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)

    def header_mode():
        with open(path, "rb") as f:
            return f.read(20)[18:20]

    assert header_mode() == b"\x01\x01"
    reader = kelno.Kelno(path, read_only=True)
    assert [json.loads(reader.latest(f"s{i}", "is"))["fields"]["object"] for i in range(30)] == [
        f"old {i}" for i in range(30)]
    assert json.loads(reader.verify())["grains"] == 30
    del reader
    gc.collect()
    # Reading changes nothing in the file.
    assert header_mode() == b"\x01\x01" and not os.path.exists(path + "-wal")
    writer = kelno.Kelno(path)
    assert header_mode() == b"\x02\x02"
    assert json.loads(writer.latest("s29", "is"))["fields"]["object"] == "old 29"
    assert writer.get_blob(uri) == b"old attachment"
    writer.add_fact("s30", "is", "new")
    assert json.loads(writer.verify())["grains"] == 31


# A directory nobody may write, for root too (tests run as root, whom file
# modes do not stop): a read-only bind mount of it in a mount namespace of
# the child's own.
READ_ONLY_DIR = """
    import json, sys, kelno
    path = sys.argv[1]
    out = {}
    try:
        out["ro"] = json.loads(kelno.Kelno(path, read_only=True).latest("a", "b"))["fields"]["object"]
    except ValueError as error:
        out["ro"] = str(error)
    try:
        kelno.Kelno(path).add_fact("c", "d", "e")
        out["rw"] = "written"
    except ValueError as error:
        out["rw"] = str(error)
    print(json.dumps(out))
"""


def in_read_only_dir(directory, code, *args):
    script = ('mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"')
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, directory,
                           sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=60)


def read_only_mounts_work(tmp_path):
    probe = in_read_only_dir(str(tmp_path), "import os, sys; os.mkdir(sys.argv[1] + '/x')", str(tmp_path))
    return probe.returncode != 0 and "Read-only file system" in probe.stderr


@pytest.mark.parametrize("mode", ["wal", "rollback", "new"])
def test_in_a_read_only_directory_a_reader_reads_and_a_writer_is_told_why_not(tmp_path, mode):
    import gc
    import sqlite3
    if not read_only_mounts_work(tmp_path):
        pytest.skip("no mount namespaces here to make a read-only directory")
    folder = tmp_path / "memories"
    folder.mkdir()
    path = str(folder / "memory.db")
    if mode != "new":
        kelno.Kelno(path).add_fact("a", "b", "c")
        gc.collect()
    if mode == "rollback":
        with sqlite3.connect(path) as db:
            db.execute("PRAGMA journal_mode=DELETE")
    done = in_read_only_dir(str(folder), READ_ONLY_DIR, path)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    if mode == "new":
        assert out["ro"].startswith("STO-E005: "), out
    else:
        assert out["ro"] == "c", out
    # A writer is told which directory and what to do.
    assert out["rw"].startswith("STO-E001: storage error: memory file "), out
    assert f'is in the read-only directory "{folder}"' in out["rw"], out
    if mode == "new":
        assert out["rw"].endswith("create the memory in a writable directory"), out
    else:
        assert "open it with read_only=True" in out["rw"] and "writable directory" in out["rw"], out


def test_a_file_copied_alone_into_a_read_only_directory_is_told_what_works_there(tmp_path):
    """Copied without its log and the log's index, a memory file there
    could be opened neither way, and the refusal advised read_only=True."""
    import gc
    import shutil
    if not read_only_mounts_work(tmp_path):
        pytest.skip("no mount namespaces here to make a read-only directory")
    source = str(tmp_path / "memory.db")
    kelno.Kelno(source).add_fact("a", "b", "c")
    gc.collect()
    folder = tmp_path / "memories"
    folder.mkdir()
    path = str(folder / "memory.db")
    shutil.copy2(source, path)

    def opened():
        done = in_read_only_dir(str(folder), READ_ONLY_DIR, path)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    out = opened()
    assert out["ro"].startswith("STO-E001: ") and "-wal" in out["ro"], out
    assert f'is in the read-only directory "{folder}"' in out["rw"], out
    assert "open it with read_only=True to read it," not in out["rw"], out
    assert f'copy its "{path}-wal" and "{path}-shm" beside it' in out["rw"], out
    assert "open it read-write once in a writable directory" in out["rw"], out
    # As advised: the log and its index copied in too.
    for suffix in ("-wal", "-shm"):
        shutil.copy2(source + suffix, path + suffix)
    assert opened()["ro"] == "c"
    # Or: the file alone opened read-write once where it can write, then
    # the three copied.
    for suffix in ("", "-wal", "-shm"):
        os.remove(path + suffix)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    alone = str(elsewhere / "memory.db")
    shutil.copy2(source, alone)
    kelno.Kelno(alone)
    gc.collect()
    for suffix in ("", "-wal", "-shm"):
        shutil.copy2(alone + suffix, path + suffix)
    assert opened()["ro"] == "c"


ACKNOWLEDGING_WRITER = """
    import sys, kelno
    mem = kelno.Kelno(sys.argv[1], passphrase=sys.argv[2] or None)
    for i in range(300):
        mem.add_fact(f"fact:{i}", "n", str(i))
        print(i, flush=True)
    sys.stdin.read()
"""


IDLE_READER = """
    import sys, kelno
    mem = kelno.Kelno(sys.argv[1], passphrase=sys.argv[2] or None, read_only=True)
    mem.latest("fact:0", "n")
    print("open", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("reader", [False, True], ids=["alone", "beside an open reader"])
@pytest.mark.parametrize("passphrase", [None, "pass phrase"], ids=["plain", "sealed"])
def test_after_a_crash_one_writing_open_folds_the_log_so_the_file_alone_holds_everything(tmp_path, passphrase,
                                                                                          reader):
    """Killed, a writer leaves its last commits in the log only; one
    read-write open and a clean close put them in the file, which may then
    be copied without its -wal and -shm. A reader another process keeps
    open (reading nothing at that moment) does not hold the fold up."""
    import gc
    import shutil
    import signal
    path = str(tmp_path / "memory.db")
    writer = _python(ACKNOWLEDGING_WRITER, path, passphrase or "")
    try:
        acknowledged = [int(writer.stdout.readline() or -1) for _ in range(300)]
    finally:
        os.kill(writer.pid, signal.SIGKILL)
        writer.wait()
    assert acknowledged == list(range(300)), writer.stderr.read()
    assert os.path.getsize(path + "-wal") > 0
    held = _python(IDLE_READER, path, passphrase or "") if reader else None
    try:
        if held is not None:
            assert held.stdout.readline().strip() == "open", held.stderr.read()
        kelno.Kelno(path, passphrase=passphrase)
        gc.collect()
        copy = tmp_path / "copy"
        copy.mkdir()
        for suffix in ("", ".kdf"):
            if os.path.exists(path + suffix):
                shutil.copy2(path + suffix, str(copy / "memory.db") + suffix)
    finally:
        if held is not None:
            held.stdin.close()
            assert held.wait(timeout=30) == 0, held.stderr.read()
    alone = kelno.Kelno(str(copy / "memory.db"), passphrase=passphrase, read_only=False)
    for i in acknowledged:
        assert json.loads(alone.latest(f"fact:{i}", "n"))["fields"]["object"] == str(i)
    assert json.loads(alone.verify())["grains"] >= 300


BUSY_READER = """
    import sys, kelno
    mem = kelno.Kelno(sys.argv[1], read_only=True)
    print("reading", flush=True)
    while True:
        mem.verify()
"""


@pytest.mark.parametrize("ending", ["killed", "closed"])
def test_beside_a_busy_reader_the_file_is_a_memory_with_its_log(tmp_path, ending):
    """With another process reading back to back, what a writer leaves in
    the file alone is no memory to rely on; the file with its -wal and -shm
    holds every acknowledged write, and one writing close once the reader
    is gone makes the file alone whole."""
    import shutil
    import signal
    path = str(tmp_path / "memory.db")
    kelno.Kelno(path).add_fact("fact:first", "n", "first")
    reader = _python(BUSY_READER, path)
    try:
        assert reader.stdout.readline().strip() == "reading", reader.stderr.read()
        writer = _python(ACKNOWLEDGING_WRITER, path, "")
        try:
            acknowledged = [int(writer.stdout.readline() or -1) for _ in range(300)]
        finally:
            if ending == "killed":
                os.kill(writer.pid, signal.SIGKILL)
            else:
                writer.stdin.close()
            writer.wait(timeout=60)
        assert acknowledged == list(range(300)), writer.stderr.read()
        together = tmp_path / "together"
        together.mkdir()
        for suffix in ("", "-wal", "-shm"):
            shutil.copy2(path + suffix, str(together / "memory.db") + suffix)
    finally:
        os.kill(reader.pid, signal.SIGKILL)
        reader.wait()
    copy = kelno.Kelno(str(together / "memory.db"))
    assert [json.loads(copy.latest(f"fact:{i}", "n"))["fields"]["object"] for i in acknowledged] == [
        str(i) for i in acknowledged]
    assert json.loads(copy.verify())["grains"] == 301
    del copy
    # The reader gone, one writing open and close fold the log into the file.
    kelno.Kelno(path)
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy2(path, str(alone / "memory.db"))
    assert json.loads(kelno.Kelno(str(alone / "memory.db")).verify())["grains"] == 301


SNAPSHOT_HOLDER = """
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("BEGIN")
    print(db.execute("SELECT COUNT(*) FROM grains").fetchone()[0], flush=True)
    sys.stdin.read()
    db.execute("COMMIT")
"""


def test_an_erasure_empties_the_log_unless_a_reader_still_needs_it(path):
    mem = kelno.Kelno(path)
    for i in range(200):
        mem.add_fact(f"filler:{i}", "is", "padding " * 20)
    address = mem.add_fact("patient", "diagnosis", "erasable-secret-text")
    # A reader's snapshot holds the log: the erasure neither waits for it nor
    # fails, and the next erasure once the reader is gone empties the log.
    holder = _python(SNAPSHOT_HOLDER, path)
    try:
        assert holder.stdout.readline().strip() == "201"
        other = mem.add_fact("other", "diagnosis", "second-secret-text")
        assert mem.forget(address) is None
        assert os.path.getsize(path + "-wal") > 0
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=30) == 0
    assert mem.forget(other) is None
    assert os.path.getsize(path + "-wal") == 0
    assert mem.latest("patient", "diagnosis") is None and mem.latest("other", "diagnosis") is None
