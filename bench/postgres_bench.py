#!/usr/bin/env python3
"""A PostgreSQL memory beside a memory file, in one run.

Measures, on a loopback PostgreSQL server and on a memory file in a
temporary directory, with the same data:
  - add_batch of 10,000 facts into an empty memory, grains per second;
  - search over a memory loaded with the shared corpus (one fact per line,
    the line as the object): p50 and p95 of 2-word queries sampled from the
    corpus lines;
  - blobs (4 KiB each, distinct): put_blob, get_blob and read_blob_offline,
    blobs per second (a file per blob against a row per blob).
Each row prints both figures and the ratio PostgreSQL / file. Prints
figures only; nothing is asserted.

    KELNO_TEST_PG_URL=postgresql://… python3 bench/postgres_bench.py [--grains N] [--queries N] [--blobs N]

Without KELNO_TEST_PG_URL the script starts nothing and says so; scripts/pg-start
prints a URL for a throwaway server.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import uuid

import kelno

try:
    import psycopg
except ImportError:  # the baselines beside PostgreSQL's own search are skipped
    psycopg = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench import BATCH, facts_json, load_corpus, pct, sample_queries  # noqa: E402


def with_schema(url, schema):
    return url + ("&" if "?" in url else "?") + "schema=" + schema


def batch_rate(path, texts):
    k = kelno.Kelno(path)
    payload = facts_json(texts[:BATCH], 0)
    t0 = time.perf_counter()
    k.add_batch(payload)
    return BATCH / (time.perf_counter() - t0)


def load(path, texts):
    k = kelno.Kelno(path)
    t0 = time.perf_counter()
    for first in range(0, len(texts), BATCH):
        k.add_batch(facts_json(texts[first:first + BATCH], first))
    return k, time.perf_counter() - t0


def search_ms(k, queries):
    for q in queries[:10]:
        k.search(q)
    out = []
    for q in queries:
        t0 = time.perf_counter_ns()
        k.search(q)
        out.append((time.perf_counter_ns() - t0) / 1e6)
    return out


def fts_table(conn, name):
    conn.execute(f"DROP TABLE IF EXISTS {name}")
    conn.execute(f"CREATE TABLE {name}(id bigserial PRIMARY KEY, body text NOT NULL, "
                 "tsv tsvector GENERATED ALWAYS AS (to_tsvector('simple', body)) STORED)")
    conn.execute(f"CREATE INDEX {name}_fts ON {name} USING gin (tsv)")


def fts_batch_rates(conn, texts):
    """executemany and COPY of one batch into a GIN-indexed table, rows/s."""
    rates = []
    fts_table(conn, "kelno_bench_fts")
    with conn.transaction(), conn.cursor() as cur:
        t0 = time.perf_counter()
        cur.executemany("INSERT INTO kelno_bench_fts(body) VALUES (%s)", [(t,) for t in texts])
        rates.append(len(texts) / (time.perf_counter() - t0))
    fts_table(conn, "kelno_bench_fts")
    with conn.transaction(), conn.cursor() as cur:
        t0 = time.perf_counter()
        with cur.copy("COPY kelno_bench_fts(body) FROM STDIN") as copy:
            for t in texts:
                copy.write_row((t,))
        rates.append(len(texts) / (time.perf_counter() - t0))
    conn.execute("DROP TABLE kelno_bench_fts")
    return rates


FTS_QUERY = ("SELECT id, body, ts_rank(tsv, q) AS r FROM kelno_bench_search, "
             "to_tsquery('simple', %s) q WHERE tsv @@ q ORDER BY r DESC LIMIT 10")


def fts_search_ms(conn, texts, queries):
    fts_table(conn, "kelno_bench_search")
    with conn.transaction(), conn.cursor() as cur:
        with cur.copy("COPY kelno_bench_search(body) FROM STDIN") as copy:
            for t in texts:
                copy.write_row((t,))
    conn.execute("ANALYZE kelno_bench_search")
    ors = [" | ".join(q.split()) for q in queries]
    for q in ors[:10]:
        conn.execute(FTS_QUERY, (q,)).fetchall()
    out = []
    for q in ors:
        t0 = time.perf_counter_ns()
        conn.execute(FTS_QUERY, (q,)).fetchall()
        out.append((time.perf_counter_ns() - t0) / 1e6)
    conn.execute("DROP TABLE kelno_bench_search")
    return out


def blob_rates(path, blobs):
    """put_blob, get_blob and read_blob_offline rates over distinct blobs."""
    k = kelno.Kelno(path)
    rates = []
    t0 = time.perf_counter()
    uris = [k.put_blob(b) for b in blobs]
    rates.append(len(blobs) / (time.perf_counter() - t0))
    t0 = time.perf_counter()
    for u in uris:
        k.get_blob(u)
    rates.append(len(blobs) / (time.perf_counter() - t0))
    t0 = time.perf_counter()
    for u in uris:
        kelno.read_blob_offline(path, u)
    rates.append(len(blobs) / (time.perf_counter() - t0))
    return rates


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grains", type=int, default=100_000, help="grains loaded for the search memories")
    ap.add_argument("--queries", type=int, default=100, help="2-word queries timed")
    ap.add_argument("--blobs", type=int, default=1000, help="4 KiB blobs stored and read back")
    ap.add_argument("--seed", type=int, default=7)
    opts = ap.parse_args()
    server = os.environ.get("KELNO_TEST_PG_URL")
    if not server:
        print("postgres bench: KELNO_TEST_PG_URL is not set; start a server with scripts/pg-start")
        return
    rng = random.Random(opts.seed)
    texts = load_corpus(max(opts.grains, BATCH))
    tmp = tempfile.mkdtemp(prefix="kelno-pgbench-")
    schemas = []

    def pg_path():
        schemas.append("bench_" + uuid.uuid4().hex[:12])
        return with_schema(server, schemas[-1])

    try:
        print(f"kelno postgres bench: {len(texts)} corpus lines; file memories in {tmp}")
        print(f"{'measure':<26} {'file':>12} {'postgres':>12} {'pg/file':>8}  unit")
        file_rate = batch_rate(os.path.join(tmp, "batch.db"), texts)
        pg_rate = batch_rate(pg_path(), texts)
        print(f"{'add_batch 10k (empty)':<26} {file_rate:>12.0f} {pg_rate:>12.0f} {pg_rate / file_rate:>8.2f}  "
              "grains/s")

        loaded = texts[:opts.grains]
        fk, file_load = load(os.path.join(tmp, "search.db"), loaded)
        pk, pg_load = load(pg_path(), loaded)
        print(f"{'load (10k batches)':<26} {file_load:>12.1f} {pg_load:>12.1f} {pg_load / file_load:>8.2f}  s")
        queries = sample_queries(loaded, 2, opts.queries, rng)
        f_ms = search_ms(fk, queries)
        p_ms = search_ms(pk, queries)
        for name, f_v, p_v in (("search 2-word p50", statistics.median(f_ms), statistics.median(p_ms)),
                               ("search 2-word p95", pct(f_ms, 95), pct(p_ms, 95))):
            print(f"{name:<26} {f_v:>12.2f} {p_v:>12.2f} {p_v / f_v:>8.2f}  ms")
        del fk, pk

        if psycopg is None:
            print("psycopg is not installed: the baselines beside PostgreSQL's own full-text search are skipped")
        else:
            with psycopg.connect(server, autocommit=True) as conn:
                print(f"{'beside PostgreSQL full text':<26} {'postgres':>12} {'kelno pg':>12} {'ratio':>8}")
                for name, rate in zip(("executemany, GIN", "COPY, GIN"), fts_batch_rates(conn, texts[:BATCH])):
                    print(f"{'batch 10k: ' + name:<26} {rate:>12.0f} {pg_rate:>12.0f} {pg_rate / rate:>8.2f}  "
                          "rows/s | grains/s (kelno / postgres)")
                b_ms = fts_search_ms(conn, loaded, queries)
                for name, b_v, p_v in (("search 2-word p50", statistics.median(b_ms), statistics.median(p_ms)),
                                       ("search 2-word p95", pct(b_ms, 95), pct(p_ms, 95))):
                    print(f"{name + ', ts_rank':<26} {b_v:>12.2f} {p_v:>12.2f} {p_v / b_v:>8.2f}  ms (kelno / postgres)")

        blobs = [rng.randbytes(4096) for _ in range(opts.blobs)]
        file_blobs = blob_rates(os.path.join(tmp, "blobs.db"), blobs)
        pg_blobs = blob_rates(pg_path(), blobs)
        for name, f_v, p_v in zip(("put_blob 4 KiB", "get_blob 4 KiB", "read_blob_offline 4 KiB"), file_blobs, pg_blobs):
            print(f"{name:<26} {f_v:>12.0f} {p_v:>12.0f} {p_v / f_v:>8.2f}  blobs/s")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        for s in schemas:
            kelno.drop_postgres_schema(server, s)


if __name__ == "__main__":
    main()
