"""An age sweep on a PostgreSQL memory costs what it erases: its time, and
the longest wait of a writer in another process meanwhile, stay about the
same whether the swept namespace holds 5,000 other facts or 100,000."""
import json
import statistics
import subprocess
import sys
import time
import uuid

import kelno
from conftest import psql, with_query
from sweep_writer import OLD, WRITER, add_facts, longest_overlaps

SWEPT = 900
SWEEPS = 3


class Memory:
    """A memory of `others` recent facts and SWEPT old ones in one
    namespace, with a writer process adding facts to it."""

    def __init__(self, server, others, tmp_path):
        self.schema = "t_" + uuid.uuid4().hex[:16]
        self.url = with_query(server, "schema=" + self.schema)
        self.handle = kelno.Kelno(self.url, ns="team")
        add_facts(self.handle, others, SWEPT, int(time.time() * 1000) - 10**6)
        self.stop = str(tmp_path / ("stop-" + self.schema))
        self.windows = []
        self.writer = subprocess.Popen([sys.executable, "-c", WRITER, self.url, self.stop], stdout=subprocess.PIPE,
                                       text=True)
        assert self.writer.stdout.readline().strip() == "ready"

    def sweep(self, k):
        """The k-th of SWEEPS sweeps, each of its own share of the old facts."""
        t0 = time.monotonic()
        erased = json.loads(self.handle.forget_older_than(OLD + SWEPT * k // SWEEPS, ns="team"))
        self.windows.append((t0, time.monotonic()))
        assert erased["grains_erased"] == SWEPT // SWEEPS

    def finish(self):
        """The median sweep time and the median of the writer's longest call
        overlapping each sweep."""
        open(self.stop, "w").close()
        calls = json.loads(self.writer.stdout.readline())
        assert self.writer.wait(60) == 0
        waits = longest_overlaps(calls, self.windows)
        return statistics.median(w1 - w0 for w0, w1 in self.windows), statistics.median(waits)

    def drop(self, server):
        if self.writer.poll() is None:
            self.writer.kill()
            self.writer.wait()
        del self.handle
        kelno.drop_postgres_schema(server, self.schema)


def test_a_sweep_beside_a_writer_costs_what_it_erases_not_what_the_memory_holds(server, tmp_path):
    memories = []
    try:
        for others in (5_000, 100_000):
            memories.append(Memory(server, others, tmp_path))
        # Alternated, so that whatever else loads the machine meanwhile
        # weighs on both alike.
        for k in range(1, SWEEPS + 1):
            for memory in memories:
                memory.sweep(k)
        (small_sweep, small_wait), (large_sweep, large_wait) = [m.finish() for m in memories]
        figures = "sweep %.0f / %.0f ms, writer's longest wait %.0f / %.0f ms" % (
            small_sweep * 1e3, large_sweep * 1e3, small_wait * 1e3, large_wait * 1e3)
        assert large_sweep < 2 * small_sweep, figures
        assert large_wait < 2 * small_wait, figures
    finally:
        for memory in memories:
            memory.drop(server)


ERASURE_INDEXES = ["idx_grains_created", "idx_grains_ns_created", "idx_prov_seq", "idx_run_run", "idx_run_seq",
                   "idx_thread_seq", "idx_thread_session", "idx_triples_o", "idx_triples_p", "idx_triples_s"]


def erasure_indexes(schema):
    listed = psql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = '%s' "
                  "AND indexname IN (%s)" % (schema, ",".join("'%s'" % n for n in ERASURE_INDEXES)))
    return listed.split(",") if listed else []


def test_a_memory_made_before_the_erasure_indexes_gets_them_at_its_next_writing_open(server):
    schema = "t_" + uuid.uuid4().hex[:16]
    url = with_query(server, "schema=" + schema)
    try:
        kelno.Kelno(url).add_fact("alice", "likes", "tea")
        assert erasure_indexes(schema) == ERASURE_INDEXES
        # As a memory stamped before them has it.
        psql("; ".join('DROP INDEX "%s".%s' % (schema, n) for n in ERASURE_INDEXES))
        kelno.Kelno(url, read_only=True).latest("alice", "likes")
        kelno.Kelno(with_query(url, "provision=never")).latest("alice", "likes")
        assert erasure_indexes(schema) == [], "neither a reader nor provision=never runs DDL"
        memory = kelno.Kelno(url)
        assert erasure_indexes(schema) == ERASURE_INDEXES
        assert json.loads(memory.forget_subject("alice"))["grains_erased"] == 1
    finally:
        kelno.drop_postgres_schema(server, schema)
