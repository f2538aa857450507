#!/usr/bin/env python3
"""Replaying recorded loop passes, beside running the same passes bare, in
one run.

A memory of N facts (a few hundred of them contradicting pairs, so the
built-in analyzers find something) goes through P recorded loop passes, one
a simulated hour apart (KELNO_LOOP_NOW_MS). The baseline is the time of
those P bare loop_run passes; the figure is one per-pass loop_replay over
all of them (two arms, each re-running every replayable analyzer at every
step). Prints both times and the ratio replay / passes. Prints figures only;
nothing is asserted (target: replay under 3x the passes).

    python3 bench/loop_replay_bench.py [--facts 10000] [--passes 30]
"""
import argparse
import json
import os
import shutil
import tempfile
import time

import kelno

HOUR = 3_600_000
START = 1_800_000_000_000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--facts", type=int, default=10_000)
    ap.add_argument("--passes", type=int, default=30)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kelno-replay-")
    try:
        mem = kelno.Kelno(os.path.join(work, "memory.db"), ns="team", actor="agent:bench")
        rows = []
        for i in range(args.facts):
            if i % 50 == 0:
                rows.append({"grain_type": "fact",
                             "fields": {"subject": f"user{i}", "relation": "lives_in", "object": "Lyon"}})
            rows.append({"grain_type": "fact",
                         "fields": {"subject": f"user{i}", "relation": "lives_in" if i % 50 == 0 else "note",
                                    "object": f"value {i}"}})
        mem.add_batch(json.dumps(rows))
        t0 = time.perf_counter()
        for p in range(args.passes):
            os.environ["KELNO_LOOP_NOW_MS"] = str(START + p * HOUR)
            mem.loop_run(full_sweep=True)
        passes = time.perf_counter() - t0
        os.environ["KELNO_LOOP_NOW_MS"] = str(START + args.passes * HOUR)
        t0 = time.perf_counter()
        report = json.loads(mem.loop_replay())
        replay = time.perf_counter() - t0
        print(f"facts {args.facts}, passes {args.passes}, replay steps {len(report['steps'])}")
        print(f"{args.passes} bare loop_run passes: {passes:.3f} s")
        print(f"loop_replay over them:        {replay:.3f} s")
        print(f"ratio replay / passes:        {replay / passes:.2f} (target under 3)")
        mem.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
