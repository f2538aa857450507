"""Shared by the Python benchmarks: where the corpus lies, reading it, percentiles and timing."""
import gzip
import json
import os
import statistics
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The shared corpus lies beside the repository, never at a fixed path.
# A worktree under a folder of its own finds it one level further up.
CORPUS = next((p for p in (os.path.join(ROOT, *up, "shared", "bench", "corpus-100k.txt.gz")
                           for up in (("..",), ("..", ".."))) if os.path.exists(p)),
              os.path.join(ROOT, "..", "shared", "bench", "corpus-100k.txt.gz"))


def pct(values, p):
    """The p-th percentile, interpolated between the two nearest ranks."""
    xs = sorted(values)
    k = (len(xs) - 1) * p / 100.0
    f = int(k)
    c = min(f + 1, len(xs) - 1)
    return xs[f] + (xs[c] - xs[f]) * (k - f)


def load_corpus(limit, path=CORPUS):
    """The first `limit` non-blank lines of the corpus, stripped."""
    lines = []
    with gzip.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            text = line.strip()
            if text:
                lines.append(text)
            if len(lines) >= limit:
                break
    return lines


def median_time(fn, repeat):
    """The median wall time of `repeat` calls of `fn`, in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


JOURNAL_MODES = ("wal", "delete")


def write_order(conn, table, schema="main"):
    """The column that orders a table's rows as a memory wrote them, call by
    call: its rowid, or, for a table keyed without one (the latest-entity
    table), the seq of the grain each row names, which grows from call to
    call as rowids do."""
    (without_rowid,) = conn.execute("SELECT wr FROM pragma_table_list WHERE schema = ? AND name = ?",
                                    (schema, table)).fetchone()
    return "seq" if without_rowid else "rowid"


def kelno_in_journal_mode(path, mode, **options):
    """A writing handle on a new memory file kept in `mode`: "wal", what
    every writing open uses, or "delete", the rollback journal of files from
    before the write-ahead log. Such a file turns to the log on its next
    writing open unless another process reads it at that moment; a reader
    held across the open (released once the conversion has given up, the
    engine's 5 s lock wait) keeps it, and this handle, in rollback mode."""
    import gc
    import sqlite3
    import subprocess
    import sys
    import kelno
    if mode == "wal":
        return kelno.Kelno(path, **options)
    kelno.Kelno(path, **options)
    gc.collect()
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA journal_mode=DELETE").fetchone() == ("delete",)
    holder = subprocess.Popen([sys.executable, "-c", (
        "import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('BEGIN'); db.execute('SELECT COUNT(*) FROM sqlite_master').fetchone()\n"
        "print('holding', flush=True); time.sleep(6); db.execute('COMMIT')\n"), path],
        stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "holding"
    memory = kelno.Kelno(path, **options)
    holder.wait()
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        assert db.execute("PRAGMA journal_mode").fetchone() == ("delete",)
    return memory


FACT_BATCH = 5_000


def add_facts(mem, n, prefix):
    """`n` distinct facts ("{prefix}-{i}", "note", "text {i}"), written
    FACT_BATCH an add_batch call."""
    for first in range(0, n, FACT_BATCH):
        mem.add_batch(json.dumps([{"grain_type": "fact",
                                   "fields": {"subject": f"{prefix}-{first + i}", "relation": "note",
                                              "object": f"text {first + i}"}}
                                  for i in range(min(FACT_BATCH, n - first))]))


# A workflow whose reads fan out and join again round a cycle: its journal
# grows with width times cycles, on one plan, for the run benchmarks.
def ring_plan(mem, width, cycles, tag):
    """start -> r0..r{width-1} -> join -> start, `cycles` times round."""
    reads = [f"{tag}r{i}" for i in range(width)]
    start, join = f"{tag}start", f"{tag}join"
    edges = [{"src": start, "dst": r} for r in reads] + [{"src": r, "dst": join} for r in reads]
    edges.append({"src": join, "dst": start, "max_cycles": cycles})
    nodes = [start] + reads + [join]
    plan = {"nodes": nodes, "edges": edges, "reads": {n: {"op": "recall", "subject": "u1"} for n in nodes}}
    return mem.add("workflow", json.dumps(plan))
