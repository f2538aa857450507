#!/usr/bin/env python3
"""Round trips through the installed module, seen from Python.

Measures, each on its own memory file in a temporary directory:
  - add_fact and latest: one call at a time, median and p95 in microseconds;
  - add_batch of 10,000 facts in one call, grains per second;
  - search over a memory loaded from the shared corpus (one fact per line,
    the line as the object): p50 and p95 for 1-, 2- and 4-word queries
    whose words are sampled from the corpus lines, then for 2-word queries
    each after one add_fact.

Prints figures only; nothing is asserted.

    python3 bench/python_bench.py [--grains N] [--calls N] [--queries N]
"""
import argparse
import gzip
import json
import os
import random
import re
import shutil
import statistics
import tempfile
import time

import kelno
from bench_common import CORPUS, load_corpus, pct  # noqa: F401

BATCH = 10_000
WORD = re.compile(r"[A-Za-z]{2,}")


def timed_calls(fn, args_list):
    """Per-call wall time in microseconds."""
    out = []
    clock = time.perf_counter_ns
    for args in args_list:
        t0 = clock()
        fn(*args)
        out.append((clock() - t0) / 1000.0)
    return out


def facts_json(texts, first):
    return json.dumps([
        {"grain_type": "fact",
         "fields": {"subject": f"doc-{first + i}", "relation": "text", "object": t}}
        for i, t in enumerate(texts)
    ])


def sample_queries(texts, words, count, rng):
    queries = []
    while len(queries) < count:
        found = WORD.findall(rng.choice(texts))
        if len(found) < words:
            continue
        start = rng.randrange(len(found) - words + 1)
        queries.append(" ".join(found[start:start + words]).lower())
    return queries


def row(name, n, p50, p95, unit, target):
    print(f"{name:<28} {n:>8} {p50:>12.1f} {p95:>12.1f}  {unit:<8} {target}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grains", type=int, default=100_000, help="grains loaded for the search memory")
    ap.add_argument("--calls", type=int, default=2_000, help="add_fact / latest calls timed")
    ap.add_argument("--queries", type=int, default=100, help="queries timed per word count")
    ap.add_argument("--seed", type=int, default=7)
    opts = ap.parse_args()
    rng = random.Random(opts.seed)

    texts = load_corpus(max(opts.grains, BATCH))
    tmp = tempfile.mkdtemp(prefix="kelno-pybench-")
    try:
        print(f"kelno python bench: {len(texts)} corpus lines, memory files in {tmp}")
        print(f"{'measure':<28} {'n':>8} {'p50/median':>12} {'p95':>12}  {'unit':<8} target")

        # ---- single-call round trips
        k = kelno.Kelno(os.path.join(tmp, "roundtrip.db"))
        for i in range(100):  # warm-up: statement caches, first pages
            k.add_fact(f"warm-{i}", "likes", "tea")
            k.latest(f"warm-{i}", "likes")
        pairs = [(f"user-{i}", "likes", f"item {i} with some text") for i in range(opts.calls)]
        add_us = timed_calls(k.add_fact, pairs)
        row("add_fact", len(add_us), statistics.median(add_us), pct(add_us, 95), "us/call", "< 30 us")
        order = [(s, r) for s, r, _ in pairs]
        rng.shuffle(order)
        latest_us = timed_calls(k.latest, order)
        row("latest (hit)", len(latest_us), statistics.median(latest_us), pct(latest_us, 95), "us/call",
            "< 30 us")
        miss_us = timed_calls(k.latest, [(f"nobody-{i}", "likes") for i in range(opts.calls)])
        row("latest (miss)", len(miss_us), statistics.median(miss_us), pct(miss_us, 95), "us/call", "")
        del k

        # ---- one batch of 10,000 into an empty memory
        k = kelno.Kelno(os.path.join(tmp, "batch.db"))
        payload = facts_json(texts[:BATCH], 0)
        t0 = time.perf_counter()
        k.add_batch(payload)
        secs = time.perf_counter() - t0
        rate = BATCH / secs
        print(f"{'add_batch 10k (empty)':<28} {BATCH:>8} {rate:>12.0f} {'':>12}  grains/s "
              f">= 20,000/s ({secs * 1000:.0f} ms)")
        del k

        # ---- search memory: loaded in 10,000-grain batches
        k = kelno.Kelno(os.path.join(tmp, "search.db"))
        n = min(opts.grains, len(texts))
        rates = []
        t_load = time.perf_counter()
        for first in range(0, n, BATCH):
            chunk = texts[first:min(first + BATCH, n)]
            payload = facts_json(chunk, first)
            t0 = time.perf_counter()
            k.add_batch(payload)
            rates.append(len(chunk) / (time.perf_counter() - t0))
        load_secs = time.perf_counter() - t_load
        print(f"{'add_batch load (all chunks)':<28} {n:>8} {statistics.median(rates):>12.0f} "
              f"{min(rates):>12.0f}  grains/s median / slowest chunk; {load_secs:.1f} s total")

        loaded = texts[:n]
        for words in (1, 2, 4):
            queries = sample_queries(loaded, words, opts.queries, rng)
            for q in queries[:10]:
                k.search(q)
            us = timed_calls(k.search, [(q,) for q in queries])
            ms = [u / 1000.0 for u in us]
            row(f"search {words}-word (k=10)", len(ms), statistics.median(ms), pct(ms, 95), "ms",
                "p50 < 5 ms")
        # One add_fact before each search: what an agent loop that writes and
        # recalls in turn sees (only the search is timed).
        queries = sample_queries(loaded, 2, opts.queries, rng)
        ms = []
        for i, q in enumerate(queries):
            k.add_fact(f"late-{i}", "text", rng.choice(loaded))
            t0 = time.perf_counter_ns()
            k.search(q)
            ms.append((time.perf_counter_ns() - t0) / 1e6)
        row("search 2-word after add", len(ms), statistics.median(ms), pct(ms, 95), "ms", "")
        del k
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
