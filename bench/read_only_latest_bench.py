#!/usr/bin/env python3
"""latest on a read-only handle beside a writer process that commits without
pause: subjects the reader loaded when it opened (the baseline, the path every
known term took before; shaped as the fresh ones, beside a corpus of
--grains others) against subjects the writer first wrote after the
reader opened, on their first read (looked up in the file) and once learned
(a cache hit like the baseline's). Each round opens a new reader, has the
writer add fresh subjects, then times the three call by call, interleaved.
Prints p50 and p95 of each and the ratios to the baseline. Asserts nothing.

    python3 bench/read_only_latest_bench.py [--grains 20000] [--calls 5000] [--rounds 3]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import kelno
from bench_common import CORPUS, load_corpus, pct

BATCH = 10_000

# Writes the fresh subjects it is asked for, and between requests keeps
# committing small batches of other subjects.
WRITER = r'''
import json, select, sys, kelno
memory = kelno.Kelno(sys.argv[1])
noise = 0
print("ready", flush=True)
while True:
    if select.select([sys.stdin], [], [], 0)[0]:
        line = sys.stdin.readline()
        if not line:
            break
        prefix, count = json.loads(line)
        memory.add_batch(json.dumps([{"grain_type": "fact", "fields": {"subject": "%s-%d" % (prefix, i),
                                      "relation": "text", "object": "fresh %d" % i}} for i in range(count)]))
        print("done", flush=True)
        continue
    memory.add_batch(json.dumps([{"grain_type": "fact", "fields": {"subject": "noise-%d" % (noise + i),
                                  "relation": "text", "object": "noise"}} for i in range(20)]))
    noise += 20
'''


def line(name, values, base=None):
    p50, p95 = pct(values, 50), pct(values, 95)
    out = f"{name} {p50:7.2f} us p50 {p95:7.2f} p95"
    if base:
        out += f" | ratio to loaded-at-open {p50 / pct(base, 50):.2f} / {p95 / pct(base, 95):.2f}"
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--grains", type=int, default=20_000)
    ap.add_argument("--calls", type=int, default=5_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    opts = ap.parse_args()
    texts = load_corpus(opts.grains, opts.corpus)
    n = len(texts)
    rng = random.Random(opts.seed)
    work = tempfile.mkdtemp(prefix="kelno-ro-latest-")
    path = os.path.join(work, "memory.db")
    try:
        mem = kelno.Kelno(path)
        for first in range(0, n, BATCH):
            mem.add_batch(json.dumps([{"grain_type": "fact",
                                       "fields": {"subject": f"doc-{first + i}", "relation": "text", "object": t}}
                                      for i, t in enumerate(texts[first:first + BATCH])]))
        # The baseline's subjects, shaped as the writer's fresh ones.
        mem.add_batch(json.dumps([{"grain_type": "fact", "fields": {"subject": f"base-{i}", "relation": "text",
                                                                     "object": f"fresh {i}"}}
                                  for i in range(opts.calls)]))
        del mem
        script = os.path.join(work, "writer.py")
        with open(script, "w") as f:
            f.write(WRITER)
        writer = subprocess.Popen([sys.executable, script, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        assert writer.stdout.readline().strip() == "ready"
        clock = time.perf_counter_ns
        try:
            for r in range(opts.rounds):
                reader = kelno.Kelno(path, read_only=True)
                latest = reader.latest
                prefix = f"fresh{r}"
                writer.stdin.write(json.dumps([prefix, opts.calls]) + "\n")
                writer.stdin.flush()
                assert writer.stdout.readline().strip() == "done"
                old = [f"base-{i}" for i in range(opts.calls)]
                rng.shuffle(old)
                new = [f"{prefix}-{i}" for i in range(opts.calls)]
                rng.shuffle(new)
                for s in old[:100]:
                    latest(s, "text")
                loaded, first, learned = [], [], []
                for s_old, s_new in zip(old, new):
                    t = clock()
                    latest(s_old, "text")
                    loaded.append((clock() - t) / 1000.0)
                    t = clock()
                    found = latest(s_new, "text")
                    first.append((clock() - t) / 1000.0)
                    assert found is not None, s_new
                for s_old, s_new in zip(old, new):
                    t = clock()
                    latest(s_new, "text")
                    learned.append((clock() - t) / 1000.0)
                    t = clock()
                    latest(s_old, "text")
                    loaded.append((clock() - t) / 1000.0)
                print(f"round {r + 1}: " + line("loaded at open", loaded))
                print("         " + line("written after open, first read", first, loaded))
                print("         " + line("written after open, learned", learned, loaded))
                del reader, latest
        finally:
            writer.stdin.close()
            writer.wait(timeout=60)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
