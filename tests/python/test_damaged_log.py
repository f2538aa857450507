"""A write-ahead log whose commits the database engine cannot all apply (a
damaged or altered frame ends its recovery early) is never taken for a new
or an older memory: every open, reading or writing, is refused with
STO-E001 naming the log, and the file and its log are left byte for byte as
they were. A log cut where its damage begins opens as the memory its intact
commits make; a log's ordinary leftovers (frames of an earlier generation,
an uncommitted frame at its end) open as before."""
import gc
import json
import os
import re
import shutil

import pytest

import kelno

HEADER = 32
FRAME = 24 + 4096
PASSPHRASES = pytest.mark.parametrize("passphrase", [None, "pass phrase"], ids=["plain", "sealed"])


def open_memory(path, passphrase, **kw):
    return kelno.Kelno(path, ns="a", telemetry="off", passphrase=passphrase, **kw)


def add_facts(memory, prefix, count):
    for i in range(count):
        memory.add_fact(f"{prefix}{i}", "likes", f"thing {i}")


def copy_files(source_dir, names, target_dir):
    target_dir.mkdir()
    for name in names:
        if (source_dir / name).exists():
            shutil.copy2(source_dir / name, target_dir / name)
    return str(target_dir / "m.db")


def crashed(tmp_path, passphrase, earlier):
    """A memory as a crash leaves it: `earlier` facts folded into the file by
    a clean close, then 20 more still in the log. The copy of the file and
    its log taken while the writer is open is that state."""
    live = tmp_path / "live"
    live.mkdir()
    path = str(live / "m.db")
    if earlier:
        first = open_memory(path, passphrase)
        add_facts(first, "old", earlier)
        del first
        gc.collect()
    writer = open_memory(path, passphrase)
    add_facts(writer, "new", 20)
    copy = copy_files(live, ["m.db", "m.db-wal", "m.db.kdf"], tmp_path / "copy")
    del writer
    gc.collect()
    return copy


def frames(wal):
    return (len(wal) - HEADER) // FRAME


def current_frames(wal):
    """Indexes of the frames of the log's current generation (its header's
    salts), and of those among them that end a commit."""
    mine, commits = [], []
    for i in range(frames(wal)):
        at = HEADER + i * FRAME
        if wal[at + 8:at + 16] == wal[16:24]:
            mine.append(i)
            if wal[at + 4:at + 8] != b"\0\0\0\0":
                commits.append(i)
    return mine, commits


def flip_byte(path, frame):
    """One bit of a frame's page, or with frame None of the log's header
    (its checkpoint count, under the header's checksum)."""
    at = 12 if frame is None else HEADER + frame * FRAME + 24 + 700
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x10]))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def refusal(path, passphrase, **kw):
    with pytest.raises(ValueError) as caught:
        open_memory(path, passphrase, **kw)
    gc.collect()
    return str(caught.value)


def facts(memory, prefix, count):
    found = []
    for i in range(count):
        got = memory.latest(f"{prefix}{i}", "likes")
        if got is not None:
            found.append(json.loads(got)["fields"]["object"])
    return found


@PASSPHRASES
@pytest.mark.parametrize("earlier", [0, 20], ids=["new-memory", "earlier-commits"])
@pytest.mark.parametrize("where", ["header", "first", "middle", "last-commit"])
def test_an_open_refuses_a_log_it_cannot_apply_and_leaves_both_files(tmp_path, passphrase, earlier, where):
    path = crashed(tmp_path, passphrase, earlier)
    mine, commits = current_frames(read(path + "-wal"))
    assert len(commits) >= 20, "the log holds fewer commits than the test wrote"
    damaged = {"header": None, "first": mine[0], "middle": mine[len(mine) // 2], "last-commit": commits[-1]}[where]
    flip_byte(path + "-wal", damaged)
    # The engine applies the log up to the last commit before the damage,
    # and none of it past a damaged header.
    applied = 0 if damaged is None else max((c + 1 for c in commits if c < damaged), default=0)
    said = "its header is damaged" if damaged is None else f"before frame {applied + 1} of"
    before = {name: read(path + name) for name in ("", "-wal")}
    # Reading first, as a cautious host would, then writing: neither opens.
    for read_only in (True, False):
        text = refusal(path, passphrase, read_only=read_only)
        assert text.startswith("STO-E001"), text
        assert f'"{path}-wal"' in text and said in text, text
        assert "Open it read-write once" not in text, text
        assert {name: read(path + name) for name in ("", "-wal")} == before, read_only


@PASSPHRASES
def test_a_log_cut_where_its_damage_begins_opens_as_its_intact_commits_left_it(tmp_path, passphrase):
    path = crashed(tmp_path, passphrase, 20)
    mine, commits = current_frames(read(path + "-wal"))
    damaged = mine[len(mine) // 2]
    flip_byte(path + "-wal", damaged)
    text = refusal(path, passphrase)
    # The refusal names the length to cut a copy of the log to: its frames
    # up to the last commit before the damage.
    cut = int(re.search(r"cut a copy of the log to (\d+) bytes", text).group(1))
    assert cut == HEADER + max(c + 1 for c in commits if c < damaged) * FRAME, text
    os.truncate(path + "-wal", cut)
    memory = open_memory(path, passphrase)
    assert facts(memory, "old", 20) == [f"thing {i}" for i in range(20)]
    kept = facts(memory, "new", 20)
    assert 0 < len(kept) < 20 and kept == [f"thing {i}" for i in range(len(kept))], kept
    assert json.loads(memory.verify())["integrity"] == "ok"


@PASSPHRASES
@pytest.mark.parametrize("file_state", ["missing", "empty"])
def test_a_log_beside_no_memory_file_is_refused_not_deleted(tmp_path, passphrase, file_state):
    path = crashed(tmp_path, passphrase, 0)
    if file_state == "missing":
        os.remove(path)
    else:
        os.truncate(path, 0)
    wal = read(path + "-wal")
    for read_only in (True, False):
        text = refusal(path, passphrase, read_only=read_only)
        assert text.startswith("STO-E001") and f'"{path}-wal"' in text, text
        assert read(path + "-wal") == wal
        assert os.path.exists(path) == (file_state == "empty")


@PASSPHRASES
def test_a_log_with_leftovers_of_its_earlier_generation_opens_whole(tmp_path, passphrase):
    live = tmp_path / "live"
    live.mkdir()
    writer = open_memory(str(live / "m.db"), passphrase)
    # Batches until the log has started over at least once: its header's
    # salts changed, and frames of the generation before stay behind the
    # current ones.
    batches = 0
    while True:
        items = [{"grain_type": "fact", "fields": {"subject": f"s{batches}_{i}", "relation": "says",
                                                    "object": "x" * 200 + str(i)}} for i in range(50)]
        writer.add_batch(json.dumps(items))
        batches += 1
        wal = read(str(live / "m.db-wal"))
        mine, _ = current_frames(wal)
        if 0 < len(mine) < frames(wal) - 10:
            break
        assert batches < 200, "the log never started over"
    path = copy_files(live, ["m.db", "m.db-wal", "m.db.kdf"], tmp_path / "copy")
    del writer
    gc.collect()
    # A frame of the current generation that a writer stopped before its
    # commit: its page is garbage, and it ends no commit.
    wal = bytearray(read(path + "-wal"))
    mine, _ = current_frames(wal)
    torn = HEADER + (mine[-1] + 1) * FRAME
    wal[torn:torn + 24] = (b"\0\0\0\x02" + b"\0\0\0\0" + bytes(wal[16:24]) + b"\xab" * 8)
    wal[torn + 24:torn + FRAME] = os.urandom(FRAME - 24)
    with open(path + "-wal", "wb") as f:
        f.write(wal)
    for read_only in (True, False):
        memory = open_memory(path, passphrase, read_only=read_only)
        assert json.loads(memory.latest(f"s{batches - 1}_49", "says"))["fields"]["object"] == "x" * 200 + "49"
        assert json.loads(memory.latest("s0_0", "says"))["fields"]["object"] == "x" * 200 + "0"
        del memory
        gc.collect()
