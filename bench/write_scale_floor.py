#!/usr/bin/env python3
"""Batch writes into a memory that already holds many grains, against the
same rows' plain inserts into the same tables, in one run.

For each kept memory given (say the copies bench/search_scale_bench.py
--keep leaves at 100k, 1M and 5M), in each round: the memory is copied and
kelno's add_batch writes N new facts (10,000 a call) into the copy; exactly
the rows it stored are set aside (a small file), the copy is deleted, the
memory is copied again, and the rows set aside are inserted by the database
engine alone into that second copy, which holds what the first held before,
each call's rows in a transaction of its own, through the ordinary insert
path (the same page cache and mapping as the handle's, the same journal
mode and sync level). Only one copy exists at a time, so a 5M memory needs
its own size free, not twice it. Both rates are printed with kelno / plain
(medians of the rounds), and with several memories how far each rate falls
from the first memory's, kelno's beside plain's: add_batch falls no faster
with the memory's size than plain inserts into tables of that size when
the last column stays at or under 1. Beside bench/write_floor.py, which
measures the same into an empty memory. Asserts nothing.

A second table gives each side's work, which the machine's load moves
much less than its rates: the process's CPU seconds (all threads: kelno
folds its log on a thread of its own, the plain inserts fold it on theirs)
and its read and write calls per grain (kelno's page reads include its
look-ups; the plain inserts' include reading the rows set aside).

    python3 bench/write_scale_floor.py --memory kelno-100000.db --memory kelno-5000000.db [--facts 100000]
                                       [--rounds 1] [--cores 2,3] [--work-dir DIR] [--keep-free 20]
"""
import argparse
import gc
import json
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import CORPUS, load_corpus, write_order  # noqa: E402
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


def set_aside(src_path, delta_path, start):
    """The rows `src` holds past `start` (each table's rowid), with their
    rowids, in a new file of the same tables (no indexes)."""
    delta = sqlite3.connect(delta_path, isolation_level=None)
    delta.execute("ATTACH DATABASE ? AS src", (f"file:{src_path}?mode=ro",))
    tables = delta.execute("SELECT name, sql FROM src.sqlite_master WHERE type = 'table' "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY rowid").fetchall()
    delta.execute("BEGIN")
    for name, sql in tables:
        delta.execute(sql)
        info = delta.execute(f'PRAGMA src.table_info("{name}")').fetchall()
        cols = ",".join(f'"{r[1]}"' for r in info)
        keys = [r for r in info if r[5] > 0]
        order = write_order(delta, name, "src")
        # A lone INTEGER PRIMARY KEY is the rowid itself; a table without
        # one is copied by its columns alone.
        aliased = len(keys) == 1 and keys[0][2].upper() == "INTEGER"
        rowid = "" if aliased or order != "rowid" else "rowid, "
        delta.execute(f'INSERT INTO main."{name}"({rowid}{cols}) SELECT {rowid}{cols} FROM src."{name}" '
                      f"WHERE {order} > ? ORDER BY {order}", (start.get(name, 0),))
    delta.execute("COMMIT")
    delta.close()


def remove_memory(path):
    sidecar = path + ".telemetry.db"
    for p in (path, path + "-wal", path + "-shm", path + "-journal", path + ".kdf", sidecar, sidecar + "-wal",
              sidecar + "-shm"):
        if os.path.exists(p):
            os.remove(p)
    shutil.rmtree(path + ".blobs", ignore_errors=True)


def check_room(memory_path, tmp, keep_free_gb):
    """Refuses a copy that would leave the disk with less than `keep_free_gb`
    free: the machine's disk is shared."""
    free = shutil.disk_usage(tmp).free
    need = os.path.getsize(memory_path) + keep_free_gb * 2**30
    if free < need:
        raise SystemExit(f"{memory_path}: copying it would leave {(free - need) / 2**30 + keep_free_gb:.1f} GB free "
                         f"(fewer than --keep-free {keep_free_gb} GB); not measured")


def process_work():
    """(CPU seconds of every thread, read calls, write calls) of this
    process so far."""
    t = os.times()
    with open("/proc/self/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines() if line)
    return t.user + t.system, int(io["syscr"]), int(io["syscw"])


def work_since(before):
    return tuple(b - a for a, b in zip(before, process_work()))


def one_round(memory_path, texts, tmp, keep_free_gb):
    """(grains before, kelno grains/s, plain grains/s, kelno work, plain
    work) of one round; each work is (CPU seconds, read calls, write calls)."""
    check_room(memory_path, tmp, keep_free_gb)
    written = os.path.join(tmp, "written.db")
    plain = os.path.join(tmp, "plain.db")
    delta = os.path.join(tmp, "delta.db")
    shutil.copyfile(memory_path, written)
    start = table_ends(written)
    grains = start.get("grains", 0)
    memory = kelno.Kelno(written)
    # The open itself may write (a stamp, an upgrade): those rows are the
    # floor's too, and go first, outside the timing.
    opened = table_ends(written)
    spent = 0.0
    ends = []
    work = process_work()
    for at in range(0, len(texts), BATCH):
        payload = json.dumps([{"grain_type": "fact",
                               "fields": {"subject": f"w-doc-{at + i}", "relation": "text", "object": t}}
                              for i, t in enumerate(texts[at:at + BATCH])])
        t0 = time.perf_counter()
        memory.add_batch(payload)
        spent += time.perf_counter() - t0
        ends.append(table_ends(written))
    del memory
    gc.collect()
    # After the close, which waits for the fold under way: the plain side's
    # close folds its log too.
    kelno_work = work_since(work)
    set_aside(written, delta, start)
    remove_memory(written)
    check_room(memory_path, tmp, keep_free_gb)
    shutil.copyfile(memory_path, plain)
    plain_inserts(delta, plain, start, [opened])
    work = process_work()
    floor = plain_inserts(delta, plain, opened, ends)
    plain_work = work_since(work)
    remove_memory(plain)
    os.remove(delta)
    return grains, len(texts) / spent, len(texts) / floor, kelno_work, plain_work


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--memory", required=True, action="append", help="a memory file to copy and write into "
                    "(repeat for several sizes; the first is the one the falls are measured from)")
    ap.add_argument("--facts", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=1, help="rounds per memory (the medians are printed)")
    ap.add_argument("--cores", default="", help="comma-separated cores to pin the run to, e.g. 2,3")
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--work-dir", default=None,
                    help="where the copies are made (the system's temporary folder by default); never beside "
                         "a shared memory, which others may be measuring")
    ap.add_argument("--keep-free", type=float, default=20.0,
                    help="GB the disk must keep free after each copy (default 20); a memory that does not fit is "
                         "not measured")
    args = ap.parse_args()
    if args.cores:
        os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
    base = load_corpus(100_000, args.corpus)
    texts = new_texts(base, args.facts, 9001)
    results = []
    for memory_path in args.memory:
        tmp = tempfile.mkdtemp(prefix="kelno-write-scale-", dir=args.work_dir)
        try:
            runs = [one_round(memory_path, texts, tmp, args.keep_free) for _ in range(max(1, args.rounds))]
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        results.append((runs[0][0], statistics.median(r[1] for r in runs), statistics.median(r[2] for r in runs),
                        statistics.median(r[1] / r[2] for r in runs),
                        [statistics.median(r[3][k] for r in runs) for k in range(3)],
                        [statistics.median(r[4][k] for r in runs) for k in range(3)]))
    print(f"{'memory of':<12}{'facts':>10}{'kelno':>10}{'plain':>10}{'ratio':>7}"
          f"{'kelno fall':>12}{'plain fall':>12}{'k / p':>7}  unit")
    first = results[0]
    for grains, rate, plain_rate, ratio, _, _ in results:
        kelno_fall, plain_fall = first[1] / rate, first[2] / plain_rate
        print(f"{grains:<12,}{len(texts):>10,}{rate:>10.0f}{plain_rate:>10.0f}{ratio:>7.2f}"
              f"{kelno_fall:>11.2f}x{plain_fall:>11.2f}x{kelno_fall / plain_fall:>7.2f}  grains/s")
    print(f"\n{'memory of':<12}{'kelno CPU':>10}{'plain CPU':>10}{'ratio':>7}{'CPU fall k / p':>16}"
          f"{'reads k':>9}{'reads p':>9}{'writes k':>10}{'writes p':>10}  per grain")
    n = len(texts)
    for grains, _, _, _, kelno_work, plain_work in results:
        cpu_fall = (kelno_work[0] / first[4][0]) / (plain_work[0] / first[5][0])
        print(f"{grains:<12,}{kelno_work[0]:>9.1f}s{plain_work[0]:>9.1f}s{kelno_work[0] / plain_work[0]:>7.2f}"
              f"{cpu_fall:>16.2f}{kelno_work[1] / n:>9.1f}{plain_work[1] / n:>9.1f}"
              f"{kelno_work[2] / n:>10.1f}{plain_work[2] / n:>10.1f}")


if __name__ == "__main__":
    main()
