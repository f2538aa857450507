#!/usr/bin/env python3
"""What a fresh open costs as a memory grows: the corpus written as facts,
then further copies whose texts join halves of two corpus texts (as
search_scale_bench.py builds them), kept at each size as its own memory
file beside one SQLite file holding an FTS5 table and a plain indexed table
filled alike. At each size, in fresh processes:

  open read-only, alone                 vs connect + first statement
  open read-only, beside a writing handle
  open read-write
  then 300 searches (1, 2 and 4 words)  vs FTS5 bm25 OR queries
  and 3,000 latest calls                vs point selects on the table

Prints each open's wall time and the process's anonymous memory (RssAnon)
right after the open and after the calls, and the ratios to the baseline.
Asserts nothing.

    python3 bench/open_scale_bench.py [--sizes 100000,1000000,5000000]
        [--keep DIR] [--queries 300] [--latest 3000] [--runs 3]
        [--modules before=DIR1,after=DIR2]

With --keep the files are built in DIR once and reused by later runs (a
five-million-grain memory takes a while to write); the "writer open" and
"read-write" rows open the memories there with a writing handle, so DIR
holds copies of one's own. --modules compares builds, their fresh
processes taken in turn (the writer beside them is the installed build's);
--queries 0 --latest 0 times the opens alone.
"""
import argparse
import gc
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import kelno
from bench_common import CORPUS, load_corpus
from search_scale_bench import draw_queries, facts, joined_copy

BATCH = 50_000

# One fresh process: the open timed, then the calls; prints what it held.
KELNO_CHILD = r"""
import json, sys, time
import kelno
def anon_mb():
    return int([l.split()[1] for l in open("/proc/self/status") if l.startswith("RssAnon:")][0]) / 1024
path, mode, queries, subjects = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
before = anon_mb()
t = time.perf_counter()
mem = kelno.Kelno(path, read_only=True) if mode == "ro" else kelno.Kelno(path, telemetry="off")
opened = time.perf_counter() - t
after_open = anon_mb()
t = time.perf_counter()
for q in queries:
    mem.search(q)
for s in subjects:
    mem.latest(s, "text")
calls = time.perf_counter() - t
print(json.dumps({"open_s": opened, "open_mb": after_open - before, "calls_s": calls,
                  "after_mb": anon_mb(), "base_mb": before}))
"""

BASELINE_CHILD = r"""
import json, sqlite3, sys, time
def anon_mb():
    return int([l.split()[1] for l in open("/proc/self/status") if l.startswith("RssAnon:")][0]) / 1024
path, queries, subjects = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
before = anon_mb()
t = time.perf_counter()
db = sqlite3.connect("file:" + path + "?mode=ro", uri=True, isolation_level=None)
db.execute("SELECT 1 FROM facts LIMIT 1").fetchall()
opened = time.perf_counter() - t
after_open = anon_mb()
t = time.perf_counter()
for words in queries:
    match = " OR ".join('"%s"' % w for w in words)
    db.execute("SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10",
               (match,)).fetchall()
for s in subjects:
    db.execute("SELECT object FROM facts WHERE subject = ? AND relation = ?", (s, "text")).fetchall()
calls = time.perf_counter() - t
print(json.dumps({"open_s": opened, "open_mb": after_open - before, "calls_s": calls,
                  "after_mb": anon_mb(), "base_mb": before}))
"""


def run_child(args, module=""):
    env = dict(os.environ)
    if module:
        env["PYTHONPATH"] = module + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    out = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit("a fresh process failed: " + (out.stderr.strip().splitlines() or ["?"])[-1])
    return json.loads(out.stdout)


def memory_files(path):
    folder, name = os.path.split(path)
    return [os.path.join(folder, f) for f in os.listdir(folder)
            if f == name or f.startswith((name + "-", name + "."))]


def copy_memory(source, target):
    for f in memory_files(target):
        shutil.rmtree(f) if os.path.isdir(f) else os.remove(f)
    for f in memory_files(source):
        to = target + os.path.basename(f)[len(os.path.basename(source)):]
        shutil.copytree(f, to) if os.path.isdir(f) else shutil.copy2(f, to)


def build(folder, sizes, base):
    """Memory and baseline files for every size not yet in `folder`."""
    missing = [n for n in sizes if not os.path.exists(os.path.join(folder, f"kelno-{n}.db.done"))]
    if not missing:
        return
    grow = os.path.join(folder, "grow.db")
    grow_sql = os.path.join(folder, "grow-baseline.db")
    for f in memory_files(grow) + memory_files(grow_sql):
        shutil.rmtree(f) if os.path.isdir(f) else os.remove(f)
    mem = kelno.Kelno(grow, telemetry="off")
    sql = sqlite3.connect(grow_sql, isolation_level=None)
    sql.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    sql.execute("CREATE TABLE facts(id INTEGER PRIMARY KEY, subject TEXT, relation TEXT, object TEXT)")
    sql.execute("CREATE INDEX facts_sp ON facts(subject, relation)")
    written, copy = 0, 0
    t0 = time.perf_counter()
    while written < max(missing):
        texts = base if copy == 0 else joined_copy(base, copy)
        copy += 1
        texts = texts[: max(missing) - written]
        for at in range(0, len(texts), BATCH):
            mem.add_batch(facts(texts[at:at + BATCH], written + at))
        sql.execute("BEGIN")
        sql.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                        ((written + i + 1, t) for i, t in enumerate(texts)))
        sql.executemany("INSERT INTO facts(id, subject, relation, object) VALUES (?, ?, 'text', ?)",
                        ((written + i + 1, f"doc-{written + i}", t) for i, t in enumerate(texts)))
        sql.execute("COMMIT")
        written += len(texts)
        print(f"  built {written:,} ({time.perf_counter() - t0:,.0f} s)", flush=True)
        if written in missing:
            del mem
            gc.collect()
            copy_memory(grow, os.path.join(folder, f"kelno-{written}.db"))
            shutil.copy2(grow_sql, os.path.join(folder, f"baseline-{written}.db"))
            open(os.path.join(folder, f"kelno-{written}.db.done"), "w").close()
            mem = kelno.Kelno(grow, telemetry="off")
    del mem
    gc.collect()
    sql.close()
    for f in memory_files(grow) + memory_files(grow_sql):
        shutil.rmtree(f) if os.path.isdir(f) else os.remove(f)


def kelno_rows(label, modules, runs, child):
    """One row per build: `runs` fresh processes each, the builds taken in
    turn so that each meets the same load."""
    got = {name: [] for name, _ in modules}
    for _ in range(runs):
        for name, module in modules:
            got[name].append(run_child(child, module))
    return [(label if len(modules) == 1 else f"{label} ({name})", got[name]) for name, _ in modules]


def median_of(runs, key):
    xs = sorted(r[key] for r in runs)
    return xs[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="100000,1000000,5000000")
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--latest", type=int, default=3000)
    ap.add_argument("--runs", type=int, default=3, help="fresh processes per measure (the median is printed)")
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--keep", help="build in this folder once and reuse it")
    ap.add_argument("--modules", default="",
                    help="name=DIR,... builds of the module to compare (folders put first on the module path "
                         "of each fresh process); none: the installed one")
    args = ap.parse_args()
    modules = [tuple(m.split("=", 1)) for m in args.modules.split(",") if m] or [("installed", "")]
    sizes = sorted({int(s) for s in args.sizes.split(",")})

    folder = args.keep or tempfile.mkdtemp(prefix="kelno-open-")
    os.makedirs(folder, exist_ok=True)
    base = load_corpus(min(100_000, sizes[0]), args.corpus)
    build(folder, sizes, base)
    first_baseline = os.path.join(folder, f"baseline-{sizes[0]}.db")
    with sqlite3.connect(f"file:{first_baseline}?mode=ro", uri=True) as first:
        queries = draw_queries(first, args.queries, random.Random(7))
    texts = json.dumps([" ".join(w) for w in queries])
    words = json.dumps(queries)

    print(f"sizes {', '.join(f'{n:,}' for n in sizes)}; {len(queries)} searches and {args.latest:,} latest "
          f"calls a process; median of {args.runs} fresh processes; sqlite {sqlite3.sqlite_version}; "
          f"folder {folder}")
    width = max(24, *(len(f"read-only, writer open ({name})") + 1 for name, _ in modules))
    print(f"{'grains':>10}  {'open':<{width}}{'open s':>9}{'ratio':>8}{'anon MB open':>14}{'after calls':>13}"
          f"{'ratio':>8}{'calls s':>9}")
    for n in sizes:
        path = os.path.join(folder, f"kelno-{n}.db")
        subjects = json.dumps([f"doc-{i}" for i in random.Random(n).choices(range(n), k=args.latest)])
        baseline = [run_child([BASELINE_CHILD, os.path.join(folder, f"baseline-{n}.db"), words, subjects])
                    for _ in range(args.runs)]
        rows = [("FTS5 + table", baseline)]
        rows += kelno_rows("read-only", modules, args.runs, [KELNO_CHILD, path, "ro", texts, subjects])
        writer = kelno.Kelno(path, telemetry="off")
        rows += kelno_rows("read-only, writer open", modules, args.runs, [KELNO_CHILD, path, "ro", texts, subjects])
        del writer
        gc.collect()
        rows += kelno_rows("read-write", modules, args.runs, [KELNO_CHILD, path, "rw", texts, subjects])
        b_open, b_after = median_of(baseline, "open_s"), median_of(baseline, "after_mb")
        for label, runs in rows:
            o, a = median_of(runs, "open_s"), median_of(runs, "after_mb")
            print(f"{n:>10,}  {label:<{width}}{o:>9.4f}{o / b_open:>8.0f}{median_of(runs, 'open_mb'):>14.1f}"
                  f"{a:>13.1f}{a / b_after:>8.2f}{median_of(runs, 'calls_s'):>9.2f}", flush=True)
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
