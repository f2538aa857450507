"""Opening a memory: the constructor's checks, in their order, and the
one-handle-per-file rule (a PostgreSQL memory has none: test_postgres.py)."""
import gc
import os

import pytest

import kelno

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


READ_ONLY_INDEX_TEXT = (
    "read_only=True cannot be combined with an explicit index_text: index_text always re-stamps the file's "
    "declaration, and a read-only open never writes. Drop index_text (a read-only open honors whatever the "
    "file already declares) or drop read_only"
)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(read_only=True, index_text=False), READ_ONLY_INDEX_TEXT),
        (dict(telemetry="verbose"), "unknown telemetry mode 'verbose' (off|aggregate|full)"),
        (dict(telemetry=" nope "), "unknown telemetry mode ' nope ' (off|aggregate|full)"),
        (dict(anon_key=KEY[:63]), "anon_key must be 64 hex characters (a 32-byte key); got 63 characters"),
        (dict(anon_key=KEY[:4] + "zz" + KEY[6:]), 'anon_key is not hex: "zz" at byte 2'),
        (dict(anon_key="+1" + KEY[2:]), 'anon_key is not hex: "+1" at byte 0'),
    ],
)
def test_argument_checks_refuse_with_exact_text(path, kwargs, message):
    with pytest.raises(ValueError) as caught:
        kelno.Kelno(path, **kwargs)
    assert str(caught.value) == message
    assert not os.path.exists(path)


def test_read_only_check_comes_before_telemetry(path):
    with pytest.raises(ValueError) as caught:
        kelno.Kelno(path, read_only=True, index_text=True, telemetry="bogus")
    assert str(caught.value) == READ_ONLY_INDEX_TEXT


@pytest.mark.parametrize("word", ["  FULL ", "", "off", "aggregate-hashed", "On"])
def test_telemetry_words_are_accepted(path, word):
    kelno.Kelno(path, telemetry=word)


def test_anon_key_with_blanks_around_is_accepted(path):
    kelno.Kelno(path, anon_key="  " + KEY.upper() + "\n")


def test_wrong_argument_types_are_refused_by_name(path):
    with pytest.raises(TypeError, match="read_only"):
        kelno.Kelno(path, read_only=1)
    with pytest.raises(TypeError, match="ns"):
        kelno.Kelno(path, ns=None)
    with pytest.raises(TypeError, match="path"):
        kelno.Kelno(b"memory.db")
    with pytest.raises(TypeError, match="unexpected keyword argument 'nss'"):
        kelno.Kelno(path, nss="x")


def test_postgres_url_with_passphrase_is_refused_before_connecting():
    with pytest.raises(ValueError) as caught:
        kelno.Kelno("postgres://nobody@127.0.0.1:1/db?schema=m", passphrase="secret")
    assert str(caught.value) == (
        "VAL-E001: validation error: passphrase applies to file-backed memories (page cipher + .kdf sidecar); "
        "on the postgres backend use TDE/pgcrypto at the deployment layer"
    )


def test_postgres_url_must_name_its_schema():
    with pytest.raises(ValueError) as caught:
        kelno.Kelno("postgresql://nobody@127.0.0.1:1/db")
    assert str(caught.value).startswith("VAL-E001: validation error: postgres URL needs ?schema=<name>")


def test_second_handle_is_refused_until_the_first_is_gone(path):
    first = kelno.Kelno(path)
    with pytest.raises(ValueError) as caught:
        kelno.Kelno(path)
    assert str(caught.value).startswith("STO-E002: store busy: ")
    del first
    gc.collect()
    kelno.Kelno(path)


def test_read_only_open_of_a_missing_file(path):
    for kwargs in (dict(read_only=True), dict(read_only=True, passphrase="pw")):
        with pytest.raises(ValueError) as caught:
            kelno.Kelno(path, **kwargs)
        assert str(caught.value).startswith("STO-E005: ")
    assert not os.path.exists(path)
    assert not os.path.exists(path + ".kdf")


def test_passphrase_reopen_and_wrong_passphrase(path):
    handle = kelno.Kelno(path, passphrase="correct horse")
    del handle
    gc.collect()
    assert os.path.exists(path + ".kdf")
    kelno.Kelno(path, passphrase="correct horse")
    gc.collect()
    before = open(path, "rb").read()
    with pytest.raises(ValueError):
        kelno.Kelno(path, passphrase="wrong")
    assert open(path, "rb").read() == before


def test_principal_binding_and_authz_epoch(memory_path):
    handle = kelno.Kelno(memory_path, principal="agent:x")
    first = handle.authz_epoch()
    assert isinstance(first, int)
    assert handle.authz_epoch() == first


def test_set_run_id_accepts_text_none_and_empty(memory_path):
    handle = kelno.Kelno(memory_path)
    assert handle.set_run_id("run-1") is None
    assert handle.set_run_id("") is None
    assert handle.set_run_id(None) is None
    assert handle.set_run_id() is None
    with pytest.raises(TypeError, match="run_id"):
        handle.set_run_id(5)


def test_handle_is_shared_across_threads(memory_path):
    import threading

    handle = kelno.Kelno(memory_path)
    errors = []

    def work():
        try:
            for i in range(50):
                handle.set_run_id(f"r{i}")
                handle.authz_epoch()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
