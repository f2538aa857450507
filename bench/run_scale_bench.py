#!/usr/bin/env python3
"""How the run verbs grow with the length of a run, and the review verbs with
the number of recommendations, in one run.

Runs of many effects: a ring plan, a start node fanning out to W memory
reads that join into one node, which loops back to the start a given number
of times; the plan's shape stays the same, only the number of cycles (and
so of effects and checkpoints) grows. Runs of many supersteps: a chain of N
memory reads, one superstep per node, ending in an approval ask the run
parks on; the resume is timed once the ask is answered. A run started from
Python stops at 1,024 supersteps, its default budget, and run_start takes no
superstep budget: the ring's width is what lets a run reach 100,000 effects,
and a chain longer than the budget is printed as skipped here; the runner's
own options do take one, and bench/run_chain_bench.cpp drives chains of 500
and 5,000 supersteps through them. A size whose drive
would take longer than --size-seconds (estimated from the size before it at
the growth measured so far) is skipped too, with its estimate.

For each size: run_inspect, run_verify, run_shadow and run_resume times,
medians of a few repeats (resume once), then the growth from the smallest
size to each larger one beside the growth of the size itself; the runs of
many effects are inspected once more on a freshly opened handle, as a
dashboard that opens the memory would. Then the review verbs (recommendation, approve_recommendation,
dismiss_recommendation, apply_recommendation, and set_analyzer_config)
among R recommendations, with their growth, beside the listing (recommendations of every status)
and loop_health, which read every recommendation and so grow with R.
Also the bytes the memory file grew by per run. Prints figures and ratios;
nothing is asserted (targets: inspect flat, verify/shadow/resume at most
about linear, review verbs flat, listings about linear).

    python3 bench/run_scale_bench.py [--effects 1000,10000,100000]
        [--supersteps 500,5000] [--recs 10000,100000] [--width 300] [--repeat 3]
        [--size-seconds 900]
"""
import argparse
import gc
import json
import math
import os
import shutil
import statistics
import tempfile
import time
import uuid

import kelno
from bench_common import median_time, ring_plan


def file_bytes(path):
    return sum(os.path.getsize(path + suffix) for suffix in ("", "-wal") if os.path.exists(path + suffix))


def chain_plan(mem, n, tag):
    """n memory reads in a row, then an approval ask the run parks on."""
    nodes = [f"{tag}{i}" for i in range(n)]
    ask = f"{tag}ask"
    mem.add("tool", json.dumps({"tool_name": ask, "kind": "definition", "executor_kind": "client"}))
    plan = {"nodes": nodes + [ask],
            "edges": [{"src": a, "dst": b} for a, b in zip(nodes + [ask], nodes[1:] + [ask])],
            "reads": {node: {"op": "recall", "subject": "u1"} for node in nodes}}
    return mem.add("workflow", json.dumps(plan))


def effects_of(mem, run_id):
    return json.loads(mem.run_inspect(run_id))["journal_entries"]


def measure_run(mem, run_id, repeat, resumable):
    row = {}
    # The first inspection of a run on a memory may read its whole journal
    # once; the ones after it (a dashboard's) are the steady cost.
    row["inspect_first"] = median_time(lambda: mem.run_inspect(run_id), 1)
    row["inspect"] = median_time(lambda: mem.run_inspect(run_id), repeat)

    def verify():
        report = json.loads(mem.run_verify(run_id))
        assert report["verified"], report["steps"][-1]

    row["verify"] = median_time(verify, repeat)
    row["shadow"] = median_time(lambda: mem.run_shadow([run_id]), repeat)
    if resumable:
        asks = json.loads(mem.run_inspect(run_id))["pending_asks"]
        for call_id in asks:
            mem.run_respond(run_id, call_id, json.dumps({"ok": True}), "agent:reviewer")
        t0 = time.perf_counter()
        session = json.loads(mem.run_resume(run_id))
        row["resume"] = time.perf_counter() - t0
        assert "finished" in session, session
    return row


def print_table(title, sizes, rows, keys, skipped):
    print(title)
    print("  size      " + "".join(f"{k:>14}" for k in keys) + f"{'file MB':>10}{'KB/step':>10}")
    for size, row in zip(sizes, rows):
        print(f"  {size:<10}" + "".join(f"{row[k] * 1e3:>12.1f}ms" for k in keys) +
              f"{row['bytes'] / 1e6:>10.1f}{row['bytes'] / 1e3 / row['steps']:>10.1f}")
    for size, reason in skipped:
        print(f"  {size:<10}skipped: {reason}")
    for i in range(1, len(sizes)):
        growth = sizes[i] / sizes[0]
        ratios = "".join(f"{rows[i][k] / rows[0][k]:>13.1f}x" for k in keys)
        print(f"  growth {sizes[0]} -> {sizes[i]} (x{growth:g}):" + ratios +
              f"  storage x{rows[i]['bytes'] / rows[0]['bytes']:.1f}")


def reopened_inspects(mem_path, run_ids, sizes, repeat):
    """The inspections of a dashboard that opens the memory after the runs
    were driven: a fresh handle, its first inspection of each run and the
    steady ones, free of what the driving handle holds from the drives
    (which weighs on the inspections timed on it). Returns the handle."""
    mem = kelno.Kelno(mem_path, ns="team", actor="agent:bench")
    times = [(median_time(lambda: mem.run_inspect(r), 1), median_time(lambda: mem.run_inspect(r), repeat))
             for r in run_ids]
    print("  the same runs inspected on a reopened handle:")
    for size, (first, steady) in zip(sizes, times):
        print(f"  {size:<10}inspect_first {first * 1e3:8.1f}ms  inspect {steady * 1e3:8.1f}ms")
    for i in range(1, len(times)):
        print(f"  growth {sizes[0]} -> {sizes[i]} (x{sizes[i] / sizes[0]:g}): inspect_first "
              f"x{times[i][0] / times[0][0]:.1f}  inspect x{times[i][1] / times[0][1]:.1f}")
    return mem


# A run started from Python has this superstep budget.
DEFAULT_SUPERSTEPS = 1024


def skip_reason(args, sizes, rows, size, supersteps):
    """The reason to skip a run of `size` needing `supersteps`, or None."""
    if supersteps > DEFAULT_SUPERSTEPS:
        return (f"needs {supersteps} supersteps, over the default budget of {DEFAULT_SUPERSTEPS} "
                "(run_start takes no superstep budget; build/dev/bench/run_chain_bench drives longer chains)")
    return too_long(args, sizes, rows, size)


def timed_drive(mem, mem_path, plan, run_id):
    """The run's session, the drive's seconds, and the file's size before it."""
    before = file_bytes(mem_path)
    t0 = time.perf_counter()
    session = json.loads(mem.run_start(plan, run_id))
    return session, time.perf_counter() - t0, before


def too_long(args, sizes, rows, size):
    """The reason to skip `size`, or None: the drive estimated from the
    largest size measured, at the growth measured between the two largest
    (at least linear)."""
    if not rows:
        return None
    exponent = 1.0
    if len(rows) >= 2 and sizes[-1] > sizes[-2] and rows[-2]["drive"] > 0:
        exponent = max(1.0, math.log(rows[-1]["drive"] / rows[-2]["drive"]) / math.log(sizes[-1] / sizes[-2]))
    estimate = rows[-1]["drive"] * (size / sizes[-1]) ** exponent
    if estimate > args.size_seconds:
        return f"its drive would take about {estimate:.0f} s (over --size-seconds {args.size_seconds:g})"
    return None


def run_scale(args, work):
    mem_path = os.path.join(work, "runs.db")
    mem = kelno.Kelno(mem_path, ns="team", actor="agent:bench")
    mem.add_fact("u1", "likes", "tea")

    sizes, rows, skipped = [], [], []
    for target in args.effects:
        cycles = max(1, round(target / (args.width + 2)))
        reason = skip_reason(args, sizes, rows, target, 3 * cycles)
        if reason:
            skipped.append((target, reason))
            continue
        run_id = f"ring{target}"
        session, drive_s, before = timed_drive(mem, mem_path, ring_plan(mem, args.width, cycles, f"e{target}_"),
                                               run_id)
        # The ring ends when its back edge is spent (the run reports a stall).
        assert "finished" in session, session
        row = measure_run(mem, run_id, args.repeat, False)
        row["drive"] = drive_s
        row["bytes"] = file_bytes(mem_path) - before
        row["steps"] = json.loads(mem.run_inspect(run_id))["superstep"] or 1
        row["target"] = target
        sizes.append(effects_of(mem, run_id))
        rows.append(row)
    print_table(f"runs of many effects (ring of {args.width} reads), times per call:", sizes, rows,
                ["drive", "inspect_first", "inspect", "verify", "shadow"], skipped)
    # One handle per memory in a process: the one that drove the runs goes
    # first, and with it whatever it holds from the drives.
    del mem
    gc.collect()
    mem = reopened_inspects(mem_path, [f"ring{row['target']}" for row in rows], sizes, args.repeat)

    sizes, rows, skipped = [], [], []
    for n in args.supersteps:
        reason = skip_reason(args, sizes, rows, n, n + 2)
        if reason:
            skipped.append((n, reason))
            continue
        run_id = f"chain{n}"
        session, drive_s, before = timed_drive(mem, mem_path, chain_plan(mem, n, f"c{n}_"), run_id)
        assert session.get("parked", {}).get("kind") == "requires_action", session
        row = measure_run(mem, run_id, args.repeat, True)
        row["drive"] = drive_s
        row["bytes"] = file_bytes(mem_path) - before
        row["steps"] = n
        sizes.append(n)
        rows.append(row)
    print_table("runs of many supersteps (a chain), times per call:", sizes, rows,
                ["drive", "inspect_first", "inspect", "verify", "shadow", "resume"], skipped)


NOW = 1_700_000_000_000


def rec_fields(i):
    # An executable proposal, so that apply_recommendation runs to the end.
    return {"analyzer": "loop.bench/1", "params_snapshot": {}, "origin": {"kind": "builtin"},
            "target_ref": f"entity:e{i}", "action_kind": "flag", "dedup_key": f"k{i}",
            "summary": {"template_id": "t", "args": {}}, "severity": "low", "destructive": False,
            "rollbackable": True, "confidence": 0.5, "importance": 0.5, "created_at_ms": NOW, "evidence": [],
            "proposal": "cal", "cal": f'ADD fact {{"subject":"e{i}","relation":"flagged","object":"yes"}}'}


def recommendations_memory(path, count):
    """A memory of `count` pending recommendations and a loop state that
    knows every one of them, as a long-running loop's would. The state is
    written as one fact, the form every module reads; at 100,000 its status
    index and creators are about 15 MB, just under the grain limit (a pass
    would also list the audit heads, which no longer fit)."""
    mem = kelno.Kelno(path)
    for first in range(0, count, 5000):
        mem.add_batch(json.dumps([{"grain_type": "fact", "fields": {
            "subject": "rec:" + uuid.uuid4().hex, "relation": "loop_recommendation", "namespace": "kelno-loop",
            "object": json.dumps(rec_fields(first + i))}} for i in range(min(5000, count - first))]))
    hashes = [row["hash"] for row in json.loads(mem.recommendations('{"status":"all"}'))]
    state = {"status_index": {h: "pending" for h in hashes}, "creators": {h: "engine:b" for h in hashes}}
    mem.add_fact("__loop_state__", "state", json.dumps(state, separators=(",", ":")), ns="kelno-loop")
    return mem, hashes


def review_scale(args, work):
    os.environ["KELNO_LOOP_NOW_MS"] = str(NOW)
    results = []
    verbs = ["recommendation", "approve", "dismiss", "apply", "set_config", "listing", "loop_health"]
    for count in args.recs:
        t0 = time.perf_counter()
        mem, hashes = recommendations_memory(os.path.join(work, f"recs{count}.db"), count)
        built = time.perf_counter() - t0
        n = args.repeat
        picks = hashes[:: max(1, len(hashes) // (n * 3 + 1))][: n * 3 + 1]
        # One review first, untimed: the state as the loop itself last wrote it.
        mem.dismiss_recommendation(picks[-1], "warm")
        row = {
            "recommendation": timed_each(lambda h: mem.recommendation(h), picks[:n]),
            "approve": timed_each(lambda h: mem.approve_recommendation(h, "bench"), picks[:n]),
            "dismiss": timed_each(lambda h: mem.dismiss_recommendation(h, "bench"), picks[n:2 * n]),
            "apply": timed_each(lambda h: mem.apply_recommendation(h, "bench"), picks[2 * n:3 * n]),
            "set_config": timed_each(lambda i: mem.set_analyzer_config("loop.tool_failure/1", i % 2 == 0), range(n)),
            "listing": timed_each(lambda _: mem.recommendations('{"status":"all"}'), range(n)),
            "loop_health": timed_each(lambda _: mem.loop_health(), range(n)),
        }
        results.append((count, row))
        print(f"  (built {count} recommendations in {built:.1f} s)", flush=True)
        del mem
    print("review verbs among R recommendations, median ms per call:")
    print(f"  {'R':<10}" + "".join(f"{k:>15}" for k in verbs))
    for count, row in results:
        print(f"  {count:<10}" + "".join(f"{row[k] * 1e3:>15.1f}" for k in verbs))
    for count, row in results[1:]:
        base_count, base = results[0]
        print(f"  growth {base_count} -> {count} (x{count / base_count:g}): " +
              "".join(f"{k} x{row[k] / base[k]:.2f}  " for k in verbs))


def timed_each(fn, items):
    times = []
    for item in items:
        t0 = time.perf_counter()
        fn(item)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--effects", default="1000,10000,100000")
    ap.add_argument("--supersteps", default="500,5000")
    ap.add_argument("--recs", default="10000,100000")
    ap.add_argument("--width", type=int, default=300)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--size-seconds", type=float, default=900.0)
    ap.add_argument("--skip-review", action="store_true")
    ap.add_argument("--skip-runs", action="store_true")
    args = ap.parse_args()
    args.effects = [int(x) for x in args.effects.split(",") if x]
    args.supersteps = [int(x) for x in args.supersteps.split(",") if x]
    args.recs = [int(x) for x in args.recs.split(",") if x]
    work = tempfile.mkdtemp(prefix="kelno-scale-")
    try:
        if not args.skip_runs:
            run_scale(args, work)
        if not args.skip_review:
            review_scale(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
