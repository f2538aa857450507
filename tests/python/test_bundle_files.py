"""The files a bundle export writes and a sealed memory's key file: an
export never writes through a name planted beside its target, a sealed
memory's bundle is owner-only, and a key file weaker than the engine's own
seals no new memory."""
import json
import os
import stat

import pytest

import kelno


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "m.db")


EXPORTS = {
    "bundle": lambda m, out: m.bundle(out),
    "subject_bundle": lambda m, out: m.subject_bundle(out, "alice"),
}


@pytest.mark.parametrize("export", sorted(EXPORTS))
def test_an_export_never_writes_through_a_link_planted_at_its_partial_name(path, tmp_path, export):
    memory = kelno.Kelno(path, ns="team")
    memory.add_fact("alice", "likes", "tea")
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    out = str(tmp_path / "out.mgb")
    os.symlink(victim, out + ".partial")
    EXPORTS[export](memory, out)
    assert victim.read_text() == "keep me"
    assert stat.S_ISREG(os.lstat(out).st_mode)
    assert os.path.islink(out + ".partial")
    # The bundle is whole: it restores into a new memory.
    other = kelno.Kelno(str(tmp_path / "other.db"), ns="team")
    other.import_bundle(out)
    assert json.loads(other.latest("alice", "likes"))["fields"]["object"] == "tea"
    assert sorted(os.listdir(tmp_path)) == sorted(
        n for n in os.listdir(tmp_path) if not n.startswith("out.mgb.partial-"))


@pytest.mark.parametrize("export", sorted(EXPORTS))
def test_a_sealed_memorys_bundle_is_owner_only_and_a_plain_ones_follows_the_umask(path, tmp_path, export):
    old = os.umask(0o022)
    try:
        sealed = kelno.Kelno(path, ns="team", passphrase="pw")
        sealed.add_fact("alice", "likes", "tea")
        EXPORTS[export](sealed, str(tmp_path / "sealed.mgb"))
        plain = kelno.Kelno(str(tmp_path / "plain.db"), ns="team")
        plain.add_fact("alice", "likes", "tea")
        EXPORTS[export](plain, str(tmp_path / "plain.mgb"))
    finally:
        os.umask(old)
    assert mode(tmp_path / "sealed.mgb") == 0o600
    assert mode(tmp_path / "plain.mgb") == 0o644


WEAK = [
    ("00" * 16, 19456, 2, "an all-zero salt"),
    ("11" * 16, 8, 2, "a memory cost of 8 KiB (the default is 19456)"),
    ("11" * 16, 19456, 1, "1 pass (the default is 2)"),
]


@pytest.mark.parametrize("salt,memory_kib,passes,why", WEAK)
def test_a_key_file_planted_before_the_first_open_seals_no_memory(path, salt, memory_kib, passes, why):
    with open(path + ".kdf", "w") as f:
        f.write(f"v1 argon2id {salt} {memory_kib} {passes} 1\n")
    for read_only in (False, True):
        with pytest.raises(ValueError) as refused:
            kelno.Kelno(path, passphrase="pw", read_only=read_only)
        assert str(refused.value).startswith(("CRY-E001", "STO-E005")), str(refused.value)
    assert why in str(pytest.raises(ValueError, kelno.Kelno, path, passphrase="pw").value)
    assert not os.path.exists(path)
    # Without it, the engine writes a key file of its own costs.
    os.unlink(path + ".kdf")
    kelno.Kelno(path, passphrase="pw").add_fact("alice", "likes", "tea")
    with open(path + ".kdf") as f:
        assert f.read().split()[3:6] == ["19456", "2", "1"]
