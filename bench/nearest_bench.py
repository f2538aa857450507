#!/usr/bin/env python3
"""nearest_vector over caller-supplied vectors, side by side with an exact
NumPy scan of the same matrix in the same run.

Stores N facts, gives each a random D-dimensional vector through
add_embeddings, then times nearest_vector(k=10) for random queries against
NumPy's exact cosine scan (normalised matrix, one matrix-vector product,
argpartition for the top k). Queries are interleaved: each query runs on
both sides before the next. Prints p50 and p95 of each and the ratio; also
checks that both sides found the same nearest grain.

    python3 bench/nearest_bench.py [--grains 100000] [--dim 384] [--queries 50]
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import kelno
from bench_common import pct

BATCH = 10_000


def load(mem, vectors):
    hashes = []
    n = len(vectors)
    for start in range(0, n, BATCH):
        grains = [{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "has", "object": f"v{i}"}}
                  for i in range(start, min(n, start + BATCH))]
        hashes.extend(json.loads(mem.add_batch(json.dumps(grains))))
    for start in range(0, n, 5_000):
        chunk = [[hashes[i], vectors[i].tolist()] for i in range(start, min(n, start + 5_000))]
        mem.add_embeddings(json.dumps(chunk))
    return hashes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grains", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((args.grains, args.dim)).astype(np.float32)
    queries = rng.standard_normal((args.queries, args.dim)).astype(np.float32)
    work = tempfile.mkdtemp(prefix="kelno-nearest-")
    try:
        mem = kelno.Kelno(os.path.join(work, "memory.db"))
        t0 = time.perf_counter()
        hashes = load(mem, vectors)
        print(f"loaded {args.grains} grains x {args.dim} in {time.perf_counter() - t0:.1f} s")

        unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)

        def numpy_top(q):
            sims = unit @ (q / np.linalg.norm(q))
            top = np.argpartition(-sims, args.k)[: args.k]
            return top[np.argsort(-sims[top], kind="stable")]

        kelno_ms, numpy_ms, agree = [], [], 0
        mem.nearest_vector(queries[0].tolist(), k=args.k)  # warm
        for q in queries:
            ql = q.tolist()
            t = time.perf_counter_ns()
            hits = json.loads(mem.nearest_vector(ql, k=args.k))
            kelno_ms.append((time.perf_counter_ns() - t) / 1e6)
            t = time.perf_counter_ns()
            top = numpy_top(q)
            numpy_ms.append((time.perf_counter_ns() - t) / 1e6)
            agree += hits[0]["hash"] == hashes[int(top[0])]
        k50, n50 = statistics.median(kelno_ms), statistics.median(numpy_ms)
        print(f"nearest_vector k={args.k}: kelno p50 {k50:.3f} ms p95 {pct(kelno_ms, 95):.3f} ms | "
              f"numpy exact p50 {n50:.3f} ms p95 {pct(numpy_ms, 95):.3f} ms | ratio {k50 / n50:.2f}x | "
              f"same top-1 {agree}/{len(queries)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
