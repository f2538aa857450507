#!/usr/bin/env python3
"""Verifying a recorded run by replay, beside reading the same run's journal
alone, in one run; and inspecting a long run.

A linear plan of N declared memory reads is driven by run_start, so the run
has N supersteps, each closed by a checkpoint. run_verify replays every
checkpoint; the baseline pages the run's whole journal with run_grains,
which is the read verification cannot avoid. Prints medians, the ratio
verify / read, and the inspect time of a second run of M effects (the
first inspection of a run, which may read its journal once, and the ones
after it). Prints figures only; nothing is asserted (targets: verify of 500
supersteps under 0.5 s, inspect of 1,000 effects under 20 ms).

    python3 bench/run_verify_bench.py [--supersteps 500] [--effects 1000] [--repeat 5]
"""
import argparse
import json
import os
import shutil
import tempfile

import kelno
from bench_common import median_time


def linear_plan(mem, prefix, n):
    nodes = [f"{prefix}{i}" for i in range(n)]
    plan = {"nodes": nodes,
            "edges": [{"src": a, "dst": b} for a, b in zip(nodes, nodes[1:])],
            "reads": {node: {"op": "recall", "subject": "u1"} for node in nodes}}
    return mem.add("workflow", json.dumps(plan))


def drive(mem, plan, run_id):
    session = json.loads(mem.run_start(plan, run_id))
    assert session.get("finished") == "Completed", session


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--supersteps", type=int, default=500)
    ap.add_argument("--effects", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kelno-verify-")
    try:
        mem = kelno.Kelno(os.path.join(work, "memory.db"), ns="team", actor="agent:bench")
        mem.add_fact("u1", "likes", "tea")
        drive(mem, linear_plan(mem, "s", args.supersteps), "long")
        drive(mem, linear_plan(mem, "e", args.effects), "wide")

        def verify():
            report = json.loads(mem.run_verify("long"))
            assert report["verified"], report

        def read_journal():
            after = 0
            while True:
                page = json.loads(mem.run_grains("long", after_seq=after, limit=1024))
                if not page["entries"]:
                    return
                after = page["entries"][-1]["seq"]

        verify_s = median_time(verify, args.repeat)
        load_s = median_time(read_journal, args.repeat)
        first_s = median_time(lambda: mem.run_inspect("wide"), 1)
        inspect_s = median_time(lambda: mem.run_inspect("wide"), args.repeat)
        print(f"verify of {args.supersteps} supersteps: {verify_s * 1e3:.1f} ms | "
              f"journal read alone (run_grains): {load_s * 1e3:.1f} ms | ratio {verify_s / load_s:.2f} "
              f"| target < 500 ms")
        print(f"run_inspect of {args.effects} effects: first {first_s * 1e3:.1f} ms, then {inspect_s * 1e3:.1f} ms "
              f"| target < 20 ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
