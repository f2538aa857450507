"""The Python embedder: its probe, its failures, the interpreter lock it
takes from inside a store call, and the collection of a handle whose
embedder refers back to it."""
import faulthandler
import gc
import json
import threading

import pytest

import kelno
from conftest import is_postgres, pgvector_available


def letters(text):
    """A tiny deterministic embedding: counts of a few letters."""
    return [float(text.count(c)) + 0.01 for c in "aeiou"]


@pytest.fixture
def path(memory_path):
    if is_postgres(memory_path) and not pgvector_available():
        pytest.skip("the PostgreSQL server has no pgvector extension: no vector column, no vector recall")
    return memory_path


def test_vector_leg_answers_when_the_text_index_is_off(path):
    mem = kelno.Kelno(path, index_text=False)
    calls = []

    def embed(text):
        calls.append(text)
        return letters(text)

    mem.set_embedder(embed)
    assert calls == ["dimension probe"]
    mem.add_fact("ana", "says", "aaaa aaaa")
    mem.add_fact("ben", "says", "uuuu uuuu")
    hits = json.loads(mem.search("aaaaaaaa"))
    assert hits and hits[0]["fields"]["object"] == "aaaa aaaa"
    assert hits[0]["score"] == 1.0
    assert len(calls) >= 4  # the probe, two documents, one query


@pytest.mark.parametrize(
    "answer, message",
    [
        ([], "embedder returned an empty vector"),
        ("0.1 0.2", "Can't extract `str` to `Vec`"),
        (42, "TypeError: "),
        (["x", "y"], "TypeError: "),
    ],
)
def test_a_probe_that_does_not_give_a_vector_installs_nothing(path, answer, message):
    mem = kelno.Kelno(path, index_text=False)
    with pytest.raises(ValueError) as caught:
        mem.set_embedder(lambda text: answer)
    assert message in str(caught.value)
    # Still no leg: nothing was installed.
    with pytest.raises(ValueError, match="needs a text or vector leg"):
        mem.search("x")


def test_a_failed_probe_keeps_the_previous_embedder(path):
    mem = kelno.Kelno(path, index_text=False)
    mem.set_embedder(letters)
    with pytest.raises(ValueError):
        mem.set_embedder(lambda text: [])
    mem.add_fact("a", "b", "still embedded")
    assert json.loads(mem.search("still"))


def test_a_tuple_of_integers_is_a_vector(path):
    mem = kelno.Kelno(path)
    mem.set_embedder(lambda text: (1, len(text)), model="tiny")
    mem.add_fact("a", "b", "c")


def test_an_embedder_that_raises_reaches_the_caller_with_its_type(path, memory_paths):
    mem = kelno.Kelno(path)

    def embed(text):
        if text == "dimension probe":
            return [1.0, 2.0]
        raise RuntimeError("model offline")

    with pytest.raises(ValueError) as caught:
        kelno.Kelno(memory_paths("other")).set_embedder(lambda t: 1 / 0)
    assert str(caught.value) == "ZeroDivisionError: division by zero"

    mem.set_embedder(embed)
    with pytest.raises(ValueError) as caught:
        mem.add_fact("a", "b", "c")
    assert str(caught.value) == "STO-E001: storage error: python embedder raised: RuntimeError: model offline"
    assert mem.latest("a", "b") is None


def test_an_embedder_that_returns_garbage_later_is_a_validation_error(path):
    mem = kelno.Kelno(path)
    mem.set_embedder(lambda text: [1.0] if text == "dimension probe" else "nope")
    with pytest.raises(ValueError) as caught:
        mem.add_fact("a", "b", "c")
    assert str(caught.value).startswith(
        "VAL-E001: validation error: python embedder must return a sequence of floats: TypeError: "
    )


def test_threads_calling_a_handle_with_a_python_embedder(path):
    mem = kelno.Kelno(path)
    mem.set_embedder(letters)
    errors = []

    def work(n):
        try:
            for i in range(10):
                mem.add_fact(f"t{n}", f"r{i}", f"value {i} of thread {n}")
                json.loads(mem.search(f"value {i}", k=3))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    assert errors == []


def test_exclusive_calls_are_refused_while_another_call_is_in_flight(path):
    mem = kelno.Kelno(path)
    entered = threading.Event()
    release = threading.Event()

    def embed(text):
        if text != "dimension probe":
            entered.set()
            release.wait(10)
        return [1.0, 0.5]

    mem.set_embedder(embed)
    writer = threading.Thread(target=mem.add_fact, args=("a", "b", "c"))
    writer.start()
    try:
        assert entered.wait(10)
        with pytest.raises(RuntimeError, match="Already borrowed"):
            mem.set_recall_deadline_ms(100)
    finally:
        release.set()
        writer.join(10)
    mem.set_recall_deadline_ms(100)
    assert mem.recall_deadline_ms() == 100


def test_a_handle_whose_embedder_refers_to_it_is_collected(path):
    mem = kelno.Kelno(path)

    def embed(text, _mem=mem):  # the callable keeps the handle alive
        return letters(text)

    mem.set_embedder(embed)
    mem.add_fact("a", "b", "c")
    del mem, embed
    gc.collect()
    # Only collection closes the memory: a live handle would make this a
    # second handle on an open file (STO-E002).
    again = kelno.Kelno(path)
    assert json.loads(again.latest("a", "b"))["fields"]["object"] == "c"


def test_reindexing_needs_admin_on_the_whole_memory(path):
    kelno.Kelno(path).add_fact("a", "b", "some words to index")
    gc.collect()
    restricted = kelno.Kelno(path, principal="agent:nobody")
    for call in (restricted.reindex_text, restricted.reindex_links, lambda: restricted.set_embedder(letters)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value).startswith("AUT-E001")


def test_reindexing(path):
    mem = kelno.Kelno(path)
    mem.add_fact("a", "b", "some words to index")
    mem.add_fact("a", "knows", "c")
    # Every text is already stored, so nothing is backfilled; the only link
    # row is the reverse row of the entity relation.
    assert mem.reindex_text() == 0
    assert mem.reindex_links() == 1
    assert mem.reindex_text() == 0
    assert mem.reindex_links() == 1
    assert json.loads(mem.search("words"))
    del mem
    gc.collect()
    ro = kelno.Kelno(path, read_only=True)
    for call, action in ((ro.reindex_text, "reindex the text index"), (ro.reindex_links, "reindex the link indexes")):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value).startswith("STO-E004")
        assert action in str(caught.value)


@pytest.mark.parametrize(
    "reenter",
    [
        lambda m: m.cal("RECALL facts LIMIT 1"),
        lambda m: m.latest("ana", "says"),
        lambda m: m.add_fact("x", "y", "z"),
        lambda m: m.set_max_limit(10),
    ],
)
def test_a_callback_that_reenters_its_own_handle_is_refused_at_once(path, reenter):
    mem = kelno.Kelno(path)
    seen = []
    armed = []

    def embed(text):
        if armed:
            try:
                reenter(mem)
            except RuntimeError as error:
                seen.append(str(error))
        return letters(text)

    mem.set_embedder(embed)
    mem.add_fact("ana", "says", "aaaa")
    armed.append(True)
    # A deadlock would hang the run: end it with the stacks instead.
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        assert json.loads(mem.search("aaaa"))[0]["fields"]["object"] == "aaaa"
        mem.add_fact("ben", "says", "uuuu")
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert len(seen) >= 2
    assert all(
        text.startswith("Kelno methods cannot be called from inside an embedder/reranker callback of the same handle")
        or text == "Already borrowed"
        for text in seen
    )
    armed.clear()
    assert mem.latest("x", "y") is None


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_from_the_embedder_reaches_the_caller_as_itself(path, interrupt):
    mem = kelno.Kelno(path)
    armed = []
    calls = []

    def embed(text):
        if armed:
            calls.append(text)
            raise interrupt("stop")
        return letters(text)

    with pytest.raises(interrupt):
        mem.set_embedder(lambda text: (_ for _ in ()).throw(interrupt("at the probe")))
    mem.set_embedder(embed)
    mem.add_fact("ana", "says", "aaaa")
    armed.append(True)
    # The search's vector leg would tolerate an ordinary failure; an
    # interrupt still ends the call.
    with pytest.raises(interrupt):
        mem.search("aaaa")
    with pytest.raises(interrupt):
        mem.add_batch(json.dumps([{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "r", "object": "o"}}
                                  for i in range(3)]))
    # The batch stopped at the first interrupt: the embedder was not called again.
    assert len(calls) == 2
    assert mem.latest("s0", "r") is None
    armed.clear()
    assert json.loads(mem.search("aaaa"))[0]["fields"]["object"] == "aaaa"


def test_installation_warnings_join_the_open_warnings(memory_path, tmp_path):
    def disabled(model_dim, why):
        return "vector recall disabled \u2014 embedder " + model_dim + " not installed: " + why

    if is_postgres(memory_path) and not pgvector_available():
        mem = kelno.Kelno(memory_path)
        mem.set_embedder(lambda text: [1.0, 2.0, 3.0])
        [warning] = json.loads(mem.open_warnings())
        assert warning.startswith(disabled("python@3", "STO-E001: storage error: cannot add vector(3) column "
                                                       "(is the pgvector extension available?)"))
        assert json.loads(mem.declared_embedding()) is None
        return
    mem = kelno.Kelno(memory_path)
    mem.set_embedder(lambda text: [1.0, 2.0, 3.0])
    assert json.loads(mem.open_warnings()) == []
    mem.set_embedder(lambda text: [1.0, 2.0, 3.0], model="other")
    assert json.loads(mem.open_warnings()) == [
        "embedding model differs: file declares python, injected other (same dim 3)"]
    if is_postgres(memory_path):
        return

    # A read-only handle on a file without provenance cannot install one.
    plain = str(tmp_path / "plain.db")
    kelno.Kelno(plain).add_fact("a", "b", "c")
    gc.collect()
    reader = kelno.Kelno(plain, read_only=True)
    reader.set_embedder(lambda text: [1.0, 2.0, 3.0])
    assert json.loads(reader.open_warnings()) == [disabled(
        "python@3", "STO-E004: refusing write on a read-only memory: this memory has no declared embedding "
                    "provenance yet, and a read-only handle cannot create the vector column")]
    assert json.loads(reader.declared_embedding()) is None


def wide(n):
    return lambda text: [float(text.count(c)) + 0.01 for c in "abcdefghijklmnop"[:n]]


def command_of_width(tmp_path, n):
    import os
    import stat
    import sys
    script = tmp_path / f"embed{n}.py"
    script.write_text("#!" + sys.executable + "\nimport json, sys\nsys.stdin.read()\n"
                      f"print(json.dumps([1.0] * {n}))\n")
    os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
    return str(script)


@pytest.mark.parametrize("install", ["python", "command"])
def test_an_embedder_of_another_width_is_refused(path, tmp_path, install):
    mem = kelno.Kelno(path)
    mem.set_embedder(wide(8), model="h8")
    kept = mem.add_fact("ana", "says", "abba")
    with pytest.raises(ValueError) as caught:
        if install == "python":
            mem.set_embedder(wide(16), model="h16")
        else:
            mem.set_embedder_command(command_of_width(tmp_path, 16), model="h16")
    assert str(caught.value) == (
        "VAL-E001: validation error: embedder h16@16 gives vectors of width 16, but this memory's vectors are "
        "h8@8 \u2014 install an embedder of width 8, or use a new memory")
    assert json.loads(mem.open_warnings()) == []
    # The 8-wide embedder stays, and so does every read of its width.
    mem.add_fact("ben", "says", "cddc")
    assert json.loads(mem.nearest("abba", k=1))[0]["hash"] == kept
    assert json.loads(mem.nearest_vector(wide(8)("abba"), k=1))[0]["hash"] == kept
    assert json.loads(mem.declared_embedding())["dim"] == 8
    # Reopened, the declaration refuses the same installation.
    del mem
    gc.collect()
    again = kelno.Kelno(path)
    with pytest.raises(ValueError, match="^VAL-E001: "):
        again.set_embedder(wide(16), model="h16")
    json.loads(again.verify())


def test_a_memory_holding_two_widths_is_named_by_verify_and_searches_its_own(tmp_path):
    import sqlite3
    import struct
    path = str(tmp_path / "two-widths.db")
    mem = kelno.Kelno(path)
    mem.set_embedder(wide(8), model="h8")
    ana = mem.add_fact("ana", "says", "abba")
    ben = mem.add_fact("ben", "says", "cddc")
    del mem
    gc.collect()
    # What an earlier build let an embedder of another width write.
    with sqlite3.connect(path) as db:
        [(seq,)] = db.execute("SELECT seq FROM grains WHERE hash = ?", (bytes.fromhex(ben),)).fetchall()
        db.execute("UPDATE embeddings SET vec = ? WHERE seq = ?", (struct.pack("<16f", *wide(16)("cddc")), seq))
    db.close()
    mem = kelno.Kelno(path)
    with pytest.raises(ValueError) as caught:
        mem.verify()
    assert str(caught.value) == (
        "STO-E001: storage error: verification failed: integrity=ok mismatches=0 undecodable=0 "
        f"vectors_of_another_width=1 (the memory declares h8@8; grain {ben} holds one 16 wide)")
    mem.set_embedder(wide(8), model="h8")
    assert [h["hash"] for h in json.loads(mem.nearest("cddc", k=5))] == [ana]
    assert [h["hash"] for h in json.loads(mem.nearest_vector(wide(8)("abba"), k=5))] == [ana]
    assert ben in [h["hash"] for h in json.loads(mem.search("cddc"))]  # by its text
    mem.add_fact("cai", "says", "abab")
    assert len(json.loads(mem.nearest("abba", k=5))) == 2
