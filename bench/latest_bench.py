#!/usr/bin/env python3
"""latest (hit) beside a Python sqlite3 indexed point select on the same
pairs, interleaved call by call in one process. Texts are the shared corpus
(one fact per line); prints p50 and p95 of both sides and the ratio
kelno / baseline. Asserts nothing.

    python3 bench/latest_bench.py [--grains 20000] [--calls 20000] [--rounds 3]
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import tempfile
import time

import kelno
from bench_common import CORPUS, load_corpus, pct

BATCH = 10_000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--grains", type=int, default=20_000)
    ap.add_argument("--calls", type=int, default=20_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    opts = ap.parse_args()
    texts = load_corpus(opts.grains, opts.corpus)
    n = len(texts)
    rng = random.Random(opts.seed)
    work = tempfile.mkdtemp(prefix="kelno-latest-")
    try:
        mem = kelno.Kelno(os.path.join(work, "memory.db"))
        for first in range(0, n, BATCH):
            mem.add_batch(json.dumps([{"grain_type": "fact",
                                       "fields": {"subject": f"doc-{first + i}", "relation": "text", "object": t}}
                                      for i, t in enumerate(texts[first:first + BATCH])]))
        point = sqlite3.connect(os.path.join(work, "point.db"), isolation_level=None)
        point.execute("CREATE TABLE facts(subject TEXT, relation TEXT, object TEXT)")
        point.execute("CREATE INDEX facts_sr ON facts(subject, relation)")
        point.execute("BEGIN")
        point.executemany("INSERT INTO facts VALUES (?, 'text', ?)", ((f"doc-{i}", t) for i, t in enumerate(texts)))
        point.execute("COMMIT")
        pc = point.cursor()
        select = "SELECT object FROM facts WHERE subject = ? AND relation = ?"
        clock = time.perf_counter_ns
        latest = mem.latest
        for r in range(opts.rounds):
            subjects = [f"doc-{rng.randrange(n)}" for _ in range(opts.calls)]
            for s in subjects[:100]:
                latest(s, "text")
                pc.execute(select, (s, "text")).fetchall()
            ks, bs = [], []
            for s in subjects:
                t = clock()
                latest(s, "text")
                ks.append((clock() - t) / 1000.0)
                t = clock()
                pc.execute(select, (s, "text")).fetchall()
                bs.append((clock() - t) / 1000.0)
            k50, b50, k95, b95 = pct(ks, 50), pct(bs, 50), pct(ks, 95), pct(bs, 95)
            print(f"round {r + 1}: latest (hit) {k50:7.2f} us p50 {k95:7.2f} p95 | sqlite3 point select "
                  f"{b50:7.2f} / {b95:7.2f} | ratio {k50 / b50:.2f} / {k95 / b95:.2f}")
        point.close()
        del mem
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
