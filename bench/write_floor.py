#!/usr/bin/env python3
"""Batch writes against the floor of their own rows, in one run per backend.

kelno's add_batch (10,000 facts a call, one fact per corpus line, the line
as the object) writes into a fresh memory; then exactly the rows it stored
are copied by the database itself, with no kelno code in the way, into
empty copies of its tables (same columns, indexes and constraints), in one
transaction:
  - memory file: `INSERT INTO copy.t SELECT * FROM src.t` per table, in
    rowid order, into a file of the same page size, journal mode and sync
    level;
  - PostgreSQL: binary COPY of each table's rows (read out beforehand) into
    `CREATE TABLE ... (LIKE ... INCLUDING ALL)` copies.
Both are printed in facts (grains) per second, with kelno / floor; on
PostgreSQL also, when its processes can be read here, the share of each
one's wall time the server was working (what the writer leaves it idle),
the server's CPU time an add_batch call (its sessions' time over all the
calls, by the number of calls), and the median and range of each
add_batch call's server idle time: its
wall time less the CPU time of the handle's server sessions in it, read
from the scheduler's own count. With the server pinned to a core of its
own that is the time it waited for the client, a figure the machine's load
moves less than the rates.

That floor COPYs the rows of all the calls in one transaction, whatever
the size of a call; add_batch commits once a call, and pays each call's
per-statement and per-transaction costs. So the PostgreSQL half prints a
second floor beside it: the same rows COPYed call by call, each call's
rows in a transaction of its own, into fresh copies of the tables: the
baseline of any writer that commits once per call. Each call's rows are
those its transactions wrote (their xmin, read after each call outside the
timed time), in physical order; the open's own rows go with the first
call. In a table updated during the calls (the counters, the namespace
registry) each row goes with the call that wrote the version stored at the
end, so every stored row is COPYed once, as in the first floor; the tables
so written are named. Its row is printed with kelno /
per-call floor and the server's busy share and work beside this floor's;
runs alternate which of the two floors goes first.

The memory file half runs twice, its memory in each journal mode: the
write-ahead log every writing open uses, and the rollback journal of files
from before it (the baseline); each mode's floors copy into a file of the
same mode. Single writes follow: 200 add_fact calls, a commit each, beside
the same rows inserted one commit each by the engine alone.

On the memory file a third figure: the same rows inserted by the engine
through its ordinary insert path, each call's rows in a transaction of its
own, again with no kelno code. The floor's copy into empty tables moves
records and index entries whole, in index order, which ordinary inserts
into tables that already hold rows cannot; this figure bounds what any
writer of these rows in as many commits can reach. The same inserts in one
commit follow: what is left between them and the floor is the order the
floor's indexes are built in, not the number of commits.
Beside them, the CPU time of the thread that called add_batch against that
of the plain inserts (which run on one thread too): both write the same
rows with the same syncs, so what the first adds is kelno's own work on
the calling thread (reading the text, building, looking up and interning
the grains), a figure the load moves less than the rates. In log mode the
plain inserts also fold the log into the file on their thread, which
kelno leaves to a thread of its own.

Several writers on PostgreSQL: 1, 2 and 4 processes write one schema at
once, each 5 add_batch calls of 2,000 facts (its own facts, facts every
writer stores alike, facts on keys every writer writes) and, after each
call, supersedes of the current heads of shared keys, where a writer that
loses the race is refused (MEM-E002). Printed: the rate of all the writers
together, the ratio to one writer, the refusals, and whether the stored
memory is coherent (each grain once, one head per key, the newest current
grain, histories linked both ways, one op-log entry per write).
With --sample-waits the server's sessions are sampled every 10 ms while the
writers run, and the share of active session time spent waiting on locks is
printed, with the statements that wait most: a figure the machine's load
moves less than the rates.

A sealed memory (a passphrase given: every page of the file and of its
log encrypted, the log folded on the writer's own thread as a plain file's
is) takes the same add_batch calls in each round, beside the plain file in
write-ahead mode: sealed / plain is what sealing costs a batch write. Its
rate is also set beside the plain inserts of that round's plain file, a
floor in the clear, so that ratio holds the cost of sealing as well; and
beside its own floor: the same rows inserted call by call, a commit each,
into a file the engine's page cipher seals, by a tool that runs no kelno
code but the cipher (bench/sealed_insert_floor.cpp, built with the
benchmarks, KELNO_BUILD_BENCH=ON; Python's sqlite3 cannot write through
the cipher). The tool also inserts the rows in the clear, so that what the
cipher costs the inserts alone is read from one build of the library.

On a shared machine one run's rates move with the load by more than the
gap being measured, so the memory file half runs in rounds (--rounds):
each round writes a fresh memory in every journal mode and inserts its
rows plainly right after, so kelno and its baseline meet the same load,
and a fresh sealed memory, before the plain write-ahead one in every other
round and after it in the rest; the medians of the rounds' rates and of
their ratios are printed.
--cores pins the process (and the writers it starts) to those cores.

Prints figures only; nothing is asserted.

    python3 bench/write_floor.py [--file-facts N] [--rounds N] [--cores 2,3] [--pg-facts N] [--pg-url URL]
                                 [--pg-runs N] [--pg-batch N,..] [--writers 1,2,4]

The PostgreSQL half runs when a server URL is given (--pg-url, or
KELNO_TEST_PG_URL; scripts/pg-start prints one); it needs psycopg.
"""
import argparse
import json
import os
import shutil
import statistics
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import JOURNAL_MODES, kelno_in_journal_mode, load_corpus, write_order  # noqa: E402

BATCH = 10_000
# The several-writers workload, per writer.
WRITER_CALLS = 5
WRITER_BATCH = 2_000
SHARED_FACTS = 200   # per call, the same facts in every writer
SHARED_KEYS = 100    # per call, one fact on each shared key
SUPERSEDES = 10      # after each call, on shared keys
CREATED_AT = 1_700_000_000_000


def facts_json(texts, first):
    return json.dumps([{"grain_type": "fact",
                        "fields": {"subject": f"doc-{first + i}", "relation": "text", "object": t,
                                   "created_at": CREATED_AT + first + i}}
                       for i, t in enumerate(texts)])


def with_schema(url, schema):
    return url + ("&" if "?" in url else "?") + "schema=" + schema


# ---- memory file ------------------------------------------------------------

def empty_copy(src_path, dst_path):
    """A connection to a new file holding empty copies of the memory's tables
    (same page size, journal mode and sync level), the memory attached as
    `src`; and the table names, in schema order."""
    probe = sqlite3.connect(src_path)
    page_size = probe.execute("PRAGMA page_size").fetchone()[0]
    journal = probe.execute("PRAGMA journal_mode").fetchone()[0]
    objects = probe.execute("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                            "AND name NOT LIKE 'sqlite_%' ORDER BY rowid").fetchall()
    probe.close()
    dst = sqlite3.connect(dst_path, isolation_level=None)
    dst.execute(f"PRAGMA page_size={page_size}")
    dst.execute(f"PRAGMA journal_mode={journal}")
    # The handle's own durability: a commit syncs the directory too.
    dst.execute("PRAGMA synchronous=EXTRA")
    for _, _, sql in objects:
        dst.execute(sql)
    dst.execute("ATTACH DATABASE ? AS src", (src_path,))
    return dst, [name for kind, name, _ in objects if kind == "table"]


def file_floor(src_path, dst_path):
    """Seconds to copy every stored row into empty copies of the tables."""
    dst, tables = empty_copy(src_path, dst_path)
    t0 = time.perf_counter()
    dst.execute("BEGIN")
    for t in tables:
        dst.execute(f'INSERT INTO main."{t}" SELECT * FROM src."{t}"')
    dst.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    rows = {t: dst.execute(f'SELECT COUNT(*) FROM main."{t}"').fetchone()[0] for t in tables}
    dst.close()
    return elapsed, rows


def table_ends(path):
    """Each table's largest rowid (0 when empty; for a table without one,
    the largest seq: see write_order), read beside the open handle."""
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    names = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                        "AND name NOT LIKE 'sqlite_%'")]
    ends = {t: conn.execute(f'SELECT COALESCE(MAX({write_order(conn, t)}), 0) FROM "{t}"').fetchone()[0]
            for t in names}
    conn.close()
    return ends


def file_plain(src_path, dst_path, ends):
    """Seconds to insert the same rows, each add_batch call's rows (rowid
    ranges `ends`) in a transaction of its own, through the engine's
    ordinary insert path: a WHERE clause keeps the engine from copying
    records and index entries whole, as it does into an empty table. No
    code of ours runs, so this bounds any writer that stores these rows
    through ordinary inserts in as many commits."""
    dst, tables = empty_copy(src_path, dst_path)
    # The handle's page cache and mapping: inserts into tables that hold
    # rows already revisit index pages all over the file.
    dst.execute("PRAGMA cache_size=-65536")
    dst.execute("PRAGMA mmap_size=1073741824")
    elapsed = insert_call_by_call(dst, tables, {t: 0 for t in tables}, ends)
    dst.close()
    return elapsed


def insert_call_by_call(dst, tables, start, ends):
    """Seconds to copy the attached `src`'s rows past `start` (each table's
    rowid) into `dst`'s tables, call by call (rowid ranges up to each of
    `ends`), a commit a call."""
    columns = {t: ",".join(f'"{r[1]}"' for r in dst.execute(f'PRAGMA src.table_info("{t}")')) for t in tables}
    order = {t: write_order(dst, t, "src") for t in tables}
    before = dict(start)
    t0 = time.perf_counter()
    for mark in ends:
        dst.execute("BEGIN")
        for t in tables:
            # Rowids as in the memory: an INTEGER PRIMARY KEY is a copied
            # column, an implicit rowid is handed out in the same order.
            dst.execute(f'INSERT INTO main."{t}"({columns[t]}) SELECT {columns[t]} FROM src."{t}" '
                        f"WHERE {order[t]} > ? AND {order[t]} <= ? ORDER BY {order[t]}", (before[t], mark.get(t, 0)))
            before[t] = max(before[t], mark.get(t, 0))
        dst.execute("COMMIT")
    return time.perf_counter() - t0


SINGLES = 200


def write_file_batches(memory, texts, after_call=None):
    """The corpus lines' add_batch calls, BATCH facts each, into a memory
    file: their wall seconds and the calling thread's CPU seconds (add_batch
    works on it with the interpreter lock released, and the plain inserts
    run on it too). `after_call`, when given, runs untimed after each call."""
    spent = caller_cpu = 0.0
    for p in [facts_json(texts[i:i + BATCH], i) for i in range(0, len(texts), BATCH)]:
        t0, c0 = time.perf_counter(), time.thread_time()
        memory.add_batch(p)
        spent += time.perf_counter() - t0
        caller_cpu += time.thread_time() - c0
        if after_call:
            after_call()
    return spent, caller_cpu


def file_half(texts, tmp, mode):
    path = os.path.join(tmp, f"memory-{mode}.db")
    memory = kelno_in_journal_mode(path, mode)
    ends = []
    spent, caller_cpu = write_file_batches(memory, texts, lambda: ends.append(table_ends(path)))
    del memory
    floor, rows = file_floor(path, os.path.join(tmp, f"floor-{mode}.db"))
    c0 = time.thread_time()
    plain = file_plain(path, os.path.join(tmp, f"plain-{mode}.db"), ends)
    plain_cpu = time.thread_time() - c0
    plain_once = file_plain(path, os.path.join(tmp, f"plain-once-{mode}.db"), ends[-1:])
    # The floor of a sealed memory's rows: the same inserts through the
    # page cipher, beside the tool's own in the clear (the engine's SQLite
    # build, which the sealed figure is held against rather than Python's).
    cipher = None
    if mode == "wal" and os.path.exists(FLOOR_TOOL):
        cipher = tuple(len(texts) / tool_plain(path, os.path.join(tmp, f"tool-{how}.db"), ends, how)
                       for how in ("sealed", "clear"))
    return (len(texts) / spent, len(texts) / floor, len(texts) / plain, len(texts) / plain_once, rows, cipher,
            caller_cpu / plain_cpu)


def tool_plain(src_path, dst_path, ends, how):
    """file_plain's inserts run by the floor tool (bench/sealed_insert_floor.cpp),
    into a file sealed by the engine's page cipher or one in the clear;
    its seconds."""
    calls = dst_path + ".calls"
    with open(calls, "w") as f:
        for mark in ends:
            f.write(" ".join(f"{t}={end}" for t, end in mark.items()) + "\n")
    out = subprocess.run([FLOOR_TOOL, src_path, dst_path, how, calls], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


SEALING_PASSPHRASE = "bench sealing passphrase"
# Built with the benchmarks (KELNO_BUILD_BENCH=ON); --floor-tool names another.
FLOOR_TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "dev", "bench",
                          "sealed_insert_floor")


def sealed_half(texts, tmp):
    """Facts per second of file_half's add_batch calls into a new sealed
    memory, which every writing open keeps in write-ahead mode. The key's
    derivation at the open is not timed, nor is the close, as neither is in
    file_half."""
    import kelno
    path = os.path.join(tmp, "memory-sealed.db")
    memory = kelno.Kelno(path, passphrase=SEALING_PASSPHRASE)
    spent, _ = write_file_batches(memory, texts)
    del memory
    return len(texts) / spent


def clear_tmp(tmp):
    for name in os.listdir(tmp):
        entry = os.path.join(tmp, name)
        shutil.rmtree(entry) if os.path.isdir(entry) else os.remove(entry)


def file_rounds(texts, tmp, rounds):
    """Each journal mode's file_half and the sealed memory's, `rounds` times,
    the modes alternating in each round and the sealed memory written before
    the plain write-ahead one in every other round; per mode the medians of
    the rates and of each round's kelno / plain and kelno / floor, with the
    rows of the last round; and the sealed rates with each round's sealed /
    plain kelno and sealed / plain inserts, both of write-ahead mode."""
    runs = {mode: [] for mode in JOURNAL_MODES}
    sealed = []
    for r in range(rounds):
        for mode in JOURNAL_MODES:
            if mode == "wal" and r % 2 == 0:
                sealed.append(sealed_half(texts, tmp))
                clear_tmp(tmp)
            runs[mode].append(file_half(texts, tmp, mode))
            clear_tmp(tmp)
            if mode == "wal" and r % 2 == 1:
                sealed.append(sealed_half(texts, tmp))
                clear_tmp(tmp)
    out = {}
    for mode, halves in runs.items():
        med = lambda k: statistics.median(h[k] for h in halves)  # noqa: E731
        out[mode] = {"rate": med(0), "floor": med(1), "plain": med(2), "plain_once": med(3), "rows": halves[-1][4],
                     "vs_plain": statistics.median(h[0] / h[2] for h in halves),
                     "vs_floor": statistics.median(h[0] / h[1] for h in halves),
                     "vs_plain_all": [h[0] / h[2] for h in halves],
                     "cpu_vs_plain": statistics.median(h[6] for h in halves),
                     "cpu_vs_plain_all": [h[6] for h in halves]}
    wal = runs["wal"]
    out["sealed"] = {"rate": statistics.median(sealed),
                     "rates": sealed,
                     "vs_kelno_all": [s / h[0] for s, h in zip(sealed, wal)],
                     "vs_plain_all": [s / h[2] for s, h in zip(sealed, wal)],
                     "floors": [h[5] for h in wal if h[5]],
                     "vs_floor_all": [s / h[5][0] for s, h in zip(sealed, wal) if h[5]]}
    return out


def file_singles(texts, tmp, mode):
    """Writes per second of add_fact, a commit each, and of the same rows
    inserted by the engine one commit each, in the same journal mode."""
    path = os.path.join(tmp, f"singles-{mode}.db")
    memory = kelno_in_journal_mode(path, mode)
    start = table_ends(path)
    spent = 0.0
    ends = []
    for i, text in enumerate(texts[:SINGLES]):
        t0 = time.perf_counter()
        memory.add_fact(f"single:{i}", "says", text)
        spent += time.perf_counter() - t0
        ends.append(table_ends(path))
    del memory
    # Only the rows the single writes added: the open's own rows go first,
    # in one commit the floor does not count.
    plain = file_plain(path, os.path.join(tmp, f"singles-plain-{mode}.db"), [start] + ends)
    once = file_plain(path, os.path.join(tmp, f"singles-once-{mode}.db"), [start])
    return SINGLES / spent, SINGLES / (plain - once)


# ---- PostgreSQL ---------------------------------------------------------------

def schema_tables(conn, schema):
    return [r[0] for r in conn.execute(
        "SELECT tablename FROM pg_tables WHERE schemaname = %s ORDER BY tablename", (schema,)).fetchall()]


def server_cpu_seconds(pids):
    """CPU seconds each of the server processes `pids` has used, when the
    server runs on this machine and their /proc entries can be read; else
    None. The scheduler's own count (nanoseconds) where the kernel keeps
    it: the clock ticks of /proc/PID/stat are 10 ms, as long as the idle
    time of a small call."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/schedstat") as f:
                out[pid] = int(f.read().split()[0]) / 1e9
                continue
        except (OSError, ValueError, IndexError):
            pass
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        out[pid] = (int(fields[11]) + int(fields[12])) / ticks
    return out


def cpu_spent(before, after):
    """CPU seconds between two readings; a process first seen in the second
    started in between."""
    if before is None or after is None:
        return None
    return sum(v - before.get(pid, 0.0) for pid, v in after.items())


def session_pids(conn):
    """The server processes of this database's client sessions but `conn`'s."""
    return [r[0] for r in conn.execute(
        "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND datname = current_database() "
        "AND pid <> pg_backend_pid()").fetchall()]


def pg_floor(conn, src, dst):
    """Seconds to COPY every stored row (read out first) into empty copies,
    and the server's CPU seconds meanwhile (None when not readable)."""
    conn.execute(f'CREATE SCHEMA "{dst}"')
    tables = schema_tables(conn, src)
    data = {}
    for t in tables:
        conn.execute(f'CREATE TABLE "{dst}"."{t}" (LIKE "{src}"."{t}" INCLUDING ALL)')
        chunks = []
        with conn.cursor().copy(f'COPY "{src}"."{t}" TO STDOUT (FORMAT binary)') as copy:
            for chunk in copy:
                chunks.append(bytes(chunk))
        data[t] = b"".join(chunks)
    me = [conn.execute("SELECT pg_backend_pid()").fetchone()[0]]
    cpu0 = server_cpu_seconds(me)
    t0 = time.perf_counter()
    with conn.transaction():
        cur = conn.cursor()
        for t in tables:
            with cur.copy(f'COPY "{dst}"."{t}" FROM STDIN (FORMAT binary)') as copy:
                copy.write(data[t])
    elapsed = time.perf_counter() - t0
    cpu1 = server_cpu_seconds(me)
    rows = {t: conn.execute(f'SELECT COUNT(*) FROM "{dst}"."{t}"').fetchone()[0] for t in tables}
    return elapsed, rows, cpu_spent(cpu0, cpu1)


def xmin_counts(conn, schema, tables):
    """Each table's visible rows by the transaction that wrote them (xmin,
    as text): {table: {xmin: rows}}."""
    return {t: dict(conn.execute(f'SELECT xmin::text, COUNT(*) FROM "{schema}"."{t}" GROUP BY xmin').fetchall())
            for t in tables}


class CallWrites:
    """Which transactions wrote each table's rows in each add_batch call.

    Read after every call, outside the timed time: a transaction first seen
    then belongs to the call just ended; the rows there before the first
    call (the open's own) go with the first. A table whose rows of an
    earlier transaction become fewer was updated or deleted from meanwhile
    (`rewritten`); each of its stored rows is then the version the last
    call that wrote it left, and goes with that call. Either way every
    stored row belongs to exactly one call, the one whose transaction
    wrote it, which chunks() checks."""

    def __init__(self, conn, schema):
        self.conn, self.schema = conn, schema
        self.tables = schema_tables(conn, schema)
        self.seen = xmin_counts(conn, schema, self.tables)
        self.calls = [{t: set(x) for t, x in self.seen.items()}]
        self.rewritten = set()

    def after_call(self):
        # A table the handle makes during a call starts with no rows seen.
        for t in schema_tables(self.conn, self.schema):
            if t not in self.seen:
                self.tables.append(t)
                self.seen[t] = {}
        now = xmin_counts(self.conn, self.schema, self.tables)
        for t, counts in now.items():
            if any(counts.get(x, 0) < n for x, n in self.seen[t].items()):
                self.rewritten.add(t)
        self.calls.append({t: set(counts) - set(self.seen[t]) for t, counts in now.items()})
        for t, counts in now.items():
            for x, n in counts.items():
                self.seen[t][x] = n

    def chunks(self):
        """Each call's rows, {table: (binary COPY data, rows)} in their
        physical order, tables without rows in the call left out; the
        open's rows in the first call's."""
        calls = [{t: call.get(t, set()) for t in self.tables} for call in self.calls]
        if len(calls) > 1:
            opened = calls.pop(0)
            calls[0] = {t: calls[0][t] | opened[t] for t in self.tables}
        final = xmin_counts(self.conn, self.schema, self.tables)
        out = []
        for call in calls:
            data = {}
            for t, xmins in call.items():
                data_t = self._rows_of(t, sorted(x for x in xmins if final[t].get(x)))
                if data_t:
                    data[t] = data_t
            out.append(data)
        for t in self.tables:
            owners = [x for call in calls for x in call[t] if final[t].get(x)]
            assert len(owners) == len(set(owners)) and set(owners) == set(final[t]), t
            assert sum(c[t][1] for c in out if t in c) == sum(final[t].values()), t
        return out

    def _rows_of(self, table, xmins):
        """The rows of `table` written by the transactions `xmins`, as
        (binary COPY data, rows); None when there are none."""
        if not xmins:
            return None
        assert all(x.isdigit() for x in xmins), xmins
        where = f'"{self.schema}"."{table}" WHERE xmin = ANY(\'{{{",".join(xmins)}}}\'::xid[])'
        rows = self.conn.execute(f"SELECT COUNT(*) FROM {where}").fetchone()[0]
        chunks = []
        with self.conn.cursor().copy(f"COPY (SELECT * FROM {where} ORDER BY ctid) TO STDOUT (FORMAT binary)") as copy:
            for chunk in copy:
                chunks.append(bytes(chunk))
        return b"".join(chunks), rows


def pg_call_floor(conn, src, dst, calls):
    """pg_floor's COPY into fresh copies of the tables, each add_batch
    call's rows (`calls`, from CallWrites.chunks) in a transaction of its
    own: seconds, rows, and the server's CPU seconds meanwhile (None when
    not readable)."""
    conn.execute(f'CREATE SCHEMA "{dst}"')
    tables = schema_tables(conn, src)
    for t in tables:
        conn.execute(f'CREATE TABLE "{dst}"."{t}" (LIKE "{src}"."{t}" INCLUDING ALL)')
    me = [conn.execute("SELECT pg_backend_pid()").fetchone()[0]]
    cpu0 = server_cpu_seconds(me)
    t0 = time.perf_counter()
    for call in calls:
        with conn.transaction():
            cur = conn.cursor()
            for t in tables:
                if t in call:
                    with cur.copy(f'COPY "{dst}"."{t}" FROM STDIN (FORMAT binary)') as copy:
                        copy.write(call[t][0])
    elapsed = time.perf_counter() - t0
    cpu1 = server_cpu_seconds(me)
    rows = {t: conn.execute(f'SELECT COUNT(*) FROM "{dst}"."{t}"').fetchone()[0] for t in tables}
    return elapsed, rows, cpu_spent(cpu0, cpu1)


def pg_half(texts, server, batch=BATCH, call_floor_first=False):
    """add_batch against its floor and its per-call floor: their rates
    (grains per second), the per-call floor's commits, the rows, the tables
    updated or deleted from during the calls, and the server's busy share
    of each one's wall time (None when the server's processes cannot be
    read from here). `call_floor_first` runs the per-call floor first, so
    that runs can alternate the two."""
    import kelno
    import psycopg
    schema = "wf_" + uuid.uuid4().hex[:12]
    copy, per_call = schema + "_copy", schema + "_calls"
    payloads = [facts_json(texts[i:i + batch], i) for i in range(0, len(texts), batch)]
    with psycopg.connect(server, autocommit=True) as conn:
        try:
            memory = kelno.Kelno(with_schema(server, schema))
            writes = CallWrites(conn, schema)
            spent, server_cpu, idle = timed_batches(conn, memory, payloads, writes.after_call)
            del memory
            calls = writes.chunks()
            if call_floor_first:
                calls_floor, calls_rows, calls_cpu = pg_call_floor(conn, schema, per_call, calls)
            floor, rows, floor_cpu = pg_floor(conn, schema, copy)
            if not call_floor_first:
                calls_floor, calls_rows, calls_cpu = pg_call_floor(conn, schema, per_call, calls)
            assert calls_rows == rows, (calls_rows, rows)
        finally:
            kelno.drop_postgres_schema(server, schema)
            conn.execute(f'DROP SCHEMA IF EXISTS "{copy}" CASCADE')
            conn.execute(f'DROP SCHEMA IF EXISTS "{per_call}" CASCADE')
    busy = None
    if None not in (server_cpu, floor_cpu, calls_cpu):
        busy = {"kelno": server_cpu / spent, "floor": floor_cpu / floor, "work": server_cpu / floor_cpu,
                "cpu_a_call": server_cpu / len(payloads), "idle": idle, "calls": calls_cpu / calls_floor,
                "calls_work": server_cpu / calls_cpu}
    return {"rate": len(texts) / spent, "floor": len(texts) / floor, "calls_floor": len(texts) / calls_floor,
            "commits": len(calls), "rows": rows, "rewritten": sorted(writes.rewritten), "busy": busy}


def timed_batches(conn, memory, payloads, after_call=None):
    """Seconds of the add_batch calls, the server's CPU seconds meanwhile,
    and each call's server idle time (its wall time less the server's CPU
    time in it: with the server on a core of its own, the time it waited
    for the client); None for either when the server cannot be read.
    `after_call`, when given, runs untimed after each call."""
    spent = 0.0
    server_cpu = 0.0
    idle = []
    for p in payloads:
        # The handle's pooled sessions, before and after (it may open more
        # meanwhile); none of them ends while the handle lives.
        cpu0 = server_cpu_seconds(session_pids(conn))
        t0 = time.perf_counter()
        memory.add_batch(p)
        took = time.perf_counter() - t0
        cpu1 = server_cpu_seconds(session_pids(conn))
        if after_call:
            after_call()
        spent += took
        used = cpu_spent(cpu0, cpu1)
        if used is None or server_cpu is None:
            server_cpu = None
            continue
        server_cpu += used
        idle.append(took - used)
    return spent, server_cpu, idle if server_cpu is not None else None


# ---- several writers on PostgreSQL -----------------------------------------------

def writer_payloads(me, texts):
    """The add_batch payloads of writer `me` (the same for any writer count)."""
    own = WRITER_BATCH - SHARED_FACTS - SHARED_KEYS
    out = []
    for call in range(WRITER_CALLS):
        items = []
        for i in range(own):
            n = call * own + i
            items.append({"subject": f"w{me}-doc-{n}", "relation": "text", "object": texts[n % len(texts)],
                          "created_at": CREATED_AT + n})
        for i in range(SHARED_FACTS):
            n = call * SHARED_FACTS + i
            items.append({"subject": f"shared-doc-{n}", "relation": "text",
                          "object": texts[(n * 7 + 3) % len(texts)], "created_at": CREATED_AT + n})
        for i in range(SHARED_KEYS):
            items.append({"subject": f"key-{i}", "relation": "status", "object": f"w{me} call {call}",
                          "created_at": CREATED_AT + call})
        out.append(json.dumps([{"grain_type": "fact", "fields": f} for f in items]))
    return out


def run_writer(url, me, corpus_lines, start_at):
    """One writer process: waits for `start_at`, writes, prints a JSON report."""
    import kelno
    texts = load_corpus(corpus_lines)
    payloads = writer_payloads(me, texts)
    memory = kelno.Kelno(url)
    refused = superseded = 0
    while time.time() < start_at:
        time.sleep(0.001)
    t0 = time.time()
    for call, payload in enumerate(payloads):
        memory.add_batch(payload)
        for i in range(SUPERSEDES):
            key = f"key-{(call * SUPERSEDES + i) % SHARED_KEYS}"
            head = memory.latest(key, "status")
            if head is None:
                continue
            fields = {"subject": key, "relation": "status", "object": f"w{me} superseded in call {call}",
                      "created_at": CREATED_AT + 1000 + call}
            try:
                memory.supersede(json.loads(head)["hash"], "fact", json.dumps(fields))
                superseded += 1
            except ValueError as e:
                if not str(e).startswith("MEM-E002"):
                    raise
                refused += 1
    t1 = time.time()
    print(json.dumps({"start": t0, "end": t1, "grains": WRITER_CALLS * WRITER_BATCH + superseded,
                      "superseded": superseded, "refused": refused}))


def coherence(conn, schema, writers, superseded):
    """What is wrong with the stored memory, as a list of texts (empty: coherent)."""
    q = lambda sql: conn.execute(sql.replace("S.", f'"{schema}".')).fetchall()  # noqa: E731
    problems = []
    own = WRITER_BATCH - SHARED_FACTS - SHARED_KEYS
    # Distinct facts: each writer's own, the shared ones once, one per
    # (key, writer, call), and every supersede that was not refused (each
    # names its writer and call, so two winners of one key in one call by
    # one writer are one grain).
    expected = writers * WRITER_CALLS * own + WRITER_CALLS * SHARED_FACTS + writers * WRITER_CALLS * SHARED_KEYS
    grains, distinct = q("SELECT COUNT(*), COUNT(DISTINCT hash) FROM S.grains")[0]
    new_versions = q("SELECT COUNT(*) FROM S.grains WHERE supersedes IS NOT NULL")[0][0]
    if grains != distinct:
        problems.append(f"{grains - distinct} grains stored twice")
    if grains != expected + new_versions:
        problems.append(f"{grains} grains stored, {expected + new_versions} expected")
    if new_versions > superseded:
        problems.append(f"{new_versions} new versions for {superseded} supersedes")
    multi = q("SELECT COUNT(*) FROM (SELECT 1 FROM S.heads GROUP BY ns, s, p HAVING COUNT(*) > 1) x")[0][0]
    if multi:
        problems.append(f"{multi} keys with several heads")
    stale = q("SELECT COUNT(*) FROM S.heads h JOIN S.grains g ON g.seq = h.seq WHERE g.svt IS NOT NULL")[0][0]
    if stale:
        problems.append(f"{stale} heads that are superseded")
    not_newest = q("SELECT COUNT(*) FROM S.heads h WHERE h.seq <> (SELECT MAX(g.seq) FROM S.grains g "
                   "WHERE g.ns = h.ns AND g.s = h.s AND g.p = h.p AND g.svt IS NULL)")[0][0]
    if not_newest:
        problems.append(f"{not_newest} heads that are not the newest current grain of their key")
    latest = q("SELECT COUNT(*) FROM S.heads h JOIN S.entity_latest e ON e.ns = h.ns AND e.s = h.s AND e.p = h.p "
               "WHERE e.seq <> h.seq")[0][0]
    if latest:
        problems.append(f"{latest} keys whose latest entity is not their head")
    unlinked = q("SELECT COUNT(*) FROM S.grains old LEFT JOIN S.grains n ON n.hash = old.superseded_by "
                 "WHERE old.superseded_by IS NOT NULL AND (n.seq IS NULL OR n.supersedes <> old.hash)")[0][0]
    if unlinked:
        problems.append(f"{unlinked} superseded grains whose successor does not name them")
    adds = q("SELECT COUNT(*), COUNT(DISTINCT hash) FROM S.oplog WHERE op = 1")[0]
    if adds != (grains, grains):
        problems.append(f"{adds[0]} add entries ({adds[1]} distinct) for {grains} grains")
    ops = q("SELECT COUNT(*) FROM S.oplog WHERE op = 2")[0][0]
    if ops != new_versions:
        problems.append(f"{ops} supersede entries for {new_versions} new versions")
    return problems


class WaitSampler:
    """Samples the server's active sessions every 10 ms in a thread of its own."""

    QUERY = ("SELECT wait_event_type, wait_event, left(regexp_replace(query, '\\s+', ' ', 'g'), 70) "
             "FROM pg_stat_activity WHERE state = 'active' AND backend_type = 'client backend' "
             "AND pid <> pg_backend_pid()")

    def __init__(self, server):
        import threading
        import psycopg
        self.conn = psycopg.connect(server, autocommit=True)
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            self.samples.extend(self.conn.execute(self.QUERY).fetchall())
            time.sleep(0.01)

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.conn.close()
        active = len(self.samples)
        locks = [s for s in self.samples if s[0] == "Lock"]
        kinds = {}
        for s in self.samples:
            if s[0]:
                kinds[f"{s[0]}:{s[1]}"] = kinds.get(f"{s[0]}:{s[1]}", 0) + 1
        by_query = {}
        for s in locks:
            by_query[s[2]] = by_query.get(s[2], 0) + 1
        share = lambda n: f"{100 * n / max(active, 1):.1f}%"  # noqa: E731
        lines = [f"    {active} active samples, lock waits {share(len(locks))}; "
                 + ", ".join(f"{k} {share(n)}" for k, n in sorted(kinds.items(), key=lambda e: -e[1])[:6])]
        for q, n in sorted(by_query.items(), key=lambda e: -e[1])[:4]:
            lines.append(f"    {share(n):>6} waiting in: {q}")
        return "\n".join(lines)


def writers_round(server, count, corpus_lines, sample_waits=False):
    import kelno
    import psycopg
    schema = "ww_" + uuid.uuid4().hex[:12]
    url = with_schema(server, schema)
    kelno.Kelno(url)  # bootstrapped once, so every writer opens a stamped schema
    start_at = time.time() + 3.0 + 0.5 * count
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--writer", url, str(me),
                               str(corpus_lines), repr(start_at)], stdout=subprocess.PIPE, text=True)
             for me in range(count)]
    sampler = WaitSampler(server) if sample_waits else None
    reports = []
    try:
        for p in procs:
            out, _ = p.communicate(timeout=900)
            if p.returncode != 0:
                raise RuntimeError(f"writer failed with exit code {p.returncode}")
            reports.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        waits = sampler.finish() if sampler else None
    wall = max(r["end"] for r in reports) - min(r["start"] for r in reports)
    grains = sum(r["grains"] for r in reports)
    refused = sum(r["refused"] for r in reports)
    superseded = sum(r["superseded"] for r in reports)
    try:
        with psycopg.connect(server, autocommit=True) as conn:
            problems = coherence(conn, schema, count, superseded)
    finally:
        kelno.drop_postgres_schema(server, schema)
    return grains / wall, refused, problems, waits


def print_sealed_rows(halves, calls, facts):
    """The sealed memory's rows of the file half."""
    sealed, wal = halves["sealed"], halves["wal"]
    rounds_of = lambda xs: ", ".join(f"{x:.2f}" for x in xs)  # noqa: E731
    rates = ", ".join(f"{x:.0f}" for x in sealed["rates"])
    print(f"{f'sealed memory (wal), {facts:,} facts':<34} {sealed['rate']:>10.0f} {'':>10} {'':>6}  "
          f"grains/s  (rounds {rates})")
    print(f"{'  sealed / plain kelno':<34} {'':>10} {'':>10} "
          f"{statistics.median(sealed['vs_kelno_all']):>6.2f}  (rounds {rounds_of(sealed['vs_kelno_all'])})")
    print(f"{f'  sealed / plain inserts, {calls} commits':<34} {'':>10} {wal['plain']:>10.0f} "
          f"{statistics.median(sealed['vs_plain_all']):>6.2f}  (floor in the clear: sealing is inside the "
          f"ratio; rounds {rounds_of(sealed['vs_plain_all'])})")
    if sealed["floors"]:
        floor = statistics.median(f[0] for f in sealed["floors"])
        clear = statistics.median(f[1] for f in sealed["floors"])
        cost = [f[0] / f[1] for f in sealed["floors"]]
        print(f"{f'  same rows, sealed inserts, {calls} commits':<34} {sealed['rate']:>10.0f} {floor:>10.0f} "
              f"{statistics.median(sealed['vs_floor_all']):>6.2f}  grains/s  (no kelno code but the page "
              f"cipher; kelno / sealed inserts, rounds {rounds_of(sealed['vs_floor_all'])})")
        print(f"{'  sealed / clear inserts, same tool':<34} {floor:>10.0f} {clear:>10.0f} "
              f"{statistics.median(cost):>6.2f}  grains/s  (what the cipher costs the inserts alone; "
              f"rounds {rounds_of(cost)})")
    else:
        print(f"  sealed inserts: {FLOOR_TOOL} not built (KELNO_BUILD_BENCH=ON builds it); row left out")


def report_file(texts, opts):
    """The memory file half: each journal mode, the sealed memory, single writes."""
    tmp = tempfile.mkdtemp(prefix="kelno-floor-")
    try:
        calls = -(-opts.file_facts // BATCH)
        rounds = max(1, opts.rounds)
        print(f"memory file: medians of {rounds} round(s), kelno then its plain inserts in each")
        halves = file_rounds(texts[:opts.file_facts], tmp, rounds)
        singles = {}
        for mode in JOURNAL_MODES:
            h = halves[mode]
            singles[mode] = file_singles(texts, tmp, mode)
            print(f"{f'memory file ({mode}), {opts.file_facts:,} facts':<34} {h['rate']:>10.0f} "
                  f"{h['floor']:>10.0f} {h['vs_floor']:>6.2f}  grains/s  ({sum(h['rows'].values()):,} rows)")
            each = ", ".join(f"{x:.2f}" for x in h["vs_plain_all"])
            print(f"{f'  same rows, plain inserts, {calls} commits':<34} {h['plain']:>10.0f} {h['floor']:>10.0f} "
                  f"{h['plain'] / h['floor']:>6.2f}  grains/s  (no kelno code; kelno / plain "
                  f"{h['vs_plain']:.2f}, rounds {each})")
            # The calling thread's CPU beside the plain inserts' (their
            # I/O waits left out): what kelno's own work on that thread
            # adds, a figure the machine's load moves less than the rates.
            cpu_each = ", ".join(f"{x:.2f}" for x in h["cpu_vs_plain_all"])
            print(f"{'  calling thread CPU / plain CPU':<34} {h['cpu_vs_plain']:>10.2f}  (rounds {cpu_each})")
            print(f"{'  same rows, plain inserts, 1 commit':<34} {h['plain_once']:>10.0f} {h['floor']:>10.0f} "
                  f"{h['plain_once'] / h['floor']:>6.2f}  grains/s")
        print_sealed_rows(halves, calls, opts.file_facts)
        for mode in JOURNAL_MODES:
            k, plain = singles[mode]
            print(f"{f'add_fact ({mode}), {SINGLES} commits':<34} {k:>10.0f} {plain:>10.0f} "
                  f"{k / plain:>6.2f}  writes/s  (floor: the same rows, one commit each)")
        wal, old = singles["wal"][0], singles["delete"][0]
        print(f"{'  add_fact, log / rollback':<34} {wal / old:>10.2f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def report_pg(texts, opts):
    """PostgreSQL add_batch against COPY of its own rows, each batch size its
    own runs: all the calls' rows in one transaction, then each call's in a
    transaction of its own."""
    for batch in (int(b) for b in opts.pg_batch.split(",")):
        ratios, call_ratios = [], []
        for run in range(opts.pg_runs):
            h = pg_half(texts[:opts.pg_facts], opts.pg_url, batch, call_floor_first=run % 2 == 1)
            rate, busy = h["rate"], h["busy"]
            ratios.append(rate / h["floor"])
            call_ratios.append(rate / h["calls_floor"])
            label = (f'PostgreSQL, {opts.pg_facts:,} facts by {batch:,}' +
                     (f' (run {run + 1})' if opts.pg_runs > 1 else ''))
            # How much of each one's wall time the server worked (what
            # the batch leaves it idle), and its work beside the floor's:
            # a batch reaches at most floor / work even with the server
            # never waiting.
            share = call_share = ""
            if busy:
                idle = sorted(busy["idle"])
                share = (f"; server busy {busy['kelno']:.0%} / {busy['floor']:.0%}, work x{busy['work']:.2f}, "
                         f"server CPU {busy['cpu_a_call'] * 1e3:.1f} ms a call, "
                         f"idle a call {statistics.median(idle) * 1e3:.0f} ms "
                         f"({idle[0] * 1e3:.0f}-{idle[-1] * 1e3:.0f})")
                call_share = f"; server busy {busy['kelno']:.0%} / {busy['calls']:.0%}, work x{busy['calls_work']:.2f}"
            print(f"{label:<34} {rate:>10.0f} {h['floor']:>10.0f} "
                  f"{rate / h['floor']:>6.2f}  grains/s  ({sum(h['rows'].values()):,} rows{share})")
            # The same rows COPYed a transaction a call: the baseline of
            # any writer that commits once per call.
            rewritten = f"; updated during the calls: {', '.join(h['rewritten'])}" if h["rewritten"] else ""
            call_label = f"  same rows, COPY, {h['commits']} commit{'s' if h['commits'] > 1 else ''}"
            print(f"{call_label:<34} {rate:>10.0f} {h['calls_floor']:>10.0f} "
                  f"{rate / h['calls_floor']:>6.2f}  grains/s  (kelno / per-call floor{call_share}{rewritten})")
        if opts.pg_runs > 1:
            # On a shared machine one run's ratio moves with the load; each
            # run's floors are its own.
            print(f"{'  median of the runs':<34} {'':>10} {'':>10} {statistics.median(ratios):>6.2f}  "
                  f"(per-call floor {statistics.median(call_ratios):.2f})")


def report_writers(opts):
    """Several writers on one schema at once."""
    print(f"{'writers on one schema':<34} {'rate':>10} {'x one':>10} {'MEM-E002':>8}  coherent")
    one = None
    for count in (int(c) for c in opts.writers.split(",")):
        rate, refused, problems, waits = writers_round(opts.pg_url, count, WRITER_CALLS * WRITER_BATCH,
                                                       opts.sample_waits)
        one = one or rate
        print(f"{f'{count} writer(s), {count * WRITER_CALLS} x {WRITER_BATCH:,} facts':<34} {rate:>10.0f} "
              f"{rate / one:>10.2f} {refused:>8}  {'yes' if not problems else '; '.join(problems)}")
        if waits:
            print(waits)


def main():
    global FLOOR_TOOL
    if len(sys.argv) > 1 and sys.argv[1] == "--writer":
        run_writer(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--file-facts", type=int, default=50_000, help="facts written to the memory file")
    ap.add_argument("--rounds", type=int, default=3,
                    help="memory file rounds, each kelno then its plain inserts, and a sealed memory "
                         "(the medians are printed)")
    ap.add_argument("--cores", default="", help="comma-separated cores to pin the run to, e.g. 2,3")
    ap.add_argument("--pg-facts", type=int, default=20_000, help="facts written to the PostgreSQL memory")
    ap.add_argument("--pg-url", default=os.environ.get("KELNO_TEST_PG_URL"), help="PostgreSQL server URL")
    ap.add_argument("--pg-batch", default=str(BATCH),
                    help="comma-separated facts per add_batch call on PostgreSQL, each size its own runs")
    ap.add_argument("--pg-runs", type=int, default=1,
                    help="PostgreSQL batch runs, each against its own floor (the median ratio is printed)")
    ap.add_argument("--writers", default="1,2,4", help="writer counts for the several-writers rows")
    ap.add_argument("--skip", default="", help="comma-separated halves to leave out: file, pg, writers")
    ap.add_argument("--sample-waits", action="store_true",
                    help="sample the server's sessions during each writers round and print where they wait")
    ap.add_argument("--floor-tool", default=FLOOR_TOOL,
                    help="the sealed-insert floor tool (bench/sealed_insert_floor.cpp, built with the benchmarks)")
    opts = ap.parse_args()
    FLOOR_TOOL = opts.floor_tool
    skip = set(filter(None, opts.skip.split(",")))
    if opts.cores:
        os.sched_setaffinity(0, {int(c) for c in opts.cores.split(",")})
    texts = load_corpus(max(opts.file_facts, opts.pg_facts))
    print(f"{'backend':<34} {'kelno':>10} {'floor':>10} {'ratio':>6}  unit")
    if "file" not in skip:
        report_file(texts, opts)
    if not opts.pg_url:
        print("PostgreSQL: no server URL given (--pg-url or KELNO_TEST_PG_URL); its rows are skipped")
        return
    if "pg" not in skip:
        report_pg(texts, opts)
    if "writers" not in skip:
        report_writers(opts)


if __name__ == "__main__":
    main()
