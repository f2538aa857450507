#!/usr/bin/env python3
"""Batch writes into a memory that already holds many grains, against the
same rows' plain inserts into the same tables, in one run.

A kept memory (say the 1M copy bench/search_scale_bench.py --keep leaves)
is copied twice. kelno's add_batch writes N new facts (10,000 a call) into
the first copy; then exactly the rows it stored are inserted by the
database engine alone into the second copy, which holds what the first held
before, each call's rows in a transaction of its own, through the ordinary
insert path (the same page cache and mapping as the handle's, the same
journal mode and sync level). Both rates are printed with kelno / plain.
Beside bench/write_floor.py, which measures the same into an empty memory,
it shows whether add_batch falls with the memory's size faster than plain
inserts into tables of that size do. Asserts nothing.

    python3 bench/write_scale_floor.py --memory build/scale/kelno-1000000.db [--facts 100000]
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import CORPUS, load_corpus  # noqa: E402
from write_floor import BATCH, insert_call_by_call, table_ends  # noqa: E402

import kelno  # noqa: E402


def new_texts(base, count, seed):
    """`count` texts no memory holds: halves of two corpus texts joined, and
    a mark of their own."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        a = base[rng.randrange(len(base))].split()
        b = base[rng.randrange(len(base))].split()
        out.append(" ".join(a[: (len(a) + 1) // 2] + b[len(b) // 2:]) + f" w{seed}n{i}")
    return out


def plain_inserts(src_path, dst_path, start, ends):
    """Seconds to insert the rows `src` holds past `start`, call by call
    (rowid ranges up to each of `ends`), into `dst`, a commit a call."""
    dst = sqlite3.connect(dst_path, isolation_level=None)
    dst.execute("PRAGMA journal_mode=WAL")
    dst.execute("PRAGMA synchronous=EXTRA")
    dst.execute("PRAGMA cache_size=-65536")
    dst.execute("PRAGMA mmap_size=1073741824")
    dst.execute("ATTACH DATABASE ? AS src", (src_path,))
    tables = [r[0] for r in dst.execute("SELECT name FROM src.sqlite_master WHERE type = 'table' "
                                        "AND name NOT LIKE 'sqlite_%'")]
    elapsed = insert_call_by_call(dst, tables, {t: start.get(t, 0) for t in tables}, ends)
    dst.close()
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--memory", required=True, help="a memory file to copy and write into")
    ap.add_argument("--facts", type=int, default=100_000)
    ap.add_argument("--corpus", default=CORPUS)
    args = ap.parse_args()
    base = load_corpus(100_000, args.corpus)
    texts = new_texts(base, args.facts, 9001)
    tmp = tempfile.mkdtemp(prefix="kelno-write-scale-", dir=os.path.dirname(os.path.abspath(args.memory)))
    try:
        written = os.path.join(tmp, "written.db")
        plain = os.path.join(tmp, "plain.db")
        shutil.copyfile(args.memory, written)
        shutil.copyfile(args.memory, plain)
        start = table_ends(written)
        grains = start.get("grains", 0)
        memory = kelno.Kelno(written)
        # The open itself may write (a stamp, an upgrade): those rows are the
        # floor's too, and go first, outside the timing.
        opened = table_ends(written)
        spent = 0.0
        ends = []
        for at in range(0, len(texts), BATCH):
            payload = json.dumps([{"grain_type": "fact",
                                   "fields": {"subject": f"w-doc-{at + i}", "relation": "text", "object": t}}
                                  for i, t in enumerate(texts[at:at + BATCH])])
            t0 = time.perf_counter()
            memory.add_batch(payload)
            spent += time.perf_counter() - t0
            ends.append(table_ends(written))
        del memory
        plain_inserts(written, plain, start, [opened])
        floor = plain_inserts(written, plain, opened, ends)
        rate, plain_rate = len(texts) / spent, len(texts) / floor
        print(f"{'memory of':<12}{'facts':>10}{'kelno':>10}{'plain':>10}{'ratio':>7}  unit")
        print(f"{grains:<12,}{len(texts):>10,}{rate:>10.0f}{plain_rate:>10.0f}{rate / plain_rate:>7.2f}  grains/s")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
