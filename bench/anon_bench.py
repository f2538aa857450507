#!/usr/bin/env python3
"""Reads under a context-scope egress anonymization policy, seen from Python.

Three memories hold the same 50 facts of one namespace (subjects are person
names, objects are lines of the shared corpus): one with no policy anywhere,
one whose namespace declares {"mode":"egress"} (scope "context"), and, as
the baseline of the same run, a plain sqlite3 table of the same rows read by
key. Measured per call, in microseconds:
  - latest(subject, relation) of one fact;
  - RECALL of the namespace's 50 facts through cal().
Prints p50 and p95 and the ratios between the three; nothing is asserted.

    python3 bench/anon_bench.py [--calls N]
"""
import argparse
import json
import os
import shutil
import sqlite3
import tempfile
import time

import kelno
from bench_common import load_corpus, pct

FACTS = 50
NS = "team"
RECALL = 'RECALL facts WHERE namespace = "team" LIMIT 50'


def timed(fn, calls):
    clock = time.perf_counter_ns
    out = []
    for i in range(calls):
        t0 = clock()
        fn(i)
        out.append((clock() - t0) / 1000.0)
    return out


def rows(lines):
    return [(f"Person Number{i}", "said", line) for i, line in enumerate(lines)]


def kelno_memory(path, facts, policy):
    memory = kelno.Kelno(path, ns=NS)
    memory.add_batch(json.dumps([
        {"grain_type": "fact", "fields": {"subject": s, "relation": r, "object": o}} for s, r, o in facts]))
    if policy is not None:
        memory.set_anon_policy(NS, policy)
    return memory


def measure_kelno(memory, facts, calls):
    def latest(i):
        s, r, _ = facts[i % len(facts)]
        assert memory.latest(s, r) is not None

    def recall(_):
        assert memory.cal(RECALL)

    latest(0)
    recall(0)
    return timed(latest, calls), timed(recall, calls)


def measure_sqlite(path, facts, calls):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE facts(ns TEXT, s TEXT, p TEXT, o TEXT, PRIMARY KEY(ns, s, p))")
    db.executemany("INSERT INTO facts VALUES (?, ?, ?, ?)", [(NS, s, r, o) for s, r, o in facts])
    db.commit()

    def latest(i):
        s, r, _ = facts[i % len(facts)]
        row = db.execute("SELECT s, p, o FROM facts WHERE ns=? AND s=? AND p=?", (NS, s, r)).fetchone()
        json.dumps({"subject": row[0], "relation": row[1], "object": row[2]})

    def recall(_):
        got = db.execute("SELECT s, p, o FROM facts WHERE ns=? LIMIT 50", (NS,)).fetchall()
        json.dumps([{"subject": s, "relation": p, "object": o} for s, p, o in got])

    out = timed(latest, calls), timed(recall, calls)
    db.close()
    return out


def line(name, values):
    return f"{name:<34} p50 {pct(values, 50):9.1f} us   p95 {pct(values, 95):9.1f} us"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    facts = rows(load_corpus(FACTS))
    tmp = tempfile.mkdtemp(prefix="kelno-anon-bench-")
    try:
        plain = kelno_memory(os.path.join(tmp, "plain.db"), facts, None)
        governed = kelno_memory(os.path.join(tmp, "governed.db"), facts, '{"mode":"egress"}')
        sample = json.loads(governed.latest(*facts[0][:2]))["fields"]["subject"]
        assert sample.startswith("[PERSON_"), sample
        results = {
            "no policy": measure_kelno(plain, facts, args.calls),
            "egress policy (context)": measure_kelno(governed, facts, args.calls),
            "plain sqlite3 (baseline)": measure_sqlite(os.path.join(tmp, "base.db"), facts, args.calls),
        }
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{FACTS} facts, {args.calls} calls per figure")
    for index, what in enumerate(("latest of one fact", f"RECALL of {FACTS} facts")):
        print(what)
        for name, figures in results.items():
            print("  " + line(name, figures[index]))
        base = pct(results["plain sqlite3 (baseline)"][index], 50)
        none = pct(results["no policy"][index], 50)
        governed = pct(results["egress policy (context)"][index], 50)
        print(f"  p50 ratios: policy / no policy {governed / none:.2f}x, "
              f"policy / sqlite3 {governed / base:.2f}x, no policy / sqlite3 {none / base:.2f}x")


if __name__ == "__main__":
    main()
