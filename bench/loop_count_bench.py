#!/usr/bin/env python3
"""What a loop pass pays to count what is new, as the memory's history
grows: loop_health (the count a pass's gates use) right after a pass, with
the same few new facts, on a memory of a small and of a large history. The
small history is the baseline; the ratio says how the count grows with what
came before the last pass.

Beside it, supersede against add_fact on the same memory (a host's new
version of a grain is checked against the records only the run machinery
may replace): the ratio of their medians.

Prints figures only; nothing is asserted.

    python3 bench/loop_count_bench.py [--small 1000] [--large 50000] [--new 50] [--rounds 5]
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import time

import kelno
from bench_common import add_facts


def health_after_pass(history, new, rounds):
    """Median seconds of loop_health over `new` facts after a pass over
    `history` facts."""
    folder = tempfile.mkdtemp()
    try:
        mem = kelno.Kelno(os.path.join(folder, "m.db"))
        add_facts(mem, history, "old")
        os.environ["KELNO_LOOP_NOW_MS"] = str(int(time.time() * 1000) + 1)
        mem.loop_run()
        time.sleep(0.01)
        add_facts(mem, new, "new")
        times = []
        for _ in range(rounds):
            t = time.perf_counter()
            counted = json.loads(mem.loop_health())["grains_since_run"]
            times.append(time.perf_counter() - t)
        assert counted == new, counted
        return statistics.median(times)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def supersede_beside_add(n):
    folder = tempfile.mkdtemp()
    try:
        mem = kelno.Kelno(os.path.join(folder, "m.db"))
        heads = [mem.add_fact(f"s{i}", "likes", "tea") for i in range(n)]
        adds, supersedes = [], []
        for i, head in enumerate(heads):
            t = time.perf_counter()
            mem.add_fact(f"t{i}", "likes", "tea")
            adds.append(time.perf_counter() - t)
            fields = json.dumps({"subject": f"s{i}", "relation": "likes", "object": "cake"})
            t = time.perf_counter()
            mem.supersede(head, "fact", fields)
            supersedes.append(time.perf_counter() - t)
        return statistics.median(adds), statistics.median(supersedes)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--large", type=int, default=50_000)
    ap.add_argument("--new", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--writes", type=int, default=300)
    args = ap.parse_args()
    small = health_after_pass(args.small, args.new, args.rounds)
    large = health_after_pass(args.large, args.new, args.rounds)
    print(f"loop_health, {args.new} new facts after {args.small:,} before the pass: {small * 1000:.2f} ms")
    print(f"loop_health, {args.new} new facts after {args.large:,} before the pass: {large * 1000:.2f} ms")
    print(f"  ratio large/small: {large / small:.2f} (history x{args.large / args.small:.0f})")
    add, sup = supersede_beside_add(args.writes)
    print(f"add_fact {add * 1000:.3f} ms, supersede {sup * 1000:.3f} ms (medians of {args.writes}); "
          f"supersede/add {sup / add:.2f}")


if __name__ == "__main__":
    main()
