"""Nothing planted beside a memory can hang or blind an open: a FIFO, a
symbolic link or a directory at any name the engine or the module opens
next to the memory file is refused at once, by name and kind, and left as
it is. Each open runs in a child process with a time limit, so a hang fails
the test instead of stopping the run."""
import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest

import kelno

PASSPHRASE = "pass phrase"

OPENER = textwrap.dedent("""
    import json, sys, kelno
    path, mode = sys.argv[1], sys.argv[2]
    try:
        mem = kelno.Kelno(path, read_only=mode == "ro", passphrase=sys.argv[3] if mode == "sealed" else None,
                          telemetry="aggregate" if mode == "telemetry" else None)
        mem.add_fact("x", "y", "z") if mode != "ro" else mem.latest("a", "b")
        print(json.dumps({"opened": True}))
    except ValueError as error:
        print(json.dumps({"error": str(error)}))
""")

KINDS = {"fifo": "a FIFO", "symlink": "a symbolic link", "directory": "a directory"}


def plant(target, kind, tmp_path):
    if os.path.isdir(target):
        os.rmdir(target)
    elif os.path.lexists(target):
        os.remove(target)
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "symlink":
        elsewhere = tmp_path / "elsewhere"
        elsewhere.write_bytes(b"")
        os.symlink(elsewhere, target)
    else:
        os.mkdir(target)


def make_memory(path, sealed, telemetry=False):
    mem = kelno.Kelno(path, passphrase=PASSPHRASE if sealed else None, telemetry="aggregate" if telemetry else None)
    mem.add_fact("a", "b", "c")
    if telemetry:
        mem.recall("a")
    del mem
    gc.collect()


def open_in_child(path, mode):
    done = subprocess.run([sys.executable, "-c", OPENER, path, mode, PASSPHRASE], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


ENGINE_FILES = ["-journal", "-wal", "-shm"]
TELEMETRY_FILES = [".telemetry.db", ".telemetry.db-journal", ".telemetry.db-wal", ".telemetry.db-shm"]
CASES = ([(suffix, mode) for suffix in ENGINE_FILES for mode in ("rw", "ro", "sealed")] +
         [(suffix, "telemetry") for suffix in TELEMETRY_FILES])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("suffix, mode", CASES)
def test_an_engine_file_of_another_kind_is_refused_by_name_without_blocking(tmp_path, suffix, mode, kind):
    path = str(tmp_path / "memory.db")
    make_memory(path, sealed=mode == "sealed", telemetry=mode == "telemetry")
    target = path + suffix
    plant(target, kind, tmp_path)
    out = open_in_child(path, mode)
    assert "error" in out, out
    assert out["error"].startswith("STO-E001: storage error: "), out
    assert f'"{target}"' in out["error"] and f"is not a regular file ({KINDS[kind]})" in out["error"], out
    # Left as it was; once it is gone the memory opens and reads as before.
    assert os.path.lexists(target) and (os.path.islink(target) or kind != "symlink")
    os.rmdir(target) if kind == "directory" else os.remove(target)
    assert open_in_child(path, mode) == {"opened": True}


@pytest.mark.parametrize("kind", KINDS)
def test_a_key_file_of_another_kind_is_refused_by_name_without_blocking(tmp_path, kind):
    path = str(tmp_path / "memory.db")
    make_memory(path, sealed=True)
    plant(path + ".kdf", kind, tmp_path)
    out = open_in_child(path, "sealed")
    assert f"key file {path}.kdf is not a regular file ({KINDS[kind]})" in out["error"], out


BLOB_READER = textwrap.dedent("""
    import json, sys, kelno
    path, uri = sys.argv[1], sys.argv[2]
    answers = []
    for read in (lambda: kelno.Kelno(path).get_blob(uri), lambda: kelno.read_blob_offline(path, uri)):
        try:
            answers.append({"bytes": len(read())})
        except ValueError as error:
            answers.append({"error": str(error)})
    print(json.dumps(answers))
""")


@pytest.mark.parametrize("kind", KINDS)
def test_a_blob_entry_of_another_kind_is_refused_by_name_without_blocking(tmp_path, kind):
    path = str(tmp_path / "memory.db")
    mem = kelno.Kelno(path)
    uri = mem.put_blob(b"attachment")
    del mem
    gc.collect()
    hexdigits = uri.split(":")[-1]
    entry = os.path.join(path + ".blobs", hexdigits[:2], hexdigits[2:])
    plant(entry, kind, tmp_path)
    done = subprocess.run([sys.executable, "-c", BLOB_READER, path, uri], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for answer in json.loads(done.stdout):
        assert answer == {"error": f"STO-E001: storage error: blob missing: {uri} ({entry} is not a regular file "
                                   f"({KINDS[kind]}))"}, answer
