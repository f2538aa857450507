#!/usr/bin/env python3
"""The main road of the module, each measure beside what a user would pick
instead, in one process and on the same data, interleaved call by call:

  search, embedder only, G x 384     vs NumPy exact cosine scan
  add_batch, 10,000 facts a call     vs SQLite FTS5 bulk insert of the texts
  add_fact, one commit each          vs SQLite insert of the text, a commit
                                       each
    (both in each journal mode: the write-ahead log kelno uses, and the
    rollback journal of older files, each beside a baseline in that mode)
  latest (hit)                       vs Python sqlite3 indexed point select
  search 1 word, warm, by document   vs FTS5 bm25 query
    frequency band (<= 10, 11-1,000,
    > 1,000 documents)
  search 1 / 2 / 4 words, warm       vs FTS5 bm25 OR query
  search 1-2 words, cold             vs FTS5 on a fresh connection (each in
                                       a fresh process)
  hybrid search (text + vectors)     vs FTS5 OR query plus a NumPy scan

Texts are the shared corpus (one fact per line, the line as the object),
read from ../shared/bench/corpus-100k.txt.gz relative to the repository
root unless --corpus names another file. Vectors are random (seeded) and
the embedder is a table lookup, so the measures time the store, not a
model. Prints p50 and p95 (or a rate) of both sides and the ratio
kelno / baseline (for rates: baseline / kelno, so lower is better
everywhere). Asserts nothing.

    python3 bench/side_by_side.py [--grains 100000] [--vector-grains 20000] [--queries 200]
        [--only hybrid]

--only hybrid builds the text memory and FTS5 table and runs the hybrid
measure alone (its queries then differ from a full run's).
"""
import argparse
import gzip
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

# The store scans with one thread per core the process may use, at most
# four; NumPy's BLAS gets as many (more threads only wait on each other).
SCAN_THREADS = str(min(4, len(os.sched_getaffinity(0))))
os.environ.setdefault("OPENBLAS_NUM_THREADS", SCAN_THREADS)
os.environ.setdefault("OMP_NUM_THREADS", SCAN_THREADS)
# Between calls BLAS's threads otherwise spin for up to 2^28 cycles, on the
# very cores the next kelno call runs on: measured, that alone added about
# 3 ms to kelno's hybrid p50. They sleep at once instead (the baseline pays
# one wake-up per call).
os.environ.setdefault("OPENBLAS_THREAD_TIMEOUT", "4")

import numpy as np  # noqa: E402

import kelno  # noqa: E402
from bench_common import CORPUS, JOURNAL_MODES, ROOT, kelno_in_journal_mode, load_corpus, pct  # noqa: E402,F401

BATCH = 10_000
DIM = 384
WORD = re.compile(r"[A-Za-z]{2,}")
# What a search answers: each hit's id, its text and its score.
FTS_SQL = "SELECT rowid, body, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
# Document-frequency bands of the one-word measure: (label, lowest, highest).
BANDS = (("df <= 10", 1, 10), ("df 11-1,000", 11, 1000), ("df > 1,000", 1001, None))


def sample_queries(texts, words, count, rng):
    out = []
    while len(out) < count:
        found = WORD.findall(rng.choice(texts))
        if len(found) >= words:
            start = rng.randrange(len(found) - words + 1)
            out.append(" ".join(found[start:start + words]).lower())
    return out


def band_words(con, rng, count):
    """`count` words of each document-frequency band, drawn from the FTS5
    index's own vocabulary (lower-case letters only, so both tokenizers
    see one word)."""
    con.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.docs_vocab USING fts5vocab(main, docs, row)")
    words = [(t, d) for t, d in con.execute("SELECT term, doc FROM temp.docs_vocab") if re.fullmatch(r"[a-z]{2,}", t)]
    out = []
    for label, low, high in BANDS:
        pool = [t for t, d in words if d >= low and (high is None or d <= high)]
        out.append((label, [rng.choice(pool) for _ in range(count)] if pool else []))
    return out


def fts_or(query):
    return " OR ".join(f'"{w}"' for w in query.split())


def facts(texts, first):
    return json.dumps([{"grain_type": "fact",
                        "fields": {"subject": f"doc-{first + i}", "relation": "text", "object": t}}
                       for i, t in enumerate(texts)])


class TableEmbedder:
    """Each stored text maps to its row of a random matrix; any other text
    (a query) to a vector drawn from its CRC, so both sides see one vector."""

    def __init__(self, texts, seed):
        rng = np.random.default_rng(seed)
        self.matrix = rng.standard_normal((len(texts), DIM)).astype(np.float32)
        self.row = {}
        for i, t in enumerate(texts):
            # The embedded text of a fact is "subject relation object".
            self.row.setdefault(f"doc-{i} text {t}", i)

        self.queries = {}

    def vector(self, text):
        i = self.row.get(text)
        if i is not None:
            return self.matrix[i]
        v = self.queries.get(text)
        if v is None:
            v = np.random.default_rng(zlib.crc32(text.encode())).standard_normal(DIM).astype(np.float32)
            self.queries[text] = v
        return v

    def prepare(self, queries):
        """Draws the query vectors before timing, so neither side pays for it."""
        for q in queries:
            self.vector(q)

    def __call__(self, text):
        return self.vector(text).tolist()


def report(name, kelno_values, base_values, unit="us", rate=False):
    if rate:
        k, b = statistics.median(kelno_values), statistics.median(base_values)
        print(f"{name:<34} kelno {k:>10.0f}/s   baseline {b:>10.0f}/s   ratio {b / k:6.2f}")
        return
    k50, k95 = statistics.median(kelno_values), pct(kelno_values, 95)
    b50, b95 = statistics.median(base_values), pct(base_values, 95)
    print(f"{name:<34} kelno p50 {k50:>9.1f} p95 {k95:>9.1f} {unit} | baseline p50 {b50:>9.1f} "
          f"p95 {b95:>9.1f} {unit} | ratio p50 {k50 / b50:5.2f} p95 {k95 / b95:5.2f}")


def interleave(pairs):
    """Times (kelno_call, baseline_call) pairs alternately; microseconds."""
    ks, bs = [], []
    clock = time.perf_counter_ns
    for kc, bc in pairs:
        t = clock()
        kc()
        ks.append((clock() - t) / 1000.0)
        t = clock()
        bc()
        bs.append((clock() - t) / 1000.0)
    return ks, bs


def in_blocks(pairs, block):
    """Times (kelno_call, baseline_call) pairs a block of calls of one side,
    then the same block of the other, in turn; microseconds. Used where one
    side's working set is large enough to evict the other's between two
    calls (the baseline's hybrid scan reads a 154 MB matrix), which would
    make each side's latency depend on the other's footprint; drift still
    cancels from block to block."""
    ks, bs = [], []
    clock = time.perf_counter_ns
    for first in range(0, len(pairs), block):
        for kc, _ in pairs[first:first + block]:
            t = clock()
            kc()
            ks.append((clock() - t) / 1000.0)
        for _, bc in pairs[first:first + block]:
            t = clock()
            bc()
            bs.append((clock() - t) / 1000.0)
    return ks, bs


def fts_db(path, texts):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    con.execute("BEGIN")
    con.executemany("INSERT INTO docs(body) VALUES (?)", ((t,) for t in texts))
    con.execute("COMMIT")
    return con


def measure_vectors(work, texts, n, queries):
    emb = TableEmbedder(texts[:n], 11)
    mem = kelno.Kelno(os.path.join(work, "vectors.db"), index_text=False)
    mem.set_embedder(emb)
    for first in range(0, n, BATCH):
        mem.add_batch(facts(texts[first:min(n, first + BATCH)], first))
    unit = emb.matrix / np.linalg.norm(emb.matrix, axis=1, keepdims=True)

    def numpy_scan(q):
        v = emb.vector(q)
        sims = unit @ (v / np.linalg.norm(v))
        top = np.argpartition(-sims, 10)[:10]
        return top[np.argsort(-sims[top])]

    emb.prepare(queries)
    for q in queries[:5]:
        mem.search(q)
        numpy_scan(q)
    ks, bs = interleave([(lambda q=q: mem.search(q), lambda q=q: numpy_scan(q)) for q in queries])
    report(f"search, embedder only, {n // 1000}k x {DIM}", [x / 1000 for x in ks], [x / 1000 for x in bs], "ms")


def baseline_db(path, mode):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute(f"PRAGMA journal_mode={mode}")
    # kelno's own durability: a returned commit survives a power loss.
    con.execute("PRAGMA synchronous=EXTRA")
    return con


def measure_batches(work, texts, batches, mode):
    mem = kelno_in_journal_mode(os.path.join(work, f"batch-{mode}.db"), mode)
    con = baseline_db(os.path.join(work, f"batch-fts-{mode}.db"), mode)
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    ks, bs = [], []
    for b in range(batches):
        chunk = texts[b * BATCH:(b + 1) * BATCH]
        payload = facts(chunk, b * BATCH)
        t = time.perf_counter()
        mem.add_batch(payload)
        ks.append(len(chunk) / (time.perf_counter() - t))
        t = time.perf_counter()
        con.execute("BEGIN")
        con.executemany("INSERT INTO docs(body) VALUES (?)", ((x,) for x in chunk))
        con.execute("COMMIT")
        bs.append(len(chunk) / (time.perf_counter() - t))
    con.close()
    report(f"add_batch ({mode}), 10,000 a call", ks, bs, rate=True)
    return statistics.median(ks)


def measure_singles(work, texts, count, mode):
    mem = kelno_in_journal_mode(os.path.join(work, f"single-{mode}.db"), mode)
    con = baseline_db(os.path.join(work, f"single-base-{mode}.db"), mode)
    con.execute("CREATE TABLE facts(subject TEXT, relation TEXT, object TEXT)")
    con.execute("CREATE INDEX facts_sr ON facts(subject, relation)")
    ks, bs = interleave([(lambda i=i, t=t: mem.add_fact(f"single:{i}", "says", t),
                          lambda i=i, t=t: con.execute("INSERT INTO facts VALUES (?, 'says', ?)", (f"single:{i}", t)))
                         for i, t in enumerate(texts[:count])])
    con.close()
    report(f"add_fact ({mode}), a commit each", ks, bs)
    return statistics.median(ks)


def measure_hybrid(path, fts_path, texts, n, emb, count, rng):
    """Hybrid: the text memory at `path` with vectors for every grain,
    against FTS5 plus a NumPy scan."""
    mem = kelno.Kelno(path)
    hashes = [json.loads(mem.latest(f"doc-{i}", "text"))["hash"] for i in range(n)]
    for first in range(0, n, 5_000):
        mem.add_embeddings(json.dumps([[hashes[i], emb.matrix[i].tolist()]
                                       for i in range(first, min(n, first + 5_000))]))
    mem.set_embedder(emb)
    unit = emb.matrix / np.linalg.norm(emb.matrix, axis=1, keepdims=True)
    con = sqlite3.connect(fts_path)
    cur = con.cursor()

    def baseline(q):
        cur.execute(FTS_SQL, (fts_or(q),)).fetchall()
        v = emb.vector(q)
        sims = unit @ (v / np.linalg.norm(v))
        np.argpartition(-sims, 10)[:10]

    queries = sample_queries(texts[:n], 2, count, rng)
    emb.prepare(queries)
    for q in queries[:5]:
        mem.search(q)
        baseline(q)
    ks, bs = in_blocks([(lambda q=q: mem.search(q), lambda q=q: baseline(q)) for q in queries], 50)
    report(f"hybrid search, {n // 1000}k x {DIM} (target p95 5 ms)", [x / 1000 for x in ks],
           [x / 1000 for x in bs], "ms")
    con.close()


def cold_child(path, fts_path, query):
    """Runs in a fresh process: the first search of a just-opened memory and
    the first query of a just-opened FTS5 connection, in microseconds."""
    mem = kelno.Kelno(path, read_only=True)
    t = time.perf_counter_ns()
    mem.search(query)
    k = (time.perf_counter_ns() - t) / 1000.0
    con = sqlite3.connect(fts_path)
    t = time.perf_counter_ns()
    con.execute(FTS_SQL, (fts_or(query),)).fetchall()
    b = (time.perf_counter_ns() - t) / 1000.0
    print(json.dumps([k, b]))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--cold-child":
        cold_child(*sys.argv[2:])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--grains", type=int, default=100_000)
    ap.add_argument("--vector-grains", type=int, default=20_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--cold", type=int, default=30, help="fresh processes for the cold measure")
    ap.add_argument("--batches", type=int, default=3)
    ap.add_argument("--singles", type=int, default=300, help="add_fact calls per journal mode")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--only", choices=("hybrid",), help="build only what that measure needs and run only that measure")
    opts = ap.parse_args()
    rng = random.Random(opts.seed)
    texts = load_corpus(max(opts.grains, opts.vector_grains, opts.batches * BATCH), opts.corpus)
    n = min(opts.grains, len(texts))
    work = tempfile.mkdtemp(prefix="kelno-side-")
    try:
        print(f"corpus {len(texts)} lines; kelno {kelno.__version__}; SQLite {sqlite3.sqlite_version}; "
              f"NumPy {np.__version__}")
        if opts.only is None:
            measure_vectors(work, texts, min(opts.vector_grains, len(texts)),
                            sample_queries(texts, 2, opts.queries, rng))
            batch, single = {}, {}
            for mode in JOURNAL_MODES:
                batch[mode] = measure_batches(work, texts, opts.batches, mode)
                single[mode] = measure_singles(work, texts, opts.singles, mode)
            print(f"{'log / rollback journal':<34} add_batch rate {batch['wal'] / batch['delete']:.2f}, "
                  f"add_fact p50 {single['wal'] / single['delete']:.2f}")

        # The text memory: every line a fact, vectors from the table embedder.
        path = os.path.join(work, "memory.db")
        emb = TableEmbedder(texts[:n], 13)
        mem = kelno.Kelno(path)
        for first in range(0, n, BATCH):
            mem.add_batch(facts(texts[first:min(n, first + BATCH)], first))
        fts_path = os.path.join(work, "fts.db")
        con = fts_db(fts_path, texts[:n])
        if opts.only == "hybrid":
            del mem
            con.close()
            measure_hybrid(path, fts_path, texts, n, emb, opts.queries, rng)
            return
        point = sqlite3.connect(os.path.join(work, "point.db"), isolation_level=None)
        point.execute("CREATE TABLE facts(subject TEXT, relation TEXT, object TEXT)")
        point.execute("CREATE INDEX facts_sr ON facts(subject, relation)")
        point.execute("BEGIN")
        point.executemany("INSERT INTO facts VALUES (?, 'text', ?)", ((f"doc-{i}", t) for i, t in enumerate(texts[:n])))
        point.execute("COMMIT")

        subjects = [f"doc-{rng.randrange(n)}" for _ in range(opts.queries * 5)]
        for s in subjects[:50]:
            mem.latest(s, "text")
        pc = point.cursor()
        ks, bs = interleave([(lambda s=s: mem.latest(s, "text"),
                              lambda s=s: pc.execute("SELECT object FROM facts WHERE subject = ? AND relation = ?",
                                                     (s, "text")).fetchall()) for s in subjects])
        report("latest (hit)", ks, bs)

        cur = con.cursor()
        for label, queries in band_words(con, rng, opts.queries):
            if not queries:
                continue
            for q in queries[:10]:
                mem.search(q)
                cur.execute(FTS_SQL, (fts_or(q),)).fetchall()
            ks, bs = interleave([(lambda q=q: mem.search(q),
                                  lambda q=q: cur.execute(FTS_SQL, (fts_or(q),)).fetchall()) for q in queries])
            report(f"search 1 word, warm, {label}", ks, bs)
        for words in (1, 2, 4):
            queries = sample_queries(texts[:n], words, opts.queries, rng)
            for q in queries[:10]:
                mem.search(q)
                cur.execute(FTS_SQL, (fts_or(q),)).fetchall()
            ks, bs = interleave([(lambda q=q: mem.search(q),
                                  lambda q=q: cur.execute(FTS_SQL, (fts_or(q),)).fetchall()) for q in queries])
            report(f"search {words} word{'s' if words > 1 else ''}, warm", ks, bs)
        del mem
        con.close()

        ks, bs = [], []
        for i in range(opts.cold):
            q = sample_queries(texts[:n], 1 + i % 2, 1, rng)[0]
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--cold-child", path, fts_path, q],
                                 capture_output=True, text=True, check=True)
            k, b = json.loads(out.stdout.strip().splitlines()[-1])
            ks.append(k / 1000)
            bs.append(b / 1000)
        report("search 1-2 words, cold (fresh process)", ks, bs, "ms")

        measure_hybrid(path, fts_path, texts, n, emb, opts.queries, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
