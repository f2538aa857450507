#!/usr/bin/env python3
"""An age sweep on a PostgreSQL memory beside a writer in another process.

At each memory size (--sizes, facts written beside the swept ones), a fresh
memory gets that many recent facts and --old old ones in one namespace;
a writer process then calls add_fact without pause while this process runs
forget_older_than on the old facts, --sweeps times (each sweep takes its own
share of them). Prints per size the median sweep time and the writer's
longest call that overlapped a sweep (its wait behind the sweep), and both
as ratios to the smallest size, which is the baseline of the run. Asserts
nothing.

    KELNO_TEST_PG_URL=postgresql://… python3 bench/postgres_sweep_bench.py \
        [--sizes 5000,25000,100000] [--old 900] [--sweeps 3]

Without KELNO_TEST_PG_URL the script starts nothing and says so; scripts/pg-start
prints a URL for a throwaway server.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import kelno

# The sweep test's facts and writer, so that both measure the same load.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
from sweep_writer import OLD, WRITER, add_facts, longest_overlaps  # noqa: E402


def with_schema(url, schema):
    return url + ("&" if "?" in url else "?") + "schema=" + schema


def measure(url, others, old, sweeps):
    """The sweep times and, per sweep, the writer's longest overlapping call."""
    memory = kelno.Kelno(url, ns="team")
    add_facts(memory, others, old, int(time.time() * 1000) - 10**6)
    with tempfile.TemporaryDirectory() as tmp:
        stop = os.path.join(tmp, "stop")
        writer = subprocess.Popen([sys.executable, "-c", WRITER, url, stop], stdout=subprocess.PIPE, text=True)
        assert writer.stdout.readline().strip() == "ready"
        windows = []
        for k in range(1, sweeps + 1):
            t0 = time.monotonic()
            memory.forget_older_than(OLD + old * k // sweeps, ns="team")
            windows.append((t0, time.monotonic()))
            time.sleep(0.2)
        open(stop, "w").close()
        calls = json.loads(writer.stdout.readline())
        writer.wait()
    waits = longest_overlaps(calls, windows)
    return [w1 - w0 for w0, w1 in windows], waits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="5000,25000,100000")
    parser.add_argument("--old", type=int, default=900)
    parser.add_argument("--sweeps", type=int, default=3)
    args = parser.parse_args()
    server = os.environ.get("KELNO_TEST_PG_URL")
    if not server:
        print("KELNO_TEST_PG_URL is not set; nothing measured")
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    rows = []
    for size in sizes:
        schema = "bench_sweep_" + uuid.uuid4().hex[:10]
        try:
            sweep, waits = measure(with_schema(server, schema), size, args.old, args.sweeps)
        finally:
            kelno.drop_postgres_schema(server, schema)
        rows.append((size, statistics.median(sweep), statistics.median(waits), max(waits)))
    base = rows[0]
    print("%d old facts swept in %d sweeps beside N others, a writer adding facts meanwhile" % (args.old, args.sweeps))
    print("%10s %12s %14s %14s %10s %10s" % ("N", "sweep ms", "wait ms (med)", "wait ms (max)", "sweep x", "wait x"))
    for size, sweep, wait, worst in rows:
        print("%10d %12.1f %14.1f %14.1f %10.2f %10.2f" % (size, sweep * 1e3, wait * 1e3, worst * 1e3,
                                                            sweep / base[1], wait / max(base[2], 1e-9)))


if __name__ == "__main__":
    main()
