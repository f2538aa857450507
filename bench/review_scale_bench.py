#!/usr/bin/env python3
"""What one review costs beside many recommendations: recommendation(hash)
with a whole address, approve_recommendation and dismiss_recommendation,
each timed on a memory holding N recommendations and on one holding ten
times as many, in the same run. The loop state knows every recommendation
(a status and a creator each), as a long-running loop's does, and is laid
out by the engine's own writer. Prints the medians at both sizes and their
ratios (the larger over the smaller), with each median's middle half
(25th to 75th percentile) so a noisy disk shows as a wide spread rather than
as a ratio; nothing is asserted. Each verb's first call on each memory is
made before its timed calls (the first dismissal, say, is the first to strike
a cooldown), and the rounds are many because a call's commit waits on the
disk, whose time varies call by call far more than the work does.

The same lookup on a state still stored inline (as states were before they
were split into parts, until their next write) is printed beside it.

    python3 bench/review_scale_bench.py [--recs 5000] [--scale 10] [--rounds 101]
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


def memory_with(path, n):
    """A memory of n recommendations and an inline loop state that knows each; their addresses."""
    mem = kelno.Kelno(path)
    for first in range(0, n, BATCH):
        mem.add_batch(json.dumps([{"grain_type": "fact", "fields": {
            "subject": "rec:" + uuid.uuid4().hex, "relation": "loop_recommendation", "namespace": "kelno-loop",
            "object": json.dumps(rec_fields(first + i))}} for i in range(min(BATCH, n - first))]))
    hashes = [row["hash"] for row in json.loads(mem.recommendations('{"status":"all"}'))]
    state = {"status_index": {h: "pending" for h in hashes},
             "creators": {h: "engine:loop.bench/1" for h in hashes}}
    mem.add_fact("__loop_state__", "state", json.dumps(state), ns="kelno-loop")
    return mem, hashes


def measure(work, sizes, rounds):
    """Per size, the median of each call; the two memories take turns call by
    call, so a busy machine weighs on both alike."""
    memories = [memory_with(os.path.join(work, f"recs{n}.db"), n) for n in sizes]
    picks = [iter(hashes) for _, hashes in memories]
    times = [{"lookup": [], "approve": [], "dismiss": [], "inline lookup": []} for _ in sizes]

    def each(name, call, rounds=rounds):
        for (mem, _), pick in zip(memories, picks):
            call(mem, next(pick))
        for _ in range(rounds):
            for (mem, _), pick, out in zip(memories, picks, times):
                h = next(pick)
                out[name].append(timed(lambda: call(mem, h)))

    # Reads the whole state each time: fewer rounds suffice to show it.
    each("inline lookup", lambda mem, h: mem.recommendation(h), rounds=min(rounds, 25))
    # The first review writes the state as the engine lays it out.
    for (mem, _), pick in zip(memories, picks):
        mem.approve_recommendation(next(pick), "bench")
    each("lookup", lambda mem, h: mem.recommendation(h))
    each("approve", lambda mem, h: mem.approve_recommendation(h, "bench"))
    each("dismiss", lambda mem, h: mem.dismiss_recommendation(h, "bench"))
    return [{name: middle(values) for name, values in out.items()} for out in times]


def middle(values):
    """(25th percentile, median, 75th percentile)."""
    q1, median, q3 = statistics.quantiles(values, n=4)
    return q1, statistics.median(values), q3


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--recs", type=int, default=5_000)
    ap.add_argument("--scale", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=101)
    args = ap.parse_args()
    os.environ["KELNO_LOOP_NOW_MS"] = str(NOW)
    work = tempfile.mkdtemp(prefix="review-bench-")
    try:
        small, large = measure(work, (args.recs, args.recs * args.scale), args.rounds)
        def ms(q):
            return f"{q[1] * 1000:.2f} ms ({q[0] * 1000:.2f}-{q[2] * 1000:.2f})"

        for name in small:
            print(f"{name}: {ms(small[name])} beside {args.recs} recommendations, "
                  f"{ms(large[name])} beside {args.recs * args.scale}; ratio {large[name][1] / small[name][1]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
