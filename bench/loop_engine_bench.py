#!/usr/bin/env python3
"""The loop engine's two costs that grow with a memory: a bare pass over N
new facts beside counting them alone (loop_health, which is the count and
the recommendation listing a pass also pays), and approve_recommendation on
a loop state that holds M recommendations, beside listing them. The clock is
fixed so every round sees the same gates. Prints medians of both sides and
their ratio. Asserts nothing.

    python3 bench/loop_engine_bench.py [--facts 10000] [--recs 10000] [--rounds 3]
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import time
import uuid

import kelno
from bench_common import add_facts

BATCH = 5_000
NOW = 1_700_000_000_000


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def rec_fields(i):
    return {"analyzer": "loop.bench/1", "params_snapshot": {}, "origin": {"kind": "builtin"},
            "target_ref": f"entity:e{i}", "action_kind": "flag", "dedup_key": f"k{i}",
            "summary": {"template_id": "t", "args": {}}, "severity": "low", "destructive": False,
            "rollbackable": True, "confidence": 0.5, "importance": 0.5, "created_at_ms": NOW, "evidence": [],
            "proposal": "data", "data": {"note": i}}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--facts", type=int, default=10_000)
    ap.add_argument("--recs", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    os.environ["KELNO_LOOP_NOW_MS"] = str(NOW)
    work = tempfile.mkdtemp(prefix="loop-bench-")
    try:
        passes, counts = [], []
        for r in range(args.rounds):
            mem = kelno.Kelno(os.path.join(work, f"pass{r}.db"))
            add_facts(mem, args.facts, "f")
            counts.append(timed(mem.loop_health))
            passes.append(timed(mem.loop_run))
            del mem
        p, c = statistics.median(passes), statistics.median(counts)
        print(f"bare pass over {args.facts} facts: {p * 1000:.1f} ms; count alone (loop_health) {c * 1000:.1f} ms; "
              f"ratio {p / c:.2f}")

        mem = kelno.Kelno(os.path.join(work, "recs.db"))
        for first in range(0, args.recs, BATCH):
            mem.add_batch(json.dumps([{"grain_type": "fact", "fields": {
                "subject": "rec:" + uuid.uuid4().hex, "relation": "loop_recommendation", "namespace": "kelno-loop",
                "object": json.dumps(rec_fields(first + i))}} for i in range(min(BATCH, args.recs - first))]))
        listed = json.loads(mem.recommendations('{"status":"all"}'))
        hashes = [row["hash"] for row in listed]
        # A loop state that knows every one of them, as a long-running loop's would.
        state = {"status_index": {h: "pending" for h in hashes},
                 "creators": {h: "engine:loop.bench/1" for h in hashes}}
        mem.add_fact("__loop_state__", "state", json.dumps(state), ns="kelno-loop")
        approvals, listings = [], []
        for h in hashes[:args.rounds]:
            listings.append(timed(lambda: mem.recommendations('{"status":"all"}')))
            approvals.append(timed(lambda h=h: mem.approve_recommendation(h, "bench")))
        a, l = statistics.median(approvals), statistics.median(listings)
        print(f"approve_recommendation with {len(hashes)} recommendations: {a * 1000:.1f} ms; listing them "
              f"{l * 1000:.1f} ms; ratio {a / l:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
