"""A governed run: one tool calls an HTTP service (a stand-in on 127.0.0.1)
through the run's egress broker, which checks the call against the host's
allow-list and the tool's grant, attaches the credential itself (the tool
never sees it) and journals the call."""
import errno
import http.server
import json
import os
import random
import sys
import tempfile
import threading

import kelno


class Weather(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        authorized = self.headers.get("Authorization") == "Bearer s3cret-token"
        body = json.dumps({"city": "Porto", "sky": "sunny"} if authorized else {"error": "unauthorized"}).encode()
        self.send_response(200 if authorized else 401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):  # quiet
        pass


# The stand-in listens below 25400: under the kernel's ephemeral range
# (32768 and up), where no client socket can hold the port, and under the
# ports 25400-25599 the project's test runs give their PostgreSQL servers, so
# the example run by the tests never takes a port such a server is about to
# listen on.
PORT_LOW, PORT_HIGH = 20000, 25400


def serve():
    for _ in range(200):
        try:
            server = http.server.ThreadingHTTPServer(("127.0.0.1", random.randrange(PORT_LOW, PORT_HIGH)), Weather)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            return server
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
    raise RuntimeError("no free loopback port")


# The tool: asks the broker to GET the service with the credential "weather".
TOOL = """
import json, os, sys, urllib.request
args = json.loads(sys.stdin.read())
request = urllib.request.Request(os.environ["KELNO_EGRESS_URL"], method="POST",
    data=json.dumps({"url": args["url"], "credential": "weather"}).encode(),
    headers={"X-Kelno-Egress-Token": os.environ["KELNO_EGRESS_TOKEN"]})
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
with opener.open(request, timeout=30) as reply:
    answer = json.loads(reply.read())
print(json.dumps({"status": answer["status"], "forecast": json.loads(answer["body"])}))
"""

service = serve()
base = "http://127.0.0.1:%d" % service.server_address[1]
folder = tempfile.mkdtemp(prefix="kelno-run-")
with open(os.path.join(folder, "fetch.py"), "w") as f:
    f.write(TOOL)

memory = kelno.Kelno(os.path.join(folder, "agent.db"), ns="team", actor="agent:planner")
memory.add("tool", json.dumps({"tool_name": "fetch", "kind": "definition"}))
workflow = memory.add("workflow", json.dumps({"nodes": ["fetch"]}))

os.environ["WEATHER_TOKEN"] = "s3cret-token"  # read by the broker, never given to the tool
session = json.loads(memory.run_start(
    workflow, "forecast-1", input_json=json.dumps({"url": base + "/today"}),
    tool_cmd=f"{sys.executable} {os.path.join(folder, 'fetch.py')}",
    allow_hosts=base, credentials="weather=WEATHER_TOKEN", tool_egress="fetch:weather:GET"))
print("run:", session)

grains = [e["grain"] for e in json.loads(memory.run_grains("forecast-1"))["entries"]]
done = [g["fields"] for g in grains if g["type"] == "tool" and g["fields"].get("status") == "completed"]
print("tool answered:", done[0]["tool_content"])
harness = json.loads(memory.run_grains("forecast-1", ns="agent:harness"))["entries"]
calls = [e["grain"]["fields"] for e in harness if e["grain"]["fields"].get("observation_kind") == "egress_call"]
print("broker journaled:", [(c["destination"], c.get("credential")) for c in calls])
print("the token is in the journal:", "s3cret-token" in json.dumps(grains + harness))
print("verified by replay:", json.loads(memory.run_verify("forecast-1"))["verified"])
service.shutdown()
