#!/usr/bin/env python3
"""latest on a memory of each size, through a read-only handle and a
writing one, beside the same point select on the plain indexed table filled
alike (`SELECT object FROM facts WHERE subject = ? AND relation = ?`,
through Python's sqlite3), in one run:

  latest, read-only handle         vs the point select
  latest, writing handle           vs the point select (on a copy, --writing)

Reads the files bench/open_scale_bench.py --keep DIR left (kelno-N.db and
baseline-N.db); never opens them with a writing handle: --writing copies
the memory into a folder of its own first (--work) and deletes the copy
afterwards (--private: the folder's memories are the caller's own
copies, opened in place). Each measurement is a fresh process that
times the two sides call by call, interleaved, over the same subjects,
for --rounds rounds after a warm-up round; it is run --repeat times, alternating between the
builds of --modules (folders holding a kelno module, put first on the
module path; none: the installed one), so that every build meets the
same load. Prints per size, handle and build the p50 of both sides and
the median of the rounds' ratios kelno / point select (lower is better),
and their range.
--folders gives a build memories of its own (name=DIR: DIR holds its
kelno-N.db and baseline-N.db), such as copies it has rewritten; the others
read --folder's.

--postgres URL measures a PostgreSQL memory of --pg-grains facts instead,
made in a schema of its own (and dropped), through a read-only and a
writing handle beside the same point select on a plain indexed table in
another schema through psycopg, the three interleaved call by call (in a
shuffled order) in one process, each on a session of its own (the read-only handle on a pool of
its own). Asserts nothing.

    python3 bench/latest_scale_bench.py --folder DIR [--sizes 100000,1000000,5000000]
        [--calls 3000] [--rounds 5] [--repeat 3] [--writing] [--work DIR] [--private]
        [--modules before=DIR1,after=DIR2] [--folders after=DIR3]
    python3 bench/latest_scale_bench.py --postgres URL [--pg-grains 100000]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

# One process: a handle and the baseline, the calls interleaved.
CHILD = r"""
import json, random, sqlite3, statistics, sys, time
import kelno
path, base, mode, n, calls, rounds = sys.argv[1], sys.argv[2], sys.argv[3], *map(int, sys.argv[4:7])
mem = kelno.Kelno(path, read_only=True) if mode == "read-only" else kelno.Kelno(path, telemetry="off")
# Read-only, as bench/search_scale_bench.py --reuse connects it: the
# baseline may be a shared file.
db = sqlite3.connect("file:" + base + "?mode=ro", uri=True, isolation_level=None)
SQL = "SELECT object FROM facts WHERE subject = ? AND relation = ?"
subjects = ["doc-%d" % i for i in random.Random(n).choices(range(n), k=calls)]
latest, point = mem.latest, db.execute
assert latest(subjects[0], "text") is not None and point(SQL, (subjects[0], "text")).fetchall()
clock = time.perf_counter_ns
out = []
for r in range(rounds + 1):
    ks, bs = [], []
    for s in subjects:
        t = clock()
        latest(s, "text")
        ks.append(clock() - t)
        t = clock()
        point(SQL, (s, "text")).fetchall()
        bs.append(clock() - t)
    if r:
        out.append((statistics.median(ks) / 1000, statistics.median(bs) / 1000))
print(json.dumps(out))
"""


def measure(path, base, mode, n, args, module):
    env = dict(os.environ)
    if module:
        env["PYTHONPATH"] = module + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    out = subprocess.run([sys.executable, "-c", CHILD, path, base, mode, str(n), str(args.calls), str(args.rounds)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit("a measuring process failed: " + (out.stderr.strip().splitlines() or ["?"])[-1])
    return json.loads(out.stdout)


def memory_files(path):
    folder, name = os.path.split(path)
    return [os.path.join(folder, f) for f in os.listdir(folder) if f == name or f.startswith((name + "-", name + "."))]


def copy_memory(source, folder):
    """A copy of the memory at `source` and its side files in `folder`."""
    for f in memory_files(source):
        if f.endswith(".done"):
            continue
        target = os.path.join(folder, os.path.basename(f))
        if os.path.isdir(f):
            shutil.copytree(f, target)
        else:
            shutil.copy2(f, target)
    return os.path.join(folder, os.path.basename(source))


def report(n, mode, modules, rounds):
    for name, _ in modules:
        got = [r for run in rounds[name] for r in run]
        k = statistics.median(r[0] for r in got)
        b = statistics.median(r[1] for r in got)
        ratios = [r[0] / r[1] for r in got]
        print(f"  {n:>9,}  {mode:<10} {name:<8} {k:>9.2f} us {b:>9.2f} us {statistics.median(ratios):>8.2f}"
              f"  {min(ratios):.2f}-{max(ratios):.2f}", flush=True)


def postgres(args):
    """Read-only and writing handles on one PostgreSQL memory beside a plain
    table's point select, interleaved call by call."""
    import psycopg
    import random
    import kelno
    schema = "bench_latest_" + uuid.uuid4().hex[:10]
    plain = schema + "_plain"
    url = args.postgres + ("&" if "?" in args.postgres else "?") + "schema=" + schema
    n = args.pg_grains
    conn = psycopg.connect(args.postgres, autocommit=True)
    try:
        writer = kelno.Kelno(url)
        conn.execute(f"CREATE SCHEMA {plain}")
        conn.execute(f"CREATE TABLE {plain}.facts(id bigserial PRIMARY KEY, subject text, relation text, object text)")
        for first in range(0, n, 10_000):
            rows = [(f"doc-{i}", "text", f"fresh {i}") for i in range(first, min(n, first + 10_000))]
            writer.add_batch(json.dumps([{"grain_type": "fact", "fields": {"subject": s, "relation": r, "object": o}}
                                         for s, r, o in rows]))
            with conn.cursor().copy(f"COPY {plain}.facts(subject, relation, object) FROM STDIN") as copy:
                for row in rows:
                    copy.write_row(row)
        conn.execute(f"CREATE INDEX ON {plain}.facts(subject, relation)")
        conn.execute(f"ANALYZE {plain}.facts")
        # Handles on one URL share one pool, so the one called second would
        # always find the server's session it uses just busy, and the
        # other the point select's: on a pool of its own each handle, like
        # the point select, meets another session's call before each of its
        # own.
        reader = kelno.Kelno(url + "&application_name=kelno_bench_reader", read_only=True)
        sql = f"SELECT object FROM {plain}.facts WHERE subject = %s AND relation = %s"
        cur = conn.cursor()
        sides = {"read-only": lambda s: reader.latest(s, "text"), "writing": lambda s: writer.latest(s, "text"),
                 "point": lambda s: cur.execute(sql, (s, "text"), prepare=True).fetchall()}
        subjects = [f"doc-{i}" for i in random.Random(n).choices(range(n), k=args.calls)]
        clock = time.perf_counter_ns
        order = list(sides)
        rng = random.Random(n + 1)

        def shuffle(keys):
            rng.shuffle(keys)
            return keys

        rounds = []
        for r in range(args.rounds + 1):
            times = {k: [] for k in sides}
            for s in subjects:
                # In a fresh order each time: a call right after another
                # of the same client's finds its code and its memory warm.
                for k in shuffle(order):
                    call = sides[k]
                    t = clock()
                    call(s)
                    times[k].append(clock() - t)
            if r:
                rounds.append({k: statistics.median(v) / 1000 for k, v in times.items()})
        med = {k: statistics.median(r[k] for r in rounds) for k in sides}
        print(f"PostgreSQL, {n:,} facts, {args.calls:,} calls x {args.rounds} rounds: latest p50 read-only "
              f"{med['read-only']:.1f} us, writing {med['writing']:.1f} us, point select {med['point']:.1f} us")
        for k in ("read-only", "writing"):
            print(f"  {k:<10} / point select {statistics.median(r[k] / r['point'] for r in rounds):.2f}")
        print(f"  read-only / writing      {statistics.median(r['read-only'] / r['writing'] for r in rounds):.2f}")
        del reader, writer
    finally:
        conn.execute(f"DROP SCHEMA IF EXISTS {plain} CASCADE")
        conn.close()
        kelno.drop_postgres_schema(args.postgres, schema)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--folder", help="where open_scale_bench.py --keep left its files")
    ap.add_argument("--sizes", default="100000,1000000,5000000")
    ap.add_argument("--calls", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--writing", action="store_true", help="also a writing handle, on a copy")
    ap.add_argument("--private", action="store_true",
                    help="the folder's memories are copies of the caller's own: --writing opens them in place")
    ap.add_argument("--work", default=None, help="where the copies for --writing go (default: a temporary folder)")
    ap.add_argument("--modules", default="", help="name=DIR,... builds to compare; none: the installed one")
    ap.add_argument("--folders", default="", help="name=DIR,... a build's own memories instead of --folder's")
    ap.add_argument("--postgres", help="a server's URL: measure a PostgreSQL memory instead")
    ap.add_argument("--pg-grains", type=int, default=100_000)
    args = ap.parse_args()
    if args.postgres:
        return postgres(args)
    if not args.folder:
        ap.error("--folder or --postgres")
    modules = [tuple(m.split("=", 1)) for m in args.modules.split(",") if m] or [("installed", "")]
    folders = dict(tuple(f.split("=", 1)) for f in args.folders.split(",") if f)
    if args.writing and folders:
        ap.error("--folders reads the builds' own memories read-only: not with --writing")
    print(f"{args.calls:,} latest calls x {args.rounds} rounds x {args.repeat} processes per build; "
          f"builds: {', '.join(name for name, _ in modules)}")
    print(f"  {'grains':>9}  {'handle':<10} {'build':<8} {'latest p50':>12} {'point p50':>12} {'ratio':>8}"
          "  rounds' range")
    for n in (int(s) for s in args.sizes.split(",")):
        path = os.path.join(args.folder, f"kelno-{n}.db")
        base = os.path.join(args.folder, f"baseline-{n}.db")
        if not (os.path.exists(path + ".done") and os.path.exists(base)):
            print(f"  {n:>9,}  not built yet")
            continue
        kinds = [("read-only", path)]
        work = None
        if args.writing and args.private:
            kinds.append(("writing", path))
        elif args.writing:
            # The disk is shared: a copy that would leave less than 20 GB free is not made.
            need = sum(os.path.getsize(f) for f in memory_files(path) if os.path.isfile(f))
            if shutil.disk_usage(args.work or tempfile.gettempdir()).free - need < 20 * 2**30:
                print(f"  {n:>9,}  writing    no copy: it would leave less than 20 GB free")
            else:
                work = tempfile.mkdtemp(prefix="kelno-latest-", dir=args.work)
                kinds.append(("writing", copy_memory(path, work)))
        # Each build's own memory and baseline for the read-only handle.
        own = {name: (os.path.join(folders[name], f"kelno-{n}.db"), os.path.join(folders[name], f"baseline-{n}.db"))
               for name, _ in modules if name in folders}
        try:
            for mode, at in kinds:
                rounds = {name: [] for name, _ in modules}
                for _ in range(args.repeat):
                    for name, module in modules:
                        memory, baseline = own.get(name, (at, base))
                        rounds[name].append(measure(memory, baseline, mode, n, args, module))
                report(n, mode, modules, rounds)
        finally:
            if work:
                shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
