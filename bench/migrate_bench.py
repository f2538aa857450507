#!/usr/bin/env python3
"""Kelno.migrate of each source's export beside add_batch of the same grains.

For every source an export of N records is written in that system's own
layout, imported into a fresh memory with `migrate`, and the grains the
import makes are built by hand and stored into another fresh memory with
`add_batch`, 512 a call (the importers' chunk). Then a one-line import into
a memory of M events, beside add_batch of that one grain into the same
memory. Each figure is the best of --repeat runs. Prints figures and ratios
only; nothing is asserted.

    python3 bench/migrate_bench.py [--records N] [--events M] [--repeat R] [--dir PATH]
"""
import argparse
import hashlib
import json
import os
import shutil
import tempfile
import time

import kelno

CHUNK = 512
T0 = 1_700_000_000_000


def version_key(text):
    return "v:" + hashlib.sha256(text.encode()).hexdigest()[:12]


def fact(subject, relation, text, meta, created_at, **extra):
    fields = {"subject": subject, "relation": relation, "object": version_key(text), "source_type": "import",
              "embedding_text": text, "created_at": created_at, "context": {"content": text, "import": meta}}
    fields.update(extra)
    return {"grain_type": "fact", "fields": fields}


def event(text, created_at, **extra):
    fields = {"content": text, "source_type": "import", "created_at": created_at}
    fields.update(extra)
    return {"grain_type": "event", "fields": fields}


def sentence(i):
    return f"record {i} says the kettle in room {i % 97} was descaled on day {i % 365}"


def jsonl(n):
    payload = "\n".join(json.dumps({"content": sentence(i), "created_at": T0 + i}) for i in range(n))
    return ("jsonl", payload, None), [event(sentence(i), T0 + i) for i in range(n)]


def langgraph(n):
    items, grains = [], []
    for i in range(n):
        ns = ["users", f"u{i % 50}", "memories"]
        items.append({"namespace": ns, "key": f"k{i}", "value": {"content": sentence(i)}, "created_at": T0 + i})
        grains.append(fact(f"langgraph/{'/'.join(ns)}/k{i}", "langgraph_item", sentence(i),
                           {"key": f"k{i}", "prefix": "/".join(ns), "source": "langgraph"}, T0 + i))
        grains[-1]["fields"]["context"]["value"] = {"content": sentence(i)}
    return ("langgraph", "\n".join(json.dumps(it) for it in items), None), grains


def letta(n):
    half = n // 2
    blocks = [{"id": f"block-{i}", "label": f"b{i}", "value": sentence(i)} for i in range(half)]
    messages = [{"role": "user" if i % 2 else "assistant", "created_at": T0 + i,
                 "content": [{"type": "text", "text": sentence(i)}]} for i in range(n - half)]
    agent = {"id": "agent-0", "name": "bench", "block_ids": [b["id"] for b in blocks], "messages": messages}
    grains = [fact(f"/memories/letta/bench/b{i}", "memory_file", sentence(i),
                   {"agent": "bench", "block": f"b{i}", "source": "letta"}, None) for i in range(half)]
    for g in grains:
        del g["fields"]["created_at"]
    grains += [event(m["content"][0]["text"], m["created_at"], session_id="letta/bench", role=m["role"])
               for m in messages]
    return ("letta", json.dumps({"agents": [agent], "blocks": blocks}), None), grains


def zep(n):
    half = n // 2
    edges = [{"uuid": f"e{i}", "fact": sentence(i), "name": "SAYS", "source_node_uuid": f"n{i % 100}",
              "target_node_uuid": f"n{(i + 1) % 100}", "created_at": T0 + i} for i in range(half)]
    episodes = [{"uuid": f"m{i}", "content": sentence(i), "role": "user", "thread_uuid": f"t{i % 10}",
                 "created_at": T0 + i} for i in range(n - half)]
    grains = [fact(f"zep/{e['source_node_uuid']}", "SAYS", e["fact"],
                   {"uuid": e["uuid"], "target_node_uuid": e["target_node_uuid"], "source": "zep"}, e["created_at"])
              for e in edges]
    grains += [event(e["content"], e["created_at"], session_id=f"zep/{e['thread_uuid']}", role="user",
                     context={"import": {"id": e["uuid"], "source": "zep"}}) for e in episodes]
    return ("zep", json.dumps({"edges": edges, "episodes": episodes}), None), grains


def mem0(n):
    # Each memory: an ADD and an UPDATE in the history, and its item in the
    # memories export (whose scope the versions take).
    memories = n // 2
    rows, items, grains = [], [], []
    for i in range(memories):
        first, second = sentence(i), sentence(i) + " again"
        rows.append({"id": f"h{i}a", "memory_id": f"m{i}", "event": "ADD", "new_memory": first,
                     "created_at": T0 + i, "updated_at": None})
        rows.append({"id": f"h{i}b", "memory_id": f"m{i}", "event": "UPDATE", "new_memory": second,
                     "old_memory": first, "created_at": T0 + i, "updated_at": T0 + 10_000_000 + i})
        items.append({"id": f"m{i}", "memory": second, "user_id": "alice", "created_at": T0 + i})
        for text, event_name, at in ((first, "ADD", T0 + i), (second, "UPDATE", T0 + 10_000_000 + i)):
            grains.append(fact(f"mem0/m{i}", "mem0_memory", text,
                               {"id": f"m{i}", "event": event_name, "user_id": "alice", "source": "mem0"}, at,
                               user_id="alice"))
    return ("mem0", json.dumps({"results": items}), json.dumps(rows)), grains


def add_batched(mem, grains):
    for start in range(0, len(grains), CHUNK):
        mem.add_batch(json.dumps(grains[start:start + CHUNK]))


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def compare_sources(work, n, repeat):
    # The best of `repeat` runs of each, each into a fresh memory, the two
    # kinds taking turns: the machine may be shared.
    for make in (jsonl, langgraph, letta, zep, mem0):
        (source, payload, history), grains = make(n)
        t_migrate = t_batch = float("inf")
        for run in range(repeat):
            target = kelno.Kelno(os.path.join(work, f"{source}-migrate-{run}.db"))
            took, report = timed(lambda: target.migrate(source, payload, history=history))
            t_migrate = min(t_migrate, took)
            baseline = kelno.Kelno(os.path.join(work, f"{source}-batch-{run}.db"))
            took, _ = timed(lambda: add_batched(baseline, grains))
            t_batch = min(t_batch, took)
            del target, baseline
        report = json.loads(report)
        written = report["added"] + report["superseded"]
        print(f"{source:10s} migrate {written} grains in {t_migrate:.2f} s ({written / t_migrate:.0f}/s); "
              f"add_batch of {len(grains)} in {t_batch:.2f} s ({len(grains) / t_batch:.0f}/s); "
              f"ratio {t_migrate / t_batch:.2f}x")


def one_line_into_large(work, m, repeat):
    mem = kelno.Kelno(os.path.join(work, "large.db"))
    for start in range(0, m, 10_000):
        mem.add_batch(json.dumps([event(sentence(i), T0 + i) for i in range(start, min(m, start + 10_000))]))
    t_migrate = t_batch = float("inf")
    for run in range(repeat):
        line = json.dumps({"content": f"new line {run} about a descaled kettle", "created_at": T0 - 1 - run})
        t_migrate = min(t_migrate, timed(lambda: mem.migrate("jsonl", line))[0])
        one = json.dumps([event(f"one more line {run} about a kettle", T0 - 100 - run)])
        t_batch = min(t_batch, timed(lambda: mem.add_batch(one))[0])
    print(f"one line into {m} events: migrate {t_migrate * 1000:.1f} ms, add_batch {t_batch * 1000:.1f} ms; "
          f"ratio {t_migrate / t_batch:.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=20_000)
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where the memories are made (default: a temporary folder)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kelno-migrate-", dir=args.dir)
    try:
        compare_sources(work, args.records, args.repeat)
        one_line_into_large(work, args.events, args.repeat)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
