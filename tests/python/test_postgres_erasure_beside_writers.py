"""A PostgreSQL memory's erasures beside its other writers and its holds:
a writer never stores an id an erasure retired, whether the erasure ran
before its write or beside it; a hold placed while a destruction runs either
stops it or waits for it; and no verb adopts or drops a schema that is not a
memory's."""
import json
import sqlite3
import subprocess
import sys
import threading
import uuid

import pytest

import kelno
from conftest import HeldLocks, psql, with_query

OLD = 1_600_000_000_000  # created_at of grains every age sweep below takes


@pytest.fixture
def url(server):
    schema = "t_" + uuid.uuid4().hex[:16]
    yield with_query(server, "schema=" + schema)
    psql('DELETE FROM "%s".meta WHERE k LIKE \'hold:%%\'' % schema)
    kelno.drop_postgres_schema(server, schema)


def facts(subject, relations, ns, at=OLD):
    return json.dumps([{"type": "fact", "fields": {"subject": subject, "relation": r, "object": "val",
                                                   "created_at": at + i, "namespace": ns}}
                       for i, r in enumerate(relations)])


def refusal(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value)


class Call(threading.Thread):
    """`call()` on a thread of its own; `error` is the text it raised."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call, self.result, self.error = call, None, None
        self.start()

    def run(self):
        try:
            self.result = self.call()
        except Exception as e:
            self.error = str(e)


def sound(url, ns, subject, relations):
    """What a fresh handle finds of `subject`'s facts in `ns`, after a
    verification that passes."""
    fresh = kelno.Kelno(url)
    json.loads(fresh.verify())
    found = [r for r in relations if fresh.latest(subject, r, ns=ns) is not None]
    return found, len(json.loads(fresh.subject_report(subject, ns=ns))["grains"])


@pytest.mark.parametrize("erase", [
    lambda m: m.forget_subject("s1", ns="t0"),
    lambda m: m.forget_older_than(OLD + 10, ns="t0"),
], ids=["forget_subject", "forget_older_than"])
def test_a_writer_open_across_another_handles_erasure_stores_only_live_ids(url, erase):
    writer = kelno.Kelno(url)
    writer.add_batch(facts("s1", ["rel"], "t0"))
    eraser = kelno.Kelno(url)
    erase(eraser)  # s1, rel and val are left to nothing: their ids are retired
    del eraser
    writer.add_fact("s2", "rel", "val", ns="t0")
    writer.add_batch(facts("s3", ["rel"], "t0", at=OLD + 100))
    assert sound(url, "t0", "s2", ["rel"]) == (["rel"], 1)
    assert sound(url, "t0", "s3", ["rel"]) == (["rel"], 1)


def test_a_writer_with_a_pool_of_one_opens_and_writes(url):
    # A process of its own, whose pool of this server is the one connection.
    script = "import sys, kelno; kelno.Kelno(sys.argv[1]).add_fact('alice', 'likes', 'tea'); print('ok')"
    done = subprocess.run([sys.executable, "-c", script, with_query(url, "pool=1")], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.strip() == "ok", done.stderr


def test_an_erasure_beside_a_batch_of_its_subject_in_another_namespace(url):
    eraser, writer = kelno.Kelno(url), kelno.Kelno(url)
    eraser.add_batch(facts("shared-subject", ["a", "b", "c"], "t0"))
    assert writer.latest("shared-subject", "a", ns="t0") is not None  # the writer has the subject's id cached
    keys = ["k%d" % i for i in range(50)]
    held = HeldLocks(url)
    try:
        # The erasure holds the writers' lock and waits inside its
        # transaction on t0's grain rows, which the test holds.
        held.execute("SELECT seq FROM {schema}.grains WHERE ns = (SELECT id FROM {schema}.terms WHERE term = 't0') "
                      "FOR UPDATE")
        erase = Call(lambda: eraser.forget_subject("shared-subject", ns="t0"))
        held.until(lambda: held.waiting() >= 1, "the erasure waits on the held rows")
        write = Call(lambda: writer.add_batch(facts("shared-subject", keys, "t1", at=OLD + 1000)))
        held.until(lambda: held.waiting() >= 2, "the batch waits behind the erasure")
    finally:
        held.release()
    erase.join(60)
    write.join(60)
    assert erase.error is None and write.error is None, (erase.error, write.error)
    assert json.loads(erase.result)["grains_erased"] == 3
    assert sound(url, "t1", "shared-subject", keys) == (keys, 50)


def hold_bundle(tmp_path, ns):
    """A bundle whose one row places a legal hold on `ns` (and no grain,
    whose write would wait for the destruction by itself)."""
    path = str(tmp_path / ("hold-%s.db" % ns))
    kelno.Kelno(path)  # creates the file; the handle is gone at once
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO meta(k, v) VALUES (?, ?)",
                   ("hold:" + ns, '{"because":"litigation","placed_by":"legal","at_ms":1}'))
    bundle = str(tmp_path / ("hold-%s.mgb" % ns))
    kelno.Kelno(path, read_only=True).bundle(bundle)
    return bundle


def grains_in(url, ns):
    schema = url.split("schema=", 1)[1]
    return int(psql('SELECT count(*) FROM "%s".grains WHERE ns = (SELECT id FROM "%s".terms WHERE term = \'%s\')'
                    % (schema, schema, ns)))


def memory_file(m, ns):
    m.memory_tool(json.dumps({"command": "create", "path": "/memories/pat.md", "file_text": "pat"}), ns=ns)


# Each destructive verb: what it erases in `ns` (grains written first by
# `fill`), and the call that erases them.
DESTRUCTIONS = {
    "forget_subject": (None, lambda m, ns, h: m.forget_subject("pat", ns=ns)),
    "forget_older_than": (None, lambda m, ns, h: m.forget_older_than(OLD + 10, ns=ns)),
    "PURGE": (None, lambda m, ns, h: m.cal('PURGE OLDER THAN 7d BECAUSE "retention"')),
    "forget": (None, lambda m, ns, h: m.forget(h)),
    "FORGET": (None, lambda m, ns, h: m.cal('FORGET sha256:%s BECAUSE "asked"' % h)),
    "memory_tool delete": (memory_file, lambda m, ns, h: m.memory_tool(
        json.dumps({"command": "delete", "path": "/memories/pat.md"}), ns=ns)),
}


def filled(url, ns, fill):
    """A handle whose session namespace is `ns`, and the address of the one
    grain it wrote there."""
    m = kelno.Kelno(url, ns=ns)
    if fill:
        fill(m, ns)
        return m, None
    m.add_batch(facts("pat", ["city"], ns))
    return m, json.loads(m.latest("pat", "city", ns=ns))["hash"]


@pytest.mark.parametrize("verb", list(DESTRUCTIONS))
def test_a_hold_placed_while_a_destruction_runs_waits_for_it(url, tmp_path, verb):
    fill, destroy = DESTRUCTIONS[verb]
    ns = "t_" + verb.replace(" ", "_")
    destroyer, target = filled(url, ns, fill)
    bundle = hold_bundle(tmp_path, ns)
    placer = kelno.Kelno(url)
    held = HeldLocks(url)
    try:
        # The destruction has read the holds (none) and waits inside its
        # transaction, on the grain rows it erases.
        held.execute("SELECT seq FROM {schema}.grains WHERE ns = (SELECT id FROM {schema}.terms WHERE term = %s) "
                     "FOR UPDATE", (ns,))
        destruction = Call(lambda: destroy(destroyer, ns, target))
        held.until(lambda: held.waiting() >= 1, "the destruction waits on the held rows")
        placement = Call(lambda: (placer.import_bundle(bundle), grains_in(url, ns))[1])
        held.until(lambda: not placement.is_alive() or held.waiting() >= 2, "the placement ends or waits")
    finally:
        held.release()
    destruction.join(60)
    placement.join(60)
    assert placement.error is None, placement.error
    if destruction.error is None:
        # The destruction went first: the placer never saw what it erased.
        assert placement.result == 0
    else:
        assert "STO-E009" in destruction.error, destruction.error
        assert grains_in(url, ns) == placement.result > 0


@pytest.mark.parametrize("verb", list(DESTRUCTIONS))
def test_a_hold_committed_while_an_erasure_waits_for_the_writers_lock_stops_it(url, verb):
    fill, destroy = DESTRUCTIONS[verb]
    ns = "t_" + verb.replace(" ", "_")
    destroyer, target = filled(url, ns, fill)
    before = grains_in(url, ns)
    held = HeldLocks(url)
    try:
        # The erasure found no hold and waits for the writers' lock, which
        # the test holds while it places the hold.
        held.execute("SELECT name FROM {schema}.counters ORDER BY name FOR UPDATE")
        destruction = Call(lambda: destroy(destroyer, ns, target))
        held.until(lambda: held.waiting() >= 1, "the erasure waits for the writers' lock")
        held.execute("INSERT INTO {schema}.meta(k, v) VALUES (%s, %s)",
                     ("hold:" + ns, '{"because":"litigation","placed_by":"legal","at_ms":1}'))
        held.commit()
    finally:
        held.release()
    destruction.join(60)
    assert destruction.error is not None and "STO-E009" in destruction.error, destruction.error
    assert grains_in(url, ns) == before


def last_audit_record(url):
    schema = url.split("schema=", 1)[1]
    return bytes.fromhex(psql('SELECT encode(blob, \'hex\') FROM "%s".grains WHERE gtype = 5 ORDER BY seq DESC LIMIT 1'
                              % schema))


OVERRIDES = {
    "FORGET": lambda m, h: m.cal('FORGET sha256:%s WITH override_hold BECAUSE "court order"' % h),
    "FORGET SUBJECT": lambda m, h: m.cal('FORGET SUBJECT "pat" WITH override_hold BECAUSE "court order"'),
}


@pytest.mark.parametrize("verb", list(OVERRIDES))
def test_an_override_records_the_hold_committed_while_it_waits_for_the_writers_lock(url, verb):
    ns = "t_" + verb.replace(" ", "_")
    destroyer, target = filled(url, ns, None)
    held = HeldLocks(url)
    try:
        # The erasure found no hold and waits for the writers' lock, which
        # the test holds while it places the hold.
        held.execute("SELECT name FROM {schema}.counters ORDER BY name FOR UPDATE")
        destruction = Call(lambda: OVERRIDES[verb](destroyer, target))
        held.until(lambda: held.waiting() >= 1, "the erasure waits for the writers' lock")
        held.execute("INSERT INTO {schema}.meta(k, v) VALUES (%s, %s)",
                     ("hold:" + ns, '{"because":"litigation","placed_by":"legal","at_ms":1}'))
        held.commit()
    finally:
        held.release()
    destruction.join(60)
    assert destruction.error is None, destruction.error
    assert grains_in(url, ns) == 0
    record = last_audit_record(url)
    assert b"court order" in record
    assert b"hold_overridden" in record and b"litigation" in record and b"legal" in record, record


def test_drop_and_open_refuse_schemas_that_are_no_memory(server):
    foreign = "t_" + uuid.uuid4().hex[:16]
    psql('CREATE SCHEMA "%s"; CREATE TABLE "%s".payroll(id int); INSERT INTO "%s".payroll VALUES (1)'
         % (foreign, foreign, foreign))
    try:
        before = psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")
        for schema in (foreign, "public"):
            message = refusal(lambda: kelno.drop_postgres_schema(server, schema))
            assert message.startswith('STO-E011: postgres schema "%s" is not a memory' % schema), message
        message = refusal(lambda: kelno.Kelno(with_query(server, "schema=" + foreign)))
        assert message.startswith('STO-E011: postgres schema "%s" is not a memory: it holds relations no memory '
                                  'creates (%s.payroll)' % (foreign, foreign)), message
        assert psql("SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = '%s'" % foreign) == "payroll"
        assert psql('SELECT count(*) FROM "%s".payroll' % foreign) == "1"
        assert psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") == before
        for catalog in ("information_schema", "pg_catalog"):
            for call in (lambda: kelno.Kelno(with_query(server, "schema=" + catalog)),
                         lambda: kelno.drop_postgres_schema(server, catalog)):
                assert refusal(call).startswith('VAL-E001: validation error: postgres schema "%s" is one of the '
                                                "server's own catalogs" % catalog)
    finally:
        psql('DROP SCHEMA "%s" CASCADE' % foreign)


def test_a_memory_still_opens_and_drops_in_an_existing_empty_schema(server):
    schema = "t_" + uuid.uuid4().hex[:16]
    psql('CREATE SCHEMA "%s"' % schema)
    kelno.Kelno(with_query(server, "schema=" + schema)).add_fact("alice", "likes", "tea")
    kelno.drop_postgres_schema(server, schema)
    assert psql("SELECT count(*) FROM pg_namespace WHERE nspname = '%s'" % schema) == "0"


# Writes three facts of a subject of its own (relations named by argv[3])
# and erases the subject again, over and over, until the stop file appears;
# prints how many rounds it ran.
ERASER = r'''
import json, os, sys, kelno
memory, stop, relation, rounds = kelno.Kelno(sys.argv[1], ns="t0"), sys.argv[2], sys.argv[3], 0
print("ready", flush=True)
while not os.path.exists(stop):
    memory.add_batch(json.dumps([{"type": "fact", "fields": {"subject": "gone", "relation": relation % i,
                                  "object": "gone" + "xyz"[i] * (1 + rounds % 5)}} for i in range(3)]))
    assert json.loads(memory.forget_subject("gone", ns="t0"))["grains_erased"] == 3
    rounds += 1
print(rounds, flush=True)
'''

GIVEN_UP = "was not run again: nothing of it was stored"


def batches_beside_erasures(url, tmp_path, eraser_relation, batches=30, size=300):
    """Writes `batches` batches of `size` facts (relations rel-0 … rel-2) in
    t0 while another process erases a subject of its own there in a loop;
    the batches that stored and the failures of the others."""
    writer = kelno.Kelno(url, ns="t0")
    writer.add_fact("warm", "rel-0", "up", ns="t0")
    stop = str(tmp_path / "stop")
    eraser = subprocess.Popen([sys.executable, "-c", ERASER, url, stop, eraser_relation], stdout=subprocess.PIPE,
                              text=True)
    stored, failures = [], []
    try:
        assert eraser.stdout.readline().strip() == "ready"
        for b in range(batches):
            batch = json.dumps([{"type": "fact", "fields": {"subject": "w%d-%d" % (b, i), "relation": "rel-%d" % (i % 3),
                                                            "object": "kept %d" % i}} for i in range(size)])
            try:
                writer.add_batch(batch)
                stored.append(b)
            except ValueError as e:
                failures.append(str(e))
    finally:
        open(stop, "w").close()
        rounds = int(eraser.stdout.readline())
        assert eraser.wait(60) == 0
    assert rounds > 0
    assert grains_in(url, "t0") == 1 + len(stored) * size
    return stored, failures


def test_every_batch_stores_while_another_process_erases_a_subject_in_a_loop(url, tmp_path):
    # Each round retires the eraser's subject, relations and objects and
    # the words of their text, none of them the writer's; the namespace
    # they share stays.
    stored, failures = batches_beside_erasures(url, tmp_path, "gonerel%d")
    assert failures == [], (len(failures), failures[:1])
    assert sound(url, "t0", "w29-299", ["rel-2"]) == (["rel-2"], 1)


def test_a_batch_whose_own_terms_are_erased_again_and_again_stores_or_says_it_was_given_up(url, tmp_path):
    # The eraser's relations are the writer's, so each round may retire ids
    # the writer's batch names while it runs (until a batch of the writer's
    # names them too).
    stored, failures = batches_beside_erasures(url, tmp_path, "rel-%d", batches=10)
    for failure in failures:
        assert failure.startswith("STO-E001: ") and GIVEN_UP in failure, failure
    for b in stored:
        assert sound(url, "t0", "w%d-0" % b, ["rel-0"]) == (["rel-0"], 1)


def test_a_read_only_handle_reads_what_another_process_erased_and_wrote_again(url):
    writer = kelno.Kelno(url)
    writer.add_fact("pat", "city", "paris", ns="t0")
    reader = kelno.Kelno(url, read_only=True)
    # The reader has the ids of t0, pat, city and paris cached.
    assert json.loads(reader.latest("pat", "city", ns="t0"))["fields"]["object"] == "paris"
    assert len(json.loads(reader.search("pat city", ns="t0"))) == 1
    script = ("import sys, kelno\n"
              "m = kelno.Kelno(sys.argv[1])\n"
              "m.forget_subject('pat', ns='t0')\n"
              "m.add_fact('pat', 'city', 'rome', ns='t0')\n")
    # Every name of the fact is retired (nothing else names it) and gets a
    # new id when it is written again.
    subprocess.run([sys.executable, "-c", script, url], check=True, timeout=60)
    assert json.loads(reader.latest("pat", "city", ns="t0"))["fields"]["object"] == "rome"
    found = json.loads(reader.search("pat city", ns="t0"))
    assert [json.loads(g)["fields"]["object"] if isinstance(g, str) else g["fields"]["object"] for g in found] == ["rome"]
