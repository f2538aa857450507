#!/usr/bin/env python3
"""What the verbs a host calls over and over while it drives a run cost as
the run's journal grows: inspect, answer an ask, steer, pause, page the
journal, trace and list. Each should cost what it answers, not the length
of the journal behind it.

One run is driven round a gated ring: an approval ask, then a start node
fanning out to W memory reads that join and lead back to the ask. Each round
the host answers the ask and resumes, as a dashboard-driven agent does, so
the plan stays the same and only the journal grows (about W + 3 entries a
round). When the journal passes each size (1k, 10k, 100k entries by
default) the driver lets go of the memory and a fresh process opens it and
times every verb (median of --repeat calls), as a dashboard or a second
agent would: the driver's own heap, churned by its drives, slows every call
made in it whatever the call reads (printed apart, for the inspection, as
"inspect in driver"). Beside each verb, in the same process and memory, two
baselines: the same verb on a new run of the same plan parked at its first
ask (a journal of one entry), and a point select of one journal row
(run_grains of the newest row alone). The growth printed for each verb is
its time at each size over its time at the smallest, beside the journal's
own growth; a verb that costs what it answers stays near x1.

The verbs: run_inspect; run_respond of an ask the run does not have (the
refusal, which still reads the run) and of the real one (one call a size,
so noisier); run_input; run_pause (the request, then
the repeats that find it open); run_grains of the first page (64 rows) and
of the newest row; run_trace; run_list; run_oversight_report of the run.
run_resume, the drive of one round, is printed twice: in the driver (the
round that passed the size), and in the fresh process ("resume fresh",
beside the same round of the one-entry run). It reads the run from its
newest checkpoint and drives W effects, so it is the round's work rather
than a read.

Both backends: a memory file, and with --postgres URL (scripts/pg-start
prints one) a schema of its own there, dropped at the end.

    python3 bench/run_reads_growth_bench.py [--sizes 1000,10000,100000]
        [--width 1000] [--repeat 5] [--postgres URL] [--no-file]
"""
import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

import kelno
from bench_common import median_time as timed


def gated_ring(mem, width, rounds):
    """ask -> start -> r0..r{width-1} -> join -> ask, `rounds` times round."""
    mem.add_fact("u1", "likes", "tea")
    mem.add("tool", json.dumps({"tool_name": "gate", "kind": "definition", "executor_kind": "client"}))
    reads = [f"r{i}" for i in range(width)]
    edges = ([{"src": "gate", "dst": "start"}] + [{"src": "start", "dst": r} for r in reads] +
             [{"src": r, "dst": "join"} for r in reads] + [{"src": "join", "dst": "gate", "max_cycles": rounds}])
    nodes = ["gate", "start"] + reads + ["join"]
    plan = {"nodes": nodes, "edges": edges,
            "reads": {n: {"op": "recall", "subject": "u1"} for n in nodes if n != "gate"}}
    return mem.add("workflow", json.dumps(plan))


def refused(fn):
    def call():
        try:
            fn()
        except ValueError as error:
            assert str(error).startswith("RUN-E011"), error
            return
        raise AssertionError("not refused")
    return call


def newest_seq(mem, run_id):
    after = 0
    while True:
        page = json.loads(mem.run_grains(run_id, after_seq=after, limit=1024))
        if page["next_after_seq"] is None:
            return page["entries"][-1]["seq"] if page["entries"] else after
        after = page["next_after_seq"]


def read_verbs(mem, run_id, repeat):
    """Each read verb's median time on `run_id`, which is parked on its ask."""
    tail = newest_seq(mem, run_id) - 1
    row = {
        "inspect": timed(lambda: mem.run_inspect(run_id), repeat),
        "respond refused": timed(refused(lambda: mem.run_respond(run_id, "no-such-ask", "{}", "user:bob")), repeat),
        "input": timed(lambda: mem.run_input(run_id, "steer"), repeat),
        "grains first": timed(lambda: mem.run_grains(run_id, after_seq=0, limit=64), repeat),
        "row select": timed(lambda: mem.run_grains(run_id, after_seq=tail, limit=1), repeat),
        "trace": timed(lambda: mem.run_trace(run_id, limit=64), repeat),
        "list": timed(lambda: mem.run_list(), repeat),
        "oversight": timed(lambda: mem.run_oversight_report(run_id), repeat),
    }
    t0 = time.perf_counter()
    first = json.loads(mem.run_pause(run_id, "bench"))
    row["pause request"] = time.perf_counter() - t0
    assert first["already"] is False, first
    row["pause again"] = timed(lambda: mem.run_pause(run_id, "bench"), repeat)
    return row


def answer(mem, run_id):
    """Answers the run's one pending ask; the seconds the answer took."""
    (ask,) = json.loads(mem.run_inspect(run_id))["pending_asks"]
    t0 = time.perf_counter()
    mem.run_respond(run_id, ask, '{"ok": true}', "user:bob")
    return time.perf_counter() - t0


def resume_to_ask(mem, run_id):
    """Resumes until the run is parked on its ask again (a pause requested
    by the measurement parks it once first); the seconds of the drive that
    reached the ask."""
    while True:
        t0 = time.perf_counter()
        session = json.loads(mem.run_resume(run_id))
        spent = time.perf_counter() - t0
        if "finished" in session:
            raise AssertionError(f"the ring ended early: {session}")
        if session["parked"]["asks"]:
            return spent


def dashboard(address, wf, index, repeat):
    """The verbs timed in a fresh process on the long run and on a new short
    one (row, baseline)."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--dashboard", address, wf, str(index),
                          str(repeat)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def dashboard_main(address, wf, index, repeat):
    mem = kelno.Kelno(address, ns="team", actor="agent:dashboard")
    # One round answered and driven here first, as a second agent that
    # takes the run over would, before the reads leave a pause open.
    row = {"respond": answer(mem, "long"), "resume fresh": resume_to_ask(mem, "long")}
    row.update(read_verbs(mem, "long", repeat))
    # A new short run each size: the last one's pause is still open.
    short = f"short{index}"
    assert "parked" in json.loads(mem.run_start(wf, short))
    base = {"respond": answer(mem, short), "resume fresh": resume_to_ask(mem, short)}
    base.update(read_verbs(mem, short, repeat))
    print(json.dumps([row, base]))


def measure(label, address, sizes, width, repeat):
    mem = kelno.Kelno(address, ns="team", actor="agent:bench")
    rounds = sizes[-1] // (width + 3) + 2
    wf = gated_ring(mem, width, rounds)
    assert "parked" in json.loads(mem.run_start(wf, "long"))
    rows = []
    built = time.perf_counter()
    for size in sizes:
        resume_s = 0.0
        while (entries := json.loads(mem.run_inspect("long"))["journal_entries"]) < size:
            answer(mem, "long")
            resume_s = resume_to_ask(mem, "long")
        in_driver = timed(lambda: mem.run_inspect("long"), repeat)
        # One handle per memory at a time: the driver lets go while the
        # dashboard has it.
        del mem
        gc.collect()
        row, base = dashboard(address, wf, len(rows), repeat)
        mem = kelno.Kelno(address, ns="team", actor="agent:bench")
        # The dashboard drove a round and left the run parked on its next
        # ask, a pause requested: the drive goes on from there.
        row["resume"], row["inspect in driver"] = resume_s, in_driver
        rows.append((entries, row, base))
        print(f"  ({label}: {entries} entries after {time.perf_counter() - built:.0f} s)", flush=True)
    print_table(label, width, rows)


def print_table(label, width, rows):
    verbs = list(rows[0][1])
    print(f"{label}: gated ring of {width} reads; median ms per call on the long run "
          "[and on the one-entry run of the same plan]")
    print(f"  {'verb':<16}" + "".join(f"{entries:>22}" for entries, _, _ in rows))
    for verb in verbs:
        cells = []
        for _, row, base in rows:
            shown = f"{row[verb] * 1e3:.2f}"
            if verb in base:
                shown += f" [{base[verb] * 1e3:.2f}]"
            cells.append(f"{shown:>22}")
        print(f"  {verb:<16}" + "".join(cells))
    small = rows[0]
    for entries, row, base in rows[1:]:
        print(f"  growth {small[0]} -> {entries} entries (x{entries / small[0]:.1f}):")
        print("    " + "  ".join(f"{verb} x{row[verb] / small[1][verb]:.2f}" for verb in verbs if small[1][verb] > 0))
        print("    baseline (one-entry run): " +
              "  ".join(f"{verb} x{base[verb] / small[2][verb]:.2f}" for verb in base if small[2][verb] > 0))
    print("  respond, resume fresh: one call a size; resume: one call a size, in the driver (the round that "
          f"passed it); each resume drives a round of {width} reads")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--dashboard":
        address, wf, index, repeat = sys.argv[2:6]
        dashboard_main(address, wf, int(index), int(repeat))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--width", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--postgres", help="a PostgreSQL URL (scripts/pg-start prints one)")
    ap.add_argument("--no-file", action="store_true")
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",") if x]
    if not args.no_file:
        work = tempfile.mkdtemp(prefix="kelno-run-reads-")
        try:
            measure("file", os.path.join(work, "memory.db"), sizes, args.width, args.repeat)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if args.postgres:
        schema = "bench_run_reads_" + uuid.uuid4().hex[:10]
        url = args.postgres + ("&" if "?" in args.postgres else "?") + "schema=" + schema
        try:
            measure("postgres", url, sizes, args.width, args.repeat)
        finally:
            gc.collect()
            kelno.drop_postgres_schema(args.postgres, schema)


if __name__ == "__main__":
    main()
