"""The blob store: put_blob / get_blob round trips, plain and sealed, what a
reader meets when a blob file is altered or removed, read-only refusal,
rights on "*", and read_blob_offline."""
import gc
import hashlib
import os
import stat

import pytest

import kelno

EMPTY = "cas://sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def uri_of(data):
    return "cas://sha256:" + hashlib.sha256(data).hexdigest()


def blob_file(path, uri):
    digits = uri[len("cas://sha256:"):]
    return os.path.join(path + ".blobs", digits[:2], digits[2:])


def refusal(call, *args):
    with pytest.raises(ValueError) as caught:
        call(*args)
    return str(caught.value)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


def test_round_trip_of_every_accepted_argument(path):
    mem = kelno.Kelno(path)
    cases = [b"", b"hello", bytes(range(256)), bytearray(b"from a bytearray"), [0, 1, 255]]
    for data in cases:
        uri = mem.put_blob(data)
        assert uri == uri_of(bytes(data))
        assert mem.get_blob(uri) == bytes(data)
        assert open(blob_file(path, uri), "rb").read() == bytes(data)
    assert mem.put_blob(b"") == EMPTY
    # Storing again writes nothing new: one file, the same address.
    sub = os.path.dirname(blob_file(path, uri_of(b"hello")))
    before = sorted(os.listdir(sub))
    assert mem.put_blob(b"hello") == uri_of(b"hello")
    assert sorted(os.listdir(sub)) == before
    # Upper-case digits name the same blob.
    assert mem.get_blob(uri_of(b"hello").upper().replace("CAS://SHA256:", "cas://sha256:")) == b"hello"


def test_blob_files_are_private_and_leave_no_temporary(path):
    mem = kelno.Kelno(path)
    uri = mem.put_blob(b"private")
    blobs = path + ".blobs"
    sub = os.path.dirname(blob_file(path, uri))
    for d in (blobs, sub):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    assert os.listdir(sub) == [os.path.basename(blob_file(path, uri))]


def test_argument_refusals(path):
    mem = kelno.Kelno(path)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        mem.put_blob("text")
    with pytest.raises(OverflowError):
        mem.put_blob([1, 256])
    with pytest.raises(TypeError):
        mem.put_blob(5)
    digits = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85"
    for uri, message in [
        ("cas://sha256:" + digits, "VAL-E001: validation error: malformed cas uri: cas://sha256:" + digits),
        ("cas://sha256:" + digits + "55", "VAL-E001: validation error: malformed cas uri: cas://sha256:" + digits + "55"),
        ("cas://sha256:" + digits + "g", "VAL-E001: validation error: malformed cas uri: cas://sha256:" + digits + "g"),
        ("http://x", "VAL-E001: validation error: not a cas uri: http://x"),
    ]:
        assert refusal(mem.get_blob, uri) == message
    with pytest.raises(TypeError):
        mem.get_blob(b"cas://")


def test_altered_and_missing_blobs(path):
    mem = kelno.Kelno(path)
    uri = mem.put_blob(b"original bytes")
    target = blob_file(path, uri)
    data = bytearray(open(target, "rb").read())
    data[0] ^= 1
    open(target, "wb").write(data)
    assert refusal(mem.get_blob, uri) == "STO-E001: storage error: blob corrupt: " + uri
    assert refusal(kelno.read_blob_offline, path, uri) == "STO-E001: storage error: blob corrupt: " + uri
    os.remove(target)
    assert refusal(mem.get_blob, uri) == "STO-E001: storage error: blob missing: " + uri
    assert refusal(kelno.read_blob_offline, path, uri) == "STO-E001: storage error: blob missing: " + uri


def test_plain_bytes_that_look_sealed_read_back(path):
    mem = kelno.Kelno(path)
    data = b"MGB-BLOB1" + b"\0" * 40
    uri = mem.put_blob(data)
    assert mem.get_blob(uri) == data
    assert kelno.read_blob_offline(path, uri) == data


def test_sealed_memory(path):
    mem = kelno.Kelno(path, passphrase="correct horse")
    uri = mem.put_blob(b"secret attachment")
    assert uri == uri_of(b"secret attachment")
    stored = open(blob_file(path, uri), "rb").read()
    assert stored.startswith(b"MGB-BLOB1")
    assert len(stored) == len(b"secret attachment") + 37
    assert mem.get_blob(uri) == b"secret attachment"
    assert mem.get_blob(mem.put_blob(b"")) == b""
    # Offline, a sealed blob is None rather than an error.
    assert kelno.read_blob_offline(path, uri) is None
    del mem
    gc.collect()

    # A memory without the key meets the sealed file: copy it into a plain memory.
    other = path + ".plain.db"
    plain = kelno.Kelno(other)
    os.makedirs(os.path.dirname(blob_file(other, uri)), exist_ok=True)
    open(blob_file(other, uri), "wb").write(stored)
    assert refusal(plain.get_blob, uri) == (
        "CRY-E001: crypto error: this attachment is encrypted; reopen the memory with its key")


def test_read_only_handle_and_rights(path):
    mem = kelno.Kelno(path)
    uri = mem.put_blob(b"kept")
    mem.add_fact("agent:writer", "mg:permits", "write ON notes", ns="agent:authz")
    del mem
    gc.collect()

    ro = kelno.Kelno(path, read_only=True)
    assert refusal(ro.put_blob, b"new") == (
        "STO-E004: refusing write on a read-only memory: cannot put a blob \u2014 this memory handle was "
        "opened with read_only: true")
    assert ro.get_blob(uri) == b"kept"
    del ro
    gc.collect()

    # A grant on named namespaces is not a right on "*"; the right comes
    # before the address's form.
    writer = kelno.Kelno(path, ns="notes", principal="agent:writer")
    writer.add_fact("a", "b", "c")
    assert refusal(writer.put_blob, b"x").startswith("AUT-E001: authorization denied: principal agent:writer lacks write")
    assert refusal(writer.get_blob, "http://x").startswith("AUT-E001: authorization denied: principal agent:writer lacks read")


def test_read_blob_offline_beside_an_open_memory(path):
    mem = kelno.Kelno(path)
    uri = mem.put_blob(b"shared with a tool")
    # The memory stays open: the offline read takes no lock.
    assert kelno.read_blob_offline(path, uri) == b"shared with a tool"
    assert kelno.read_blob_offline(db_path=path, uri=uri) == b"shared with a tool"
    assert refusal(kelno.read_blob_offline, path, "http://x") == "VAL-E001: validation error: not a cas uri: http://x"
