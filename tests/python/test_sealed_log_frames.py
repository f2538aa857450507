"""A sealed memory's log binds each frame to its place: two whole frames of
a live log swapped (the writer still open, its log index standing), or a
frame of another log put in its place, are refused as an authentication
failure naming the page, never read as valid;
a log written under a key file without the binding's mark (an earlier
build's) still opens."""
import json
import os
import secrets
import shutil
import subprocess
import sys

import pytest

import kelno

HEADER = 32
FRAME = 24 + 4096

READER = r"""
import json, sys, kelno
m = kelno.Kelno(sys.argv[1], passphrase="pw", read_only=True)
report = json.loads(m.verify())
words = [json.loads(m.latest(f"s{i}", "says"))["fields"]["object"] for i in range(int(sys.argv[2]))]
print(json.dumps({"verify": report["integrity"], "words": words}))
"""


def read_in_another_process(path, count):
    out = subprocess.run([sys.executable, "-c", READER, path, str(count)], capture_output=True, text=True,
                         timeout=120)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1]}
    return json.loads(out.stdout)


def latest_frames(wal):
    """The index of the newest frame of each page in the log's current
    generation (the frames whose salts are the log header's; those past it
    are left from before the log last started over)."""
    newest = {}
    for i in range((len(wal) - HEADER) // FRAME):
        at = HEADER + i * FRAME
        if wal[at + 8:at + 16] != wal[16:24]:
            break
        newest[int.from_bytes(wal[at:at + 4], "big")] = i
    return newest


def swapped(wal, a, b):
    out = bytearray(wal)
    fa = wal[HEADER + a * FRAME:HEADER + (a + 1) * FRAME]
    fb = wal[HEADER + b * FRAME:HEADER + (b + 1) * FRAME]
    out[HEADER + a * FRAME:HEADER + (a + 1) * FRAME] = fb
    out[HEADER + b * FRAME:HEADER + (b + 1) * FRAME] = fa
    return bytes(out)


def test_swapped_frames_of_a_live_sealed_log_fail_authentication(tmp_path):
    path = str(tmp_path / "m.db")
    writer = kelno.Kelno(path, ns="shared", passphrase="pw")
    count = 30
    for i in range(count):
        writer.add_fact(f"s{i}", "says", f"word{i} " + "x" * 300)
    with open(path + "-wal", "rb") as f:
        wal = f.read()
    newest = sorted(latest_frames(wal).values())
    assert len(newest) >= 6, "the log holds too few pages for the test"
    pairs = [(newest[0], newest[-1]), (newest[1], newest[2]), (newest[-2], newest[-1]),
             (newest[len(newest) // 2], newest[0])]
    for a, b in pairs:
        with open(path + "-wal", "r+b") as f:
            f.write(swapped(wal, a, b))
        seen = read_in_another_process(path, count)
        assert "error" in seen, (a, b, seen)
        assert "failed authentication" in seen["error"] and "of the log" in seen["error"], (a, b, seen)
        with open(path + "-wal", "r+b") as f:
            f.write(wal)
    clean = read_in_another_process(path, count)
    assert clean == {"verify": "ok", "words": [f"word{i} " + "x" * 300 for i in range(count)]}


def frame_of(wal, i):
    return wal[HEADER + i * FRAME:HEADER + (i + 1) * FRAME]


def replaced(wal, i, frame):
    out = bytearray(wal)
    out[HEADER + i * FRAME:HEADER + (i + 1) * FRAME] = frame
    return bytes(out)


def test_a_frame_of_another_log_in_a_live_sealed_log_fails_authentication(tmp_path):
    # Two copies of one memory (one key) write the same grains: their logs
    # hold the same pages at the same places, under salts of their own. A
    # frame of one put in the other's place is whole, sealed under the
    # memory's key, for that page and that place; only the salts tell it
    # from the frame it replaces.
    path, other = str(tmp_path / "m.db"), str(tmp_path / "copy.db")
    seed = kelno.Kelno(path, ns="shared", passphrase="pw")
    seed.add_fact("seed", "says", "hello")
    del seed
    for suffix in ("", ".kdf"):
        shutil.copyfile(path + suffix, other + suffix)
    count = 20
    batch = json.dumps([{"type": "fact", "fields": {"subject": f"s{i}", "relation": "says",
                                                    "object": f"word{i} " + "x" * 300, "created_at": 1_700_000_000_000 + i,
                                                    "namespace": "shared"}} for i in range(count)])
    writer, twin = kelno.Kelno(path, ns="shared", passphrase="pw"), kelno.Kelno(other, ns="shared", passphrase="pw")
    writer.add_batch(batch)
    twin.add_batch(batch)
    with open(path + "-wal", "rb") as f:
        wal = f.read()
    with open(other + "-wal", "rb") as f:
        foreign = f.read()
    assert wal[16:24] != foreign[16:24]
    # The newest frame of each page here whose place the other log fills
    # with the same page.
    places = sorted(i for page, i in latest_frames(wal).items()
                    if len(foreign) >= HEADER + (i + 1) * FRAME and frame_of(foreign, i)[:4] == page.to_bytes(4, "big"))
    assert len(places) >= 3, "the two logs share too few places for the test"
    for i in (places[0], places[len(places) // 2], places[-1]):
        with open(path + "-wal", "r+b") as f:
            f.write(replaced(wal, i, frame_of(foreign, i)))
        seen = read_in_another_process(path, count)
        assert "error" in seen, (i, seen)
        assert "failed authentication" in seen["error"] and "of the log" in seen["error"], (i, seen)
        with open(path + "-wal", "r+b") as f:
            f.write(wal)
    clean = read_in_another_process(path, count)
    assert clean == {"verify": "ok", "words": [f"word{i} " + "x" * 300 for i in range(count)]}


def test_a_log_under_a_key_file_without_the_mark_still_opens(tmp_path):
    path = str(tmp_path / "m.db")
    # The key file an earlier build wrote: the same costs, no mark.
    with open(path + ".kdf", "w") as f:
        f.write(f"v1 argon2id {secrets.token_hex(16)} 19456 2 1\n")
    os.chmod(path + ".kdf", 0o600)
    writer = kelno.Kelno(path, ns="shared", passphrase="pw")
    for i in range(5):
        writer.add_fact(f"s{i}", "says", f"word{i}")
    assert read_in_another_process(path, 5)["words"] == [f"word{i}" for i in range(5)]
    del writer
    reopened = kelno.Kelno(path, ns="shared", passphrase="pw")
    assert json.loads(reopened.latest("s4", "says"))["fields"]["object"] == "word4"
    with open(path + ".kdf") as f:
        assert f.read().split()[6:] == []


def test_a_new_key_file_carries_the_mark(tmp_path):
    path = str(tmp_path / "m.db")
    kelno.Kelno(path, passphrase="pw")
    with open(path + ".kdf") as f:
        assert f.read().split()[6:] == ["log-bound"]
