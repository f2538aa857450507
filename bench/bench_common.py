"""Shared by the Python benchmarks: where the corpus lies, reading it, percentiles and timing."""
import gzip
import os
import statistics
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The shared corpus lies beside the repository, never at a fixed path.
CORPUS = os.path.join(ROOT, "..", "shared", "bench", "corpus-100k.txt.gz")


def pct(values, p):
    """The p-th percentile, interpolated between the two nearest ranks."""
    xs = sorted(values)
    k = (len(xs) - 1) * p / 100.0
    f = int(k)
    c = min(f + 1, len(xs) - 1)
    return xs[f] + (xs[c] - xs[f]) * (k - f)


def load_corpus(limit, path=CORPUS):
    """The first `limit` non-blank lines of the corpus, stripped."""
    lines = []
    with gzip.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            text = line.strip()
            if text:
                lines.append(text)
            if len(lines) >= limit:
                break
    return lines


def median_time(fn, repeat):
    """The median wall time of `repeat` calls of `fn`, in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)
