#!/usr/bin/env python3
"""Bundles and imports through the installed module, each beside a plain
sqlite3 baseline doing the same amount of storage work in the same run.

  - bundle: writing a bundle of N grains (every op record with its blob),
    against plain sqlite3 reading the same blobs and writing them to a file;
  - import_bundle into an empty memory (runs of added grains a chunk per
    transaction), against plain sqlite3 inserting the same blobs one
    transaction per row and a chunk of rows per transaction;
  - migrate of N JSON lines (deferred text index, one rebuild), against
    plain sqlite3 loading the same lines into an FTS5 table in one
    transaction.

Prints figures and ratios only; nothing is asserted.

    python3 bench/interchange_bench.py [--grains N] [--corpus PATH]
"""
import argparse
import gzip
import json
import os
import shutil
import sqlite3
import tempfile
import time

import kelno

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "..", "shared", "bench", "corpus-100k.txt.gz")


def lines(path, n):
    out = []
    with gzip.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                out.append(line)
            if len(out) == n:
                break
    return out


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grains", type=int, default=100_000)
    parser.add_argument("--corpus", default=CORPUS)
    args = parser.parse_args()
    text = lines(args.corpus, args.grains)
    n = len(text)
    work = tempfile.mkdtemp(prefix="kelno-interchange-")
    try:
        source = kelno.Kelno(os.path.join(work, "source.db"))
        for start in range(0, n, 10_000):
            items = [{"grain_type": "fact",
                      "fields": {"subject": f"s{i}", "relation": "line", "object": text[i], "created_at": 1_700_000_000_000 + i}}
                     for i in range(start, min(n, start + 10_000))]
            source.add_batch(json.dumps(items))

        bundle_path = os.path.join(work, "all.mgb")
        t_bundle, _ = timed(lambda: source.bundle(bundle_path))
        del source
        db = sqlite3.connect(os.path.join(work, "source.db"))

        def plain_dump():
            with open(os.path.join(work, "plain.bin"), "wb") as f:
                for (blob,) in db.execute("SELECT blob FROM grains ORDER BY seq"):
                    f.write(len(blob).to_bytes(4, "little"))
                    f.write(blob)
        t_dump, _ = timed(plain_dump)
        blobs = [b for (b,) in db.execute("SELECT blob FROM grains ORDER BY seq")]
        db.close()

        target = kelno.Kelno(os.path.join(work, "target.db"))
        t_import, applied = timed(lambda: target.import_bundle(bundle_path))
        del target

        plain = sqlite3.connect(os.path.join(work, "plain.db"), isolation_level=None)
        plain.execute("CREATE TABLE grains(seq INTEGER PRIMARY KEY, hash BLOB, blob BLOB)")

        def plain_inserts():
            for i, blob in enumerate(blobs):
                plain.execute("BEGIN")
                plain.execute("INSERT INTO grains(hash, blob) VALUES (?, ?)", (i.to_bytes(8, "little"), blob))
                plain.execute("COMMIT")
        t_plain_insert, _ = timed(plain_inserts)

        def plain_chunks(size=512):
            for start in range(0, len(blobs), size):
                plain.execute("BEGIN")
                plain.executemany("INSERT INTO grains(hash, blob) VALUES (?, ?)",
                                  ((i.to_bytes(8, "little") + b"c", blobs[i])
                                   for i in range(start, min(len(blobs), start + size))))
                plain.execute("COMMIT")
        t_plain_chunks, _ = timed(plain_chunks)
        plain.close()

        payload = "\n".join(json.dumps({"content": line, "created_at": 1_700_000_000 + i}) for i, line in enumerate(text))
        migrated = kelno.Kelno(os.path.join(work, "migrated.db"))
        t_migrate, report = timed(lambda: migrated.migrate("jsonl", payload))
        del migrated

        fts = sqlite3.connect(os.path.join(work, "fts.db"))
        fts.execute("CREATE VIRTUAL TABLE lines USING fts5(body)")

        def fts_load():
            with fts:
                fts.executemany("INSERT INTO lines(body) VALUES (?)", ((json.loads(row)["content"],) for row in payload.split("\n")))
        t_fts, _ = timed(fts_load)
        fts.close()

        print(f"grains: {n}")
        print(f"bundle: {t_bundle:.2f} s for {os.path.getsize(bundle_path)} bytes; plain sqlite3 dump {t_dump:.2f} s; "
              f"ratio {t_bundle / t_dump:.1f}x")
        print(f"import_bundle: {applied} applied, {applied / t_import:.0f} grains/s; plain sqlite3 one row per "
              f"transaction {n / t_plain_insert:.0f} rows/s (ratio {t_import / t_plain_insert:.1f}x), a chunk "
              f"of 512 rows per transaction {n / t_plain_chunks:.0f} rows/s (ratio {t_import / t_plain_chunks:.1f}x)")
        print(f"migrate jsonl: {json.loads(report)['added']} added, {n / t_migrate:.0f} lines/s; sqlite3 FTS5 load "
              f"{n / t_fts:.0f} lines/s; ratio {t_migrate / t_fts:.1f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
