#!/usr/bin/env python3
"""Agent packs: validating and installing a pack of many grain files.

A pack of N fact files (objects are lines of the shared corpus) and one
8 MiB blob is written to a temporary directory. Measured, in milliseconds,
best of R runs:
  - kelno.pack_validate of the pack (no memory; targeted under 300 ms);
  - Kelno.pack_install of it into a fresh memory, beside the baseline of
    the same run: Kelno.add_batch of the same fields into another fresh
    memory (targeted within 1.5x).
Prints the times and the ratio; nothing is asserted.

    python3 bench/pack_bench.py [--grains N] [--runs R]
"""
import argparse
import json
import os
import shutil
import tempfile
import time

import kelno
from bench_common import load_corpus

BLOB_BYTES = 8 * 1024 * 1024


def write_pack(root, lines):
    os.makedirs(os.path.join(root, "g"))
    names = []
    fields = []
    for i, line in enumerate(lines):
        grain = {"subject": f"doc-{i}", "relation": "says", "object": line, "namespace": "bench",
                 "created_at": 1700000000000 + i}
        fields.append(grain)
        name = f"g/{i:05d}.json"
        with open(os.path.join(root, name), "w") as f:
            json.dump({"type": "fact", **grain}, f)
        names.append(name)
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(os.urandom(BLOB_BYTES))
    with open(os.path.join(root, "pack.json"), "w") as f:
        json.dump({"pack": "bench", "namespace": "bench", "blobs": {"data": "blob.bin"}, "grains": names}, f)
    return fields


def best(fn, runs):
    times = []
    for i in range(runs):
        t0 = time.perf_counter()
        fn(i)
        times.append((time.perf_counter() - t0) * 1000.0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grains", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    lines = [l for l in load_corpus(args.grains)]
    while len(lines) < args.grains:
        lines += lines[: args.grains - len(lines)]
    tmp = tempfile.mkdtemp(prefix="kelno-pack-bench-")
    try:
        pack = os.path.join(tmp, "pack")
        fields = write_pack(pack, lines[: args.grains])
        validate_ms = best(lambda i: kelno.pack_validate(pack), args.runs)
        install_ms = best(lambda i: kelno.Kelno(os.path.join(tmp, f"install-{i}.db")).pack_install(pack), args.runs)
        batch = json.dumps([{"grain_type": "fact", "fields": f} for f in fields])
        add_ms = best(lambda i: kelno.Kelno(os.path.join(tmp, f"batch-{i}.db")).add_batch(batch), args.runs)
        print(f"pack_validate   {args.grains} grains + 8 MiB blob: {validate_ms:8.1f} ms (target < 300 ms)")
        print(f"pack_install    {args.grains} grains + 8 MiB blob: {install_ms:8.1f} ms")
        print(f"add_batch       {args.grains} grains (baseline):   {add_ms:8.1f} ms")
        print(f"install / add_batch: {install_ms / add_ms:.2f}x (target within 1.5x)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
