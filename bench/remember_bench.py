#!/usr/bin/env python3
"""remember(model=...) against a loopback OpenAI-compatible fake that answers
at once with no facts.

Measures remember's p50 and p95 in milliseconds (the event stored, one
extraction request on a fresh connection, the reply read) beside the
baseline: an http.client POST of the same request body on a fresh
connection each time. Prints the p50 overhead; nothing is asserted.

    python3 bench/remember_bench.py [--calls N]
"""
import argparse
import http.client
import http.server
import json
import os
import statistics
import sys
import tempfile
import threading
import time

import kelno

# The tests' loopback helper, so that the stand-in takes its port as theirs do.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
import loopback  # noqa: E402

REPLY = json.dumps({"choices": [{"message": {"content": '{"facts":[]}'}}]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    disable_nagle_algorithm = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        Handler.last = body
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
    parser.add_argument("--calls", type=int, default=300)
    args = parser.parse_args()
    server = loopback.http_server(Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    os.environ["OPENAI_BASE_URL"] = f"http://127.0.0.1:{port}/v1"
    os.environ["OPENAI_API_KEY"] = "sk-bench"

    with tempfile.TemporaryDirectory() as d:
        mem = kelno.Kelno(os.path.join(d, "memory.db"))
        mem.remember("warm up", model="openai:gpt-bench")
        ours = timed(lambda: mem.remember("Ada works at Acme.", model="openai:gpt-bench"), args.calls)
        body = Handler.last

        def baseline_call():
            conn = http.client.HTTPConnection("127.0.0.1", port)
            conn.request("POST", "/v1/chat/completions", body,
                         {"Content-Type": "application/json", "Authorization": "Bearer sk-bench"})
            json.loads(conn.getresponse().read())
            conn.close()

        baseline_call()
        base = timed(baseline_call, args.calls)
        print(f"remember(model=...), loopback fake: p50 {ours[0]:.3f} ms, p95 {ours[1]:.3f} ms")
        print(f"baseline http.client POST of the same body: p50 {base[0]:.3f} ms, p95 {base[1]:.3f} ms")
        print(f"p50 overhead: {ours[0] - base[0]:.3f} ms")
    server.shutdown()


if __name__ == "__main__":
    main()
