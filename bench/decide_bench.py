#!/usr/bin/env python3
"""Decisions from Python against a loopback decision endpoint that answers
at once.

Measures:
  - decide() round trips, p50 and p95 in milliseconds, beside the baseline:
    the same POST made by Python's own http.client on one kept-alive
    connection; prints the ratio of the p50s;
  - the same decide() with a 10 KB state through the pseudonymizing wrapper
    (a memory that declares an egress policy) against a memory that does
    not; prints the added p50.

Prints figures only; nothing is asserted.

    python3 bench/decide_bench.py [--calls N]
"""
import argparse
import http.client
import http.server
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

import kelno

# The tests' loopback helper, so that the stand-in takes its port as theirs do.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
import loopback  # noqa: E402

QUESTIONS = json.dumps({"fit": {"type": "noul", "instructions": "Does it fit?"}})
REPLY = json.dumps({"answers": {"fit": {"p": 0.9}}, "model": "m"}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections open
    disable_nagle_algorithm = True  # headers and body leave at once

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


def timed(call, n):
    out = []
    for _ in range(n):
        start = time.perf_counter()
        call()
        out.append((time.perf_counter() - start) * 1000.0)
    out.sort()
    return statistics.median(out), out[int(len(out) * 0.95) - 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=500)
    args = parser.parse_args()
    for name in ("KELNO_DECIDE", "KELNO_DECIDE_CMD", "KELNO_DECIDE_TIMEOUT_MS", "KELNO_DECIDE_API_KEY"):
        os.environ.pop(name, None)
    server = loopback.http_server(Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    spec = f"vozuzovov:http://127.0.0.1:{port}"

    with tempfile.TemporaryDirectory() as d:
        plain = kelno.Kelno(os.path.join(d, "plain.db"))
        plain.set_decider(spec=spec)
        plain.decide('"warm"', QUESTIONS)
        ours = timed(lambda: plain.decide('{"note": "short"}', QUESTIONS), args.calls)

        body = json.dumps({"questions": json.loads(QUESTIONS), "state": {"note": "short"}}).encode()
        conn = http.client.HTTPConnection("127.0.0.1", port)

        def baseline_call():
            conn.request("POST", "/v1/vozuzovov", body, {"Content-Type": "application/json"})
            json.loads(conn.getresponse().read())

        baseline_call()
        base = timed(baseline_call, args.calls)
        print(f"decide, loopback endpoint: p50 {ours[0]:.3f} ms, p95 {ours[1]:.3f} ms")
        print(f"baseline http.client POST: p50 {base[0]:.3f} ms, p95 {base[1]:.3f} ms")
        print(f"ratio decide/baseline p50: {ours[0] / base[0]:.2f}")

        path = os.path.join(d, "policy.db")
        created = kelno.Kelno(path)
        del created
        with sqlite3.connect(path) as con:
            con.execute("INSERT INTO meta(k, v) VALUES (?, ?)", ("anon:other", json.dumps({"mode": "egress"})))
        wrapped = kelno.Kelno(path, anon_key="22" * 32)
        wrapped.set_decider(spec=spec)
        words = ("mail alice@example.com about the invoice from Berlin, call +49 30 1234567 before noon. " * 120)[:10240]
        state = json.dumps({"note": words})
        wrapped.decide(state, QUESTIONS)
        plain_10k = timed(lambda: plain.decide(state, QUESTIONS), args.calls // 5)
        wrapped_10k = timed(lambda: wrapped.decide(state, QUESTIONS), args.calls // 5)
        print(f"10 KB state, no policy: p50 {plain_10k[0]:.3f} ms; pseudonymized: p50 {wrapped_10k[0]:.3f} ms; "
              f"added {wrapped_10k[0] - plain_10k[0]:.3f} ms")
    server.shutdown()


if __name__ == "__main__":
    main()
