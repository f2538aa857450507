"""What only a PostgreSQL memory does: its address checks, its refusals,
and several processes writing one schema."""
import json
import re
import sqlite3
import subprocess
import sys
import uuid

import pytest

import kelno
from conftest import is_postgres, psql, schema_of, unsanitized_env, with_query

LONG_SCHEMA = ("VAL-E001: validation error: postgres URL needs ?schema=<name> \u2014 one memory = one schema, so "
               "the schema must be named explicitly")


@pytest.fixture
def schema(server):
    name = "t_" + uuid.uuid4().hex[:16]
    yield name
    kelno.drop_postgres_schema(server, name)


def base_of(url):
    return url.split("?", 1)[0]


def test_addresses_are_checked_before_any_connection(server, schema):
    # A host that does not exist: every refusal below comes before the
    # client ever tries it.
    nowhere = "postgresql://u@nowhere.invalid:1/db"
    cases = [
        (dict(path=nowhere), LONG_SCHEMA),
        (dict(path=nowhere + "?sslmode=require"), "VAL-E001: validation error: postgres URL needs ?schema=<name>"),
        (dict(path=nowhere + "?schema=1mem"),
         'VAL-E001: validation error: postgres schema name must be [a-z_][a-z0-9_]* and <= 63 bytes, got "1mem"'),
        (dict(path=nowhere + "?schema=m&pool=0"),
         'VAL-E001: validation error: postgres URL: pool="0" must be a whole number of connections, at least 1'),
        (dict(path=nowhere + "?schema=m&sslmode=Require"),
         "VAL-E001: validation error: unknown sslmode Require \u2014 expected one of disable, allow, prefer, "
         "require, verify-ca, verify-full"),
        (dict(path=nowhere + "?schema=m&sslmode=disable&sslrootcert=/root.pem"),
         "VAL-E001: validation error: the DSN sets both sslmode=disable and sslrootcert \u2014 the connection "
         "would be plaintext and the root bundle unused; drop one"),
        (dict(path=nowhere + "?schema=m", passphrase="secret"),
         "VAL-E001: validation error: passphrase applies to file-backed memories (page cipher + .kdf sidecar); "
         "on the postgres backend use TDE/pgcrypto at the deployment layer"),
        (dict(path=with_query(server, "schema=" + schema + "&provision=never")),
         'STO-E008: postgres schema "' + schema + '" does not exist, and this DSN says provision=never \u2014 so '
         "no CREATE SCHEMA was attempted. Either a schema name is wrong, or the memory has never been created: "
         "have the memory open once read-write with provision=auto (the default) by a role that may create it, "
         "then retry"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as caught:
            kelno.Kelno(**kwargs)
        assert str(caught.value) == message, kwargs
    with pytest.raises(ValueError, match="^STO-E005: postgres schema \"" + schema + "\" does not exist"):
        kelno.Kelno(with_query(server, "schema=" + schema), read_only=True)


def test_both_url_schemes_open_one_memory(server, schema):
    url = with_query(server, "schema=" + schema)
    address = kelno.Kelno(url).add_fact("alice", "likes", "tea")
    other = url.replace("postgresql://", "postgres://", 1) if url.startswith("postgresql://") else \
        url.replace("postgres://", "postgresql://", 1)
    reader = kelno.Kelno(other, read_only=True)
    assert json.loads(reader.latest("alice", "likes"))["hash"] == address
    with pytest.raises(ValueError, match="^STO-E004"):
        reader.add_fact("bob", "likes", "coffee")


def test_two_handles_in_one_process_share_one_schema(server, schema):
    # Unlike a memory file, a schema takes no single-writer entry: handles
    # (in one process or several) coordinate in the database.
    url = with_query(server, "schema=" + schema)
    first, second = kelno.Kelno(url), kelno.Kelno(url)
    address = first.add_fact("alice", "likes", "tea")
    assert json.loads(second.latest("alice", "likes"))["hash"] == address
    newer = second.supersede(address, "fact", json.dumps({"subject": "alice", "relation": "likes", "object": "coffee"}))
    assert json.loads(first.latest("alice", "likes"))["hash"] == newer
    assert first.get_blob(second.put_blob(b"shared attachment")) == b"shared attachment"


def dictionary(path):
    """The term dictionary and the text vocabulary of a memory, read outside
    the module, sorted; a scrubbed term without its id."""
    def tidy(terms):
        return sorted(re.sub(r"^\x01erased:\d+$", "\x01erased:", t) for t in terms)
    if is_postgres(path):
        schema = '"' + schema_of(path) + '"'
        return [tidy(psql("SELECT term FROM " + schema + "." + table).splitlines()) for table in ("terms", "fts_vocab")]
    with sqlite3.connect(path) as db:
        return [tidy(t for (t,) in db.execute("SELECT term FROM " + table)) for table in ("terms", "fts_vocab")]


def test_erasure_does_on_the_server_what_it_does_in_a_file(server, schema, tmp_path):
    # One script on both backends: the reports, the counts and what is left
    # of the dictionaries must agree.
    def run(path):
        m = kelno.Kelno(path, ns="clinic")
        m.add_fact("pat", "diagnosis", "measles")
        m.add_fact("pat#visit1", "room", "12")
        m.add_fact("kim", "diagnosis", "flu")
        m.add_fact("lee", "note", "saw pat coughing twice")
        reports = [json.loads(m.forget_subject("pat")), json.loads(m.forget_subject("lee", text_mentions=True)),
                   json.loads(m.forget_subject("nobody"))]
        return reports, json.loads(m.stats()), m.latest("kim", "diagnosis") is not None

    file_path = str(tmp_path / "memory.db")
    pg_path = with_query(server, "schema=" + schema)
    on_file, on_server = run(file_path), run(pg_path)
    assert on_server == on_file
    assert on_file[0][0]["grains_erased"] == 2 and on_file[0][2]["grains_erased"] == 0
    assert dictionary(pg_path) == dictionary(file_path)
    terms, vocab = dictionary(pg_path)
    assert "pat" not in terms and "measles" not in vocab and "coughing" not in vocab


def test_offline_blob_read_creates_nothing(server, schema):
    # The offline read opens no memory: a schema that is not there is the
    # server's own error, and still not there afterwards.
    url = with_query(server, "schema=" + schema)
    empty = "cas://sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    for _ in range(2):
        with pytest.raises(ValueError, match="^STO-E001: storage error: postgres error 42P01: "):
            kelno.read_blob_offline(url, empty)
    with pytest.raises(ValueError, match="^STO-E005: postgres schema \"" + schema + "\" does not exist"):
        kelno.Kelno(url, read_only=True)


def test_drop_removes_the_memory(server, schema):
    url = with_query(server, "schema=" + schema)
    kelno.Kelno(url).add_fact("alice", "likes", "tea")
    kelno.drop_postgres_schema(server, schema)
    kelno.drop_postgres_schema(server, schema)  # gone already: nothing to do
    assert kelno.Kelno(url).latest("alice", "likes") is None  # a new, empty memory


WRITER = r'''
import json, sys, kelno
url, me = sys.argv[1], sys.argv[2]
memory = kelno.Kelno(url)
def fact(subject, i):
    return {"type": "fact", "fields": {"subject": subject, "relation": "n", "object": str(i),
                                       "created_at": 1700000000000 + i}}
for round in range(10):
    # Both writers store the same grains (same content, same address) and
    # some of their own, in batches that overlap in time.
    shared = [fact("shared", round * 20 + i) for i in range(20)]
    own = [fact("own-" + me, round * 10 + i) for i in range(10)]
    memory.add_batch(json.dumps(shared + own))
print("done")
'''


def test_two_processes_writing_one_schema_lose_nothing_and_store_each_grain_once(server, schema, tmp_path):
    url = with_query(server, "schema=" + schema)
    kelno.Kelno(url)  # bootstrap once, so both writers start on a stamped schema
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    writers = [subprocess.Popen([sys.executable, str(script), url, me], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for me in ("a", "b")]
    for w in writers:
        out, err = w.communicate(timeout=120)
        assert w.returncode == 0, err
        assert out.strip() == "done"
    memory = kelno.Kelno(url)
    memory.set_max_limit(1000)
    payload = json.loads(memory.cal("RECALL facts LIMIT 1000"))
    by_subject = {}
    for grain in payload["grains"]:
        by_subject.setdefault(grain["fields"]["subject"], []).append(grain["hash"])
    assert {s: len(h) for s, h in by_subject.items()} == {"shared": 200, "own-a": 100, "own-b": 100}
    assert all(len(set(h)) == len(h) for h in by_subject.values())


RACING_WRITER = r'''
import json, sys, kelno
url, me = sys.argv[1], sys.argv[2]
memory = kelno.Kelno(url)
def fact(subject, relation, obj, at):
    return {"type": "fact", "fields": {"subject": subject, "relation": relation, "object": obj,
                                       "created_at": 1700000000000 + at}}
superseded = refused = 0
for round in range(4):
    # Grains every writer stores alike, one fact per shared key, and grains
    # of this writer alone, then supersedes of the shared keys' heads that
    # the other writers race for.
    shared = [fact("shared-%d" % (round * 30 + i), "text", "words %d" % i, round) for i in range(30)]
    keys = [fact("key-%d" % i, "status", me + " round %d" % round, round) for i in range(10)]
    own = [fact(me + "-%d" % (round * 40 + i), "text", "own words %d" % i, round) for i in range(40)]
    memory.add_batch(json.dumps(shared + keys + own))
    for i in range(3):
        head = json.loads(memory.latest("key-%d" % ((round + i) % 10), "status"))["hash"]
        fields = {"subject": "key-%d" % ((round + i) % 10), "relation": "status",
                  "object": me + " superseded in round %d" % round, "created_at": 1700000001000 + round}
        try:
            memory.supersede(head, "fact", json.dumps(fields))
            superseded += 1
        except ValueError as e:
            assert str(e).startswith("MEM-E002"), str(e)
            refused += 1
print(json.dumps({"superseded": superseded, "refused": refused}))
'''


def test_four_processes_racing_on_shared_grains_and_keys_keep_every_key_and_history_coherent(server, schema,
                                                                                              tmp_path):
    # Each writer's batches hold grains the others store at the same moment
    # and facts on keys they all write; between batches they race to
    # supersede the same heads, and a loser is refused (MEM-E002, the only
    # refusal allowed). Everything ends as one writer at a time leaves it:
    # every grain once, every key one head, the newest current grain of the
    # key, its latest entity, every supersession linked both ways, one
    # op-log entry per write.
    url = with_query(server, "schema=" + schema)
    kelno.Kelno(url)
    script = tmp_path / "racing_writer.py"
    script.write_text(RACING_WRITER)
    writers = [subprocess.Popen([sys.executable, str(script), url, me], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for me in ("a", "b", "c", "d")]
    reports = []
    for w in writers:
        out, err = w.communicate(timeout=300)
        assert w.returncode == 0, err
        reports.append(json.loads(out.strip().splitlines()[-1]))
    superseded = sum(r["superseded"] for r in reports)
    assert superseded + sum(r["refused"] for r in reports) == 4 * 4 * 3
    q = '"' + schema + '".'

    def one(sql):
        return psql(sql.replace("S.", q))

    distinct_facts = 4 * 30 + 4 * 4 * 10 + 4 * 4 * 40
    assert one("SELECT count(*), count(DISTINCT hash) FROM S.grains") == "%d|%d" % ((distinct_facts + superseded,) * 2)
    assert one("SELECT count(*) FROM S.grains WHERE supersedes IS NOT NULL") == str(superseded)
    assert one("SELECT count(*) FROM (SELECT 1 FROM S.heads GROUP BY ns, s, p HAVING count(*) > 1) x") == "0"
    assert one("SELECT count(*) FROM S.heads h WHERE h.seq <> (SELECT max(g.seq) FROM S.grains g "
               "WHERE g.ns = h.ns AND g.s = h.s AND g.p = h.p AND g.svt IS NULL)") == "0"
    assert one("SELECT count(*) FROM S.heads h JOIN S.entity_latest e USING (ns, s, p) WHERE e.seq <> h.seq") == "0"
    assert one("SELECT count(*) FROM S.heads") == one("SELECT count(*) FROM S.entity_latest")
    assert one("SELECT count(*) FROM S.grains o LEFT JOIN S.grains n ON n.hash = o.superseded_by "
               "WHERE o.superseded_by IS NOT NULL AND (n.supersedes IS DISTINCT FROM o.hash)") == "0"
    assert one("SELECT count(*), count(DISTINCT hash) FROM S.oplog WHERE op = 1") == one(
        "SELECT count(*), count(*) FROM S.grains")
    assert one("SELECT count(*) FROM S.oplog WHERE op = 2") == str(superseded)


def test_search_answers_are_the_same_on_the_server_and_in_a_file(server, schema, tmp_path):
    # One memory written alike on both backends; every answer, scores
    # included, must be the same bytes: one namespace or several (a pattern
    # over three), words repeated in a query, words no grain holds, and a
    # superseded grain that must not be answered.
    words = ["tea", "green", "report", "quarterly", "draft", "caf\u00e9", "\u6771\u4eac", "ledger", "river", "stone"]

    def build(path):
        m = kelno.Kelno(path)
        for n, ns in enumerate(("org.sales", "org.legal", "org.ops")):
            batch = []
            for i in range(n, 300, 3):
                text = " ".join(words[(i * k + k) % len(words)] for k in range(1, 2 + i % 6))
                batch.append({"type": "fact", "fields": {"subject": "doc-%d" % i, "relation": "text", "object": text,
                                                         "created_at": 1700000000000 + i}})
            m.add_batch(json.dumps(batch), ns=ns)
        first = json.loads(m.latest("doc-0", "text", ns="org.sales"))["hash"]
        m.supersede(first, "fact", json.dumps({"subject": "doc-0", "relation": "text", "object": "tea tea tea",
                                               "created_at": 1700000001000}), ns="org.sales")
        return m

    on_file = build(str(tmp_path / "memory.db"))
    on_server = build(with_query(server, "schema=" + schema))
    queries = ["tea", "tea green", "report report draft", "caf\u00e9 \u6771\u4eac river", "absent", "tea absent stone",
               " ".join(words)]
    for ns in ("org.sales", "org.*"):
        for q in queries:
            for k in (1, 10, 50):
                assert on_server.search(q, k=k, ns=ns) == on_file.search(q, k=k, ns=ns), (q, ns, k)


def test_a_handle_that_keeps_posting_lists_answers_as_a_fresh_one_after_commits_elsewhere(server, schema):
    # The searching handle keeps the lists it read between searches; every
    # commit made elsewhere must show in its next answer's matches: another handle's
    # add, supersession and erasure, and a transaction that took its id
    # before a later commit but committed after the searching handle had
    # read its lists again.
    url = with_query(server, "schema=" + schema)
    reader, writer = kelno.Kelno(url), kelno.Kelno(url)
    for i in range(40):
        writer.add_fact("doc-%d" % i, "text", "tea river" if i % 2 else "tea stone river")
    queries = ["tea", "river stone", "tea green"]

    def hits(handle):
        # Every match fits in k, so the answer is the set of live matches.
        # Scores are left out: a handle keeps its collection statistics until
        # its own next write, so the reader may weigh words otherwise.
        return [sorted(h["hash"] for h in json.loads(handle.search(q, k=50))) for q in queries]

    def same_as_fresh(step):
        # The reader answers first: opening a handle may itself commit.
        held = hits(reader)
        assert held == hits(kelno.Kelno(url)), step

    same_as_fresh("loaded")
    first = json.loads(writer.latest("doc-1", "text"))["hash"]
    steps = [
        ("add", lambda: writer.add_fact("doc-new", "text", "green tea")),
        ("supersede", lambda: writer.supersede(first, "fact", json.dumps(
            {"subject": "doc-1", "relation": "text", "object": "stone stone"}))),
        ("erase", lambda: writer.forget_subject("doc-2")),
    ]
    for step, write in steps:
        write()
        same_as_fresh(step)

    quoted = '"' + schema + '"'
    late = subprocess.Popen(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", server],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=unsanitized_env())
    try:
        late.stdin.write("BEGIN;\nDELETE FROM " + quoted + ".fts_post WHERE term = (SELECT id FROM " + quoted +
                         ".fts_vocab WHERE term = 'river');\nSELECT 'ready';\n")
        late.stdin.flush()
        assert late.stdout.readline().strip() == "ready"
        writer.add_fact("doc-later", "text", "tea river")
        # Read again under the later commit; no handle is opened before the
        # earlier transaction commits (an open may commit too).
        hits(reader)
        late.stdin.write("COMMIT;\n")
        late.stdin.close()
        assert late.wait(timeout=30) == 0
    finally:
        if late.poll() is None:
            late.kill()
    same_as_fresh("the earlier transaction committed")
