#!/usr/bin/env python3
"""The run driver's own cost per effect, beside the store writes it cannot
avoid, in one run.

A linear plan of N declared memory reads (recall of one subject) is driven
by run_start: every node is one effect with an intent grain and a result
grain, answered inline (no tool process). The baseline adds the same number
of grain pairs with add() on the same memory. Prints the driver's time per
effect, the baseline's time per pair of grains and the ratio. Prints
figures only; nothing is asserted.

    python3 bench/run_drive_bench.py [--nodes 200] [--repeat 3]
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import time

import kelno


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kelno-drive-")
    try:
        mem = kelno.Kelno(os.path.join(work, "memory.db"), ns="team", actor="agent:bench")
        mem.add_fact("u1", "likes", "tea")
        nodes = [f"n{i}" for i in range(args.nodes)]
        plan = {"nodes": nodes,
                "edges": [{"src": a, "dst": b} for a, b in zip(nodes, nodes[1:])],
                "reads": {n: {"op": "recall", "subject": "u1"} for n in nodes}}
        wf = mem.add("workflow", json.dumps(plan))
        drive, pairs = [], []
        for r in range(args.repeat):
            t0 = time.perf_counter()
            session = json.loads(mem.run_start(wf, f"run-{r}"))
            drive.append((time.perf_counter() - t0) / args.nodes)
            assert session.get("finished") == "Completed", session
            t0 = time.perf_counter()
            for i in range(args.nodes):
                mem.add("tool", json.dumps({"tool_name": f"b{r}-{i}", "status": "pending", "input": {"i": i}}))
                mem.add("tool", json.dumps({"tool_name": f"b{r}-{i}", "status": "completed", "tool_content": "{}"}))
            pairs.append((time.perf_counter() - t0) / args.nodes)
        d, p = statistics.median(drive), statistics.median(pairs)
        print(f"{args.nodes} memory-read effects: driver {d * 1e3:.3f} ms per effect | "
              f"add() of two journal-sized grains {p * 1e3:.3f} ms | ratio {d / p:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
