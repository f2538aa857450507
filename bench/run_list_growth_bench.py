#!/usr/bin/env python3
"""What run_list costs as the harness namespace grows: with other records
there (outcomes, markers, broker records: here host facts written into
the namespace in batches) and with more runs. Each should cost the window
it lists from, not the namespace behind it.

For each size N (1k and 100k other records by default; runs up to
--max-runs, since each is a real start) a memory holds three runs and N
other harness records, or N runs; a fresh process opens it and times
run_list() with the default limit (median of --repeat). The baseline, in
the same run and process kind: the same call on a memory of the three runs
alone. Growth is each time over the smallest size's, beside N's growth.

Both backends: a memory file, and with --postgres URL (scripts/pg-start
prints one) a schema of its own there, dropped at the end.

    python3 bench/run_list_growth_bench.py [--sizes 1000,100000]
        [--runs 1000,10000] [--repeat 11] [--postgres URL] [--no-file]
"""
import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

import kelno
from bench_common import median_time as timed

BATCH = 1000


def plan(mem):
    mem.add("tool", json.dumps({"tool_name": "gate", "kind": "definition", "executor_kind": "client"}))
    return mem.add("workflow", json.dumps({"nodes": ["gate"], "edges": []}))


def others(address, count):
    harness = kelno.Kelno(address, ns="agent:harness", actor="agent:bench")
    for first in range(0, count, BATCH):
        harness.add_batch(json.dumps([{"type": "fact", "fields": {
            "subject": f"note:{first + i}", "relation": "mg:note", "object": "x"}}
            for i in range(min(BATCH, count - first))]))
    del harness
    gc.collect()


def memory(address, runs, other):
    mem = kelno.Kelno(address, ns="team", actor="agent:bench")
    wf = plan(mem)
    for i in range(runs):
        mem.run_start(wf, f"r{i}")
    del mem
    gc.collect()
    others(address, other)


def listed_ms(address, repeat):
    """run_list's median in a fresh process, in ms."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--list", address, str(repeat)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout)


def list_main(address, repeat):
    mem = kelno.Kelno(address, ns="team", actor="agent:dashboard")
    assert json.loads(mem.run_list())
    print(timed(lambda: mem.run_list(), repeat) * 1e3)


def measure(label, make_address, sizes, runs, repeat):
    base_address = make_address("base")
    memory(base_address, 3, 0)
    rows = []
    for kind, counts in (("other records", sizes), ("runs", runs)):
        for n in counts:
            address = make_address(f"{kind[0]}{n}")
            if kind == "other records":
                memory(address, 3, n)
            else:
                memory(address, n, 0)
            rows.append((kind, n, listed_ms(address, repeat), listed_ms(base_address, repeat)))
            print(f"  ({label}: {kind} {n} done)", flush=True)
    print(f"{label}: run_list() median ms [baseline: three runs alone, same run]")
    for kind, n, ms, base in rows:
        print(f"  {kind:>14} {n:>8}: {ms:8.2f} [{base:.2f}]")
    for kind in ("other records", "runs"):
        mine = [r for r in rows if r[0] == kind]
        if len(mine) > 1:
            (_, n0, t0, b0), (_, n1, t1, b1) = mine[0], mine[-1]
            print(f"  growth {kind} {n0} -> {n1} (x{n1 / n0:.0f}): x{t1 / t0:.2f}  baseline x{b1 / b0:.2f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--list":
        list_main(sys.argv[2], int(sys.argv[3]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,100000")
    ap.add_argument("--runs", default="1000,10000")
    ap.add_argument("--repeat", type=int, default=11)
    ap.add_argument("--postgres", help="a PostgreSQL URL (scripts/pg-start prints one)")
    ap.add_argument("--no-file", action="store_true")
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",") if x]
    runs = [int(x) for x in args.runs.split(",") if x]
    if not args.no_file:
        work = tempfile.mkdtemp(prefix="kelno-run-list-")
        try:
            measure("file", lambda name: os.path.join(work, name + ".db"), sizes, runs, args.repeat)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if args.postgres:
        schemas = []

        def schema_url(name):
            schema = f"bench_run_list_{uuid.uuid4().hex[:8]}_{name}"
            schemas.append(schema)
            return args.postgres + ("&" if "?" in args.postgres else "?") + "schema=" + schema

        try:
            measure("postgres", schema_url, sizes, runs, args.repeat)
        finally:
            gc.collect()
            for schema in schemas:
                kelno.drop_postgres_schema(args.postgres, schema)


if __name__ == "__main__":
    main()
