"""The blob store: put_blob / get_blob round trips, plain and sealed, what a
reader meets when a stored blob is altered or removed, read-only refusal,
rights on "*", and read_blob_offline. Tests that
take `memory_path` run on a memory file (blobs in its ".blobs" directory)
and on a PostgreSQL memory (blobs in its `blobs` table)."""
import gc
import hashlib
import os
import stat

import pytest

import kelno
from conftest import is_postgres, psql, schema_of

EMPTY = "cas://sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def uri_of(data):
    return "cas://sha256:" + hashlib.sha256(data).hexdigest()


def digits_of(uri):
    return uri[len("cas://sha256:"):]


def blob_file(path, uri):
    digits = digits_of(uri)
    return os.path.join(path + ".blobs", digits[:2], digits[2:])


def refusal(call, *args):
    with pytest.raises(ValueError) as caught:
        call(*args)
    return str(caught.value)


# The stored form of a blob, read and changed behind the memory's back: the
# file of a memory file, the `blobs` row of a PostgreSQL memory (through
# psql on the test server, outside the module).

def blobs_table(path):
    return '"' + schema_of(path) + '".blobs'


def stored(path, uri):
    if is_postgres(path):
        hexed = psql("SELECT 'x' || encode(body, 'hex') FROM " + blobs_table(path) +
                     " WHERE hash = decode('" + digits_of(uri) + "', 'hex')")
        return bytes.fromhex(hexed[1:]) if hexed else None
    target = blob_file(path, uri)
    return open(target, "rb").read() if os.path.exists(target) else None


def store_raw(path, uri, data):
    if is_postgres(path):
        psql("INSERT INTO " + blobs_table(path) + "(hash, body) VALUES (decode('" + digits_of(uri) +
             "', 'hex'), decode('" + data.hex() + "', 'hex')) ON CONFLICT (hash) DO UPDATE SET body = EXCLUDED.body")
        return
    os.makedirs(os.path.dirname(blob_file(path, uri)), exist_ok=True)
    open(blob_file(path, uri), "wb").write(data)


def remove_raw(path, uri):
    if is_postgres(path):
        psql("DELETE FROM " + blobs_table(path) + " WHERE hash = decode('" + digits_of(uri) + "', 'hex')")
    else:
        os.remove(blob_file(path, uri))


def stored_count(path):
    if is_postgres(path):
        return int(psql("SELECT count(*) FROM " + blobs_table(path)))
    return sum(len(files) for _, _, files in os.walk(path + ".blobs"))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


def test_round_trip_of_every_accepted_argument(memory_path):
    mem = kelno.Kelno(memory_path)
    cases = [b"", b"hello", bytes(range(256)), bytearray(b"from a bytearray"), [0, 1, 255]]
    for data in cases:
        uri = mem.put_blob(data)
        assert uri == uri_of(bytes(data))
        assert mem.get_blob(uri) == bytes(data)
        assert stored(memory_path, uri) == bytes(data)
    assert mem.put_blob(b"") == EMPTY
    # Storing again writes nothing new: one stored blob, the same address.
    count = stored_count(memory_path)
    assert mem.put_blob(b"hello") == uri_of(b"hello")
    assert stored_count(memory_path) == count == len(cases)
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


def test_altered_and_missing_blobs(memory_path):
    mem = kelno.Kelno(memory_path)
    uri = mem.put_blob(b"original bytes")
    data = bytearray(stored(memory_path, uri))
    data[0] ^= 1
    store_raw(memory_path, uri, bytes(data))
    assert refusal(mem.get_blob, uri) == "STO-E001: storage error: blob corrupt: " + uri
    assert refusal(kelno.read_blob_offline, memory_path, uri) == "STO-E001: storage error: blob corrupt: " + uri
    remove_raw(memory_path, uri)
    assert refusal(mem.get_blob, uri) == "STO-E001: storage error: blob missing: " + uri
    assert refusal(kelno.read_blob_offline, memory_path, uri) == "STO-E001: storage error: blob missing: " + uri


def test_plain_bytes_that_look_sealed_read_back(memory_path):
    mem = kelno.Kelno(memory_path)
    data = b"MGB-BLOB1" + b"\0" * 40
    uri = mem.put_blob(data)
    assert mem.get_blob(uri) == data
    assert kelno.read_blob_offline(memory_path, uri) == data


def sealed_blob(tmp_path, data):
    """(uri, stored bytes) of `data` put into a memory file sealed with a passphrase."""
    sealed_path = str(tmp_path / "sealed.db")
    mem = kelno.Kelno(sealed_path, passphrase="correct horse")
    uri = mem.put_blob(data)
    return uri, open(blob_file(sealed_path, uri), "rb").read()


def test_sealed_memory(path):
    mem = kelno.Kelno(path, passphrase="correct horse")
    uri = mem.put_blob(b"secret attachment")
    assert uri == uri_of(b"secret attachment")
    sealed = open(blob_file(path, uri), "rb").read()
    assert sealed.startswith(b"MGB-BLOB1")
    assert len(sealed) == len(b"secret attachment") + 37
    assert mem.get_blob(uri) == b"secret attachment"
    assert mem.get_blob(mem.put_blob(b"")) == b""
    # Offline, a sealed blob is None rather than an error.
    assert kelno.read_blob_offline(path, uri) is None


def test_sealed_bytes_in_a_memory_without_the_key(memory_path, tmp_path):
    # Sealed bytes stored where no key is held (copied in, or on a backend
    # that never seals): the handle names the key, the offline read is None.
    uri, sealed = sealed_blob(tmp_path, b"secret attachment")
    plain = kelno.Kelno(memory_path)
    store_raw(memory_path, uri, sealed)
    assert refusal(plain.get_blob, uri) == (
        "CRY-E001: crypto error: this attachment is encrypted; reopen the memory with its key")
    assert kelno.read_blob_offline(memory_path, uri) is None


def test_read_only_handle_and_rights(memory_path):
    mem = kelno.Kelno(memory_path)
    uri = mem.put_blob(b"kept")
    mem.add_fact("agent:writer", "mg:permits", "write ON notes", ns="agent:authz")
    del mem
    gc.collect()

    ro = kelno.Kelno(memory_path, read_only=True)
    assert refusal(ro.put_blob, b"new") == (
        "STO-E004: refusing write on a read-only memory: cannot put a blob \u2014 this memory handle was "
        "opened with read_only: true")
    assert ro.get_blob(uri) == b"kept"
    del ro
    gc.collect()

    # A grant on named namespaces is not a right on "*"; the right comes
    # before the address's form.
    writer = kelno.Kelno(memory_path, ns="notes", principal="agent:writer")
    writer.add_fact("a", "b", "c")
    assert refusal(writer.put_blob, b"x").startswith("AUT-E001: authorization denied: principal agent:writer lacks write")
    assert refusal(writer.get_blob, "http://x").startswith("AUT-E001: authorization denied: principal agent:writer lacks read")


def test_read_blob_offline_beside_an_open_memory(memory_path):
    mem = kelno.Kelno(memory_path)
    uri = mem.put_blob(b"shared with a tool")
    # The memory stays open: the offline read takes no lock.
    assert kelno.read_blob_offline(memory_path, uri) == b"shared with a tool"
    assert kelno.read_blob_offline(db_path=memory_path, uri=uri) == b"shared with a tool"
    assert refusal(kelno.read_blob_offline, memory_path, "http://x") == (
        "VAL-E001: validation error: not a cas uri: http://x")


def test_read_blob_offline_checks_a_postgres_address_before_connecting():
    # No server answers at this host: each refusal comes before any connection.
    nowhere = "postgresql://u@nowhere.invalid:1/db"
    for url, message in [
        (nowhere, "VAL-E001: validation error: postgres URL needs ?schema=<name> \u2014 one memory = one schema, "
                  "so the schema must be named explicitly"),
        (nowhere + "?sslmode=require", "VAL-E001: validation error: postgres URL needs ?schema=<name>"),
        ("postgres://u@nowhere.invalid:1/db?schema=1mem",
         'VAL-E001: validation error: postgres schema name must be [a-z_][a-z0-9_]* and <= 63 bytes, got "1mem"'),
    ]:
        assert refusal(kelno.read_blob_offline, url, EMPTY) == message, url
    # The address of the blob is checked first of all.
    assert refusal(kelno.read_blob_offline, nowhere, "cas://sha256:x") == (
        "VAL-E001: validation error: malformed cas uri: cas://sha256:x")
