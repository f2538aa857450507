#!/usr/bin/env python3
"""Search as a memory grows: the corpus written as facts, then further
copies whose texts each join the first half of one corpus text with the
second half of another (no two grains share a text, the words keep their
distribution), measured at each size beside SQLite FTS5 (bm25, OR of the
words) and a plain indexed SQLite table, all built in this one run:

  search 1 / 2 / 4 words, warm     vs FTS5 bm25 OR query, same queries
  latest (hit)                     vs indexed point select on the table
  a fresh process: open, the queries, its anonymous memory (RssAnon)

The same queries (a third each of 1, 2 and 4 words, the words drawn by
document-frequency band of the first copy: top 1 %, ranks 10-30 %, df <= 2)
are asked at every size. Prints, per size, p50 and p95 of both sides, the
ratio kelno / FTS5 (lower is better), each side's p50 growth from the size
measured before and the ratio of the two growths; the write rate of each
copy on both sides, with its ratio to the first copy's; and a fresh
process on each side: its open and its anonymous memory after the
queries. Asserts nothing.

--cold measures a memory that is not in the page cache: before the
warm-up and before each rep it asks the kernel to drop both sides' files
of the size measured (posix_fadvise DONTNEED: the files of this run
alone, nothing else on the machine) and then times the same calls, so
each pass reads from disk the pages it needs first, as after other work
pushed them out. The processes' own page caches stay as they are: this
is a long-lived handle after other work pushed its file out of the
kernel's cache, and kelno's cache, far larger than the baseline
connection's, may still hold much of what a search reads (a million
grains' searches read nearly nothing from disk this way). Every figure in
the table is then a cold one. --baseline-as-kelno gives the baseline's
connection kelno's page cache and mapping, so that both sides keep alike
what they have read.

--cold-fresh measures a memory nothing has read yet: before each pass
(there is no warm-up) both sides' handles are closed, their files dropped
from the page cache as above, and the handles opened again, kelno's as
the run opens it and the baseline's connection with its schema read; the
opens are timed apart and printed below the table, never in a call's
figure. Each pass starts with nothing of either memory in memory, in the
kernel or in a process, as a host that opens a memory per request finds
it; a word's first search in a pass reads its list whole on both sides.
With --cold as well, both tables are printed, this one first, with the
same `latest` probes.

    python3 bench/search_scale_bench.py [--base 100000] [--sizes 1,2,5,10]
        [--queries 300] [--reps 3] [--corpus PATH] [--keep DIR]
    python3 bench/search_scale_bench.py --reuse DIR [--sizes ...] [--writing]
        [--words 4] [--no-fresh] [--cold] [--cold-fresh] [--baseline-as-kelno]

--sizes counts copies of the base (1,2,5,10 is 100k -> 1M with the default
base; 1,10,50 reaches 5M); a quick run: --base 10000 --sizes 1,2,5. A
memory of millions of grains takes long to build: --keep DIR keeps a copy
of both sides at each measured size, and --reuse DIR measures those copies
again without building (--writing opens them with a writing handle first,
which brings an older file up to date). --reuse also reads the folder
bench/open_scale_bench.py --keep leaves (baseline-N.db, no queries.json:
the same draw is made from the first size's baseline); it opens the
baselines read-only, so they may be shared, but --writing needs a private
copy of the memories. --words measures only the queries of those word
counts (the same draw, so the same queries as a full run), and --no-fresh
leaves out the fresh processes: many rounds of one row in less time.
"""
import argparse
import gc
import json
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import kelno
from bench_common import CORPUS, load_corpus, pct

BATCH = 10_000
WORD = re.compile(r"\S+")
FTS_SQL = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
POINT_SQL = "SELECT object FROM facts WHERE subject = ? AND relation = ?"


def joined_copy(texts, copy):
    """Copy `copy` (>= 1): text i's first half of words with the second half
    of text perm(i), one seeded permutation per copy."""
    rng = random.Random(1000 + copy)
    order = list(range(len(texts)))
    rng.shuffle(order)
    out = []
    for i, text in enumerate(texts):
        a = WORD.findall(text)
        b = WORD.findall(texts[order[i]])
        out.append(" ".join(a[: (len(a) + 1) // 2] + b[len(b) // 2:]) + f" c{copy}n{i}")
    return out


def facts(texts, first):
    return json.dumps([{"grain_type": "fact",
                        "fields": {"subject": f"doc-{first + i}", "relation": "text", "object": t}}
                       for i, t in enumerate(texts)])


def draw_queries(fts, count, rng):
    """`count` word lists, a third each of 1, 2 and 4 words, by df band."""
    fts.execute("CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, docs, 'row')")
    vocab = [(t, d) for t, d in fts.execute("SELECT term, doc FROM temp.v")
             if t.isascii() and t.isalpha() and len(t) >= 2]
    fts.execute("DROP TABLE temp.v")
    vocab.sort(key=lambda x: (-x[1], x[0]))
    n = len(vocab)
    bands = [vocab[: max(1, n // 100)], vocab[int(n * 0.10): int(n * 0.30)], [x for x in vocab if x[1] <= 2]]
    out = []
    per = count // 3
    for words in (1, 2, 4):
        for k in range(per):
            chosen = []
            while len(chosen) < words:
                w = rng.choice(bands[(k * words + len(chosen)) % 3])[0]
                if w not in chosen:
                    chosen.append(w)
            out.append(chosen)
    return out


def drop_from_page_cache(paths):
    """Asks the kernel to forget the cached pages of `paths` (those that
    exist). The files are only read here, so no page is dirty: all go."""
    for path in paths:
        if not os.path.exists(path):
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def timed(calls, reps, before_pass=None, warm_up=True):
    """Microseconds of each call, `reps` rounds after one warm-up round
    (none without `warm_up`), the two sides interleaved call by call;
    `before_pass` runs before the warm-up and before each round."""
    if warm_up:
        if before_pass:
            before_pass()
        for call in calls:
            call[0]()
            call[1]()
    ks = [[] for _ in calls]
    bs = [[] for _ in calls]
    clock = time.perf_counter_ns
    for _ in range(reps):
        if before_pass:
            before_pass()
        for i, (kc, bc) in enumerate(calls):
            t = clock()
            kc()
            ks[i].append((clock() - t) / 1000.0)
            t = clock()
            bc()
            bs[i].append((clock() - t) / 1000.0)
    return ks, bs


FRESH = r"""
import json, sys, time
import kelno
t = time.perf_counter()
mem = kelno.Kelno(sys.argv[1], read_only=True)
opened = time.perf_counter() - t
for q in json.loads(sys.argv[2]):
    mem.search(q)
rss = [l.split()[1] for l in open("/proc/self/status") if l.startswith("RssAnon:")][0]
print(json.dumps({"open_s": opened, "rss_anon_mb": int(rss) / 1024}))
"""


# The same for the baseline: a connection, then the FTS5 queries.
FRESH_FTS = r"""
import json, sqlite3, sys, time
t = time.perf_counter()
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
db.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
opened = time.perf_counter() - t
for q in json.loads(sys.argv[2]):
    db.execute(""" + repr(FTS_SQL) + r""", (q,)).fetchall()
rss = [l.split()[1] for l in open("/proc/self/status") if l.startswith("RssAnon:")][0]
print(json.dumps({"open_s": opened, "rss_anon_mb": int(rss) / 1024}))
"""


def fresh_process(path, queries, program=FRESH):
    out = subprocess.run([sys.executable, "-c", program, path, json.dumps(queries)], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("the fresh process failed: " + out.stderr.strip().splitlines()[-1])
    return json.loads(out.stdout)


class Sides:
    """The two handles a pass searches through: a kelno handle and a
    connection to the FTS5 + table file. A fully cold pass replaces both,
    so the calls reach them through this holder, never directly."""

    def __init__(self, mem, fts):
        self.mem, self.fts = mem, fts

    def close(self):
        if self.mem is not None:
            self.mem = None
            gc.collect()
        if self.fts is not None:
            self.fts.close()
            self.fts = None


class FreshSides(Sides):
    """Before each pass: both handles closed, both sides' files dropped from
    the page cache, both opened again (timed apart, never in a call's
    figure), so a pass starts with nothing of either memory in memory."""

    def __init__(self, open_mem, open_fts, files):
        self.open_mem, self.open_fts, self.files = open_mem, open_fts, files
        self.opens = ([], [])
        super().__init__(None, None)

    def renew(self):
        self.close()
        drop_from_page_cache(self.files)
        t = time.perf_counter()
        self.mem = self.open_mem()
        self.opens[0].append(time.perf_counter() - t)
        t = time.perf_counter()
        self.fts = self.open_fts()
        self.opens[1].append(time.perf_counter() - t)


def measure(sides, queries, written, reps, rng, earlier, before_pass=None, title=""):
    """Prints one size's table. `earlier` holds each row's p50 of both sides
    at the size measured before (none at the first), and is updated;
    `before_pass` runs before each pass over the calls (see timed); a
    FreshSides makes every pass its own, without a warm-up."""
    fresh = isinstance(sides, FreshSides)
    if fresh:
        before_pass = sides.renew
    calls, kinds = [], []
    for words in queries:
        text = " ".join(words)
        match = " OR ".join(f'"{w}"' for w in words)
        calls.append((lambda t=text: sides.mem.search(t), lambda m=match: sides.fts.execute(FTS_SQL, (m,)).fetchall()))
        kinds.append(len(words))
    ks, bs = timed(calls, reps, before_pass, warm_up=not fresh)
    print(f"\n{written:,} grains{title}")
    print(f"  {'measure':<16}{'kelno p50':>11}{'p95':>10}{'FTS5 p50':>11}{'p95':>10}"
          f"{'ratio p50':>11}{'p95':>7}{'growth kelno':>14}{'FTS5':>7}{'kelno/FTS5':>12}")
    for words in sorted(set(kinds)):
        k = [t for i, ts in enumerate(ks) if kinds[i] == words for t in ts]
        b = [t for i, ts in enumerate(bs) if kinds[i] == words for t in ts]
        kp50, kp95, bp50, bp95 = pct(k, 50), pct(k, 95), pct(b, 50), pct(b, 95)
        growth = ""
        if words in earlier:
            gk, gb = kp50 / earlier[words][0], bp50 / earlier[words][1]
            growth = f"{gk:>13.1f}x{gb:>6.1f}x{gk / gb:>12.2f}"
        earlier[words] = (kp50, bp50)
        print(f"  search {words} word{'s' if words > 1 else ' '}  {kp50:>9,.0f}us{kp95:>8,.0f}us"
              f"{bp50:>9,.0f}us{bp95:>8,.0f}us{kp50 / bp50:>11.2f}{kp95 / bp95:>7.2f}{growth}")
    probes = [f"doc-{rng.randrange(written)}" for _ in range(500)]
    lk, lb = timed([(lambda s=s: sides.mem.latest(s, "text"),
                     lambda s=s: sides.fts.execute(POINT_SQL, (s, "text")).fetchall())
                    for s in probes], reps, before_pass, warm_up=not fresh)
    lk = [t for ts in lk for t in ts]
    lb = [t for ts in lb for t in ts]
    print(f"  {'latest (hit)':<16}{pct(lk, 50):>9,.1f}us{pct(lk, 95):>8,.1f}us{pct(lb, 50):>9,.1f}us"
          f"{pct(lb, 95):>8,.1f}us{pct(lk, 50) / pct(lb, 50):>11.2f}{pct(lk, 95) / pct(lb, 95):>7.2f}")
    if fresh:
        ko, bo = sides.opens
        print(f"  opens before each pass (not in the figures above): kelno median {pct(ko, 50) * 1000:,.1f} ms "
              f"(max {max(ko) * 1000:,.1f}), FTS5 + table {pct(bo, 50) * 1000:,.1f} ms (max {max(bo) * 1000:,.1f})")


def fresh_rows(kelno_path, fts_path, queries):
    """A fresh process on each side: its open, then the queries, then its
    anonymous memory."""
    fresh = fresh_process(kelno_path, [" ".join(w) for w in queries])
    base = fresh_process(fts_path, [" OR ".join(f'"{w}"' for w in q) for q in queries], FRESH_FTS)
    print(f"  fresh process: open {fresh['open_s'] * 1000:,.1f} ms (FTS5 {base['open_s'] * 1000:,.1f} ms), "
          f"after the queries RssAnon {fresh['rss_anon_mb']:,.0f} MB (FTS5 {base['rss_anon_mb']:,.0f} MB)",
          flush=True)


def snapshot(src, dst):
    """A consistent copy of a database file that a handle may hold open."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
    with sqlite3.connect(f"file:{src}?mode=ro", uri=True) as a, sqlite3.connect(dst) as b:
        a.backup(b)
    sqlite3.connect(dst).execute("PRAGMA journal_mode=WAL").fetchone()


# What a kelno handle sets on its file's connection for reading: a 64 MiB
# page cache and the first GiB of the file read through a mapping. A page
# the mapping holds stays with the process when the kernel is asked to drop
# the file, so under --cold a side with these settings keeps much of a
# small memory warm; --baseline-as-kelno gives the baseline the same.
KELNO_READ_SETTINGS = ("PRAGMA cache_size=-65536", f"PRAGMA mmap_size={1 << 30}")


def baseline_file(folder, n):
    """The FTS5 + table file of size `n`: fts-N.db as a --keep run leaves
    it, or baseline-N.db as bench/open_scale_bench.py --keep does."""
    fts = os.path.join(folder, f"fts-{n}.db")
    return fts if os.path.exists(fts) else os.path.join(folder, f"baseline-{n}.db")


def reused_queries(folder, first, count):
    """The queries a --keep run wrote, or the same draw (seed, and bands of
    the first copy: `first` grains) from that size's baseline."""
    kept = os.path.join(folder, "queries.json")
    if os.path.exists(kept):
        return json.load(open(kept))
    with sqlite3.connect(f"file:{baseline_file(folder, first)}?mode=ro", uri=True) as fts:
        return draw_queries(fts, count, random.Random(7))


def reuse(args, sizes):
    """Measures the snapshots a --keep run left, without building."""
    folder = args.reuse
    queries = [q for q in reused_queries(folder, args.base, args.queries) if len(q) in args.words]
    rng = random.Random(7)
    earlier = ({}, {})  # fully cold, and the other table
    print(f"reusing {folder}; {len(queries)} queries x {args.reps} reps; sqlite {sqlite3.sqlite_version}")
    for copies in sizes:
        n = args.base * copies
        kelno_path = os.path.join(folder, f"kelno-{n}.db")
        fts_path = baseline_file(folder, n)
        if not os.path.exists(kelno_path):
            print(f"\n{n:,} grains: no snapshot in the folder")
            continue
        if args.writing:
            kelno.Kelno(kelno_path)  # a read-write open first: it brings an older file up to date
            gc.collect()
        open_mem = lambda: kelno.Kelno(kelno_path, read_only=not args.writing)
        # Read-only: the baseline may be a shared file that others measure.
        def open_fts():
            fts = sqlite3.connect(f"file:{fts_path}?mode=ro", uri=True, isolation_level=None)
            fts.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()  # the schema, as a first query reads it
            if args.baseline_as_kelno:
                for pragma in KELNO_READ_SETTINGS:
                    fts.execute(pragma).fetchone()
            return fts
        files = [kelno_path + suffix for suffix in ("", "-wal")] + [fts_path + suffix for suffix in ("", "-wal")]
        probes_at = rng.getstate()  # both tables probe `latest` with the same subjects
        if args.cold_fresh:
            sides = FreshSides(open_mem, open_fts, files)
            measure(sides, queries, n, args.reps, rng, earlier[0],
                    title=" (fully cold: before each pass the files dropped from the page cache and"
                          " both sides' handles opened afresh)")
            sides.close()
        if args.cold or not args.cold_fresh:
            rng.setstate(probes_at)
            sides = Sides(open_mem(), open_fts())
            dropped = (lambda: drop_from_page_cache(files)) if args.cold else None
            measure(sides, queries, n, args.reps, rng, earlier[1], dropped,
                    " (cold: the files dropped from the page cache before each pass)" if args.cold else "")
            sides.close()
        if not args.no_fresh:
            fresh_rows(kelno_path, fts_path, queries)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--base", type=int, default=100_000)
    ap.add_argument("--sizes", default="1,2,5,10", help="copies of the base at each measured size")
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--keep", help="build in this folder and keep it, with a copy of both sides at each size")
    ap.add_argument("--reuse", help="measure the copies a --keep run left in this folder; build nothing")
    ap.add_argument("--writing", action="store_true", help="with --reuse: search through a writing handle")
    ap.add_argument("--words", default="1,2,4", help="with --reuse: the word counts of the queries measured")
    ap.add_argument("--no-fresh", action="store_true", help="with --reuse: no fresh processes")
    ap.add_argument("--cold", action="store_true",
                    help="with --reuse: drop both sides' files from the page cache before each pass")
    ap.add_argument("--baseline-as-kelno", action="store_true",
                    help="with --reuse: the baseline's connection reads with kelno's page cache and mapping")
    ap.add_argument("--cold-fresh", action="store_true",
                    help="with --reuse: before each pass also open both sides' handles afresh "
                         "(with --cold as well: both tables, this one first)")
    args = ap.parse_args()
    sizes = sorted({int(s) for s in args.sizes.split(",")})
    args.words = {int(w) for w in args.words.split(",")}
    if args.reuse:
        reuse(args, sizes)
        return

    base = load_corpus(args.base, args.corpus)
    folder = args.keep or tempfile.mkdtemp(prefix="kelno-scale-")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "kelno.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    mem = kelno.Kelno(path)
    fts_path = os.path.join(folder, "fts.db")
    fts = sqlite3.connect(fts_path, isolation_level=None)
    fts.execute("DROP TABLE IF EXISTS docs")
    fts.execute("DROP TABLE IF EXISTS facts")
    fts.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    fts.execute("CREATE TABLE facts(id INTEGER PRIMARY KEY, subject TEXT, relation TEXT, object TEXT)")
    fts.execute("CREATE INDEX facts_sp ON facts(subject, relation)")

    print(f"corpus {len(base):,} texts; sizes {', '.join(f'{len(base) * s:,}' for s in sizes)}; "
          f"{args.queries} queries x {args.reps} reps; sqlite {sqlite3.sqlite_version}; folder {folder}")
    queries = None
    rng = random.Random(7)
    written = 0
    earlier = {}
    first_rate = None
    for copies in range(1, sizes[-1] + 1):
        texts = base if copies == 1 else joined_copy(base, copies - 1)
        t0 = time.perf_counter()
        for at in range(0, len(texts), BATCH):
            mem.add_batch(facts(texts[at:at + BATCH], written + at))
        kelno_s = time.perf_counter() - t0
        t0 = time.perf_counter()
        fts.execute("BEGIN")
        fts.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                        ((written + i + 1, t) for i, t in enumerate(texts)))
        fts.executemany("INSERT INTO facts(id, subject, relation, object) VALUES (?, ?, 'text', ?)",
                        ((written + i + 1, f"doc-{written + i}", t) for i, t in enumerate(texts)))
        fts.execute("COMMIT")
        baseline_s = time.perf_counter() - t0
        written += len(texts)
        rate = (len(texts) / kelno_s, len(texts) / baseline_s)
        first_rate = first_rate or rate
        print(f"  built {written:,}: kelno {rate[0]:,.0f} facts/s, FTS5 + table {rate[1]:,.0f} rows/s "
              f"(each x{rate[0] / first_rate[0]:.2f} / x{rate[1] / first_rate[1]:.2f} of the first copy's)",
              flush=True)
        if queries is None:
            queries = draw_queries(fts, args.queries, rng)
            with open(os.path.join(folder, "queries.json"), "w") as f:
                json.dump(queries, f)
        if copies not in sizes:
            continue
        measure(Sides(mem, fts), queries, written, args.reps, rng, earlier)
        fresh_rows(path, fts_path, queries)
        if args.keep:
            snapshot(path, os.path.join(folder, f"kelno-{written}.db"))
            snapshot(fts_path, os.path.join(folder, f"fts-{written}.db"))
    del mem
    fts.close()
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
