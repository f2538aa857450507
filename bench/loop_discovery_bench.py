#!/usr/bin/env python3
"""One loop pass with the discovery leg over a large memory, beside the same
pass without a model, in one run.

A memory of N grains (facts, observations and failed tool calls) is given
one full-sweep loop_run with a local fake model (a script answering the
probe, an empty discover reply) and one without any model. The discovery
leg's cost is the difference: the evidence bundle's reads and the request.
Prints both times and their ratio. Prints figures only; nothing is asserted
(target: the discovery pass under 2 s at 100,000 grains).

    python3 bench/loop_discovery_bench.py [--grains 100000]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

import kelno

MODEL = r'''
import json, sys
request = json.loads(sys.stdin.read())
if request.get("op") == "probe":
    print(json.dumps({"model": "bench-model"}))
else:
    print(json.dumps({"recommendations": []}))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grains", type=int, default=100_000)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kelno-discover-")
    try:
        script = os.path.join(work, "model.py")
        with open(script, "w") as f:
            f.write(MODEL)
        os.environ["KELNO_LOOP_NOW_MS"] = "1800000000000"
        timings = {}
        for label in ("bare", "discovery"):
            mem = kelno.Kelno(os.path.join(work, f"{label}.db"), ns="team", actor="agent:bench")
            batch = []
            for i in range(args.grains):
                if i % 3 == 0:
                    batch.append({"grain_type": "fact",
                                  "fields": {"subject": f"s{i}", "relation": "note", "object": f"value {i}"}})
                elif i % 3 == 1:
                    batch.append({"grain_type": "observation",
                                  "fields": {"observer_id": "agent", "content": f"saw {i}"}})
                else:
                    batch.append({"grain_type": "tool",
                                  "fields": {"tool_name": "fetch", "is_error": i % 9 == 2, "content": f"r{i}"}})
                if len(batch) == 5000:
                    mem.add_batch(json.dumps(batch))
                    batch = []
            if batch:
                mem.add_batch(json.dumps(batch))
            t0 = time.perf_counter()
            if label == "bare":
                mem.loop_run(full_sweep=True)
            else:
                mem.loop_run(full_sweep=True, llm_cmd=f"{sys.executable} {script}")
            timings[label] = time.perf_counter() - t0
            mem.close()
        print(f"grains {args.grains}")
        print(f"pass without a model:   {timings['bare']:.3f} s")
        print(f"pass with discovery:    {timings['discovery']:.3f} s")
        print(f"ratio discovery / bare: {timings['discovery'] / timings['bare']:.2f}")
        print(f"discovery leg alone:    {timings['discovery'] - timings['bare']:.3f} s (target: pass under 2 s)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
