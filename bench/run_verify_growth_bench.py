#!/usr/bin/env python3
"""How run_verify and run_shadow grow with the length of a run on a fixed
plan, both runs in one memory and one process: the smaller run is the
baseline the larger one's times are divided by.

The plan is a ring: a start node fanning out to W memory reads that join
into one node, which loops back to the start a given number of times. Its
shape stays the same; only the number of cycles, and so of effects and
checkpoints, grows (about 500 and about 5,000 effects by default). Beside
each figure the growth of the run's journal read alone (run_grains paged to
its end), which both verbs read once. Then, each in a fresh process, the
memory one run_verify takes: how far it raises the process's peak resident
size over what opening the memory and inspecting the run had already
reached. Prints medians and the ratios; nothing is asserted (target: x10
effects costs at most x11). Beside the wall times, the CPU time of the
verify calls, which a loaded machine disturbs far less.

    python3 bench/run_verify_growth_bench.py [--width 48] [--cycles 10] [--repeat 5]
"""
import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import kelno
from bench_common import median_time, ring_plan


def read_journal(mem, run_id):
    after = 0
    while True:
        page = json.loads(mem.run_grains(run_id, after_seq=after, limit=1024))
        if not page["entries"]:
            return
        after = page["entries"][-1]["seq"]


def median_cpu(fn, repeat):
    """The median CPU time of the calling thread over `repeat` calls: on a
    machine whose cores are all busy, wall time mostly measures the wait."""
    times = []
    for _ in range(repeat):
        t0 = time.thread_time()
        fn()
        times.append(time.thread_time() - t0)
    return statistics.median(times)


def measure(mem, run_id, repeat):
    def verify():
        report = json.loads(mem.run_verify(run_id))
        assert report["verified"], report["steps"][-1]

    def shadow():
        report = json.loads(mem.run_shadow([run_id]))
        assert report["all_consistent"], report

    return {"verify": median_time(verify, repeat), "shadow": median_time(shadow, repeat),
            "journal read": median_time(lambda: read_journal(mem, run_id), repeat),
            "verify cpu": median_cpu(verify, repeat)}


# Run in a child: the peak resident size (KiB) one run_verify adds to what
# the process holds before it. The peak is reset first (clear_refs 5), since
# opening the memory peaks higher than it then holds.
VERIFY_PEAK = """
import json, sys
import kelno
def status(name):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(name + ":"))
mem = kelno.Kelno(sys.argv[1], ns="team", actor="agent:bench")
json.loads(mem.run_inspect(sys.argv[2]))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
assert json.loads(mem.run_verify(sys.argv[2]))["verified"]
print(status("VmHWM") - before)
"""


def verify_peak_kib(path, run_id):
    out = subprocess.run([sys.executable, "-c", VERIFY_PEAK, path, run_id], check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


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
        path = os.path.join(work, "memory.db")
        del mem
        gc.collect()
        peaks = [verify_peak_kib(path, f"ring{cycles}") for cycles in (args.cycles, 10 * args.cycles)]
        print(f"ring of {args.width} reads, {args.cycles} and {10 * args.cycles} cycles:")
        for (effects, row), peak in zip(rows, peaks):
            print(f"  {effects:>6} effects: " + "  ".join(f"{k} {v * 1e3:8.1f} ms" for k, v in row.items()) +
                  f"  verify peak +{peak / 1024:.1f} MiB ({peak * 1024 / effects:.0f} B/effect)")
        print(f"  growth {small} -> {large} effects (x{large / small:.2f}): " +
              "  ".join(f"{k} x{big[k] / base[k]:.2f}" for k in base) + "  | target: verify, shadow at most x11")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
