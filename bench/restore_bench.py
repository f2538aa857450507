#!/usr/bin/env python3
"""A restore beside the write it restores, in one run: add_batch of N facts
(the corpus's lines, batches of 5,000) into an empty memory, then
import_bundle of that memory's full bundle into another empty memory, and
an increment (the last tenth of the grains, cut with the cursor) imported
into a memory that already holds the rest, beside add_batch of those
grains into such a memory. Each round uses fresh files; prints the medians
in grains per second and the ratios (restore over write), then each
round's two ratios. Nothing is asserted. With --postgres URL every memory
is a fresh schema of that server instead of a file.

    python3 bench/restore_bench.py [--grains 20000] [--rounds 3] [--corpus PATH] [--postgres URL]
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import time
import uuid

import kelno
from bench_common import CORPUS, load_corpus

BATCH = 5_000


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def items(lines, first, last):
    return json.dumps([{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "line", "object": lines[i]}}
                       for i in range(first, last)])


class Memories:
    """Fresh memories of one round: files in `work`, or schemas of a
    PostgreSQL server, dropped when the round ends."""

    def __init__(self, work, url):
        self.work, self.url, self.schemas = work, url, []

    def open(self, name):
        if not self.url:
            return kelno.Kelno(os.path.join(self.work, name + ".db"))
        self.schemas.append("bench_" + uuid.uuid4().hex[:16])
        return kelno.Kelno(self.url + ("&" if "?" in self.url else "?") + "schema=" + self.schemas[-1])

    def drop(self):
        for schema in self.schemas:
            kelno.drop_postgres_schema(self.url, schema)


def one_round(work, lines, memories):
    n = len(lines)
    head = n - n // 10
    source = memories.open("source")
    batches = [items(lines, first, min(n, first + BATCH)) for first in range(0, n, BATCH)]

    def write():
        for batch in batches:
            source.add_batch(batch)
    t_write = timed(write)
    full = os.path.join(work, "full.mgb")
    source.bundle(full)

    # The increment: a memory that holds the first grains gets the rest.
    partial = memories.open("partial-source")
    for first in range(0, head, BATCH):
        partial.add_batch(items(lines, first, min(head, first + BATCH)))
    base = os.path.join(work, "base.mgb")
    cursor = partial.bundle(base)
    tail = [items(lines, first, min(n, first + BATCH)) for first in range(head, n, BATCH)]

    def write_tail():
        for batch in tail:
            partial.add_batch(batch)
    t_tail = timed(write_tail)
    increment = os.path.join(work, "increment.mgb")
    partial.bundle(increment, since=cursor)
    del source, partial

    restored = memories.open("restored")
    t_restore = timed(lambda: restored.import_bundle(full))
    assert json.loads(restored.verify())["grains"] == n
    grown = memories.open("grown")
    grown.import_bundle(base)
    t_increment = timed(lambda: grown.import_bundle(increment))
    del restored, grown
    return n / t_write, n / t_restore, (n - head) / t_increment, (n - head) / t_tail


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grains", type=int, default=20_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--postgres", metavar="URL", help="memories as schemas of this server")
    args = ap.parse_args()
    lines = load_corpus(args.grains, args.corpus)
    rates = []
    for _ in range(args.rounds):
        work = tempfile.mkdtemp(prefix="restore-bench-")
        memories = Memories(work, args.postgres)
        try:
            rates.append(one_round(work, lines, memories))
        finally:
            memories.drop()
            shutil.rmtree(work, ignore_errors=True)
    write, restore, increment, tail = (statistics.median(r[i] for r in rates) for i in range(4))
    # The ratio of each round, whose two sides ran back to back, then their
    # median: a busy machine shifts the rounds, less the sides of one round.
    restore_ratio = statistics.median(r[1] / r[0] for r in rates)
    increment_ratio = statistics.median(r[2] / r[3] for r in rates)
    print(f"add_batch of {len(lines)} grains: {write:.0f} grains/s; import_bundle of their full bundle into an "
          f"empty memory: {restore:.0f} grains/s; ratio {restore_ratio:.2f}")
    print(f"an increment of {len(lines) // 10} grains into a memory holding the rest: {increment:.0f} grains/s; "
          f"add_batch of the same grains there: {tail:.0f} grains/s; ratio {increment_ratio:.2f}")
    print("each round (full, increment): " + ", ".join(f"{r[1] / r[0]:.2f} {r[2] / r[3]:.2f}" for r in rates))


if __name__ == "__main__":
    main()
