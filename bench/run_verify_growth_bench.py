#!/usr/bin/env python3
"""How run_verify and run_shadow grow with the length of a run on a fixed
plan, both runs in one memory and one process: the smaller run is the
baseline the larger one's times are divided by.

The plan is a ring: a start node fanning out to W memory reads that join
into one node, which loops back to the start a given number of times. Its
shape stays the same; only the number of cycles, and so of effects and
checkpoints, grows (about 500 and about 5,000 effects by default). Beside
each figure the growth of the run's journal read alone (run_grains paged to
its end), which both verbs read once. Prints medians and the ratios; nothing
is asserted (target: x10 effects costs at most x11).

    python3 bench/run_verify_growth_bench.py [--width 48] [--cycles 10] [--repeat 5]
"""
import argparse
import json
import os
import shutil
import tempfile

import kelno
from bench_common import median_time, ring_plan


def read_journal(mem, run_id):
    after = 0
    while True:
        page = json.loads(mem.run_grains(run_id, after_seq=after, limit=1024))
        if not page["entries"]:
            return
        after = page["entries"][-1]["seq"]


def measure(mem, run_id, repeat):
    def verify():
        report = json.loads(mem.run_verify(run_id))
        assert report["verified"], report["steps"][-1]

    def shadow():
        report = json.loads(mem.run_shadow([run_id]))
        assert report["all_consistent"], report

    return {"verify": median_time(verify, repeat), "shadow": median_time(shadow, repeat),
            "journal read": median_time(lambda: read_journal(mem, run_id), repeat)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=48)
    ap.add_argument("--cycles", type=int, default=10, help="cycles of the smaller run; the larger has ten times as many")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kelno-verify-growth-")
    try:
        mem = kelno.Kelno(os.path.join(work, "memory.db"), ns="team", actor="agent:bench")
        mem.add_fact("u1", "likes", "tea")
        rows = []
        for cycles in (args.cycles, 10 * args.cycles):
            run_id = f"ring{cycles}"
            session = json.loads(mem.run_start(ring_plan(mem, args.width, cycles, f"c{cycles}_"), run_id))
            assert "finished" in session, session
            effects = json.loads(mem.run_inspect(run_id))["journal_entries"]
            rows.append((effects, measure(mem, run_id, args.repeat)))
        (small, base), (large, big) = rows
        print(f"ring of {args.width} reads, {args.cycles} and {10 * args.cycles} cycles:")
        for effects, row in rows:
            print(f"  {effects:>6} effects: " + "  ".join(f"{k} {v * 1e3:8.1f} ms" for k, v in row.items()))
        print(f"  growth {small} -> {large} effects (x{large / small:.2f}): " +
              "  ".join(f"{k} x{big[k] / base[k]:.2f}" for k in base) + "  | target: verify, shadow at most x11")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
