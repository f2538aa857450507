"""Readers never hold the writer up: a reader that keeps one snapshot open
for as long as it likes, in another process, neither fails nor delays a
commit, and sees its snapshot unchanged the whole time."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import kelno

# The database's own tool: one read transaction held open, read again and
# again; it must keep seeing exactly what it saw first.
ENGINE_READER = textwrap.dedent("""
    import json, sqlite3, sys, time
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("BEGIN")
    first = db.execute("SELECT COUNT(*), MAX(seq) FROM grains").fetchone()
    print("holding", flush=True)
    changed = 0
    deadline = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < deadline:
        changed += db.execute("SELECT COUNT(*), MAX(seq) FROM grains").fetchone() != first
        time.sleep(0.05)
    db.execute("COMMIT")
    print(json.dumps({"first": first, "changed": changed}), flush=True)
""")

# A read-only handle of the module verifying the memory over and over for
# the same time.
MODULE_READER = textwrap.dedent("""
    import json, sys, time, kelno
    passphrase = sys.argv[3] or None
    mem = kelno.Kelno(sys.argv[1], passphrase=passphrase, read_only=True)
    print("holding", flush=True)
    verified, failed = 0, []
    deadline = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < deadline:
        try:
            mem.verify()
            verified += 1
        except ValueError as error:
            failed.append(str(error))
    print(json.dumps({"verified": verified, "failed": failed[:3]}), flush=True)
""")


def start(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


# The plain case runs ~30 s; xdist gives it a worker of its own while the
# rest of the suite runs beside it.
@pytest.mark.parametrize("passphrase, seconds, commits", [(None, 30, 1000), ("pass phrase", 8, 200)],
                         ids=["plain", "sealed"])
def test_a_reader_holding_a_snapshot_never_fails_or_holds_up_a_commit(tmp_path, passphrase, seconds, commits):
    path = str(tmp_path / "memory.db")
    mem = kelno.Kelno(path, passphrase=passphrase)
    for i in range(50):
        mem.add_fact(f"before:{i}", "is", f"value {i}")
    readers = [start(MODULE_READER, path, str(seconds), passphrase or "")]
    if passphrase is None:
        readers.append(start(ENGINE_READER, path, str(seconds)))
    try:
        for reader in readers:
            assert reader.stdout.readline().strip() == "holding", reader.stderr.read()
        written = [mem.add_fact(f"during:{i}", "is", f"value {i}") for i in range(commits)]
        assert all(written)
        results = []
        for reader in readers:
            out, err = reader.communicate(timeout=seconds + 120)
            assert reader.returncode == 0, err
            results.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for reader in readers:
            if reader.poll() is None:
                reader.kill()
                reader.wait()
    module, *engine = results
    assert module["failed"] == [] and module["verified"] > 0, module
    if engine:
        assert engine[0]["first"][0] == 50 and engine[0]["changed"] == 0, engine[0]
    report = json.loads(mem.verify())
    assert report["grains"] == 50 + commits, report
    assert json.loads(mem.latest(f"during:{commits - 1}", "is"))["fields"]["object"] == f"value {commits - 1}"
