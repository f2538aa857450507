#!/usr/bin/env python3
"""Vector recall on a PostgreSQL memory (pgvector, HNSW index) beside exact
cosine in NumPy over the same vectors and beside the same data in a memory
file, in one run.

Stores N facts with random D-dimensional vectors in a PostgreSQL memory and
in a memory file, builds the PostgreSQL memory's approximate index, then for
each query times, interleaved: nearest_vector on PostgreSQL, nearest_vector
on the file (exact scan), NumPy's exact scan, and hybrid search (text and
vector legs, a small in-process embedder) on both memories. Prints p50/p95 of
each, the ratios, and recall@k of the index's answers against NumPy's exact
ones. Prints figures only; nothing is asserted.

    KELNO_TEST_PG_URL=postgresql://… python3 bench/postgres_vector_bench.py [--grains 100000] [--dim 384]

Without KELNO_TEST_PG_URL the script starts nothing and says so; scripts/pg-start
prints a URL for a throwaway server (scripts/install-deps installs pgvector).
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np

import kelno

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import pct  # noqa: E402
from nearest_bench import load  # noqa: E402


def with_schema(url, schema):
    return url + ("&" if "?" in url else "?") + "schema=" + schema


def timed(fn):
    t = time.perf_counter_ns()
    out = fn()
    return out, (time.perf_counter_ns() - t) / 1e6


def line(name, a_ms, b_ms, a_label, b_label):
    a50, b50 = statistics.median(a_ms), statistics.median(b_ms)
    print(f"{name}: {a_label} p50 {a50:.3f} ms p95 {pct(a_ms, 95):.3f} ms | "
          f"{b_label} p50 {b50:.3f} ms p95 {pct(b_ms, 95):.3f} ms | ratio p50 {a50 / b50:.2f}")


def text_vector(dim):
    """An embedder for the hybrid rows: a fixed pseudo-random vector per text."""
    import zlib

    def embed(text):
        return np.random.default_rng(zlib.crc32(text.encode())).standard_normal(dim).astype(np.float32).tolist()
    return embed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grains", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--ef-search", type=int, default=100)
    ap.add_argument("--no-hybrid", action="store_true", help="skip the embedder and the hybrid search rows")
    args = ap.parse_args()
    url = os.environ.get("KELNO_TEST_PG_URL")
    if not url:
        print("KELNO_TEST_PG_URL is not set; start a server with scripts/pg-start")
        return

    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((args.grains, args.dim)).astype(np.float32)
    queries = rng.standard_normal((args.queries, args.dim)).astype(np.float32)
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    schema = "bench_" + uuid.uuid4().hex[:12]
    work = tempfile.mkdtemp(prefix="kelno-pgvec-")
    try:
        pg = kelno.Kelno(with_schema(url, schema))
        if not args.no_hybrid:
            pg.set_embedder(text_vector(args.dim), model="bench")
        t0 = time.perf_counter()
        pg_hashes = load(pg, vectors)
        t1 = time.perf_counter()
        pg.ensure_vector_index(m=16, ef_construction=64, ef_search=args.ef_search)
        t2 = time.perf_counter()
        print(f"PostgreSQL: loaded {args.grains} x {args.dim} in {t1 - t0:.1f} s, HNSW index in {t2 - t1:.1f} s")
        fm = kelno.Kelno(os.path.join(work, "memory.db"))
        if not args.no_hybrid:
            fm.set_embedder(text_vector(args.dim), model="bench")
        t0 = time.perf_counter()
        file_hashes = load(fm, vectors)
        print(f"file: loaded in {time.perf_counter() - t0:.1f} s")
        pg_row = {h: i for i, h in enumerate(pg_hashes)}

        def numpy_top(q):
            sims = unit @ (q / np.linalg.norm(q))
            top = np.argpartition(-sims, args.k)[: args.k]
            return top[np.argsort(-sims[top], kind="stable")]

        pg_ms, file_ms, np_ms, pg_h_ms, file_h_ms = [], [], [], [], []
        found = 0
        pg.nearest_vector(queries[0].tolist(), k=args.k)
        fm.nearest_vector(queries[0].tolist(), k=args.k)
        for i, q in enumerate(queries):
            ql = q.tolist()
            hits, ms = timed(lambda: json.loads(pg.nearest_vector(ql, k=args.k)))
            pg_ms.append(ms)
            _, ms = timed(lambda: fm.nearest_vector(ql, k=args.k))
            file_ms.append(ms)
            top, ms = timed(lambda: numpy_top(q))
            np_ms.append(ms)
            found += len({pg_row[h["hash"]] for h in hits} & {int(t) for t in top})
            if args.no_hybrid:
                continue
            text = f"v{i * 7 % args.grains}"
            _, ms = timed(lambda: pg.search(text, k=args.k))
            pg_h_ms.append(ms)
            _, ms = timed(lambda: fm.search(text, k=args.k))
            file_h_ms.append(ms)
        del file_hashes
        line("nearest_vector", pg_ms, np_ms, "PostgreSQL HNSW", "NumPy exact")
        line("nearest_vector", pg_ms, file_ms, "PostgreSQL HNSW", "file exact")
        if pg_h_ms:
            line("hybrid search (embedder, text and vector legs)", pg_h_ms, file_h_ms, "PostgreSQL", "file")
        print(f"recall@{args.k} of the HNSW answers (ef_search {args.ef_search}) against NumPy's exact ones: "
              f"{found / (args.k * len(queries)):.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        kelno.drop_postgres_schema(url, schema)


if __name__ == "__main__":
    main()
